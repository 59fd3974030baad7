// Sections: the shared set-up; the blocking wait for merges; the crowd; the line-up.
#include "render/characters/crowd.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "assets/chunk.hpp"
#include "base/log.hpp"
#include "render/capture/lineup.hpp"
#include "render/math.hpp"
#include "render/region_ground.hpp"
#include "render/scene/gpu_scene.hpp"
#include "render/scene/region_scene.hpp"
#include "render/views.hpp"

namespace qm_render::characters {
namespace {

// The log target for the crowd and the line-up.
constexpr const char* kCrowdLog = "qm_render::crowd";

// Idle, and any value the switch does not list, fall through to Idle.
anim::Motion motion_of(capture::ScriptPose pose) {
  switch (pose) {
    case capture::ScriptPose::Walk: return anim::Motion::Walk;
    case capture::ScriptPose::Run: return anim::Motion::Run;
    case capture::ScriptPose::Idle: break;
  }
  return anim::Motion::Idle;
}

// Reads the placement as a row-major 3×4 matrix: element 4r+c goes to row r, column c. For
// example, placement[7] lands in row 1, column 3, the value the line-up logs as "y".
Transform to_transform(const capture::Placement& placement) {
  Transform t{};
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 4; ++c) t[r][c] = placement[4 * r + c];
  }
  return t;
}

// Gathers the GPU scene's five tables afresh on each call.
SceneTables tables_of(GpuScene& scene) {
  return SceneTables{scene.stores(), scene.geometry(), scene.materials(), scene.palettes(),
                     scene.instances()};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The shared set-up

namespace crowd {

// Loads the region scene, then reads the region's own container for ground heights, then the body
// set (kept behind a shared pointer) and the catalogue. The first failure returns at once, and
// parse failures are wrapped as asset errors. The inner block drops the region container once the
// ground is built.
std::expected<SceneBase, CookedError> open_scene(qm_gpu::Device& device, qm_gpu::Queue& queue,
                                                 const std::filesystem::path& cooked,
                                                 std::string_view asset,
                                                 const SceneSettings& settings,
                                                 std::string_view backend) {
  auto region = scene::RegionScene::load(device, queue, cooked, asset, settings, backend);
  if (!region) return std::unexpected(std::move(region.error()));
  SceneBase base{.region = std::move(*region)};
  {
    auto container = CharacterSystem::open_container(cooked, asset);
    if (!container) return std::unexpected(std::move(container.error()));
    auto chunk = qm_assets::ChunkAsset::parse(*container);
    if (!chunk) return std::unexpected(CookedError{CookedError::Asset{std::move(chunk.error())}});
    base.ground.ground = region_ground(*container, *chunk);
  }
  auto body = CharacterSystem::open_container(cooked, kBodySetName);
  if (!body) return std::unexpected(std::move(body.error()));
  base.body = std::make_shared<const qm_assets::CookedContainer>(std::move(*body));
  auto container = CharacterSystem::open_container(cooked, kCatalogueName);
  if (!container) return std::unexpected(std::move(container.error()));
  auto catalogue = qm_assets::CatalogueAsset::parse(*container);
  if (!catalogue) {
    return std::unexpected(CookedError{CookedError::Asset{std::move(catalogue.error())}});
  }
  base.catalogue = std::move(*catalogue);
  return base;
}

}  // namespace crowd

// Creates the system from the body set and the catalogue, then copies in the view settings. A
// forced level above kMaxLevel becomes kMaxLevel. The viewer is the camera's position when given,
// and otherwise the eye of the fixed view at its start.
std::expected<std::unique_ptr<CharacterSystem>, CookedError> CharacterSystem::for_scene(
    qm_gpu::Device& device, qm_gpu::Queue& queue, const crowd::SceneBase& base,
    std::shared_ptr<qm_engine::JobPool> pool, const SceneSettings& settings, const ViewSpec& view,
    const std::optional<capture::CameraPose>& camera) {
  auto system = create(device, queue, base.body, base.catalogue, {}, std::move(pool));
  if (!system) return system;
  CharacterSystem& s = **system;
  if (settings.character_level) s.forced_level_ = std::min(*settings.character_level, kMaxLevel);
  s.ring_distances_ = settings.ring_distances;
  s.view_height_ = settings.render_height;
  s.fov_ = settings.fov_y;
  s.viewer_known_ = true;
  s.viewer_ = camera ? camera->position : views::fixed(view, view.start).eye;
  return system;
}

// ---------------------------------------------------------------------------------------------
// The blocking wait for merges

void CharacterSystem::drain_merges(GpuScene& scene) {
  // Lands every queued merge first; the uint32 maximum as the limit means no cap. It then blocks
  // on the receiver while any look is still pending. A closed receiver ends the wait, so the call
  // can return with looks still pending.
  SceneTables tables = tables_of(scene);
  submit(tables);
  take_finished(merge_receiver_, landing_);
  land_queued(landing_, std::numeric_limits<std::uint32_t>::max(), [&](MergeMessage&& message) {
    return merge(tables, std::move(message.key), std::move(message.result));
  });
  // Scans every look on each pass of the loop.
  const auto pending = [&] {
    return std::any_of(looks_.begin(), looks_.end(), [](const auto& look) {
      return std::holds_alternative<PendingLook>(look.second.state);
    });
  };
  while (pending()) {
    auto message = merge_receiver_.recv();
    if (!message) break;  // closed: nothing more can arrive
    merge(tables, std::move(message->key), std::move(message->result));
  }
}

// ---------------------------------------------------------------------------------------------
// The crowd

namespace crowd {

// Builds a crowd of `characters` generated looks, placed on the region's ground. `twins`, the
// spots and the start motions are all indexed like the entries, one per entry. Merges are drained
// before returning, so the report counts the finished looks.
std::expected<CharacterScene, CookedError> build(qm_gpu::Device& device, qm_gpu::Queue& queue,
                                                 const std::filesystem::path& cooked,
                                                 std::string_view asset, std::uint32_t characters,
                                                 const SceneSettings& settings,
                                                 std::string_view backend,
                                                 const std::optional<capture::CameraPose>& camera,
                                                 std::shared_ptr<qm_engine::JobPool> pool) {
  auto base = open_scene(device, queue, cooked, asset, settings, backend);
  if (!base) return std::unexpected(std::move(base.error()));
  auto set = qm_assets::CharacterAsset::parse(*base->body);
  if (!set) return std::unexpected(CookedError{CookedError::Asset{std::move(set.error())}});
  const look::Wardrobe wardrobe = look::id_maps(base->catalogue);
  const OptionLists options = option_lists(*set, wardrobe);
  auto system = CharacterSystem::for_scene(device, queue, *base, std::move(pool), settings,
                                           base->region.view, camera);
  if (!system) return std::unexpected(std::move(system.error()));

  std::vector<CrowdEntry> entries = generate_looks(options, wardrobe, characters);
  twins(entries);
  const std::vector<Spot> spots = positions(entries);
  const std::vector<StartMotion> motions = start_motions(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    CrowdEntry& entry = entries[i];
    const Spot& spot = spots[i];
    // Each spot stands on the ground height sampled at its x and z.
    const float y = base->ground.height_at(spot.x, spot.z);
    const Transform transform = math::heading_transform({spot.x, y, spot.z}, spot.heading);
    // The outfit is moved into the system, so `entries` holds moved-from outfits after this loop.
    const std::uint32_t slot = (*system)->place(std::move(entry.outfit), transform, entry.held);
    // In place: the drawn heading stays the placed one.
    (*system)->start_motion(slot,
                            MotionInput{.speed = 0, .heading = 0, .motion = motions[i].motion},
                            motions[i].seconds);
  }
  (*system)->drain_merges(*base->region.scene);
  const CharacterReport report = (*system)->character_report();
  QM_INFO(kCrowdLog, "crowd", {"characters", report.characters}, {"looks", report.looks},
          {"cache_hits", report.cache_hits});
  return CharacterScene{.region = std::move(base->region), .characters = std::move(*system)};
}

}  // namespace crowd

// ---------------------------------------------------------------------------------------------
// The line-up

std::expected<crowd::CharacterScene, CookedError> CharacterSystem::lineup(
    qm_gpu::Device& device, qm_gpu::Queue& queue, const std::filesystem::path& cooked,
    std::string_view asset, std::span<const capture::LineupCell> cells,
    const SceneSettings& settings, std::string_view backend,
    const std::optional<capture::CameraPose>& camera, std::shared_ptr<qm_engine::JobPool> pool) {
  // Builds a line-up with one character per cell, placed by the cell on the region's ground.
  // Unlike the crowd, one look that fails to read aborts the whole line-up with a characters
  // error.
  auto base = crowd::open_scene(device, queue, cooked, asset, settings, backend);
  if (!base) return std::unexpected(std::move(base.error()));
  auto made = for_scene(device, queue, *base, std::move(pool), settings, base->region.view, camera);
  if (!made) return std::unexpected(std::move(made.error()));
  CharacterSystem& system = **made;
  const RegionGround& g = base->ground.ground;
  // The region ground's width becomes the line-up's side, and its flat value becomes the height.
  const capture::LineupGround ground{.heights = g.heights, .side = g.width, .height = g.flat};
  std::vector<qm_assets::CataloguePair> equipment;
  for (const capture::LineupCell& cell : cells) {
    const capture::Placement placement = capture::lineup_cell_placement(cell, ground);
    QM_DEBUG(kCrowdLog, "lineup cell", {"x", cell.at[0]}, {"z", cell.at[1]}, {"y", placement[7]});
    // Not capped: a level the merge cannot make leaves that character undressed.
    const std::uint64_t level = capture::lineup_view_level(cell, settings.character_level);
    // One vector is reused for every cell, so it must be cleared before it is refilled.
    equipment.clear();
    for (const auto& [slot, item] : cell.worn.equipment) equipment.push_back({slot, item});
    auto outfit = look::read(system.wardrobe_, cell.worn.look, equipment);
    if (!outfit) {
      return std::unexpected(CookedError{CookedError::Characters{std::move(outfit.error())}});
    }
    // Never the held box, whatever the equipment.
    const std::uint32_t slot = system.insert(MergeKey{MergeKey::Dressed{std::move(*outfit)}},
                                             to_transform(placement), false, true, level, true);
    system.start_motion(slot, MotionInput{.speed = 0, .heading = 0, .motion = motion_of(cell.pose)},
                        cell.seconds);
    // The opacity is written straight into the new slot, right after `insert`.
    system.characters_[slot].opacity = capture::lineup_opacity(cell);
  }
  // Frozen before the first frame, so every still of a line-up shows the same poses.
  system.set_paused(true);
  // Blocks until the looks have merged, so the first still is taken with the characters dressed.
  system.drain_merges(*base->region.scene);
  return crowd::CharacterScene{.region = std::move(base->region), .characters = std::move(*made)};
}

}  // namespace qm_render::characters
