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
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/render/bench_device.hpp"
#include "render/streaming/ground.hpp"
#include "render/streaming/roofs.hpp"
#include "render/streaming/world.hpp"
#include "render/tests/capture_files.hpp"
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

void World_update_settled(benchmark::State& state) {
  const qm_cooked::GridSpec grid{.key = "moor", .columns = 5, .rows = 5, .cell = 16};
  const qm_render::capture::testing::TempDir dir;
  qm_cooked::write_cooked_folder(dir.path(), qm_cooked::grid_cooked_folder(grid));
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
  auto made = streaming::StreamedWorld::create(
      device, queue, dir.path(), {.spaces = {space}}, {}, 112, jobs.first,
      [](qm_gpu::Device&, qm_gpu::Queue&, const qm_render::SceneSettings&)
          -> std::expected<std::unique_ptr<qm_render::Scene>, qm_render::CookedError> {
        return std::make_unique<qm_render::testing::RecordingScene>();
      });
  if (!made) {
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
}
BENCHMARK(World_update_settled);

}  // namespace world_bench
}  // namespace
