/*
 * Declares the recording doubles and the Journal they share. A test makes one JournalPtr and
 * passes it to every double it builds. It sets the answer fields before handing the doubles to the
 * code under test, then inspects the journal and the "what it was given" fields afterwards. Each
 * constructor defaults to a fresh private journal, so the order of calls across seams can only be
 * checked when the same pointer is passed to each double. Plain getters return their fields
 * directly and leave no journal entry. Const overrides that record their arguments write into
 * mutable fields.
 */
#pragma once
// Recording doubles of the loaded-content seams, for tests only: each call is written to a
// shared journal (so a test can check the order of calls across seams) and answered from
// fields the test sets. Nothing here draws: GPU handles are empty and passes are not used.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "render/seams/characters.hpp"
#include "render/seams/litter.hpp"
#include "render/seams/live_source.hpp"
#include "render/seams/loaded.hpp"
#include "render/seams/portrait.hpp"
#include "render/seams/scene.hpp"
#include "render/seams/sound.hpp"
#include "render/seams/stress.hpp"
#include "render/seams/world.hpp"

namespace qm_render::testing {

// The calls of every double that shares it, in order, as short texts ("world.update").
struct Journal {
  // Entries are appended in call order and never removed; a test can clear or inspect the vector
  // directly.
  std::vector<std::string> calls;

  // Takes the text by value and moves it in, so formatted strings from fmt are stored without
  // another copy.
  void add(std::string call) { calls.push_back(std::move(call)); }
  // How many calls start with `prefix`.
  std::size_t count(std::string_view prefix) const;
  // The calls that start with one of `prefixes`, in order.
  std::vector<std::string> only(std::initializer_list<std::string_view> prefixes) const;
};

using JournalPtr = std::shared_ptr<Journal>;

// Stands in for World: its reads return preset fields, and its operations are journaled and
// recorded as the .cpp file defines.
class RecordingWorld : public World {
 public:
  // The default argument gives each double made without a journal its own, so entries then cannot
  // be compared with other doubles.
  explicit RecordingWorld(JournalPtr journal = std::make_shared<Journal>())
      : journal(std::move(journal)) {}

  // Public, so a test may swap the journal after construction; calls already made stay in the old
  // one.
  JournalPtr journal;

  // ---- Answers ----
  bool sky_open = true;
  // residency() hands out a non-const reference to this field, so writes made by the code under
  // test land here and can be checked.
  ResidencyReport report{};
  // Answer of streamed_bytes(), which also journals the call.
  std::uint64_t streamed = 0;
  // Answer of roof_byte(), returned as is and not journaled.
  std::uint8_t roof = 255;
  // Returned by value from every update call.
  WorldUpdate update_result{};
  // Returned by value from every collect_frame call.
  CollectedFrame collected{};
  // Ground under a point; none by default.
  std::function<std::optional<GroundPoint>(double, double)> ground{};
  // Ground samples by (x, y, level); not found when absent.
  std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t>, GroundSample> samples{};
  // Answers probe(); while unset, every probe finds no cell.
  std::function<std::optional<CellRecord>(std::int64_t, std::int64_t, std::int64_t)> cells{};
  // Returned in full by cells_near whatever the position and reach.
  std::vector<NearSource> near{};
  // Returned by is_blocked for every cell; the default empty value means no cell is reported
  // blocked.
  std::optional<std::uint32_t> blocked{};
  // Returned by every enter call whatever the space.
  EnteredSpace entered{};
  std::vector<RoofRecord> roofs{};          // what roofs_with_residency hands out
  std::chrono::microseconds roofs_delay{};  // how long roofs_with_residency takes

  // ---- What it was given ----
  std::vector<std::pair<std::string, SpaceStart>> entries{};  // (space name, start) per enter
  // One view per update call, in call order.
  std::vector<CameraView> update_views{};
  std::vector<RoofProbe> roof_probes{};
  std::vector<std::array<double, 3>> roof_eyes{};
  std::vector<double> collect_steps{};
  // Mutable because cells_near is const; one (x, z, reach) triple per call.
  mutable std::vector<std::array<double, 3>> near_queries{};  // (x, z, reach)
  mutable std::vector<std::array<std::int64_t, 3>> probes{};  // (x, y, level)
  // Counts ground_sample calls, including calls for cells missing from `samples`.
  mutable std::size_t ground_sample_calls = 0;
  mutable std::vector<std::array<std::int64_t, 2>> blocked_queries{};  // (x, z)

  // Read-only answers like this one leave no journal entry, so the journal shows only operations.
  bool open_sky() const override { return sky_open; }
  // Returns a reference into the double, so it stays valid only as long as the double does.
  ResidencyReport& residency() override { return report; }
  std::uint64_t streamed_bytes() const override;
  std::uint8_t roof_byte() const override { return roof; }
  void clear_entity_marks() override;
  WorldUpdate update(Scene& scene, const CameraView& view) override;
  void update_roofs(Scene& scene, const RoofProbe& probe, const std::array<double, 3>& eye,
                    bool scene_draw_flag, const capture::RoofMode& mode) override;
  // Implemented to overwrite `records` with `roofs`, after an optional delay.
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
  EnteredSpace enter(Scene& scene, const Space& space, const SpaceStart& start) override;
};

// Stands in for Scene. Getters return the answer fields below, draw calls return preset draw
// counts, and a few operations change state a later getter returns (shadow mode, pcf, light mode,
// light stats).
class RecordingScene : public Scene {
 public:
  // Defined out of line so that `views` can start with one element.
  explicit RecordingScene(JournalPtr journal = std::make_shared<Journal>());

  JournalPtr journal;

  // ---- Answers (and state the operations change) ----
  std::optional<CullParams> main_params{};
  // Starting with one element means the cull_views span is not empty by default, so code that
  // walks the views reaches at least one.
  std::vector<CullView> views{};  // one view by default
  bool cpu = false;
  bool prepass_on = false;
  bool prepass_list = false;
  std::uint32_t before_characters = 0;
  std::uint32_t total_batches = 0;
  std::uint32_t blended = 0;
  std::array<std::size_t, 3> point_shadows{};
  // Answer of clear_colour(), returned unchanged.
  std::array<float, 3> clear{0.1F, 0.2F, 0.3F};
  float far = 1000.0F;
  bool ao = false;
  // draw_range tells this group and characters_group apart by address, so tests must pass these
  // members themselves.
  qm_gpu::BindGroup scene_group{};
  qm_gpu::BindGroup characters_group{};
  std::uint64_t bytes = 0;
  TaaView taa{};
  LastCull cull_counts{};
  // Set it to 0 to make every range draw nothing, or higher to scale the counts the caller adds
  // up.
  std::uint32_t draws_per_batch = 1;  // draw_range gives (end − first) × this
  std::uint32_t prepass_draws = 0;
  std::uint32_t blend_draws = 0;
  std::uint32_t point_shadow_draws = 0;
  DrawRebuild rebuild{};
  // Changed only through cycle_shadow_mode; otherwise read as set.
  ShadowMode shadow_mode = ShadowMode::On;
  // Changed by nudge_pcf, which keeps it within 0–4 in steps of 0.25.
  float pcf = 1.0F;
  std::vector<CascadeFlags> cascade_flags{};
  std::uint32_t cascade_draws = 0;
  std::uint32_t caster_draws = 0;
  // Read by light_mode() and overwritten by set_lights.
  LightMode lights = LightMode::Tile;
  // Answer of point_lights_to_bin(); it is independent of the count later passed to bin_lights.
  std::uint32_t to_bin = 0;
  bool halos = false;
  // Written by set_light_stats, so a test can see the last value set.
  bool light_stats_on = false;
  LightStats stats{};
  qm_gpu::BindGroupLayout lights_group_layout{};
  qm_gpu::BindGroup lights_group{};
  bool water = false;
  // Return value of water_record_scene_copy.
  bool water_copy_runs = false;
  std::uint32_t water_draws = 0;
  qm_gpu::BindGroup sky_group{};
  qm_gpu::RenderPipeline dome{};
  qm_gpu::RenderPipeline stars{};
  qm_gpu::Buffer star_vertices{};
  SceneLighting lighting_state{};
  // Answer of sun_screen for any eye, target and projection.
  std::array<float, 3> sun{0.5F, 0.5F, 1.0F};
  lighting::GradeUniform grade{};
  std::optional<HudShadows> shadows_hud{};
  std::optional<HudInstances> instances_hud{};
  SunShadowReport sun_report{};
  PointShadowReport point_report{};

  // ---- What it was given ----
  std::vector<std::shared_ptr<qm_engine::JobPool>> shared{};
  // One view per record_scene_draws call; `jitters` keeps the matching jitter at the same index.
  std::vector<CameraView> draw_views{};
  std::vector<std::optional<std::array<float, 2>>> jitters{};
  // Mutable because frame_lighting is const; one cover value per call.
  mutable std::vector<float> covers{};
  // Together with `copy_generations`, one entry per water_resize_scene_copy call, at matching
  // indexes.
  std::vector<std::array<std::uint32_t, 2>> copy_sizes{};
  std::vector<std::uint64_t> copy_generations{};

  const std::optional<CullParams>& main_cull_params() const override { return main_params; }
  // The span views this double's own vector, so changes made through it by the caller stay in
  // `views`.
  std::span<CullView> cull_views() override { return views; }
  bool cpu_submission() const override { return cpu; }
  bool prepass() const override { return prepass_on; }
  bool has_prepass_list() const override { return prepass_list; }
  std::uint32_t batches_before_characters() const override { return before_characters; }
  std::uint32_t batch_total() const override { return total_batches; }
  std::uint32_t blended_batches() const override { return blended; }
  std::array<std::size_t, 3> point_shadow_lists() const override { return point_shadows; }
  std::array<float, 3> clear_colour() const override { return clear; }
  float far_distance() const override { return far; }
  bool ambient_occlusion() const override { return ao; }
  const qm_gpu::BindGroup& scene_bind_group() const override { return scene_group; }
  const qm_gpu::BindGroup& characters_bind_group() const override { return characters_group; }
  std::uint64_t gpu_bytes() const override { return bytes; }
  const TaaView& taa_view() const override { return taa; }
  const LastCull& last_cull() const override { return cull_counts; }
  void replace_shared(std::shared_ptr<qm_engine::JobPool> pool) override;

  // Returns (end − first) × draws_per_batch, or 0 for an empty or reversed range.
  std::uint32_t draw_range(qm_gpu::RenderPassEncoder& pass, const qm_gpu::BindGroup& group,
                           std::uint32_t first, std::uint32_t end) override;
  std::uint32_t draw_prepass(qm_gpu::RenderPassEncoder& pass) override;
  std::uint32_t draw_blend(qm_gpu::RenderPassEncoder& pass) override;
  std::uint32_t draw_point_shadows(qm_gpu::CommandEncoder& encoder,
                                   const qm_gpu::PassTimestampWrites* writes) override;
  void record_cull(qm_gpu::Device& device, qm_gpu::CommandEncoder& encoder, std::size_t view,
                   const qm_gpu::PassTimestampWrites* writes) override;
  void request_cull_maps() override;
  DrawRebuild record_scene_draws(qm_gpu::Device& device, qm_gpu::Queue& queue,
                                 std::array<std::uint32_t, 2> render_size, const CameraView& view,
                                 std::optional<std::array<float, 2>> jitter) override;

  void cycle_shadow_mode() override;
  void nudge_pcf(std::int8_t step) override;
  std::span<const CascadeFlags> cascades() const override { return cascade_flags; }
  std::uint32_t record_shadow_cascades(qm_gpu::Device& device, qm_gpu::Queue& queue,
                                       qm_gpu::CommandEncoder& encoder,
                                       const qm_gpu::PassTimestampWrites* writes) override;
  std::uint32_t record_shadow_casters(qm_gpu::Device& device, qm_gpu::Queue& queue,
                                      qm_gpu::CommandEncoder& encoder,
                                      const qm_gpu::PassTimestampWrites* writes) override;
  void take_cascade_readbacks() override;

  LightMode light_mode() const override { return lights; }
  void set_lights(LightMode mode) override;
  std::uint32_t point_lights_to_bin() const override { return to_bin; }
  bool has_halos() const override { return halos; }
  void bin_lights(qm_gpu::CommandEncoder& encoder, const qm_gpu::PassTimestampWrites* writes,
                  std::uint32_t count) override;
  void update_night_lights(qm_gpu::Device& device, qm_gpu::Queue& queue, World& world,
                           const CollectedFrame& frame, lighting::SkyKind sky) override;
  void update_point_lights(qm_gpu::Device& device, qm_gpu::Queue& queue,
                           const std::shared_ptr<const VehicleLights>& lights) override;
  void set_light_stats(bool on) override;
  LightStats light_stats() const override { return stats; }
  const qm_gpu::BindGroupLayout& lights_layout() const override { return lights_group_layout; }
  const qm_gpu::BindGroup& lights_bind_group() const override { return lights_group; }

  bool water_visible() const override { return water; }
  bool water_record_scene_copy(qm_gpu::CommandEncoder& encoder,
                               const qm_gpu::PassTimestampWrites* writes) override;
  std::uint32_t water_record(qm_gpu::RenderPassEncoder& pass) override;
  void water_resize_scene_copy(qm_gpu::Device& device, const qm_gpu::TextureView& colour,
                               const qm_gpu::TextureView& depth, std::array<std::uint32_t, 2> size,
                               std::uint64_t generation) override;
  // Built fresh on each call from the four fields, so changes to them show up at the next call.
  SkyPass sky() const override { return {sky_group, dome, stars, star_vertices}; }

  // A mutable reference into the double; changes made by the caller land in `lighting_state`.
  SceneLighting& lighting() override { return lighting_state; }
  std::array<float, 3> sun_screen(const Vec3f& eye, const Vec3f& target, float fov_y, float aspect,
                                  const Vec3f& sun_direction) const override;
  lighting::GradeUniform frame_lighting(const lighting::GradeLook& grade,
                                        const std::array<float, 3>& sun_screen, float aspect,
                                        float cover) const override;

  std::optional<HudShadows> hud_shadows() const override { return shadows_hud; }
  std::optional<HudInstances> hud_instances() const override { return instances_hud; }
  SunShadowReport sun_shadow_report() const override { return sun_report; }
  PointShadowReport point_shadow_report() const override { return point_report; }
};

// Stands in for Characters. Its three operations are journaled and record their arguments, and its
// reports return the preset fields below.
class RecordingCharacters : public Characters {
 public:
  explicit RecordingCharacters(JournalPtr journal = std::make_shared<Journal>())
      : journal(std::move(journal)) {}

  JournalPtr journal;
  CharacterCounters counts{};
  CharactersReport statistics{};
  HudAnimation figures{};
  // One step length per update call, in order.
  std::vector<double> steps{};
  // One entry per update_palettes call: true when a frustum eye was passed.
  std::vector<bool> palettes_with_frustum{};
  std::vector<std::pair<std::size_t, std::size_t>> redressed{};  // (entities, cast) sizes
  std::vector<const Vehicles*> seated_by{};                      // the vehicles each was given

  void update(Scene& scene, double step_seconds, const CameraView& view, float render_height,
              float fov_y) override;
  void update_palettes(qm_gpu::CommandEncoder& encoder, Scene& scene, const FrustumEye* frustum_eye,
                       const qm_gpu::PassTimestampWrites* writes) override;
  void redress(Scene& scene, const std::vector<EntityRecord>& entities,
               const std::vector<EntityRecord>& cast, const Vehicles* vehicles,
               World& world) override;
  CharacterCounters counters() const override { return counts; }
  CharactersReport report() const override { return statistics; }
  HudAnimation animation() const override { return figures; }
};

// Stands in for Vehicles. update is journaled and returns `lights`; seat is neither journaled nor
// configurable.
class RecordingVehicles : public Vehicles {
 public:
  explicit RecordingVehicles(JournalPtr journal = std::make_shared<Journal>())
      : journal(std::move(journal)) {}

  JournalPtr journal;
  // Shared with every caller of update. It may stay null, which update_point_lights then journals
  // as "none".
  std::shared_ptr<const VehicleLights> lights{};
  std::vector<std::size_t> counts{};

  // One entry per update call, index-aligned with `counts`; an empty entry records an update with
  // no space key.
  std::vector<std::optional<std::uint64_t>> spaces{};

  std::shared_ptr<const VehicleLights> update(Scene& scene, std::optional<std::uint64_t> space_key,
                                              const std::vector<VehicleRecord>& vehicles,
                                              World& world, double step_seconds,
                                              Instant now) override;
  // Gives no seat for any vehicle or position and leaves no journal entry.
  std::optional<Vec3f> seat(std::string_view, const std::array<double, 3>&) const override {
    return std::nullopt;
  }
};

// Stands in for StressScene. orbit_camera returns `view` and records its pose and size; draw
// returns `draws`.
class RecordingStress : public StressScene {
 public:
  explicit RecordingStress(JournalPtr journal = std::make_shared<Journal>())
      : journal(std::move(journal)) {}

  JournalPtr journal;
  CameraView view{};
  std::uint32_t draws = 0;
  std::vector<std::optional<ViewPose>> poses{};
  std::vector<std::array<std::uint32_t, 2>> sizes{};

  CameraView orbit_camera(qm_gpu::Queue& queue, std::array<std::uint32_t, 2> render_size,
                          const std::optional<ViewPose>& pose) override;
  std::uint32_t draw(qm_gpu::RenderPassEncoder& pass) override;
};

// Stands in for Portrait; draw journals the call and returns `resolved`.
class RecordingPortrait : public Portrait {
 public:
  explicit RecordingPortrait(JournalPtr journal = std::make_shared<Journal>())
      : journal(std::move(journal)) {}

  JournalPtr journal;
  // Left empty, draw reports that no portrait was produced.
  std::optional<qm_gpu::TextureView> resolved{};

  std::optional<qm_gpu::TextureView> draw(qm_gpu::Device& device, qm_gpu::Queue& queue,
                                          qm_gpu::CommandEncoder& encoder) override;
};

// Stands in for Litter; sync journals the call and records the space key.
class RecordingLitter : public Litter {
 public:
  explicit RecordingLitter(JournalPtr journal = std::make_shared<Journal>())
      : journal(std::move(journal)) {}

  JournalPtr journal;
  std::vector<std::optional<std::uint64_t>> keys{};

  void sync(Scene& scene, std::optional<std::uint64_t> space_key, const LitterItems& items,
            World& world) override;
};

// Stands in for LiveSource. frame hands out `results` one by one, while camera and input only
// record what they are given.
class RecordingLiveSource : public LiveSource {
 public:
  explicit RecordingLiveSource(JournalPtr journal = std::make_shared<Journal>())
      : journal(std::move(journal)) {}

  JournalPtr journal;
  // Handed out by `frame`, first to last; none once they run out.
  std::vector<std::optional<LiveResult>> results{};
  // Index of the next entry frame will hand out. A test may set it back to 0 to replay `results`.
  std::size_t next = 0;

  // One record per input call. The pick is copied, and the world pointer is reduced to a flag.
  struct Input {
    qm_engine::InputEvent event;
    bool taken = false;
    // Empty when the caller passed a null pick.
    std::optional<frame::PickView> pick;
    // True when the caller passed a non-null world.
    bool world = false;
  };
  std::vector<Input> inputs{};
  std::vector<std::pair<double, math::Mat4>> cameras{};
  std::vector<Instant> frames{};

  std::optional<LiveResult> frame(Instant now) override;
  void camera(double yaw, const math::Mat4& view) override;
  void input(const qm_engine::InputEvent& event, bool taken, const frame::PickView* pick,
             World* world) override;
};

// Adds nothing to Crowd, so an instance behaves exactly as Crowd's own defaults.
class EmptyCrowd : public Crowd {};

// Stands in for SoundSink: receive answers from `answers` in order, while play and clock record
// their arguments.
class RecordingSink : public SoundSink {
 public:
  explicit RecordingSink(JournalPtr journal = std::make_shared<Journal>())
      : journal(std::move(journal)) {}

  JournalPtr journal;
  // Answers of `receive`, first to last; true once they run out.
  std::vector<bool> answers{};
  // One entry per receive call, including the empty ones that are journaled as silence.
  std::vector<std::optional<HearingSnapshot>> received{};
  std::vector<std::pair<std::string, std::optional<std::array<float, 3>>>> played{};
  std::vector<double> clocks{};

  bool receive(std::optional<HearingSnapshot> snapshot) override;
  void play(std::string_view sound, std::optional<std::array<float, 3>> position) override;
  void clock(double seconds) override;
};

}  // namespace qm_render::testing
