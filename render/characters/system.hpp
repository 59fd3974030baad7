#pragma once
// The renderer's character system: the model sets (one skinnable rig each) loaded from the
// cooked character set and catalogue, every placed character in a slot list whose indices are
// the characters' identities, merged looks cached by what a character looks like (one merge
// and one upload for every character of a look), the palette store, and the GPU skinning
// objects. It answers the renderer's `Characters` seam and lives on the render thread; merge
// jobs and animation jobs run on the job pool.
//
// Sections: model sets and characters; looks; reports; the system.

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "anim/idles.hpp"
#include "anim/locomotion.hpp"
#include "assets/catalogue.hpp"
#include "assets/character.hpp"
#include "assets/container.hpp"
#include "engine/threads.hpp"
#include "platform/gpu/gpu.hpp"
#include "render/capture/script.hpp"
#include "render/capture/sequence.hpp"
#include "render/characters/animate.hpp"
#include "render/characters/cast.hpp"
#include "render/characters/levels.hpp"
#include "render/characters/look.hpp"
#include "render/characters/merge_jobs.hpp"
#include "render/characters/palette.hpp"
#include "render/scene/geometry.hpp"
#include "render/scene/instances.hpp"
#include "render/scene/skinning.hpp"
#include "render/scene/stores.hpp"
#include "render/scene/tables.hpp"
#include "render/seams/characters.hpp"
#include "render/settings.hpp"

namespace qm_render {
class GpuScene;
}

namespace qm_render::characters {

namespace crowd {
struct SceneBase;
struct CharacterScene;
}  // namespace crowd

inline constexpr std::string_view kBodySetName = "character:body-v2";
inline constexpr std::string_view kCatalogueName = "catalogue:world";
// Merged looks uploaded per frame at most; the rest wait in order.
inline constexpr std::uint32_t kLandingsPerFrame = 4;
// The coarsest view level.
inline constexpr std::uint64_t kMaxLevel = 2;
// Bytes of a landed look per vertex (its skinning source) and per index.
inline constexpr std::uint64_t kLookBytesPerVertex = 24;
inline constexpr std::uint64_t kLookBytesPerIndex = 4;
// The held item: a box of these half extents (metres) hung this far along the right hand's
// local y axis.
inline constexpr std::array<float, 3> kHeldBoxHalfExtents{0.13f, 0.025f, 0.025f};
inline constexpr float kHeldOffset = 0.08f;
// Bytes of a character's own vertex run per vertex: two halves of 12-byte positions and a
// packed normal, counted whether or not the run has the second half.
inline constexpr std::uint64_t kViewBytesPerVertex = 28;

// ---------------------------------------------------------------------------------------------
// Model sets and characters

// One skinnable rig over its cooked container, which merge jobs share read only.
struct ModelSet {
  std::string id{};  // the asset name
  std::shared_ptr<const qm_assets::CookedContainer> container{};
  qm_assets::CharacterAsset asset{};       // a view over `container`
  std::vector<PaletteRow> bind_palette{};  // the bind pose: joints, then the two attach rows
  std::vector<std::string> attach{};       // joints the motion must resolve
  std::uint32_t joints = 0;
  // The set's clips resolved; none when they did not resolve (the body set then stays in its
  // bind pose).
  std::optional<anim::MotionSet> motion{};
};

// A character's binding states.
inline constexpr std::uint32_t kBoundAlone = 0;     // one instance
inline constexpr std::uint32_t kBoundWithHeld = 1;  // its instance and the held item's
inline constexpr std::uint32_t kUnbound = 2;

// One slot of the character list; a free slot has no key. A character's index in the list is
// its identity for its whole life.
struct Character {
  std::optional<MergeKey> key{};      // what it is (or will be) drawn with
  std::optional<MergeKey> pending{};  // replaces `key` once its merge has landed
  bool pending_held = false;
  std::optional<Animation> animation{};  // none: never animated
  // The idle schedule every new locomotion starts with a copy of.
  std::optional<anim::IdlePlayer> idles{};

  // The binding, valid while `state` is not kUnbound.
  std::uint32_t state = kUnbound;
  std::uint32_t held_instance = 0;
  std::uint32_t mesh = 0;  // its own vertex run's mesh row
  std::uint32_t instance = 0;
  scene::Allocation palette_slot{};
  std::uint32_t source_base = 0;  // the landed look's first skinning source
  std::uint32_t target_base = 0;  // the first vertex of its own run
  std::uint32_t vertices = 0;
  std::array<float, 4> sphere{};  // the landed look's model-space bounds
  std::uint32_t fade_bits = 0;    // the fade byte last written into the instance's flags
  SkinFlags skin{};

  Transform transform = kIdentityTransform;
  float opacity = 1;  // 1 fully shown, 0 gone
  bool held = false;  // carries the held item
  bool turn = false;  // turns with the locomotion's heading
  bool hidden = false;
  bool keep_level = false;
  bool submitted = false;
  bool bind_warned = false;  // its run did not fit, and that was logged

  bool occupied() const { return key.has_value(); }
  bool bound() const { return state != kUnbound; }
};

// What a character is told to do: ground speed, heading (radians about the vertical axis) and
// motion.
using MotionInput = anim::LocomotionInput;

// A submitted character's key at a new level, with the held flag that goes with that key.
struct Relevel {
  std::uint32_t slot = 0;
  MergeKey key{};
  bool held = false;
};

// The held item box's material index and mesh row.
struct HeldBox {
  std::uint32_t material = 0;
  std::uint32_t mesh = 0;

  bool operator==(const HeldBox&) const = default;
};

// A catalogue model set's cooked container, by id.
struct CookedSet {
  std::string id{};
  std::shared_ptr<const qm_assets::CookedContainer> container{};
};

// ---------------------------------------------------------------------------------------------
// Looks

struct PendingLook {};
struct FailedLook {};

// What a landed look uploaded, and what it keeps for each character's own vertex run.
struct LandedLook {
  scene::MergedRun mesh{};  // its indices and draw ranges in the scene
  std::vector<std::array<std::uint16_t, 4>> colours{};
  std::vector<std::uint32_t> slots{};  // the material slot of each vertex
  scene::Allocation sources{};         // its vertices among the skinning sources
  scene::Allocation materials{};       // `first` is the look's material base
  scene::Allocation palettes{};        // `first` is its first tint palette
  std::array<float, 4> sphere{};       // model-space centre and radius
  std::uint64_t bytes = 0;             // 24 per vertex and 4 per index
};

struct LookEntry {
  std::variant<PendingLook, LandedLook, FailedLook> state{};
  std::uint32_t users = 1;  // characters holding the key as their key or pending key
};

// ---------------------------------------------------------------------------------------------
// Reports

// The system's figures: the seam's report plus the look cache's counters, which the crowd
// logs.
struct CharacterReport {
  std::uint64_t cache_hits = 0;
  std::uint64_t merges_spawned = 0;
  std::uint64_t look_bytes = 0;
  std::uint64_t view_bytes = 0;
  std::uint32_t characters = 0;
  std::uint32_t drawn = 0;
  std::uint32_t skinned = 0;
  std::uint32_t looks = 0;
  std::uint32_t merges_pending = 0;
  std::array<std::uint32_t, 3> levels{};

  bool operator==(const CharacterReport&) const = default;
};

// ---------------------------------------------------------------------------------------------
// The system

// A frame's skinning: one job per pose written (two for a first skinning that keeps last
// frame's pose too), and the instance flag changes that go with them.
struct SkinningPlan {
  std::vector<SkinJob> jobs{};
  std::vector<scene::FlagsUpdate> flags{};
  std::uint32_t skinned = 0;           // characters posed this frame (jobs that write normals)
  std::uint32_t skinned_vertices = 0;  // their vertices
};

// The scene's tables that landing, binding and releasing characters write.
struct SceneTables {
  scene::StoreSink& stores;
  scene::Geometry& geometry;
  scene::Materials& materials;
  scene::StoreTable<GpuPalette>& palettes;
  scene::Instances& instances;
};

class CharacterSystem final : public Characters {
 public:
  // Opens "character:body-v2" and "catalogue:world" and every cooked model set the catalogue
  // names, builds the system and applies the settings' forced level (at most 2) and ring
  // distances. A missing or bad set or catalogue fails with its `CookedError`.
  static std::expected<std::unique_ptr<CharacterSystem>, CookedError> load(
      qm_gpu::Device& device, qm_gpu::Queue& queue, const std::filesystem::path& cooked,
      const SceneSettings& settings, std::shared_ptr<qm_engine::JobPool> pool);
  // The construction `load` and the capture scenes share: the body set from its container,
  // then each cooked model set in order (one that does not build is warned about and left
  // out). A null pool is a programming error.
  static std::expected<std::unique_ptr<CharacterSystem>, CookedError> create(
      qm_gpu::Device& device, qm_gpu::Queue& queue, qm_assets::CookedContainer body,
      const qm_assets::CatalogueAsset& catalogue, std::vector<CookedSet> sets,
      std::shared_ptr<qm_engine::JobPool> pool);
  // The same over a body set already shared.
  static std::expected<std::unique_ptr<CharacterSystem>, CookedError> create(
      qm_gpu::Device& device, qm_gpu::Queue& queue,
      std::shared_ptr<const qm_assets::CookedContainer> body,
      const qm_assets::CatalogueAsset& catalogue, std::vector<CookedSet> sets,
      std::shared_ptr<qm_engine::JobPool> pool);

  // ---- Crowd and line-up scenes (crowd.cpp) ----

  // The system of a crowd or line-up scene: the body set alone, the settings' forced level (at
  // most 2) and ring distances, and a known viewer at the script camera's eye, else at the
  // fixed eye of the scene's default view. Fails with `Characters`.
  static std::expected<std::unique_ptr<CharacterSystem>, CookedError> for_scene(
      qm_gpu::Device& device, qm_gpu::Queue& queue, const crowd::SceneBase& base,
      std::shared_ptr<qm_engine::JobPool> pool, const SceneSettings& settings, const ViewSpec& view,
      const std::optional<capture::CameraPose>& camera);
  // One character per cell on the region `asset`, in list order, each dressed at once at its
  // own level (kept whatever the viewer's distance), posed, and then frozen: the system is
  // paused and every merge has landed. The first cell whose look does not resolve fails the
  // whole line-up with `Characters`.
  static std::expected<crowd::CharacterScene, CookedError> lineup(
      qm_gpu::Device& device, qm_gpu::Queue& queue, const std::filesystem::path& cooked,
      std::string_view asset, std::span<const capture::LineupCell> cells,
      const SceneSettings& settings, std::string_view backend,
      const std::optional<capture::CameraPose>& camera, std::shared_ptr<qm_engine::JobPool> pool);
  // Blocks until no look is pending: submits what is due, lands every queued result without
  // a budget, then lands results as they arrive. Every merge job sends a result, even one
  // that throws, so this ends.
  void drain_merges(GpuScene& scene);
  // While paused, animation time does not advance.
  void set_paused(bool paused) { paused_ = paused; }
  bool paused() const { return paused_; }

  // The cooked asset `name` of the folder, read whole, through the folder's manifest (read
  // anew each call). Fails with `NotCooked` for a name the manifest lacks, `Asset` otherwise.
  static std::expected<qm_assets::CookedContainer, CookedError> open_container(
      const std::filesystem::path& cooked, std::string_view name);
  // The model set `id` opened as above, or none after the warning "a model set isn't cooked".
  static std::optional<CookedSet> model_set_cooked(const std::filesystem::path& cooked,
                                                   std::string_view id);

  CharacterSystem(const CharacterSystem&) = delete;
  CharacterSystem& operator=(const CharacterSystem&) = delete;
  ~CharacterSystem() override;

  // The key of the catalogue model set `id` at level 0, or "no model set {id}".
  std::expected<MergeKey, std::string> model_set(std::string_view id) const;
  // The whole report, over the current state.
  CharacterReport character_report() const;

  // Asks for a key's look: one more user of an entry already there (a cache hit), else a new
  // pending entry and a merge job.
  void spawn_merge(MergeKey key);
  // Lands one merge result: uploads a mesh for a pending key and stores its landed view, or
  // marks the entry failed with a warning. A result whose key left the cache, or is no longer
  // pending, is dropped. Gives whether a mesh landed.
  bool merge(SceneTables& scene, MergeKey key,
             std::expected<merge::MergedMesh, std::string> result);
  // Drops one user of the key's look; the last one frees everything its landing uploaded. A
  // key not in the cache is ignored.
  void release_look(SceneTables& scene, const MergeKey& key);
  // Moves finished merges into the landing queue and lands up to four.
  void land_merges(SceneTables& scene);
  // The update over the scene's tables, in order: the frame's counters reset and the viewer
  // kept; merges landed (four at most); characters submitted and re-levelled; the palette ring
  // advanced; characters bound to landed looks; characters animated and the frame's palettes
  // completed; the instance rows and hidden flags written.
  void update_tables(SceneTables& scene, float dt, const Vec3f& viewer, float view_height,
                     float fov);
  // Characters not yet submitted get their level and are sent for merging; submitted ones
  // whose level should change are redressed to the same look at the new level.
  void submit(SceneTables& scene);
  // The held item box, built on first need; a box that does not parse or fit is fatal.
  HeldBox held_box(SceneTables& scene);

  // ---- Placing, changing and releasing characters ----
  // Any slot that is out of range or free makes these do nothing (`set_idles` succeeds).

  // Places a character dressed in `look` wearing `equipment`: its first level from the
  // transform's position, requested at once when the level is determined. Fails with
  // `look::read`'s text, placing nothing.
  std::expected<std::uint32_t, std::string> place(
      const qm_assets::NpcLook& look, std::span<const qm_assets::CataloguePair> equipment,
      const Transform& transform, bool held);
  // The same for a look already read (`look::read`'s outfit, at level 0 and not a portrait's).
  std::uint32_t place(Outfit outfit, const Transform& transform, bool held);
  // Places the catalogue model set `id`; fails with "no model set {id}".
  std::expected<std::uint32_t, std::string> place_model(std::string_view id,
                                                        const Transform& transform);
  // Stores a new character in the last freed slot, else a new one. With `determined`, `level`
  // goes into the key and the key is requested; otherwise the key is at level 0 and `submit`
  // sends it once a viewer exists.
  std::uint32_t insert(MergeKey key, const Transform& transform, bool held, bool determined,
                       std::uint64_t level, bool keep_level);
  // Another look at the character's present level: redressed when it was submitted, else
  // replaced in place.
  void restyle(SceneTables& scene, std::uint32_t slot, MergeKey key, bool held);
  // Makes `key` pending (the current mesh draws until it lands); asking for what is drawn
  // cancels a pending key, asking again for the pending key changes nothing.
  void redress(SceneTables& scene, std::uint32_t slot, MergeKey key, bool held);
  // The idle schedule, resolved against the rig of the pending key (else the key); an empty
  // list clears it. Fails with "its set has no rig" or the schedule's own text, keeping the
  // previous idles.
  std::expected<void, std::string> set_idles(std::uint32_t slot,
                                             std::span<const qm_assets::NpcIdle> idles,
                                             std::uint64_t seed);
  // Once a frame per steered character: hidden without a position, else placed there facing
  // the smoothed heading; the locomotion eases towards `input`.
  void steer(std::uint32_t slot, const std::optional<Vec3f>& position, const MotionInput& input);
  // A fresh locomotion in `input`'s motion advanced by `seconds`, so that characters started
  // together do not move in step. Nothing for a set without motion.
  void start_motion(std::uint32_t slot, const MotionInput& input, float seconds);
  // Frees the slot (reused last freed first) with its instances, mesh row, palette slot and
  // looks.
  void release(SceneTables& scene, std::uint32_t slot);
  // The key of `look` dressed in `equipment` (at level 0), or `look::read`'s text.
  std::expected<MergeKey, std::string> outfit_key(
      const qm_assets::NpcLook& look, std::span<const qm_assets::CataloguePair> equipment) const;
  // Starts an extra clip when the character's set has resolved motion and the character has
  // a locomotion; otherwise nothing.
  void play_clip(std::uint32_t slot, std::string_view clip, bool looping);
  void set_opacity(std::uint32_t slot, float opacity);
  // Occupied characters not yet submitted with their chosen level; none before the first
  // viewer unless a level is forced.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> due_merges() const;
  // Submitted characters free to change level whose banded level differs from their present
  // one.
  std::vector<Relevel> due_relevels() const;

  // The skinning of every bound character this frame, after `palette::build`: which are
  // skinned into which half, with which palettes, and their STILL, SECOND_HALF and fade bits.
  // `motion`: the scene keeps last frame's positions. Notes the ring as filled.
  SkinningPlan plan_skinning(const std::optional<Planes>& planes, bool motion);
  // The skin pass over the scene's stores and instances: completes the frame's palettes,
  // uploads them into their half of the "palette ring", applies the plan's flag changes,
  // counts the skinned characters and records the skinning dispatch (with its timestamps).
  void skin(qm_gpu::CommandEncoder& encoder, scene::Stores& stores, scene::Instances& instances,
            const std::optional<Planes>& planes, bool motion,
            const qm_gpu::PassTimestampWrites* writes);

  // ---- The seam ----
  void update(Scene& scene, double step_seconds, const CameraView& view, float render_height,
              float fov_y) override;
  void update_palettes(qm_gpu::CommandEncoder& encoder, Scene& scene, const FrustumEye* frustum_eye,
                       const qm_gpu::PassTimestampWrites* writes) override;
  // The cast: dresses, steers and releases the characters of the live-entity source's
  // entities (render/characters/cast_system.cpp).
  void redress(Scene& scene, const std::vector<EntityRecord>& entities,
               const std::vector<EntityRecord>& cast, const Vehicles* vehicles,
               World& world) override;
  CharacterCounters counters() const override;
  CharactersReport report() const override;
  HudAnimation animation() const override;

  // ---- State, for the operations of other modules and for tests ----
  const std::vector<std::unique_ptr<ModelSet>>& model_sets() const { return model_sets_; }
  std::vector<Character>& characters() { return characters_; }
  const std::vector<Character>& characters() const { return characters_; }
  const std::unordered_map<MergeKey, LookEntry, MergeKeyHash>& looks() const { return looks_; }
  const std::deque<MergeMessage>& landing() const { return landing_; }
  const Palette& palette() const { return palette_; }
  Palette& palette() { return palette_; }
  const AnimStats& anim_stats() const { return anim_stats_; }
  const scene::Skinning& skinning() const { return *skinning_; }
  scene::Skinning& skinning() { return *skinning_; }
  std::optional<std::uint64_t> forced_level() const { return forced_level_; }
  const std::array<float, 2>& ring_distances() const { return ring_distances_; }
  std::uint64_t cache_hits() const { return cache_hits_; }
  std::uint64_t merges_spawned() const { return merges_spawned_; }
  const std::vector<std::uint32_t>& free_slots() const { return free_slots_; }
  const std::optional<HeldBox>& built_held_box() const { return held_box_; }
  bool viewer_known() const { return viewer_known_; }
  const Vec3f& viewer() const { return viewer_; }
  // The live entities' characters, by entity.
  const cast::Cast& cast_state() const { return cast_; }
  // The held item's transform for a character bound with it: its transform x its set's
  // attach row in the current ring buffer x the offset along the hand's y axis.
  Transform held_transform(const Character& character);
  // The merge a job runs (tests replace it to reach the failure paths).
  void set_merge_function(MergeFunction merge) { merge_function_ = std::move(merge); }

 private:
  CharacterSystem(qm_gpu::Device device, qm_gpu::Queue queue,
                  std::vector<std::unique_ptr<ModelSet>> sets, std::uint32_t stride,
                  std::shared_ptr<qm_engine::JobPool> pool, scene::Skinning skinning);
  CharacterSystem(qm_gpu::Device device, qm_gpu::Queue queue,
                  std::vector<std::unique_ptr<ModelSet>> sets, std::uint32_t stride,
                  std::shared_ptr<qm_engine::JobPool> pool, scene::Skinning skinning,
                  std::pair<MergeSender, MergeReceiver> channel);

  // The animation step of an update: bound characters with a locomotion and a set with
  // motion are sampled, then the frame's palettes are completed.
  void animate(float dt);

  LevelView level_view() const;
  // The slot's character when the slot is occupied.
  Character* occupied(std::uint32_t slot);
  // The binding step for one character (its pending key first, then its first binding).
  void bind(SceneTables& scene, std::uint32_t slot);
  void bind_first(SceneTables& scene, Character& c, const LandedLook& look);
  // Moves a bound character onto the look of `next`; false (nothing changed) when its run
  // does not fit.
  bool switch_look(SceneTables& scene, Character& c, const MergeKey& next, bool next_held,
                   const LandedLook& look);
  GpuInstance character_record(const Character& c, const LandedLook& look) const;
  GpuInstance held_record(const Character& c, const HeldBox& box);
  // Queues every bound character's rows and hidden changes and hands them to the instances.
  void write_rows(SceneTables& scene);

  // Uploads a merged mesh; fails with the stores' text, giving back what it took.
  std::expected<LandedLook, std::string> upload(SceneTables& scene, merge::MergedMesh& mesh);
  void free_landed(SceneTables& scene, const LandedLook& look);

  qm_gpu::Device device_;
  qm_gpu::Queue queue_;
  std::optional<std::uint64_t> forced_level_{};
  bool palettes_valid_ = false;
  std::uint32_t last_slots_ = 0;
  MergeSender merge_sender_;
  MergeReceiver merge_receiver_;
  std::vector<std::unique_ptr<ModelSet>> model_sets_{};  // 0 is the body set
  std::deque<MergeMessage> landing_{};
  Palette palette_;
  AnimStats anim_stats_{};
  std::vector<Character> characters_{};
  std::unordered_map<std::string, std::uint32_t> set_ids_{};
  look::Wardrobe wardrobe_{};
  std::shared_ptr<qm_engine::JobPool> pool_;
  // The skinning sources of landed looks, the "palette ring" and the dispatch; always set (an
  // optional only because the skinning objects have no empty state).
  std::optional<scene::Skinning> skinning_{};
  std::unordered_map<MergeKey, LookEntry, MergeKeyHash> looks_{};
  std::uint64_t cache_hits_ = 0;
  std::uint64_t merges_spawned_ = 0;
  std::uint64_t frame_ = 0;
  // Per-frame counters, reset by every update.
  std::uint32_t landed_ = 0;
  std::uint32_t rebuilt_ = 0;
  std::uint32_t skinned_ = 0;
  std::uint32_t skinned_vertices_ = 0;
  // The view of the last update.
  bool viewer_known_ = false;
  float view_height_ = 0;
  float fov_ = 0;
  Vec3f viewer_{};
  std::array<float, 2> ring_distances_{30.0f, 60.0f};
  bool paused_ = false;
  MergeFunction merge_function_ = merge_key;
  std::vector<std::uint32_t> free_slots_{};  // last freed last
  std::optional<HeldBox> held_box_{};
  cast::Cast cast_{};
};

}  // namespace qm_render::characters
