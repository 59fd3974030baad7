/*
 * Builds a streamed world of grid regions and moves it from one space to another, while the scene
 * and renderer query it through a common interface. create checks the device and the space choice,
 * loads the cooked manifest, wires a fresh result channel into a new world, sets its residency and
 * reach, and then makes the scene, applies the sea and frames the first view. enter resets
 * residency for the new space, drops every resident slot, swaps the shared region source and
 * refreshes lighting, sea and views. Region jobs always carry the current source, cache and result
 * sender. Ground, probe, neighbour and blocking queries all read through resident_view, and
 * instance updates run only when the scene has GPU data.
 */
#include "render/streaming/world.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "assets/manifest.hpp"
#include "base/assert.hpp"
#include "base/log.hpp"
#include "base/numeric.hpp"
#include "render/lights/water.hpp"
#include "render/renderer.hpp"
#include "render/scene/gpu_scene.hpp"

namespace qm_render::streaming {

namespace {

// The scene's instance table; none for a scene without GPU data (a recording double), whose
// instance calls are then skipped while the queries still answer.
scene::Instances* instances_of(Scene& scene) {
  GpuScene* gpu = scene.gpu_scene();
  return gpu != nullptr ? &gpu->instances() : nullptr;
}

// Log targets: create's summary line uses the first, while entry and the reach warnings use the
// second.
constexpr std::string_view kStreamedTarget = "qm_render::streaming";
constexpr std::string_view kEnterTarget = "qm_render::streaming::world";

// A grid whose region grid and rig bounds disagree on wrapping is a builder's bug.
void check_space(const Space& space) {
  QM_ASSERT(space.regions.wraps == space.grid.wraps,
            "space {}: its region grid and its bounds disagree on wrapping", space.name);
}

// The sea the water builds for the space: a grid space's chart with its region grid.
std::optional<lights::SeaPair> sea_of(const Space& space) {
  // Whole spaces and spaces with no sea chart yield nullopt, which is still passed to the water's
  // set_space.
  if (space.whole || !space.sea) return std::nullopt;
  return lights::SeaPair{space.sea, space.regions};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and space entry

StreamedWorld::StreamedWorld(qm_engine::StreamingSender jobs,
                             std::shared_ptr<const CookedShared> cooked, CookedListing listing,
                             const StreamingSettings& settings,
                             std::pair<qm::Sender<RegionLoad>, qm::Receiver<RegionLoad>> results)
    : jobs_(std::move(jobs)),
      result_sender_(std::move(results.first)),
      results_(std::move(results.second)),
      watch_(std::move(listing), Clock::now()),
      cooked_(std::move(cooked)),
      settings_(settings) {}

// The checks run in a fixed order: BC texture support, then the space index, then the manifest.
// Each failure returns before any world or scene exists.
std::expected<LoadedContent, CookedError> StreamedWorld::create(
    qm_gpu::Device& device, qm_gpu::Queue& queue, const std::filesystem::path& cooked_dir,
    const SpaceChoice& choice, const SceneSettings& settings, double asked_reach,
    qm_engine::StreamingSender jobs, const SceneMaker& make_scene) {
  if (!device.features().contains(qm_gpu::Feature::TextureCompressionBc)) {
    return std::unexpected(CookedError{CookedError::NoBc{}});
  }
  // An index equal to the count is out of range: with 3 spaces, index 3 gives NotCooked "space 3".
  if (choice.index >= choice.spaces.size()) {
    return std::unexpected(
        CookedError{CookedError::NotCooked{fmt::format("space {}", choice.index)}});
  }
  const Space& space = choice.spaces[choice.index];
  check_space(space);
  auto manifest = qm_assets::Manifest::load(cooked_dir);
  if (!manifest) return std::unexpected(CookedError{CookedError::Asset{manifest.error()}});
  auto cooked = std::make_shared<const CookedShared>(cooked_dir, std::move(*manifest));
  // A start given in the choice overrides the space's own start point.
  const SpaceStart start = choice.start ? *choice.start : space.start_point();
  // These settings are stored in the world, so later entries and set_reach reuse this margin of
  // 16.0 with watching off.
  const StreamingSettings streaming{
      .asked_reach = asked_reach, .reach_margin = 16.0, .watch = false};
  const Reaches reaches = space_reaches(space, streaming);

  // Each world gets its own channel. The sender is copied into every job, and the receiver stays
  // in results_.
  std::unique_ptr<StreamedWorld> world(new StreamedWorld(std::move(jobs), cooked,
                                                         space::list_folder(cooked_dir), streaming,
                                                         qm::channel<RegionLoad>()));
  world->source_ = std::make_shared<const RegionSource>(
      RegionSource{.whole = space.whole, .name = space.key, .cooked = cooked});
  // Residency must be reset before set_reach, because set_reach reads residency_.grid to find the
  // home cell.
  world->residency_.reset(std::make_shared<const std::string>(space.name), space.regions,
                          space.whole, reaches.load, reaches.keep);
  world->residency_.generation = 0;  // the first space is generation 0; entries count up
  // This must come before make_scene: space_scene_settings reads reach_scale_, which set_reach
  // fills.
  world->set_reach(space, start);

  auto scene =
      make_scene(device, queue, space_scene_settings(settings, space, world->reach_scale_));
  // On a scene failure the partly built world is freed with its unique_ptr, and the error is
  // passed on.
  if (!scene) return std::unexpected(std::move(scene.error()));
  world->apply_sea(**scene, space);

  // report_.reach was filled by set_reach above, so the framed view matches the load reach.
  ViewSpec orbit = frame_view(*cooked, space, start, world->report_.reach);
  QM_INFO(kStreamedTarget, "streamed space", {"space", space.name},
          {"columns", space.regions.columns}, {"rows", space.regions.rows},
          {"load_reach", world->report_.reach}, {"environment", text(space.environment)},
          {"sky", text(space.sky)});
  LoadedContent content;
  content.rig = rig_start(space, start, orbit);
  content.view = orbit;
  content.scene = std::move(*scene);
  content.world = std::move(world);
  content.spaces = choice.spaces;
  return content;
}

EnteredSpace StreamedWorld::enter(Scene& scene, const Space& space, const SpaceStart& start) {
  check_space(space);
  const Reaches reaches = space_reaches(space, settings_);
  // The old space's tracked cells go without further use; its slots are dropped below.
  (void)residency_.reset(std::make_shared<const std::string>(space.name), space.regions,
                         space.whole, reaches.load, reaches.keep);
  // Taking the whole map at once leaves resident_ empty before any drop runs, so the loop never
  // edits the map it walks. Queries made afterwards find nothing.
  auto slots = std::exchange(resident_, {});
  // Without an update context, each slot is dropped with a null context.
  std::optional<WorldUpdateContext> context = update_context(scene);
  for (auto& [cell, slot] : slots) drop_region(std::move(slot), context ? &*context : nullptr);
  // Jobs of the old space keep the old source until they finish.
  source_ = std::make_shared<const RegionSource>(
      RegionSource{.whole = space.whole, .name = space.key, .cooked = cooked_});
  // This runs after the reset so the home cell comes from the new grid. It also empties stale_
  // from the old space.
  set_reach(space, start);
  QM_INFO(kEnterTarget, "entering space", {"space", space.name}, {"x", start.x}, {"y", start.y});

  SceneLighting& lighting = scene.lighting();
  lighting.input = lighting_input(space, reach_scale_);
  lighting.ground = space.environment;
  // Day lighting is resampled only when a cached pair of samples exists; otherwise only the input
  // and ground change.
  if (lighting.cached) {
    lighting.day = lighting::sample(lighting.input, (*lighting.cached)[0], (*lighting.cached)[1]);
  }
  apply_sea(scene, space);
  // Views and night lights tied to the old space are cleared only after the sea has been switched.
  forget_space(scene);

  ViewSpec orbit = frame_view(*cooked_, space, start, report_.reach);
  return EnteredSpace{.view = orbit, .rig = rig_start(space, start, orbit)};
}

void StreamedWorld::set_reach(const Space& space, const SpaceStart& point) {
  stale_.clear();
  const Reaches reaches = space_reaches(space, settings_);
  // When the asked reach exceeds the computed load reach, the load reach is used and a warning is
  // logged. For example, asked 600 against a load of 400 gives a warning and a reach of 400.
  if (settings_.asked_reach > reaches.load) {
    QM_WARN(kEnterTarget, "the load reach is clamped below half the planet's width",
            {"asked", settings_.asked_reach}, {"reach", reaches.load}, {"space", space.name});
  }
  const RegionGrid& grid = space.regions;
  // Whole spaces skip this check. An empty grid only logs a warning, and entry goes on.
  if (!space.whole && (grid.columns == 0 || grid.rows == 0 || grid.cell == 0)) {
    QM_WARN(kEnterTarget, fmt::format("space {} has no cells to stream", space.name));
  }
  home_ = space::cell_of(residency_.grid, point.x, point.y);
  reach_scale_ = streaming::reach_scale(space, reaches.load);
  enter_time_ = Clock::now();
  roofs_.reset(grid);
  changes_ += 1;
  space_hash_ = streaming::space_hash(space.name);
  // The GPU high-water mark outlives the report reset, while every other report field starts again
  // from the new point.
  const std::uint64_t high_water = report_.gpu_high_water_bytes;
  report_ = ResidencyReport{
      .space = space.name,
      .x = point.x,
      .y = point.y,
      .plane = point.level,
      .reach = reaches.load,
      .origin = {home_.x, home_.y},
      .gpu_high_water_bytes = high_water,
  };
}

void StreamedWorld::apply_sea(Scene& scene, const Space& space) {
  if (GpuScene* gpu = scene.gpu_scene()) gpu->water().set_space(sea_of(space));
}

void StreamedWorld::forget_space(Scene& scene) {
  if (GpuScene* gpu = scene.gpu_scene()) {
    gpu->forget_views();
    gpu->night_lights().reset_space();
  }
}

// ---------------------------------------------------------------------------------------------
// Streaming jobs

void StreamedWorld::send_job(RegionRequest request) {
  send_region_job(jobs_, RegionJob{.results = result_sender_,
                                   .source = source_,
                                   .cache = held_,
                                   .request = std::move(request)});
}

void StreamedWorld::reload_region(std::uint32_t x, std::uint32_t y) {
  const RegionCell cell{x, y};
  const auto tracked = residency_.cells.find(cell);
  // A cell that residency does not track is outside the reach and gets no job.
  if (tracked == residency_.cells.end()) return;
  // While a load is already in flight, the cell is only recorded as stale and no second job is
  // sent.
  if (tracked->second == CellState::Loading) {
    stale_.insert(cell);
    return;
  }
  tracked->second = CellState::Loading;
  RegionRequest request{
      .space = residency_.space, .x = x, .y = y, .generation = residency_.generation};
  // Only an Installing slot is touched here; a Ready slot stays in place until the new load
  // arrives. The half-built region is retired, and any previous Ready region is put back so the
  // cell keeps showing it.
  if (const auto slot = resident_.find(cell); slot != resident_.end()) {
    if (auto* installing = std::get_if<RegionSlot::Installing>(&slot->second.state)) {
      std::unique_ptr<RegionInstall> install = std::move(installing->install);
      resident_.erase(slot);
      if (install) {
        // Nothing of a region under construction is in the scene yet: only its rows go.
        retire(std::move(install->region), nullptr);
        if (install->previous) {
          resident_.emplace(cell, RegionSlot{RegionSlot::Ready{std::move(*install->previous)}});
        }
      }
    }
  }
  // The request carries the residency's current generation, taken before the slot changes.
  send_job(std::move(request));
}

// The watch gets the cooked data through the current source, so it follows the last source set.
bool StreamedWorld::start_watch(Clock::time_point now) {
  return watch_.start(settings_.watch, now, jobs_, source_->cooked);
}

// ---------------------------------------------------------------------------------------------
// The seam: a world with nothing resident answers with nothing found

bool StreamedWorld::open_sky() const { return roofs_.open_sky(); }

std::uint8_t StreamedWorld::roof_byte() const { return roofs_.roof_byte(); }

// Nothing is marked in this world, so clearing has nothing to do.
void StreamedWorld::clear_entity_marks() {}

// The probe's two points, focus, level and subject become the roof view.
void StreamedWorld::update_roofs(Scene& scene, const RoofProbe& probe,
                                 const std::array<double, 3>& eye, bool scene_draw_flag,
                                 const capture::RoofMode& mode) {
  const RoofView view{.first = probe.points[0],
                      .second = probe.points[1],
                      .subject_unit = probe.focus,
                      .subject_level = probe.level,
                      .subject_position = probe.subject};
  const auto flags =
      roofs_.update(resident_, residency_.grid, doors_, view, eye, scene_draw_flag, mode);
  // An empty result means the hidden flags have not changed, so the instance table is left alone.
  if (!flags) return;
  if (scene::Instances* instances = instances_of(scene)) instances->set_hidden(*flags);
}

void StreamedWorld::roofs_with_residency(std::vector<RoofRecord>& records) {
  visible_ambient_sources(resident_view(), roofs_, records);
}

// The entity records are ignored; doors are driven only by the given table.
CollectedFrame StreamedWorld::collect_frame(Scene& scene, const std::vector<EntityRecord>*,
                                            const DoorTable* doors, double step_seconds) {
  // The entity records carry no door states: the script's table is the only request map.
  const DoorLeafBatches batches =
      collect_door_leaves(resident_, doors_, DoorRequests{.first = nullptr, .second = doors},
                          static_cast<float>(step_seconds), roofs_);
  if (scene::Instances* instances = instances_of(scene)) {
    instances->update(batches.moves);
    instances->set_hidden(batches.hidden);
  }
  // The viewer cell comes from the report's point, rounded and saturated: x 12.6 gives cell 13. No
  // draw lists are produced.
  return CollectedFrame{
      .lists = nullptr,
      .viewer_cell_x = qm::saturate_cast<std::int64_t>(std::round(report_.x)),
      .viewer_cell_y = qm::saturate_cast<std::int64_t>(std::round(report_.y)),
      .level = report_.plane,
      .viewer = {report_.x, report_.y},
  };
}

// Live instances are not synced here; the call does nothing.
void StreamedWorld::sync_instances(Scene&, LiveSource&, const LiveResult&) {}

// The stamp is raised before the capture, so the callback reports this submission's number. The
// value is copied, so later calls to notify do not change what a pending callback reports.
void StreamedWorld::notify(qm_gpu::Queue& queue) {
  frame_stamp_ += 1;
  // The renderer's own completed count is raised by the same body.
  queue.on_submitted_work_done(
      [completed = completed_, stamp = frame_stamp_] { gpu_work_done(*completed, stamp); });
}

// With nothing resident, the shared ground lookup finds nothing.
std::optional<GroundPoint> StreamedWorld::ground_height(double x, double z) const {
  return ground::ground_height(resident_view(), x, z);
}

// The level is not read: a unit's ground is the same on every storey.
GroundSample StreamedWorld::ground_sample(std::int64_t cell_x, std::int64_t cell_y,
                                          std::int64_t) const {
  // A missing sample becomes a default GroundSample, which is not marked found.
  const std::optional<float> sample = ground::ground_sample(resident_view(), cell_x, cell_y);
  return sample ? GroundSample{.found = true, .height = *sample} : GroundSample{};
}

std::optional<CellRecord> StreamedWorld::probe(std::int64_t cell_x, std::int64_t cell_y,
                                               std::int64_t level) const {
  const std::optional<TileSound> sound = ground::probe(resident_view(), cell_x, cell_y, level);
  // A cell with no tile sound yields no record at all.
  if (!sound) return std::nullopt;
  return ground::cell_record(*sound);
}

std::vector<NearSource> StreamedWorld::cells_near(double x, double z, double reach) const {
  std::vector<NearSource> out;
  // Each emitter within reach of the point becomes one near source, in the order the lookup
  // returns them.
  for (const NearEmitter& near : ground::emitters_near(resident_view(), x, z, reach)) {
    out.push_back(ground::near_source(near));
  }
  return out;
}

// The four look bytes are packed into one word: bytes 0x10, 0x20, 0x30 and 0x40 give 0x40302010.
std::optional<std::uint32_t> StreamedWorld::is_blocked(std::int64_t x, std::int64_t z) const {
  const auto look = ground::drift_look(resident_view(), x, z);
  if (!look) return std::nullopt;
  // Little-endian: red in the low byte.
  return std::uint32_t{(*look)[0]} | std::uint32_t{(*look)[1]} << 8 |
         std::uint32_t{(*look)[2]} << 16 | std::uint32_t{(*look)[3]} << 24;
}

}  // namespace qm_render::streaming
