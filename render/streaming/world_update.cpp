// The streamed world's once-a-frame update and its install pass.
//
// Sections: the scene context; the update's steps; retiring and freeing; the install pass.

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "assets/mesh.hpp"
#include "assets/texture.hpp"
#include "base/assert.hpp"
#include "base/log.hpp"
#include "render/lights/water.hpp"
#include "render/scene/cooked_layout.hpp"
#include "render/scene/geometry.hpp"
#include "render/scene/gpu_scene.hpp"
#include "render/scene/material_conversion.hpp"
#include "render/streaming/install.hpp"
#include "render/streaming/world.hpp"

namespace qm_render::streaming {

namespace {

constexpr std::string_view kWorldTarget = "qm_render::streaming::world";

// Linear search of a name list; the lists are a region's missing models, so no ordering is
// assumed.
bool lists(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Linear search of a region's shared mesh ids.
bool holds(const std::vector<std::uint32_t>& meshes, std::uint32_t mesh) {
  return std::find(meshes.begin(), meshes.end(), mesh) != meshes.end();
}

// Every region a slot holds: a Ready slot's, an Installing slot's under construction and its
// previous one.
template <class Visit>
void each_region(const RegionSlot& slot, Visit&& visit) {
  // A Failed slot, and an Installing slot whose install was already taken (null), visit nothing;
  // an Installing slot visits both the region being built and the one it will replace, since both
  // may hold GPU allocations.
  if (const Region* ready = slot.ready()) {
    visit(*ready);
  } else if (const auto* installing = std::get_if<RegionSlot::Installing>(&slot.state)) {
    if (!installing->install) return;
    visit(installing->install->region);
    if (installing->install->previous) visit(*installing->install->previous);
  }
}

// World positions relative to the home cell's corner; x taken the short way round a planet.
struct SceneFrame {
  // The home cell fixes the scene origin: every position handed on is relative to this cell's
  // corner, which keeps the floats small.
  RegionGrid grid;
  RegionCell home;

  // The planet's circumference in world units, e.g. 10 columns of 100 gives 1000; 0 for an empty
  // grid, in which case x is not wrapped.
  double width() const { return double(grid.columns) * grid.cell; }
  double x(double v) const {
    double r = v - double(home.x) * grid.cell;
    const double w = width();
    if (grid.wraps && w > 0) {
      // Shifts by half the width before the modulo so the result lands in [-w/2, w/2). With w =
      // 1000 and home corner 0: v = 900 gives fmod(1400, 1000) = 400, minus 500 = -100, so the
      // point is 100 west rather than 900 east; v = -700 gives fmod(-200) = -200, +1000 = 800,
      // minus 500 = 300.
      r = std::fmod(r + w / 2, w);
      if (r < 0) r += w;
      r -= w / 2;
    }
    return r;
  }
  // z never wraps; only the x axis goes round a planet.
  double z(double v) const { return v - double(home.y) * grid.cell; }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The scene context

std::optional<WorldUpdateContext> update_context(Scene& scene) {
  // Without a GPU scene the update still runs with a null context, so residency and loads keep
  // moving while nothing is uploaded or freed.
  GpuScene* gpu = scene.gpu_scene();
  if (gpu == nullptr) return std::nullopt;
  return WorldUpdateContext{
      .stores = gpu->stores(),
      .geometry = gpu->geometry(),
      .materials = gpu->materials(),
      .instances = gpu->instances(),
      .palettes = gpu->palettes(),
      .terrain_sets = gpu->terrain_sets(),
      .origins = gpu->origins(),
      .water = gpu->water_sheets(),
      .textures = gpu->textures().resolver(),
  };
}

// ---------------------------------------------------------------------------------------------
// The update's steps

WorldUpdate StreamedWorld::update(Scene& scene, const CameraView& view) {
  std::optional<WorldUpdateContext> context = update_context(scene);
  // The context points into this frame's GPU scene stores and is only used during this call.
  return update_with(context ? &*context : nullptr, view);
}

WorldUpdate StreamedWorld::update_with(WorldUpdateContext* context, const CameraView& view) {
  const RegionGrid& grid = residency_.grid;
  const double width = double(grid.columns) * grid.cell;
  double x = view.target[0];
  const double z = view.target[2];
  // The viewer's x is brought into [0, width) before the cell lookup, e.g. width 1000 and x = -250
  // gives 750.
  if (grid.wraps && width > 0) {
    x = std::fmod(x, width);
    if (x < 0) x += width;
  }
  report_.x = x;
  report_.y = z;

  // Freeing comes first, so stores retired on earlier frames whose GPU work has completed are back
  // before this frame's uploads ask for space.
  free_retired(context);
  (void)start_watch(Clock::now());
  // Recook notices are taken before loads so that the cells they mark stale are caught by
  // take_loads in the same frame, which drops those results and asks again.
  take_recooks();
  take_loads(context);

  std::uint8_t home_changed = 0;
  const RegionCell home = space::cell_of(grid, x, z);
  // The home moves before planning and installing, because final_step and write_origin compute
  // each region's offset from home_.
  if (home != home_) {
    move_home(home, context);
    home_changed = 1;
  }

  ResidencyPlan plan = residency::plan(residency_, x, z);
  // A forgotten cell may have no slot yet (its load never arrived); one that has a slot is taken
  // out of the map before being retired, so the map never holds a moved-from slot.
  for (const auto& [cell, state] : plan.forgotten) {
    const auto slot = resident_.find(cell);
    if (slot == resident_.end()) continue;
    RegionSlot taken = std::move(slot->second);
    resident_.erase(slot);
    drop_region(std::move(taken), context);
  }
  for (RegionRequest& request : plan.requests) send_job(std::move(request));

  // Only the install pass uploads, and it runs only with a GPU scene; its bytes feed the running
  // total and the report.
  const std::uint64_t uploaded = context != nullptr ? install_pass(*context, x, z) : 0;
  streamed_bytes_ += uploaded;
  // Runs after the install pass so that regions finished this frame count their shared meshes as
  // in use before any replaced mesh is retired.
  retire_replaced_meshes();
  refresh_report(uploaded);

  // The view in the scene frame.
  const SceneFrame frame{grid, home_};
  // origin_shift is minus where world x = 0 lies in the scene frame; with cell 100 and home.x = 3
  // on a flat grid, frame.x(0) = -300 and the shift is 300.
  const WorldFrame lead{
      .focus = {float(frame.x(x)), 0.0F, float(frame.z(z))},
      .reach_scale = reach_scale_,
      .home_corner = {double(home_.x) * grid.cell, 0.0, double(home_.y) * grid.cell},
      .origin_shift = {float(-frame.x(0.0)), -0.0F},
  };
  // Eye, target and anchor move into the scene frame on x and z only; heights, far and time pass
  // through unchanged, and the target uses the wrapped x.
  CameraView out{
      .eye = {float(frame.x(view.eye[0])), view.eye[1], float(frame.z(view.eye[2]))},
      .target = {float(frame.x(x)), view.target[1], float(frame.z(z))},
      .far = view.far,
      .time = view.time,
  };
  if (view.anchor) {
    const Vec3f& a = *view.anchor;
    out.anchor = Vec3f{float(frame.x(a[0])), a[1], float(frame.z(a[2]))};
  }
  world_frame::pack(lead, out);
  // The flag is 1 only on a frame where the home cell changed.
  return WorldUpdate{.view = out, .flag = home_changed};
}

void StreamedWorld::take_recooks() {
  // Drains every notice that is waiting, so several watch jobs' changes can land in one frame.
  while (auto notice = watch_.notices().try_recv()) {
    for (const RecookChange& change : *notice) {
      // A removed asset triggers no reload; a cached mesh of it stays in use.
      if (change.kind == ChangeKind::Removed) continue;
      // A name found in the mesh cache is a model; any other name is tried as a region name below.
      const auto cached = mesh_cache_.find(change.name);
      if (cached != mesh_cache_.end()) {
        // A flag and a value rather than an optional, which g++ -O2 takes for unset.
        const bool loaded = cached->second.loaded;
        const std::uint32_t mesh = cached->second.mesh;
        held_->remove(change.name);
        // The mark makes model_step upload the model again even though it is cached; model_step
        // clears it the first time it meets the name.
        recooked_.insert(change.name);
        std::vector<RegionCell> cells;
        for (const auto& [cell, slot] : resident_) {
          // A region that left out the model's instances, the model having failed, holds no
          // mesh id of it but lists it all the same.
          const auto uses_region = [&](const Region& region) {
            return (loaded && holds(region.shared_meshes, mesh)) ||
                   lists(region.missing_models, change.name);
          };
          // A Ready region is checked through its installed mesh ids and missing-model list.
          if (const Region* ready = slot.ready()) {
            if (uses_region(*ready)) cells.push_back(cell);
            continue;
          }
          // An Installing region has no shared_meshes until its final step, so its chunk's
          // instance records are read instead: a record with no piece index names a model.
          const auto* installing = std::get_if<RegionSlot::Installing>(&slot.state);
          if (installing == nullptr || !installing->install) continue;
          const RegionInstall& install = *installing->install;
          bool uses = false;
          if (auto chunk = qm_assets::ChunkAsset::parse(install.load.container)) {
            for (const qm_assets::InstanceRecord record : chunk->instances) {
              if (record.piece != qm_assets::kNoIndex) continue;
              if (chunk->strings.get(record.name) == std::optional<std::string_view>(change.name)) {
                uses = true;
                break;
              }
            }
          }
          // The previous region is still drawn while the new one installs, so it counts as well.
          if (!uses && install.previous) uses = uses_region(*install.previous);
          if (uses) cells.push_back(cell);
        }
        QM_INFO(kWorldTarget, "recooked; reloading", {"asset", change.name},
                {"regions", cells.size()});
        for (const RegionCell cell : cells) reload_region(cell.x, cell.y);
        // Every cell still loading is marked stale, because its load may already have read the old
        // model; take_loads then discards that result and asks again.
        for (const auto& [cell, state] : residency_.cells) {
          if (state == CellState::Loading) stale_.insert(cell);
        }
        continue;
      }
      // Any other name counts only if it parses as a region of this space; the reload runs whether
      // or not the cell is resident.
      const std::optional<RegionCell> cell =
          space::parse_region_name(source_->name, source_->whole, change.name);
      if (!cell) continue;
      if (resident_.contains(*cell)) {
        QM_INFO(kWorldTarget, "recooked; reloading", {"asset", change.name});
      }
      reload_region(cell->x, cell->y);
    }
  }
}

void StreamedWorld::take_loads(WorldUpdateContext* context) {
  // Drains every finished load sent by the region jobs.
  while (auto load = results_.try_recv()) {
    const RegionRequest& request = load->request;
    const RegionCell cell = request.cell();
    const auto tracked = residency_.cells.find(cell);
    const bool same_space =
        request.space && residency_.space && *request.space == *residency_.space;
    // Results are dropped when they belong to an older generation or another space, or when the
    // cell is no longer tracked or no longer Loading (e.g. forgotten and asked for again).
    if (request.generation != residency_.generation || !same_space ||
        tracked == residency_.cells.end() || tracked->second != CellState::Loading) {
      continue;
    }
    tracked->second = load->body ? CellState::Loaded : CellState::Failed;
    // A cell recooked while its load was out takes no part of the result: it goes back to Loading
    // and a fresh request with the current generation is sent.
    if (stale_.erase(cell) > 0) {
      tracked->second = CellState::Loading;
      send_job(RegionRequest{.space = residency_.space,
                             .x = cell.x,
                             .y = cell.y,
                             .generation = residency_.generation});
      continue;
    }

    std::optional<Region> previous;
    // Whatever the cell held is replaced. A half-built region is retired at once, but the region
    // still drawn (a Ready one, or an install's previous) is kept as the new install's previous.
    if (const auto slot = resident_.find(cell); slot != resident_.end()) {
      RegionSlot taken = std::move(slot->second);
      resident_.erase(slot);
      if (auto* installing = std::get_if<RegionSlot::Installing>(&taken.state)) {
        if (installing->install) {
          retire(std::move(installing->install->region), context);
          previous = std::move(installing->install->previous);
        }
      } else if (auto* ready = std::get_if<RegionSlot::Ready>(&taken.state)) {
        previous = std::move(ready->region);
      }
    }

    // A failed load retires the old region too, so the cell draws nothing and the report lists its
    // key.
    if (!load->body) {
      QM_ERROR(kWorldTarget,
               fmt::format("{}; leaving the region empty", load->body.error().to_string()));
      if (previous) retire(std::move(*previous), context);
      resident_.emplace(
          cell,
          RegionSlot{RegionSlot::Failed{space::region_key(source_->name, source_->whole, cell)}});
      continue;
    }
    // The install starts at step 0 and is advanced by install_pass within the upload budget.
    auto install = std::make_unique<RegionInstall>(
        RegionInstall{.load = std::move(*load->body), .previous = std::move(previous), .step = 0});
    resident_.emplace(cell, RegionSlot{RegionSlot::Installing{std::move(install)}});
  }
}

void StreamedWorld::move_home(RegionCell home, WorldUpdateContext* context) {
  home_ = home;
  report_.origin = {home.x, home.y};
  // Without a GPU scene there are no origin slots to rewrite; home_ still moves.
  if (context == nullptr) return;
  for (const auto& [cell, slot] : resident_) {
    // Previous regions get new offsets as well, since they are still drawn.
    each_region(slot, [&](const Region& region) {
      if (region.origin_slot) write_origin(*context, *region.origin_slot, cell);
    });
  }
}

void StreamedWorld::write_origin(WorldUpdateContext& context, const scene::Allocation& slot,
                                 RegionCell cell) {
  // The offset is taken from the current home_, so this must run after home_ is updated.
  const std::array<float, 4> offset = install::origin_offset(residency_.grid, cell, home_);
  // The slot was allocated within the store's size, which never shrinks: this cannot fail.
  (void)context.origins.rewrite(slot.first, offset, context.stores);
}

void StreamedWorld::retire_replaced_meshes() {
  // Entries are added by model_step when a recooked model replaces a mesh that had loaded.
  if (replaced_.empty()) return;
  std::set<std::uint32_t> used;
  // A replaced mesh stays alive while any region, including a previous or half-built one, still
  // lists its id.
  for (const auto& [cell, slot] : resident_) {
    each_region(slot, [&](const Region& region) {
      used.insert(region.shared_meshes.begin(), region.shared_meshes.end());
    });
  }
  std::vector<ReplacedMesh> kept;
  for (const ReplacedMesh& mesh : replaced_) {
    if (used.contains(mesh.mesh)) {
      kept.push_back(mesh);
      continue;
    }
    // The freed mesh travels as a bare Region so free_retired frees it with the same frame stamp
    // delay; it has no instances, so nothing goes through retire and the roofs are not marked.
    Region gone;
    gone.meshes = {mesh.mesh};
    gone.material_runs = {mesh.material_run};
    retired_.push_back(RetiredRegion{.stamp = frame_stamp_ + 1, .region = std::move(gone)});
  }
  replaced_ = std::move(kept);
}

void StreamedWorld::refresh_report(std::uint64_t uploaded) {
  // Loading and waiting come from residency; resident, uploading and failed are counted from the
  // slots.
  const ResidencyCounts counts = residency::counts(residency_);
  report_.failed.clear();
  report_.resident = 0;
  report_.uploading = 0;
  for (const auto& [cell, slot] : resident_) {
    if (const auto* failed = std::get_if<RegionSlot::Failed>(&slot.state)) {
      report_.failed.push_back(failed->key);
    } else if (slot.ready() != nullptr) {
      ++report_.resident;
    } else {
      ++report_.uploading;
    }
  }
  report_.loading = counts.loading;
  report_.waiting = counts.waiting;
  report_.uploaded_bytes = uploaded;
  // The space counts as loaded the first time nothing is uploading, loading or waiting; resetting
  // enter_time_ makes the log line appear once per entry.
  if (report_.uploading + report_.loading + report_.waiting == 0 && enter_time_) {
    const double seconds = std::chrono::duration<double>(Clock::now() - *enter_time_).count();
    enter_time_.reset();
    constexpr double kMiB = 1.0 / (1024.0 * 1024.0);
    QM_INFO(kWorldTarget, "space loaded", {"space", report_.space}, {"seconds", seconds},
            {"resident", report_.resident}, {"failed", report_.failed.size()},
            {"gpu_mb", double(report_.gpu_bytes) * kMiB},
            {"gpu_high_water_mb", double(report_.gpu_high_water_bytes) * kMiB});
  }
}

// Draws a Ready region, or an installing cell's previous region; the region under construction is
// never drawn.
void StreamedWorld::for_each_drawn(
    const std::function<void(RegionCell, const Region&)>& visit) const {
  for (const auto& [cell, slot] : resident_) {
    if (const Region* ready = slot.ready()) {
      visit(cell, *ready);
    } else if (const auto* installing = std::get_if<RegionSlot::Installing>(&slot.state)) {
      if (installing->install && installing->install->previous) {
        visit(cell, *installing->install->previous);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Retiring and freeing

void StreamedWorld::retire(Region region, WorldUpdateContext* context) {
  // Roofs are rebuilt and a change is counted, since the set of drawn regions shrank.
  roofs_.dirty = true;
  changes_ += 1;
  if (context != nullptr) {
    // Instances and the water sheet are removed at once so they stop drawing; meshes and store
    // runs wait until the GPU has finished with them.
    context->instances.remove(region.instances);
    if (region.water_sheet) context->water.remove(region.water_sheet->id);
  }
  // The region is freed once the completed stamp reaches the next frame's stamp.
  retired_.push_back(RetiredRegion{.stamp = frame_stamp_ + 1, .region = std::move(region)});
}

void StreamedWorld::drop_region(RegionSlot slot, WorldUpdateContext* context) {
  // An install holds two regions and both are retired; a Failed slot holds nothing.
  if (auto* installing = std::get_if<RegionSlot::Installing>(&slot.state)) {
    if (installing->install) {
      retire(std::move(installing->install->region), context);
      if (installing->install->previous) retire(std::move(*installing->install->previous), context);
    }
  } else if (auto* ready = std::get_if<RegionSlot::Ready>(&slot.state)) {
    retire(std::move(ready->region), context);
  }
}

void StreamedWorld::free_retired(WorldUpdateContext* context) {
  // Retired entries are taken from the front in push order, and the loop stops at the first one
  // whose stamp is past the completed stamp.
  const std::uint64_t completed = completed_->load();
  while (!retired_.empty() && retired_.front().stamp <= completed) {
    const Region region = std::move(retired_.front().region);
    retired_.pop_front();
    // Without a GPU scene nothing of it was ever uploaded.
    if (context == nullptr) continue;
    for (const std::uint32_t mesh : region.meshes) context->geometry.remove(mesh);
    for (const scene::Allocation& run : region.material_runs) context->materials.free(run);
    if (region.palette_run) context->palettes.free(*region.palette_run);
    if (region.terrain_set_run) context->terrain_sets.free(*region.terrain_set_run);
    if (region.origin_slot) context->origins.free(*region.origin_slot);
    if (region.water_sheet) {
      if (region.water_sheet->vertex_run)
        context->water.vertices.free(*region.water_sheet->vertex_run);
      if (region.water_sheet->index_run)
        context->water.indices.free(*region.water_sheet->index_run);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The install pass

std::uint64_t StreamedWorld::install_pass(WorldUpdateContext& context, double x, double z) {
  // Each installing cell is paired with its gap from the viewer; install_order decides which goes
  // first.
  std::vector<std::pair<RegionCell, double>> cells;
  for (const auto& [cell, slot] : resident_) {
    if (std::holds_alternative<RegionSlot::Installing>(slot.state)) {
      cells.emplace_back(cell, space::gap(residency_.grid, x, z, cell));
    }
  }
  std::uint64_t steps = 0;
  std::uint64_t bytes = 0;
  for (const RegionCell cell : install::install_order(std::move(cells))) {
    // The slot is taken out while its steps run, because install_step may emplace a Ready or
    // Failed slot at this cell.
    const auto slot = resident_.find(cell);
    std::unique_ptr<RegionInstall> install =
        std::move(std::get<RegionSlot::Installing>(slot->second.state).install);
    resident_.erase(slot);
    while (true) {
      // The check runs before each step, so at least one step runs per frame and the step that
      // crosses the budget finishes: with a budget of 4 MiB, a 6 MiB piece still installs, then
      // the pass stops.
      if (steps >= 1 && bytes >= upload_budget_) {
        // The unfinished install is put back, keeping its step counter for the next frame.
        resident_.emplace(cell, RegionSlot{RegionSlot::Installing{std::move(install)}});
        return bytes;
      }
      ++steps;
      // install_step gives true once the cell's slot is Ready or Failed.
      if (install_step(context, cell, install, bytes)) break;
    }
  }
  return bytes;
}

bool StreamedWorld::install_step(WorldUpdateContext& context, RegionCell cell,
                                 std::unique_ptr<RegionInstall>& install, std::uint64_t& bytes) {
  RegionInstall& in = *install;
  // The counter and the three counts map to a step kind and an index into the matching list; the
  // counter advances before the step runs.
  const install::Step step = install::step_of(in.step, in.load.textures.size(),
                                              in.load.models.size(), in.load.pieces.size());
  in.step += 1;
  switch (step.kind) {
    case install::StepKind::Texture:
      texture_step(context, in.load.textures[step.index], bytes);
      return false;
    case install::StepKind::TerrainSet: {
      auto chunk = qm_assets::ChunkAsset::parse(in.load.container);
      if (!chunk) {
        fail_install(context, cell, std::move(install),
                     CookedError{CookedError::Asset{std::move(chunk.error())}}.to_string());
        return true;
      }
      const GpuTerrainSet set = scene::region_terrain_set(*chunk, [&](std::string_view name) {
        // A terrain texture that did not load maps to NO_TEXTURE rather than failing the install.
        return context.textures.find(name).value_or(NO_TEXTURE);
      });
      auto run = context.terrain_sets.insert(std::span(&set, 1), context.stores);
      if (!run) {
        fail_install(context, cell, std::move(install), run.error().to_string());
        return true;
      }
      in.region.terrain_set_run = *run;
      bytes += install::kTerrainSetBytes;
      return false;
    }
    case install::StepKind::Model:
      model_step(context, in.load.models[step.index], bytes);
      return false;
    case install::StepKind::Piece: {
      const qm_assets::CookedContainer& container = in.load.pieces[step.index];
      // The load job read and checked every piece; reading it again would repeat the checks.
      QM_ASSERT(in.load.piece_meshes.size() == in.load.pieces.size(),
                "a region load with {} pieces holds {} piece meshes", in.load.pieces.size(),
                in.load.piece_meshes.size());
      const qm_assets::MeshAsset& mesh = in.load.piece_meshes[step.index];
      const std::string id = fmt::format("{} piece {}", in.load.key, step.index);
      // 0 when this region has no terrain set run.
      const std::uint32_t terrain_set =
          in.region.terrain_set_run ? in.region.terrain_set_run->first : 0;
      scene::FindTextures names(context.textures);
      auto added = scene::geometry::add_cooked_mesh(context.geometry, context.materials,
                                                    context.stores, mesh, id, terrain_set, names);
      if (!added) {
        fail_install(context, cell, std::move(install), added.error().to_string());
        return true;
      }
      in.region.meshes.push_back(added->id);
      in.region.material_runs.push_back(added->materials);
      in.piece_meshes.push_back(
          PieceMesh{.mesh = added->id, .material_base = added->material_base});
      // The budget is charged with the cooked container's size, not with the size of the GPU
      // upload.
      bytes += container.bytes().size();
      return false;
    }
    case install::StepKind::Final: return final_step(context, cell, install, bytes);
  }
  // Reached only for a step kind the switch does not name.
  return false;
}

void StreamedWorld::texture_step(WorldUpdateContext& context, const LoadedAsset& entry,
                                 std::uint64_t& bytes) {
  // The name is held even when the texture is already resident from another region.
  held_->insert(entry.name);
  if (context.textures.find(entry.name)) return;
  std::string error;
  if (!entry.content) {
    error = entry.content.error();
  } else if (auto asset = qm_assets::TextureAsset::parse(*entry.content); !asset) {
    error = fmt::format("{}: {}", entry.name, asset.error().to_string());
  } else if (auto inserted = context.textures.insert(entry.name, *asset); !inserted) {
    error = std::move(inserted.error());
  } else {
    bytes += entry.content->bytes().size();
    return;
  }
  // A texture that fails only warns; the region installs and draws without it.
  QM_WARN(kWorldTarget, fmt::format("{}; drawing without it", error));
}

void StreamedWorld::model_step(WorldUpdateContext& context, const LoadedAsset& entry,
                               std::uint64_t& bytes) {
  held_->insert(entry.name);
  // The recook mark is used up here, so only the first region to reach this model reloads it.
  bool recooked = false;
  if (const auto named = recooked_.find(entry.name); named != recooked_.end()) {
    recooked_.erase(named);
    recooked = true;
  }
  auto cached = mesh_cache_.find(entry.name);
  // A cached entry, whether loaded or failed, is not tried again unless recooked.
  if (cached != mesh_cache_.end() && !recooked) return;

  std::string error;
  if (!entry.content) {
    error = entry.content.error();
  } else if (auto mesh = qm_assets::MeshAsset::parse(*entry.content); !mesh) {
    error = fmt::format("{}: {}", entry.name, mesh.error().to_string());
  } else {
    scene::FindTextures names(context.textures);
    auto added = scene::geometry::add_cooked_mesh(context.geometry, context.materials,
                                                  context.stores, *mesh, entry.name, 0, names);
    if (added) {
      // The old mesh is not freed here; regions may still reference it, so retire_replaced_meshes
      // frees it only once none does.
      if (cached != mesh_cache_.end() && cached->second.loaded) {
        replaced_.push_back(ReplacedMesh{.material_run = cached->second.material_run,
                                         .mesh = cached->second.mesh,
                                         .material_base = cached->second.material_base});
      }
      mesh_cache_.insert_or_assign(entry.name, CachedMesh{.loaded = true,
                                                          .material_run = added->materials,
                                                          .mesh = added->id,
                                                          .material_base = added->material_base});
      bytes += entry.content->bytes().size();
      return;
    }
    error = added.error().to_string();
  }
  // A failed recook keeps the last good mesh in the cache.
  if (cached != mesh_cache_.end() && cached->second.loaded) {
    QM_WARN(kWorldTarget, fmt::format("{}; keeping the last that loaded", error));
    return;
  }
  QM_WARN(kWorldTarget, fmt::format("{}; leaving its instances out", error));
  // An empty entry (loaded false) records the failure, so later regions leave the model's
  // instances out without reading it again.
  mesh_cache_.insert_or_assign(entry.name, CachedMesh{});
}

bool StreamedWorld::final_step(WorldUpdateContext& context, RegionCell cell,
                               std::unique_ptr<RegionInstall>& install, std::uint64_t& bytes) {
  RegionInstall& in = *install;
  Region& region = in.region;
  auto parsed = qm_assets::ChunkAsset::parse(in.load.container);
  if (!parsed) {
    fail_install(context, cell, std::move(install),
                 CookedError{CookedError::Asset{std::move(parsed.error())}}.to_string());
    return true;
  }
  const qm_assets::ChunkAsset& chunk = *parsed;

  // Palette base 0 when the chunk has no tints and no palette run is made.
  std::uint32_t palette_base = 0;
  if (!chunk.tints.empty()) {
    const std::vector<GpuPalette> palettes = install::palettes(chunk);
    auto run = context.palettes.insert(palettes, context.stores);
    if (!run) {
      fail_install(context, cell, std::move(install), run.error().to_string());
      return true;
    }
    region.palette_run = *run;
    palette_base = run->first;
  }

  // The origin uses the current home_; move_home rewrites it later if the home changes.
  const std::array<float, 4> offset = install::origin_offset(residency_.grid, cell, home_);
  auto origin = context.origins.insert(std::span(&offset, 1), context.stores);
  if (!origin) {
    fail_install(context, cell, std::move(install), origin.error().to_string());
    return true;
  }
  region.origin_slot = *origin;

  // The cell's corner in whole world units, in 64 bits so large cell indices times the cell size
  // do not overflow 32 bits.
  const std::int64_t size = residency_.grid.cell;
  const std::array<std::int64_t, 2> corner{std::int64_t{cell.x} * size,
                                           std::int64_t{cell.y} * size};
  const install::BuiltInstances built = install::instances(
      chunk, install::InstanceInputs{
                 .pieces = in.piece_meshes,
                 .model = [&](std::string_view name) -> std::optional<PieceMesh> {
                   // An absent or failed model gives no mesh, so its instances are left out.
                   const auto found = mesh_cache_.find(name);
                   if (found == mesh_cache_.end() || !found->second.loaded) return std::nullopt;
                   return PieceMesh{.mesh = found->second.mesh,
                                    .material_base = found->second.material_base};
                 },
                 .hides = [&](std::int64_t level, std::int64_t x,
                              std::int64_t z) { return roofs_.hides(level, x, z); },
                 .palette_base = palette_base,
                 .origin = origin->first,
                 .corner = corner,
             });
  // The instance count before and after the insert bounds the range marked as changed.
  const auto before = static_cast<std::uint32_t>(context.instances.count());
  region.instances = context.instances.insert_records(built.records);
  context.instances.widen_changed(before, static_cast<std::uint32_t>(context.instances.count()));
  region.shared_meshes = built.shared_meshes;
  region.missing_models = built.missing_models;
  region.door_leaves = install::door_leaves(chunk, built, region.instances);
  region.roof_pieces = install::roof_pieces(built, region.instances);
  region.roof_tiles = install::roof_tiles(chunk, corner);
  install::copy_layers(in.load, chunk, region);
  region.lights = std::make_shared<const RegionLights>(install::region_lights(chunk));

  // The chunk's water vertices and indices are copied into vectors for the water sheet call.
  const std::vector<qm_assets::WaterVertexRecord> vertices(chunk.water_vertices.begin(),
                                                           chunk.water_vertices.end());
  const std::vector<std::uint32_t> indices(chunk.water_indices.begin(), chunk.water_indices.end());
  auto sheet =
      lights::Water::add_region_sheet(context.water, context.stores, cell.x, cell.y, vertices,
                                      indices, chunk.header.min_water_indices, origin->first);
  if (!sheet) {
    fail_install(context, cell, std::move(install), sheet.error().to_string());
    return true;
  }
  // Charged for the water bytes written plus a fixed size per instance record.
  bytes += sheet->bytes_written + install::kInstanceBytes * built.records.size();
  region.water_sheet = std::make_shared<const lights::WaterSheet>(*sheet);

  // The previous region is retired only now, so the cell keeps drawing something until its
  // replacement is complete.
  if (in.previous) retire(std::move(*in.previous), &context);
  resident_.emplace(cell, RegionSlot{RegionSlot::Ready{std::move(region)}});
  roofs_.dirty = true;
  changes_ += 1;
  // Frees the install shell; the region itself was moved into the Ready slot.
  install.reset();
  return true;
}

void StreamedWorld::fail_install(WorldUpdateContext& context, RegionCell cell,
                                 std::unique_ptr<RegionInstall> install, const std::string& text) {
  // The key is copied out because the install is moved into drop_region on the next lines.
  std::string key = install->load.key;
  QM_ERROR(kWorldTarget, fmt::format("{}: {}; leaving the region empty", key, text));
  // Retires both the partial region and any previous one; the caller has already taken the cell's
  // slot out, so the Failed slot can be emplaced.
  drop_region(RegionSlot{RegionSlot::Installing{std::move(install)}}, &context);
  resident_.emplace(cell, RegionSlot{RegionSlot::Failed{std::move(key)}});
}

}  // namespace qm_render::streaming
