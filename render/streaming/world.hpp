#pragma once
// The streamed world: one space of cooked regions around the viewer, on the scene it was built
// with. `create` builds the scene and the world for the chosen space; `enter` moves both to
// another space. Regions are not loaded here: the world update plans and requests them.
//
// Render thread only, except the jobs it queues on the "streaming" thread (region loads and the
// recook watch), whose results come back over channels. Dropping the world closes them, and
// jobs finishing later drop what they made.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "base/channel.hpp"
#include "engine/threads.hpp"
#include "platform/gpu/gpu.hpp"
#include "render/seams/loaded.hpp"
#include "render/seams/scene.hpp"
#include "render/seams/world.hpp"
#include "render/settings.hpp"
#include "render/streaming/doors.hpp"
#include "render/streaming/ground.hpp"
#include "render/streaming/load.hpp"
#include "render/streaming/region.hpp"
#include "render/streaming/residency.hpp"
#include "render/streaming/roofs.hpp"
#include "render/streaming/world_cpu.hpp"

namespace qm_render::scene {
class Stores;
class Geometry;
class Materials;
class Instances;
class TextureResolver;
template <class T>
class StoreTable;
}  // namespace qm_render::scene
namespace qm_render::lights {
struct WaterSheets;
}

namespace qm_render::streaming {

// A region that left the world; its GPU rows are freed once frame `stamp` has completed.
struct RetiredRegion {
  std::uint64_t stamp = 0;
  Region region;
};

// What the world update writes of the scene, taken from the GPU scene each frame.
struct WorldUpdateContext {
  scene::Stores& stores;
  scene::Geometry& geometry;
  scene::Materials& materials;
  scene::Instances& instances;
  scene::StoreTable<GpuPalette>& palettes;
  scene::StoreTable<GpuTerrainSet>& terrain_sets;
  scene::StoreTable<std::array<float, 4>>& origins;
  lights::WaterSheets& water;
  scene::TextureResolver& textures;
};

// The context of a GPU scene; none for a scene without GPU data (a recording double).
std::optional<WorldUpdateContext> update_context(Scene& scene);

// A named model the world has handled: loaded with its mesh, or failed (its instances stay out
// until it is recooked).
struct CachedMesh {
  bool loaded = false;
  scene::Allocation material_run{};
  std::uint32_t mesh = 0;
  std::uint32_t material_base = 0;
};

// A named model's mesh that a recook replaced; retired once no resident region lists it.
struct ReplacedMesh {
  scene::Allocation material_run{};
  std::uint32_t mesh = 0;
  std::uint32_t material_base = 0;
};

// Builds the scene a streamed space draws on, with the space's lighting in its settings
// (GpuScene::create in the renderer; tests hand their own).
using SceneMaker = std::function<std::expected<std::unique_ptr<Scene>, CookedError>(
    qm_gpu::Device& device, qm_gpu::Queue& queue, const SceneSettings& settings)>;

class StreamedWorld final : public World {
 public:
  using Clock = std::chrono::steady_clock;

  // The scene, the rig's first state, the first view, the world, and the choice's spaces.
  // Fails with NoBc on a device without BC textures, NotCooked "space {index}" for an index
  // past the list, Asset for a manifest that does not read, or the scene's own error; nothing
  // made stays behind, and no job is queued.
  static std::expected<LoadedContent, CookedError> create(
      qm_gpu::Device& device, qm_gpu::Queue& queue, const std::filesystem::path& cooked_dir,
      const SpaceChoice& choice, const SceneSettings& settings, double asked_reach,
      qm_engine::StreamingSender jobs, const SceneMaker& make_scene);

  ~StreamedWorld() override = default;
  StreamedWorld(const StreamedWorld&) = delete;
  StreamedWorld& operator=(const StreamedWorld&) = delete;

  // ---- The world seam ----
  bool open_sky() const override;
  ResidencyReport& residency() override { return report_; }
  // Every byte the install pass has uploaded since the world was made.
  std::uint64_t streamed_bytes() const override { return streamed_bytes_; }
  std::uint8_t roof_byte() const override;
  void clear_entity_marks() override;
  WorldUpdate update(Scene& scene, const CameraView& view) override;
  void update_roofs(Scene& scene, const RoofProbe& probe, const std::array<double, 3>& eye,
                    bool scene_draw_flag, const capture::RoofMode& mode) override;
  void roofs_with_residency(std::vector<RoofRecord>& records) override;
  CollectedFrame collect_frame(Scene& scene, const std::vector<EntityRecord>* entities,
                               const DoorTable* doors, double step_seconds) override;
  void sync_instances(Scene& scene, LiveSource& source, const LiveResult& result) override;
  void notify(qm_gpu::Queue& queue) override;
  std::optional<GroundPoint> ground_height(double x, double z) const override;
  GroundSample ground_sample(std::int64_t cell_x, std::int64_t cell_y,
                             std::int64_t level) const override;
  std::optional<CellRecord> probe(std::int64_t cell_x, std::int64_t cell_y,
                                  std::int64_t level) const override;
  std::vector<NearSource> cells_near(double x, double z, double reach) const override;
  std::optional<std::uint32_t> is_blocked(std::int64_t x, std::int64_t z) const override;
  // Forgets every resident region, resets the residency for `space` (next generation),
  // relights the scene, replaces or drops the sea, clears the scene's per-space caches, and
  // gives the new first view and rig. Requests no region.
  EnteredSpace enter(Scene& scene, const Space& space, const SpaceStart& start) override;

  // ---- The world update (world_update.cpp) ----
  // Once a frame: retires, watches, takes arrived loads, moves the origin, plans residency,
  // installs within the budget and refreshes the report; gives the view in the scene frame and
  // whether the home cell changed. Without a context (no GPU scene) the install pass is
  // skipped and the rest runs.
  WorldUpdate update_with(WorldUpdateContext* context, const CameraView& view);
  // The install pass: steps of the installing regions, nearest first, within the upload
  // budget. Gives the bytes uploaded.
  std::uint64_t install_pass(WorldUpdateContext& context, double x, double z);
  // The drawn regions, in map order: the region of each Ready slot and the previous region of
  // each Installing slot.
  void for_each_drawn(const std::function<void(RegionCell, const Region&)>& visit) const;
  void set_upload_budget(std::uint64_t bytes) { upload_budget_ = bytes; }

  // ---- Streaming jobs ----
  // Queues one region load on the streaming thread.
  void send_job(RegionRequest request);
  // Asks again for the region at (x, y) after its cooked data changed: a Loaded or Failed
  // cell goes back to Loading with a new request (an install under way is cancelled and the
  // previous region shown again); a cell whose load is out is marked stale; an untracked
  // cell is left alone.
  void reload_region(std::uint32_t x, std::uint32_t y);
  // Starts a recook watch job when the settings ask for one and it is due (`now` from the
  // monotonic clock). Gives whether one was queued.
  bool start_watch(Clock::time_point now);

  // ---- State, for the world update and tests ----
  const StreamingSettings& settings() const { return settings_; }
  StreamingSettings& settings() { return settings_; }
  const Residency& tracker() const { return residency_; }
  Residency& tracker() { return residency_; }
  const std::shared_ptr<const RegionSource>& source() const { return source_; }
  const std::shared_ptr<ContainerCache>& held_names() const { return held_; }
  qm::Receiver<RegionLoad>& results() { return results_; }
  RecookWatch& watch() { return watch_; }
  std::map<RegionCell, RegionSlot>& resident() { return resident_; }
  const std::set<RegionCell>& stale() const { return stale_; }
  const std::deque<RetiredRegion>& retired() const { return retired_; }
  RegionCell home() const { return home_; }
  float reach_scale() const { return reach_scale_; }
  std::uint64_t change_counter() const { return changes_; }
  std::uint64_t space_hash() const { return space_hash_; }
  std::uint64_t frame_stamp() const { return frame_stamp_; }
  std::uint64_t upload_budget() const { return upload_budget_; }
  std::optional<Clock::time_point> enter_time() const { return enter_time_; }
  const std::shared_ptr<std::atomic<std::uint64_t>>& completed_frame() const { return completed_; }
  Roofs& roofs() { return roofs_; }
  const std::map<std::string, CachedMesh, std::less<>>& mesh_cache() const { return mesh_cache_; }
  const std::vector<ReplacedMesh>& replaced_meshes() const { return replaced_; }
  const DoorStates& door_states() const { return doors_; }
  // What the ground, sound and roof queries read: the resident map, the grid, the home cell and
  // the space's hash.
  ResidentWorld resident_view() const {
    return ResidentWorld{
        .slots = &resident_, .grid = residency_.grid, .home = home_, .space_hash = space_hash_};
  }

 private:
  StreamedWorld(qm_engine::StreamingSender jobs, std::shared_ptr<const CookedShared> cooked,
                CookedListing listing, const StreamingSettings& settings,
                std::pair<qm::Sender<RegionLoad>, qm::Receiver<RegionLoad>> results);

  // Applies the space's reaches and resets the per-space state (home cell, reach scale, enter
  // time, roof map, change counter, space hash, report).
  void set_reach(const Space& space, const SpaceStart& point);
  // Releases one slot that left the resident map: retires what it drew or was building.
  void drop_region(RegionSlot slot, WorldUpdateContext* context);
  // Takes the region's instances and water sheet out of the scene now and queues its GPU rows
  // to be freed once the frame after this one has completed. Without a context (no GPU scene)
  // only the queue takes it.
  void retire(Region region, WorldUpdateContext* context);
  // Frees the GPU rows of the retired regions whose frame has completed, oldest first.
  void free_retired(WorldUpdateContext* context);
  // The steps of the world update that take messages from the streaming thread.
  void take_recooks();
  void take_loads(WorldUpdateContext* context);
  void move_home(RegionCell home, WorldUpdateContext* context);
  void retire_replaced_meshes();
  void refresh_report(std::uint64_t uploaded);
  // One step of the install at `cell`; gives whether the install is over (its slot is back in
  // the map as Ready or Failed).
  bool install_step(WorldUpdateContext& context, RegionCell cell,
                    std::unique_ptr<RegionInstall>& install, std::uint64_t& bytes);
  void fail_install(WorldUpdateContext& context, RegionCell cell,
                    std::unique_ptr<RegionInstall> install, const std::string& text);
  bool final_step(WorldUpdateContext& context, RegionCell cell,
                  std::unique_ptr<RegionInstall>& install, std::uint64_t& bytes);
  void texture_step(WorldUpdateContext& context, const LoadedAsset& entry, std::uint64_t& bytes);
  void model_step(WorldUpdateContext& context, const LoadedAsset& entry, std::uint64_t& bytes);
  void write_origin(WorldUpdateContext& context, const scene::Allocation& slot, RegionCell cell);
  // The scene's water takes the space's sea (none for a whole space or one without a chart).
  void apply_sea(Scene& scene, const Space& space);
  // Clears the scene's per-space caches: its remembered views and the night lights' state.
  void forget_space(Scene& scene);

  qm_engine::StreamingSender jobs_;
  qm::Sender<RegionLoad> result_sender_;
  qm::Receiver<RegionLoad> results_;
  RecookWatch watch_;
  std::shared_ptr<const CookedShared> cooked_;
  StreamingSettings settings_;
  Residency residency_{};
  std::shared_ptr<const RegionSource> source_;
  std::shared_ptr<ContainerCache> held_ = std::make_shared<ContainerCache>();
  std::shared_ptr<std::atomic<std::uint64_t>> completed_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::map<RegionCell, RegionSlot> resident_{};
  std::set<RegionCell> stale_{};
  std::deque<RetiredRegion> retired_{};
  RegionCell home_{};
  std::uint64_t upload_budget_ = 8388608;  // bytes a frame
  std::uint64_t frame_stamp_ = 0;
  std::uint64_t changes_ = 0;
  std::uint64_t space_hash_ = 0;
  float reach_scale_ = 0;
  ResidencyReport report_{};
  std::optional<Clock::time_point> enter_time_{};
  Roofs roofs_{};  // the roof map, its cuts and the dirty mark the world update sets
  DoorStates doors_{};
  std::map<std::string, CachedMesh, std::less<>> mesh_cache_{};
  std::set<std::string, std::less<>> recooked_{};
  std::vector<ReplacedMesh> replaced_{};
  std::uint64_t streamed_bytes_ = 0;
};

}  // namespace qm_render::streaming
