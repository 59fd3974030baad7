// Sections: loading; looks; the per-frame steps; reports.
#include "render/characters/system.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "assets/manifest.hpp"
#include "base/assert.hpp"
#include "base/log.hpp"
#include "render/scene/gpu_scene.hpp"

namespace qm_render::characters {

namespace {

// Log targets: loading and merge warnings use the first, the cooked model-set lookup uses the
// second.
constexpr const char* kCharactersTarget = "qm_render::characters";
constexpr const char* kCrowdTarget = "qm_render::crowd";

// Attach names for the body set, given both to `build_set` and to `anim::MotionSet::create`.
constexpr std::string_view kBodyAttach[] = {"hand_R", "head"};

// A rig from its container: the parsed set and its bind pose as skinning rows.
std::expected<std::unique_ptr<ModelSet>, std::string> build_set(
    std::string id, std::shared_ptr<const qm_assets::CookedContainer> container,
    std::span<const std::string_view> attach) {
  auto asset = qm_assets::CharacterAsset::parse(*container);
  if (!asset) return std::unexpected(asset.error().to_string());
  auto set = std::make_unique<ModelSet>();
  set->id = std::move(id);
  set->container = std::move(container);
  set->asset = *asset;
  set->joints = static_cast<std::uint32_t>(set->asset.joint_count());
  const auto rest = set->asset.rest_pose();
  std::vector<qm_assets::Mat4> models(set->joints, qm_assets::kIdentityMat4);
  set->asset.model_poses(rest, models);
  // The bind palette holds one row per joint plus two rows that `palette` fills from its second
  // span, all starting as identity; a rig of 40 joints gets 42 rows.
  set->bind_palette.assign(std::size_t{set->joints} + 2, kIdentityRow);
  set->asset.palette(models, std::span(set->bind_palette).first(set->joints),
                     std::span(set->bind_palette).subspan(set->joints, 2));
  set->attach.assign(attach.begin(), attach.end());
  return set;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Loading

std::expected<qm_assets::CookedContainer, CookedError> CharacterSystem::open_container(
    const std::filesystem::path& cooked, std::string_view name) {
  // Three failures are told apart: a manifest that won't load, a name missing from it
  // (`NotCooked`), and an entry that exists but won't open.
  auto manifest = qm_assets::Manifest::load(cooked);
  if (!manifest)
    return std::unexpected(CookedError{CookedError::Asset{std::move(manifest.error())}});
  // The manifest refuses entries that would leave the folder; a name is never a path.
  auto container = manifest->open(cooked, name);
  if (!container) return std::unexpected(CookedError{CookedError::NotCooked{std::string(name)}});
  if (!*container)
    return std::unexpected(CookedError{CookedError::Asset{std::move(container->error())}});
  return std::move(**container);
}

std::optional<CookedSet> CharacterSystem::model_set_cooked(const std::filesystem::path& cooked,
                                                           std::string_view id) {
  auto container = open_container(cooked, id);
  // A set that isn't cooked is logged and skipped, so loading goes on without it.
  if (!container) {
    QM_WARN(kCrowdTarget, "a model set isn't cooked", {"error", container.error().to_string()},
            {"id", id});
    return std::nullopt;
  }
  return CookedSet{std::string(id),
                   std::make_shared<const qm_assets::CookedContainer>(std::move(*container))};
}

std::expected<std::unique_ptr<CharacterSystem>, CookedError> CharacterSystem::load(
    qm_gpu::Device& device, qm_gpu::Queue& queue, const std::filesystem::path& cooked,
    const SceneSettings& settings, std::shared_ptr<qm_engine::JobPool> pool) {
  // The body set and the catalogue are required and fail the load; model sets named by the
  // catalogue only warn.
  auto body = open_container(cooked, kBodySetName);
  if (!body) return std::unexpected(std::move(body.error()));
  std::optional<qm_assets::CatalogueAsset> catalogue;
  {
    auto container = open_container(cooked, kCatalogueName);
    if (!container) return std::unexpected(std::move(container.error()));
    auto parsed = qm_assets::CatalogueAsset::parse(*container);
    if (!parsed) return std::unexpected(CookedError{CookedError::Asset{std::move(parsed.error())}});
    catalogue = std::move(*parsed);
  }
  // The ordered set removes duplicate names, so each model set is opened once, in name order.
  std::set<std::string> names;
  for (const qm_assets::Npc& npc : catalogue->npcs) {
    if (const auto* by_set = std::get_if<qm_assets::NpcBySet>(&npc.form.value)) {
      names.insert(by_set->set);
    }
  }
  std::vector<CookedSet> sets;
  for (const std::string& name : names) {
    if (auto set = model_set_cooked(cooked, name)) sets.push_back(std::move(*set));
  }
  auto system =
      create(device, queue, std::move(*body), *catalogue, std::move(sets), std::move(pool));
  if (!system) return system;
  // A forced character level is clamped to `kMaxLevel`.
  if (settings.character_level) {
    (*system)->forced_level_ = std::min(*settings.character_level, kMaxLevel);
  }
  (*system)->ring_distances_ = settings.ring_distances;
  return system;
}

std::expected<std::unique_ptr<CharacterSystem>, CookedError> CharacterSystem::create(
    qm_gpu::Device& device, qm_gpu::Queue& queue, qm_assets::CookedContainer body,
    const qm_assets::CatalogueAsset& catalogue, std::vector<CookedSet> sets,
    std::shared_ptr<qm_engine::JobPool> pool) {
  return create(device, queue, std::make_shared<const qm_assets::CookedContainer>(std::move(body)),
                catalogue, std::move(sets), std::move(pool));
}

std::expected<std::unique_ptr<CharacterSystem>, CookedError> CharacterSystem::create(
    qm_gpu::Device& device, qm_gpu::Queue& queue,
    std::shared_ptr<const qm_assets::CookedContainer> body,
    const qm_assets::CatalogueAsset& catalogue, std::vector<CookedSet> sets,
    std::shared_ptr<qm_engine::JobPool> pool) {
  // The job pool is required: every merge is spawned on it and animation samples through it.
  QM_ASSERT(pool != nullptr, "the character system was given no job pool");
  std::vector<std::unique_ptr<ModelSet>> model_sets;
  // The body set always sits at index 0 of `model_sets`, ahead of every cooked set.
  auto body_set = build_set(std::string(kBodySetName), std::move(body), kBodyAttach);
  if (!body_set) {
    return std::unexpected(CookedError{CookedError::Characters{std::move(body_set.error())}});
  }
  // A body set without motion still loads and its characters stay in bind pose, while any other
  // set without motion is dropped below.
  if (auto motion = anim::MotionSet::create((*body_set)->asset, kBodyAttach)) {
    (*body_set)->motion = *motion;
  } else {
    QM_WARN(kCharactersTarget,
            "the character set lacks a clip or joint; characters stay in bind pose",
            {"missing", motion.error()});
  }
  model_sets.push_back(std::move(*body_set));

  std::unordered_map<std::string, std::uint32_t> set_ids;
  for (CookedSet& cooked : sets) {
    auto set = build_set(cooked.id, std::move(cooked.container), {});
    if (!set) {
      QM_WARN(kCharactersTarget, "a model set didn't load", {"error", set.error()},
              {"id", cooked.id});
      continue;
    }
    auto motion = anim::MotionSet::create((*set)->asset, {});
    if (!motion) {
      QM_WARN(kCharactersTarget, "a model set didn't load",
              {"error", "it lacks an idle or walk clip"}, {"id", cooked.id});
      continue;
    }
    (*set)->motion = *motion;
    // Ids map to positions in `model_sets`; a repeated id points at its last loaded set, and the
    // earlier one stays in the vector unnamed.
    set_ids.insert_or_assign(cooked.id, static_cast<std::uint32_t>(model_sets.size()));
    model_sets.push_back(std::move(*set));
  }

  // The palette stride is the largest bind palette of any set, so a character of any set fits one
  // palette slot.
  std::uint32_t stride = 0;
  for (const auto& set : model_sets) {
    stride = std::max(stride, static_cast<std::uint32_t>(set->bind_palette.size()));
  }

  auto skinning = scene::Skinning::create(device, queue);
  if (!skinning) {
    return std::unexpected(CookedError{CookedError::Characters{skinning.error().to_string()}});
  }
  std::unique_ptr<CharacterSystem> system(new CharacterSystem(
      device, queue, std::move(model_sets), stride, std::move(pool), std::move(*skinning)));
  system->set_ids_ = std::move(set_ids);
  system->wardrobe_ = look::id_maps(catalogue);
  return system;
}

// Delegates with a new merge channel; its sender goes to merge jobs and its receiver is drained by
// `land_merges`.
CharacterSystem::CharacterSystem(qm_gpu::Device device, qm_gpu::Queue queue,
                                 std::vector<std::unique_ptr<ModelSet>> sets, std::uint32_t stride,
                                 std::shared_ptr<qm_engine::JobPool> pool, scene::Skinning skinning)
    : CharacterSystem(std::move(device), std::move(queue), std::move(sets), stride, std::move(pool),
                      std::move(skinning), qm::channel<MergeMessage>()) {}

CharacterSystem::CharacterSystem(qm_gpu::Device device, qm_gpu::Queue queue,
                                 std::vector<std::unique_ptr<ModelSet>> sets, std::uint32_t stride,
                                 std::shared_ptr<qm_engine::JobPool> pool, scene::Skinning skinning,
                                 std::pair<MergeSender, MergeReceiver> channel)
    : device_(std::move(device)),
      queue_(std::move(queue)),
      merge_sender_(std::move(channel.first)),
      merge_receiver_(std::move(channel.second)),
      model_sets_(std::move(sets)),
      palette_(stride),
      pool_(std::move(pool)),
      skinning_(std::move(skinning)) {}

CharacterSystem::~CharacterSystem() = default;

std::expected<MergeKey, std::string> CharacterSystem::model_set(std::string_view id) const {
  const auto it = set_ids_.find(std::string(id));
  if (it == set_ids_.end()) return std::unexpected(fmt::format("no model set {}", id));
  // Model keys start at level 0; `insert` sets the real level.
  return MergeKey{MergeKey::Model{.set = it->second, .level = 0}};
}

// ---------------------------------------------------------------------------------------------
// Looks

void CharacterSystem::spawn_merge(MergeKey key) {
  // A key already in the table gains a user and counts as a cache hit, whether its look is
  // pending, landed or failed; no job is spawned.
  if (const auto it = looks_.find(key); it != looks_.end()) {
    ++it->second.users;
    ++cache_hits_;
    return;
  }
  const std::uint32_t set = key.set();
  QM_ASSERT(set < model_sets_.size(), "a merge of model set {} of {}", set, model_sets_.size());
  // The entry is added before the job runs, so later requests for the same key share this merge
  // rather than spawning another.
  looks_.emplace(key, LookEntry{});
  ++merges_spawned_;
  // The job carries its own copies of the sender, key, container handle and merge function, and
  // its result comes back only through the channel.
  pool_->spawn([job = MergeJob{.sender = merge_sender_,
                               .key = std::move(key),
                               .container = model_sets_[set]->container,
                               .merge = merge_function_}]() mutable { merge_job(std::move(job)); });
}

bool CharacterSystem::merge(SceneTables& scene, MergeKey key,
                            std::expected<merge::MergedMesh, std::string> result) {
  const auto it = looks_.find(key);
  // Results for keys released in the meantime, or whose entry is no longer pending, are dropped
  // and report false.
  if (it == looks_.end() || !std::holds_alternative<PendingLook>(it->second.state)) return false;
  if (result) {
    auto landed = upload(scene, *result);
    if (landed) {
      it->second.state = std::move(*landed);
      ++landed_;
      return true;
    }
    // An upload failure is treated like a failed merge.
    result = std::unexpected(std::move(landed.error()));
  }
  QM_WARN(kCharactersTarget, "a character didn't merge", {"error", result.error()},
          {"body", to_string(key)});
  // A failed look stays in the table with its users, so later requests for the key hit it and are
  // never merged again.
  it->second.state = FailedLook{};
  return false;
}

std::expected<LandedLook, std::string> CharacterSystem::upload(SceneTables& scene,
                                                               merge::MergedMesh& mesh) {
  LandedLook look;
  // Every step gives back what the steps before it took when it fails.
  scene::Skinning& skinning = *skinning_;
  // Vertex sources are allocated as a run first; the buffer is then reserved for the allocator's
  // whole capacity, not just this run.
  auto sources = skinning.source_runs.allocate(static_cast<std::uint32_t>(mesh.vertices.size()));
  if (!sources) return std::unexpected(sources.error().to_string());
  look.sources = *sources;
  const auto grown = skinning.sources.reserve(
      device_, queue_, std::uint64_t{skinning.source_runs.capacity()} * kLookBytesPerVertex, true);
  if (!grown) {
    skinning.source_runs.free(look.sources);
    return std::unexpected(grown.error().to_string());
  }
  // The skinning generation is bumped whenever the source buffer grew.
  if (*grown) ++skinning.generation;
  if (!mesh.vertices.empty()) {
    queue_.write_buffer(skinning.sources.buffer(),
                        std::uint64_t{look.sources.first} * kLookBytesPerVertex,
                        std::as_bytes(std::span(mesh.vertices)));
  }

  // Level 0's draw ranges and each further depth level's ranges and error are copied into the
  // scene's own types for one merged geometry insert.
  std::vector<scene::CookedSourceRange> level0;
  level0.reserve(mesh.ranges.size());
  for (const merge::DrawRange& r : mesh.ranges) {
    level0.push_back(
        {.first_index = r.first_index, .index_count = r.index_count, .material = r.material});
  }
  std::vector<scene::MergedLevel> further;
  further.reserve(mesh.levels.size());
  for (const merge::DepthLevel& level : mesh.levels) {
    scene::MergedLevel& out = further.emplace_back();
    out.error = level.error;
    for (const merge::DrawRange& r : level.ranges) {
      out.ranges.push_back(
          {.first_index = r.first_index, .index_count = r.index_count, .material = r.material});
    }
  }
  auto run = scene.geometry.insert_merged(mesh.indices, level0, further, scene.stores);
  if (!run) {
    skinning.source_runs.free(look.sources);
    return std::unexpected(run.error().to_string());
  }
  look.mesh = std::move(*run);

  auto materials = scene.materials.insert(mesh.materials, scene.stores);
  if (!materials) {
    skinning.source_runs.free(look.sources);
    scene.geometry.remove_merged(look.mesh);
    return std::unexpected(materials.error().to_string());
  }
  look.materials = *materials;

  const std::vector<GpuPalette> records = palette_records(mesh.colour_table);
  auto palettes = scene.palettes.insert(records, scene.stores);
  if (!palettes) {
    skinning.source_runs.free(look.sources);
    scene.geometry.remove_merged(look.mesh);
    scene.materials.free(look.materials);
    return std::unexpected(palettes.error().to_string());
  }
  look.palettes = *palettes;

  // The bounding sphere is centred on the box and reaches its corners: a box from (0,0,0) to
  // (2,2,1) gives centre (1,1,0.5) and radius 0.5 × √9 = 1.5.
  std::array<float, 3> centre{};
  float diagonal = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    centre[i] = 0.5f * (mesh.bounds.min[i] + mesh.bounds.max[i]);
    const float d = mesh.bounds.max[i] - mesh.bounds.min[i];
    diagonal += d * d;
  }
  look.sphere = {centre[0], centre[1], centre[2], 0.5f * std::sqrt(diagonal)};
  // The byte count covers vertices and indices only.
  look.bytes =
      kLookBytesPerVertex * mesh.vertices.size() + kLookBytesPerIndex * mesh.indices.size();
  // Colours and slots are moved out of the mesh, which is why it is taken by non-const reference.
  look.colours = std::move(mesh.colours);
  look.slots = std::move(mesh.slots);
  return look;
}

// Gives back the four things a successful `upload` took.
void CharacterSystem::free_landed(SceneTables& scene, const LandedLook& look) {
  skinning_->source_runs.free(look.sources);
  scene.geometry.remove_merged(look.mesh);
  scene.materials.free(look.materials);
  scene.palettes.free(look.palettes);
}

void CharacterSystem::release_look(SceneTables& scene, const MergeKey& key) {
  const auto it = looks_.find(key);
  if (it == looks_.end()) return;
  // The look is kept until its last user leaves.
  if (--it->second.users > 0) return;
  // Only a landed look has GPU data to free; pending and failed entries are just erased.
  if (const auto* landed = std::get_if<LandedLook>(&it->second.state)) free_landed(scene, *landed);
  looks_.erase(it);
}

void CharacterSystem::land_merges(SceneTables& scene) {
  // Finished messages are moved into `landing_`, and at most `kLandingsPerFrame` are landed by
  // this call; the rest wait for later calls.
  take_finished(merge_receiver_, landing_);
  land_queued(landing_, kLandingsPerFrame, [&](MergeMessage&& message) {
    return merge(scene, std::move(message.key), std::move(message.result));
  });
}

// ---------------------------------------------------------------------------------------------
// The per-frame steps

void CharacterSystem::animate(float dt) {
  std::vector<AnimEntry> entries;
  for (std::size_t i = 0; i < characters_.size(); ++i) {
    Character& c = characters_[i];
    // Only drawn characters with an animation and a set that has motion are sampled.
    if (!c.occupied() || !c.bound() || !c.animation) continue;
    const ModelSet& set = *model_sets_[c.key->set()];
    if (!set.motion) continue;
    // The distance from the viewer to the transform's translation column goes with each entry to
    // `animate::sample` along with the ring distances.
    const float dx = c.transform[0][3] - viewer_[0];
    const float dy = c.transform[1][3] - viewer_[1];
    const float dz = c.transform[2][3] - viewer_[2];
    entries.push_back({.animation = &*c.animation,
                       .motion = &*set.motion,
                       .slot = c.palette_slot.first,
                       .distance = std::sqrt(dx * dx + dy * dy + dz * dz)});
  }
  ++frame_;
  anim_stats_ =
      animate::sample(*pool_, palette_.ring[palette_.ring_index], palette_.written, palette_.stride,
                      entries, ring_distances_, frame_, paused_ ? 0.0f : dt);
  palette::build(palette_);
}

SkinningPlan CharacterSystem::plan_skinning(const std::optional<Planes>& planes, bool motion) {
  SkinningPlan plan;
  const SkinFrame frame{.ring_index = palette_.ring_index,
                        .capacity = palette_.capacity(),
                        .stride = palette_.stride,
                        .motion = motion,
                        .last_ring_matches = palettes_valid_ && last_slots_ == palette_.capacity(),
                        .planes = planes};
  palettes_valid_ = true;
  last_slots_ = palette_.capacity();
  for (Character& c : characters_) {
    if (!c.occupied() || !c.bound()) continue;
    const std::uint32_t slot = c.palette_slot.first;
    const SkinStep step =
        skin_step(frame,
                  SkinSubject{.slot = slot,
                              .source_base = c.source_base,
                              .target_base = c.target_base,
                              .vertices = c.vertices,
                              .sphere = c.sphere,
                              .transform = c.transform},
                  slot < palette_.posed.size() && palette_.posed[slot] != 0, c.skin);
    for (const SkinJob& job : step.jobs) {
      plan.jobs.push_back(job);
      // Only jobs with normals count toward the skinned totals.
      if (job.normals != 0) {
        ++plan.skinned;
        plan.skinned_vertices += job.count;
      }
    }
    if (step.motion_flags) {
      plan.flags.push_back({.handle = c.instance,
                            .mask = instance_flags::SECOND_HALF | instance_flags::STILL,
                            .value = *step.motion_flags});
    }
    const std::uint32_t fade = std::uint32_t{fade_byte(c.opacity)} << instance_flags::FADE_SHIFT;
    // Fade bits are sent only when they change, and the held instance gets the same fade as its
    // character.
    if (fade != c.fade_bits) {
      c.fade_bits = fade;
      constexpr std::uint32_t kFadeMask = 0xFFu << instance_flags::FADE_SHIFT;
      plan.flags.push_back({.handle = c.instance, .mask = kFadeMask, .value = fade});
      if (c.state == kBoundWithHeld) {
        plan.flags.push_back({.handle = c.held_instance, .mask = kFadeMask, .value = fade});
      }
    }
  }
  return plan;
}

void CharacterSystem::skin(qm_gpu::CommandEncoder& encoder, scene::Stores& stores,
                           scene::Instances& instances, const std::optional<Planes>& planes,
                           bool motion, const qm_gpu::PassTimestampWrites* writes) {
  scene::Skinning& skinning = *skinning_;
  const std::span<const PaletteRow> rows = palette::build(palette_);
  // The GPU ring holds both CPU buffers, so last frame's palettes stay readable for the jobs
  // that pose last frame's positions.
  const std::uint64_t ring_bytes = std::uint64_t{palette_.capacity()} * palette_.stride * 48;
  const auto grown = skinning.palettes.reserve(device_, queue_, kRingLength * ring_bytes, false);
  if (grown && *grown) ++skinning.generation;
  // A ring the device refused (the buffer logs it once) is neither written nor read: the
  // jobs would index past it.
  if (grown && !rows.empty()) {
    queue_.write_buffer(skinning.palettes.buffer(), palette_.ring_index * ring_bytes,
                        std::as_bytes(rows));
  }
  SkinningPlan plan = plan_skinning(planes, motion);
  // When the ring couldn't be reserved, skinning jobs are dropped but the instance flags still go
  // out.
  if (!grown) plan = SkinningPlan{.flags = std::move(plan.flags)};
  instances.set_flags(plan.flags, stores);
  skinned_ = plan.skinned;
  skinned_vertices_ = plan.skinned_vertices;
  skinning.dispatch(encoder, stores, plan.jobs, writes);
}

// The seam's scene reaches the stores and tables these steps write only through the scene
// object's `gpu_scene()`; a scene that answers none (a scene without GPU data, or a recording
// double) gets nothing done, never an assertion.
void CharacterSystem::update(Scene& scene, double step_seconds, const CameraView& view,
                             float render_height, float fov_y) {
  GpuScene* gpu = scene.gpu_scene();
  if (gpu == nullptr) return;
  SceneTables tables{gpu->stores(), gpu->geometry(), gpu->materials(), gpu->palettes(),
                     gpu->instances()};
  // The step is narrowed to float for the per-frame work.
  update_tables(tables, static_cast<float>(step_seconds), view.eye, render_height, fov_y);
}

void CharacterSystem::update_palettes(qm_gpu::CommandEncoder& encoder, Scene& scene,
                                      const FrustumEye* frustum_eye,
                                      const qm_gpu::PassTimestampWrites* writes) {
  GpuScene* gpu = scene.gpu_scene();
  if (gpu == nullptr) return;
  std::optional<Planes> planes;
  // Only the first 96 bytes of the frustum eye are read as planes; without one, no planes are
  // passed.
  if (frustum_eye != nullptr) planes = planes_from_bytes(std::span(*frustum_eye).first<96>());
  skin(encoder, gpu->stores(), gpu->instances(), planes, gpu->motion(), writes);
}

// ---------------------------------------------------------------------------------------------
// Reports

CharacterReport CharacterSystem::character_report() const {
  CharacterReport r{.cache_hits = cache_hits_, .merges_spawned = merges_spawned_};
  for (const Character& c : characters_) {
    if (!c.occupied()) continue;
    ++r.characters;
    if (!c.bound()) continue;
    ++r.drawn;
    // Levels above `kMaxLevel` are counted in the top bucket.
    ++r.levels[std::min(c.key->level(), kMaxLevel)];
    r.view_bytes += kViewBytesPerVertex * c.vertices;
  }
  r.skinned = skinned_;
  r.looks = static_cast<std::uint32_t>(looks_.size());
  // Looks count every table entry; only pending ones count as pending merges and only landed ones
  // add bytes.
  for (const auto& [key, entry] : looks_) {
    if (std::holds_alternative<PendingLook>(entry.state)) ++r.merges_pending;
    if (const auto* landed = std::get_if<LandedLook>(&entry.state)) r.look_bytes += landed->bytes;
  }
  return r;
}

CharactersReport CharacterSystem::report() const {
  const CharacterReport r = character_report();
  // Repackages the character report with the animation ring counts.
  return CharactersReport{.characters = r.characters,
                          .drawn = r.drawn,
                          .skinned = r.skinned,
                          .looks = r.looks,
                          .merges_pending = r.merges_pending,
                          .rings = anim_stats_.rings,
                          .levels = r.levels,
                          .look_bytes = r.look_bytes,
                          .view_bytes = r.view_bytes};
}

CharacterCounters CharacterSystem::counters() const {
  return CharacterCounters{.animation_cpu = anim_stats_.wall,
                           .animation_busy = anim_stats_.busy,
                           .merges_landed = landed_,
                           .swapped = rebuilt_,
                           .skinned = skinned_,
                           .skinned_vertices = skinned_vertices_};
}

HudAnimation CharacterSystem::animation() const {
  // The three ring counts are reported in order as near, mid and far.
  return HudAnimation{.wall = anim_stats_.wall,
                      .busy = anim_stats_.busy,
                      .near = anim_stats_.rings[0],
                      .mid = anim_stats_.rings[1],
                      .far = anim_stats_.rings[2],
                      .sampled = anim_stats_.sampled};
}

}  // namespace qm_render::characters
