// The streamed world's per-frame queries and roof pass. Each benchmark alternates subject and
// baseline in one loop, so a change in the machine's load falls on both sides of its `ratio`:
// - World_ground_height: ground_height over 25 resident regions beside four ground_sample calls
//   at the same point's corner units; at most 1.5x.
// - World_roofs_unchanged: Roofs::update on a frame where nothing moved beside the same call on
//   a frame that rebuilds the map and makes the same cut again (4,095 roofed units, as many
//   pieces); at most 0.05x.
// - World_roofs_flood: the flood of a 4,095-tile roof beside a plain breadth-first flood over a
//   hash set of the same tiles; at most 2x.
// - World_update_settled: World::update with 25 resident regions and nothing arriving beside
//   residency::plan alone for the same point; at most 3x.
// - World_install_region: the install pass for a 16 MiB region (its pieces, terrain set,
//   instances and water sheet) until the GPU has the bytes, beside queue writes of as many
//   bytes until the GPU has them; at most 2x.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/render/bench_device.hpp"
#include "render/lights/water.hpp"
#include "render/scene/geometry.hpp"
#include "render/scene/instances.hpp"
#include "render/scene/stores.hpp"
#include "render/scene/tables.hpp"
#include "render/scene/texture_table.hpp"
#include "render/streaming/ground.hpp"
#include "render/streaming/roofs.hpp"
#include "render/streaming/tests/scene_parts.hpp"
#include "render/streaming/world.hpp"
#include "render/tests/support/doubles.hpp"
#include "tools/cooked/grid.hpp"

namespace {
namespace world_bench {

using Clock = std::chrono::steady_clock;
namespace streaming = qm_render::streaming;

void report(benchmark::State& state, Clock::duration subject, Clock::duration baseline,
            double per_iteration_items = 1) {
  const double n = static_cast<double>(state.iterations()) * per_iteration_items;
  state.counters["subject_us"] = std::chrono::duration<double, std::micro>(subject).count() / n;
  state.counters["baseline_us"] = std::chrono::duration<double, std::micro>(baseline).count() / n;
  state.counters["ratio"] =
      std::chrono::duration<double>(subject) / std::chrono::duration<double>(baseline);
}

constexpr std::uint32_t kCell = 64;

// A 5 × 5 grid of resident regions with one height sample per unit.
streaming::ResidentSlots ground_regions() {
  streaming::ResidentSlots slots;
  for (std::uint32_t x = 0; x < 5; ++x) {
    for (std::uint32_t y = 0; y < 5; ++y) {
      streaming::Region region;
      region.samples_per_side = kCell;
      region.height_samples.resize(std::size_t{kCell} * kCell);
      for (std::size_t i = 0; i < region.height_samples.size(); ++i) {
        region.height_samples[i] = static_cast<float>(i % 97) * 0.25f;
      }
      slots.emplace(streaming::RegionCell{x, y},
                    streaming::RegionSlot{streaming::RegionSlot::Ready{std::move(region)}});
    }
  }
  return slots;
}

void World_ground_height(benchmark::State& state) {
  const streaming::ResidentSlots slots = ground_regions();
  const streaming::ResidentWorld world{
      .slots = &slots, .grid = {.columns = 5, .rows = 5, .cell = kCell}, .home = {2, 2}};
  // 256 points spread over the regions, seams included.
  std::vector<std::array<double, 2>> points;
  for (int i = 0; i < 256; ++i) {
    points.push_back({std::fmod(i * 37.3, 5.0 * kCell), std::fmod(i * 91.7, 5.0 * kCell)});
  }
  Clock::duration subject{}, baseline{};
  for (auto _ : state) {
    const auto start = Clock::now();
    for (const auto& p : points) {
      benchmark::DoNotOptimize(streaming::ground::ground_height(world, p[0], p[1]));
    }
    const auto middle = Clock::now();
    for (const auto& p : points) {
      const auto x = static_cast<std::int64_t>(std::floor(p[0]));
      const auto z = static_cast<std::int64_t>(std::floor(p[1]));
      benchmark::DoNotOptimize(streaming::ground::ground_sample(world, x, z));
      benchmark::DoNotOptimize(streaming::ground::ground_sample(world, x + 1, z));
      benchmark::DoNotOptimize(streaming::ground::ground_sample(world, x, z + 1));
      benchmark::DoNotOptimize(streaming::ground::ground_sample(world, x + 1, z + 1));
    }
    const auto end = Clock::now();
    subject += middle - start;
    baseline += end - middle;
  }
  report(state, subject, baseline, static_cast<double>(points.size()));
}
BENCHMARK(World_ground_height);

// One region holding a 63 × 65 roof (4,095 units) on storey 1, a roof piece on every unit.
streaming::ResidentSlots roofed_region() {
  streaming::Region region;
  std::uint32_t handle = 0;
  for (std::int64_t x = 0; x < 63; ++x) {
    for (std::int64_t z = 0; z < 65; ++z) {
      region.roof_tiles.push_back({.unit_x = x, .unit_z = z, .level = 1, .roof_height = 6});
      region.roof_pieces.push_back({.unit_x = x, .unit_z = z, .level = 1, .handle = handle++});
    }
  }
  streaming::ResidentSlots slots;
  slots.emplace(streaming::RegionCell{0, 0},
                streaming::RegionSlot{streaming::RegionSlot::Ready{std::move(region)}});
  return slots;
}

void World_roofs_unchanged(benchmark::State& state) {
  const streaming::ResidentSlots slots = roofed_region();
  const qm_render::RegionGrid grid{.columns = 2, .rows = 2, .cell = 64};
  const streaming::DoorStates doors;
  const streaming::RoofView view{
      .subject_unit = {30, 30}, .subject_level = 0, .subject_position = {30, 0, 30}};
  const std::array<double, 3> eye{30, 40, 30};
  streaming::Roofs roofs;
  roofs.reset(grid);
  Clock::duration subject{}, baseline{};
  for (auto _ : state) {
    roofs.dirty = true;
    const auto start = Clock::now();
    benchmark::DoNotOptimize(roofs.update(slots, grid, doors, view, eye, false, {}));
    const auto middle = Clock::now();
    benchmark::DoNotOptimize(roofs.update(slots, grid, doors, view, eye, false, {}));
    const auto end = Clock::now();
    baseline += middle - start;
    subject += end - middle;
  }
  if (roofs.applied.hidden.size() != 4095) state.SkipWithError("the cut is not the whole roof");
  report(state, subject, baseline);
}
BENCHMARK(World_roofs_unchanged);

// The same flood written plainly: the tiles as a hash set, a visited set and a queue.
std::size_t plain_flood(
    const std::unordered_set<streaming::RoofUnit, streaming::RoofUnitHash>& tiles,
    streaming::RoofUnit seed) {
  std::unordered_set<streaming::RoofUnit, streaming::RoofUnitHash> seen{seed};
  std::deque<streaming::RoofUnit> queue{seed};
  while (!queue.empty()) {
    const streaming::RoofUnit u = queue.front();
    queue.pop_front();
    for (std::int64_t dx = -1; dx <= 1; ++dx) {
      for (std::int64_t dz = -1; dz <= 1; ++dz) {
        const streaming::RoofUnit n{u.x + dx, u.z + dz};
        if (!tiles.contains(n) || seen.contains(n)) continue;
        seen.insert(n);
        queue.push_back(n);
      }
    }
  }
  return seen.size();
}

void World_roofs_flood(benchmark::State& state) {
  const streaming::ResidentSlots slots = roofed_region();
  const qm_render::RegionGrid grid{.columns = 2, .rows = 2, .cell = 64};
  streaming::Roofs roofs;
  roofs.rebuild(slots, grid);
  std::unordered_set<streaming::RoofUnit, streaming::RoofUnitHash> tiles;
  for (const auto& [unit, tile] : roofs.map) tiles.insert(unit);
  const streaming::RoofInputs inputs{
      .seeds = {{30, 30}}, .cause = streaming::RoofCause::UnderRoof, .subject_level = 0};
  Clock::duration subject{}, baseline{};
  std::size_t flooded = 0, plain = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    {
      const streaming::RoofCut cut = streaming::roofs::flood(roofs, inputs);
      flooded = cut.hidden.size();
      benchmark::DoNotOptimize(flooded);
    }
    const auto middle = Clock::now();
    plain = plain_flood(tiles, {30, 30});
    benchmark::DoNotOptimize(plain);
    const auto end = Clock::now();
    subject += middle - start;
    baseline += end - middle;
  }
  if (flooded != 4095 || plain != 4095) state.SkipWithError("the floods differ");
  report(state, subject, baseline);
}
BENCHMARK(World_roofs_flood);

// A streamed world of `space` over the cooked folder `dir` whose scene is a recording double:
// the benchmarks drive the update and the install pass without a GPU scene's pipelines.
std::expected<qm_render::LoadedContent, qm_render::CookedError> recording_world(
    qm_gpu::Device& device, qm_gpu::Queue& queue, const std::filesystem::path& dir,
    const qm_render::Space& space, double reach, qm_engine::StreamingSender jobs) {
  return streaming::StreamedWorld::create(
      device, queue, dir, {.spaces = {space}}, {}, reach, std::move(jobs),
      [](qm_gpu::Device&, qm_gpu::Queue&, const qm_render::SceneSettings&)
          -> std::expected<std::unique_ptr<qm_render::Scene>, qm_render::CookedError> {
        return std::make_unique<qm_render::testing::RecordingScene>();
      });
}

void World_update_settled(benchmark::State& state) {
  const qm_cooked::GridSpec grid{.key = "moor", .columns = 5, .rows = 5, .cell = 16};
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qm-bench-world-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  qm_cooked::write_cooked_folder(dir, qm_cooked::grid_cooked_folder(grid));
  const qm_render::Space space{
      .grid = {.columns = 80, .rows = 80},
      .name = "moor",
      .title = "moor",
      .key = "moor",
      .regions = {.columns = 5, .rows = 5, .cell = 16},
  };
  qm_gpu::Device& device = qm_render::bench::device();
  qm_gpu::Queue queue = device.queue();
  auto jobs = qm::channel<std::optional<qm_engine::StreamingJob>>();
  auto made = recording_world(device, queue, dir, space, 112, jobs.first);
  if (!made) {
    std::filesystem::remove_all(dir);
    state.SkipWithError("no world");
    return;
  }
  auto& world = dynamic_cast<streaming::StreamedWorld&>(*made->world);
  // Every cell resident and tracked: nothing to ask for, nothing arriving.
  for (std::uint32_t x = 0; x < 5; ++x) {
    for (std::uint32_t y = 0; y < 5; ++y) {
      world.tracker().cells[{x, y}] = streaming::CellState::Loaded;
      world.resident().emplace(streaming::RegionCell{x, y},
                               streaming::RegionSlot{streaming::RegionSlot::Ready{}});
    }
  }
  const qm_render::CameraView view{.eye = {50, 20, 50}, .target = {40, 2, 40}, .far = 500};
  (void)world.update_with(nullptr, view);  // settles: "space loaded" is logged here, once
  Clock::duration subject{}, baseline{};
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(world.update_with(nullptr, view));
    const auto middle = Clock::now();
    benchmark::DoNotOptimize(streaming::residency::plan(world.tracker(), 40, 40));
    const auto end = Clock::now();
    subject += middle - start;
    baseline += end - middle;
  }
  if (world.residency().resident != 25) state.SkipWithError("the regions left");
  report(state, subject, baseline);
  std::filesystem::remove_all(dir);
}
BENCHMARK(World_update_settled);

void World_install_region(benchmark::State& state) {
  // One region of about 16 MiB: untextured grid pieces (textures stay in the table once
  // uploaded, so only meshes come and go from round to round) and 5,000 instances.
  const std::size_t piece_bytes = qm_cooked::mesh_file(qm_cooked::grid_mesh(64, false)).size();
  const auto pieces = static_cast<std::uint32_t>((std::size_t{16} << 20) / piece_bytes);
  qm_cooked::CookedFolder folder;
  folder.revision = "r1";
  folder.assets.push_back(
      {.name = "region:big-0000",
       .kind = "region",
       .bytes = qm_cooked::region_file(qm_cooked::sample_region(32, 1),
                                       qm_cooked::large_chunk(32, pieces, 64, 5000))});
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qm-bench-install-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  qm_cooked::write_cooked_folder(dir, folder);
  const qm_render::Space space{
      .grid = {.columns = 512, .rows = 64},
      .name = "big",
      .title = "big",
      .key = "big",
      .regions = {.columns = 8, .rows = 1, .cell = 64},
  };
  qm_gpu::Device& device = qm_render::bench::device();
  qm_gpu::Queue queue = device.queue();
  auto jobs = qm::channel<std::optional<qm_engine::StreamingJob>>();
  auto made = recording_world(device, queue, dir, space, 32, jobs.first);
  if (!made) {
    std::filesystem::remove_all(dir);
    state.SkipWithError("no world");
    return;
  }
  auto& world = dynamic_cast<streaming::StreamedWorld&>(*made->world);
  world.set_upload_budget(std::numeric_limits<std::uint64_t>::max());  // the region in one pass
  world.tracker().load_limit = 0;  // the updates between rounds ask for nothing
  streaming::testing::SceneParts tables(device, queue);
  streaming::WorldUpdateContext context = tables.context();
  const streaming::RegionCell cell{0, 0};
  const qm_render::CameraView near{.eye = {40, 20, 40}, .target = {32, 2, 32}, .far = 500};
  const qm_render::CameraView far{.eye = {490, 20, 40}, .target = {480, 2, 32}, .far = 500};
  std::uint64_t frame = 0;
  const auto finish = [&] {
    queue.submit(device.create_command_encoder().finish());
    world.notify(queue);
    device.poll(qm_gpu::PollType::Wait);
  };
  const auto leave = [&] {
    // Far away the cell is forgotten and its region retired; past the fence its rows go.
    (void)world.update_with(&context, far);
    tables.stores.flush();
    (void)tables.instances.take_touched();  // as the frame's instance upload takes them
    finish();
    (void)world.update_with(&context, far);
    (void)world.update_with(&context, near);
    tables.stores.flush();
    finish();
  };

  std::uint64_t bytes = 0;
  std::optional<qm_gpu::Buffer> target;
  std::vector<std::byte> source;
  std::vector<std::size_t> writes;  // the baseline's writes: one a piece, then the rest
  Clock::duration subject{}, baseline{}, pass{};
  std::uint64_t growths = 0;
  for (auto _ : state) {
    streaming::RegionLoad load = streaming::region_load_job(
        *world.source(), streaming::ContainerCache{},
        {.space = world.tracker().space, .generation = world.tracker().generation});
    if (!load.body) {
      state.SkipWithError(load.body.error().to_string().c_str());
      break;
    }
    if (writes.empty()) {
      for (const qm_assets::CookedContainer& piece : load.body->pieces)
        writes.push_back(piece.bytes().size());
    }
    world.tracker().cells[cell] = streaming::CellState::Loaded;
    world.resident().emplace(
        cell, streaming::RegionSlot{
                  streaming::RegionSlot::Installing{std::make_unique<streaming::RegionInstall>(
                      streaming::RegionInstall{.load = std::move(*load.body)})}});
    const auto install = [&] {
      const auto start = Clock::now();
      bytes = world.install_pass(context, 32, 32);
      pass += Clock::now() - start;
      tables.stores.flush();
      finish();
      subject += Clock::now() - start;
    };
    const auto write = [&] {
      if (bytes == 0) return;  // the first round's install tells how many
      if (source.size() != bytes) {
        source.assign(bytes, std::byte{7});
        target = device.create_buffer(
            {.label = "bench install bytes",
             .size = bytes,
             .usage = qm_gpu::BufferUsage::Storage | qm_gpu::BufferUsage::CopyDst});
      }
      const auto start = Clock::now();
      std::size_t at = 0;
      for (const std::size_t n : writes) {
        queue.write_buffer(*target, at, std::span(source).subspan(at, n));
        at += n;
      }
      queue.write_buffer(*target, at, std::span(source).subspan(at));
      queue.submit(device.create_command_encoder().finish());
      device.poll(qm_gpu::PollType::Wait);
      baseline += Clock::now() - start;
    };
    if (frame == 0) {
      install();  // untimed round: sizes the baseline and warms the stores
      write();
      subject = baseline = pass = {};
      growths = tables.stores.growths();
    } else {
      qm_render::bench::take_turns(frame, install, write);
    }
    ++frame;
    if (world.resident().at(cell).ready() == nullptr) {
      state.SkipWithError("the region did not install in one pass");
      break;
    }
    leave();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["pieces"] = pieces;
  state.counters["growths"] = static_cast<double>(tables.stores.growths() - growths);
  const double n = static_cast<double>(std::max<std::uint64_t>(frame, 2) - 1);
  state.counters["install_ms"] = std::chrono::duration<double, std::milli>(subject).count() / n;
  // The pass alone, before the flush and the wait for the GPU.
  state.counters["pass_ms"] = std::chrono::duration<double, std::milli>(pass).count() / n;
  state.counters["write_ms"] = std::chrono::duration<double, std::milli>(baseline).count() / n;
  state.counters["ratio"] =
      std::chrono::duration<double>(subject) / std::chrono::duration<double>(baseline);
  std::filesystem::remove_all(dir);
}
BENCHMARK(World_install_region)->Unit(benchmark::kMillisecond)->Iterations(41);

}  // namespace world_bench
}  // namespace
