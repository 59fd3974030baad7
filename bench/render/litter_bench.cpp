// The item sync of a frame in which nothing changed:
// - litter_sync: a sync of 10,000 known items that did not move beside a loop of plain hash-map
//   lookups of the same 10,000 keys, alternated in one loop; at most 3x.
#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/render/quiet_world.hpp"
#include "render/scene/instances.hpp"
#include "render/scene/item_sync.hpp"

namespace {

using namespace qm_render;
using Clock = std::chrono::steady_clock;

// A flat world whose ground sits at height 1 under every point; everything else comes from
// QuietWorld.
class FlatLitterWorld final : public bench::QuietWorld {
 public:
  // Hands back the queried x and z with a height of 1, so every item finds ground wherever it
  // stands.
  std::optional<GroundPoint> ground_height(double x, double z) const override {
    return GroundPoint{static_cast<float>(x), 1.0F, static_cast<float>(z)};
  }
};

void litter_sync(benchmark::State& state) {
  constexpr std::size_t kItems = 10'000;
  std::vector<scene::PlacedItem> items;
  std::unordered_map<std::string, std::uint32_t> plain;
  const SharedText model = std::make_shared<const std::string>("mesh:crate");
  // Lays 10,000 items on a 100 × 100 grid. For example, item 250 sits at (50, 2), has the key
  // "item-250", and that key maps to 250 in the plain map.
  for (std::size_t i = 0; i < kItems; ++i) {
    std::string key = fmt::format("item-{}", i);
    // The key is copied into the map here, before the move below takes it; in the other order the
    // map would get a moved-from string.
    plain.emplace(key, static_cast<std::uint32_t>(i));
    items.push_back(
        scene::PlacedItem{.key = std::make_shared<const std::string>(std::move(key)),
                          .name = model,
                          .position = {static_cast<double>(i % 100), static_cast<double>(i / 100)},
                          .rows = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}}});
  }
  FlatLitterWorld world;
  scene::Instances instances;
  scene::ItemSync sync;
  // Every name resolves to mesh 1, so no item is dropped for lack of a mesh.
  const scene::ItemMeshes meshes = [](const SharedText&) {
    return std::optional<scene::ItemMesh>(scene::ItemMesh{.mesh = 1});
  };
  // This first sync places all the items outside the timed loop, so each timed sync is a frame in
  // which nothing changed.
  scene::sync_world_instances(sync, instances, std::nullopt, items, world, meshes);
  if (instances.count() != kItems) state.SkipWithError("the items were not placed");

  Clock::duration subject{}, baseline{};
  for (auto _ : state) {
    const auto start = Clock::now();
    scene::sync_world_instances(sync, instances, std::nullopt, items, world, meshes);
    // Keeps the compiler from moving the sync's memory writes across the clock read that follows.
    benchmark::ClobberMemory();
    const auto middle = Clock::now();
    std::uint64_t sum = 0;
    // Every key was inserted above, so find always succeeds and the dereference is sound.
    for (const scene::PlacedItem& item : items) sum += plain.find(*item.key)->second;
    benchmark::DoNotOptimize(sum);
    // Both sides add to their totals in the same iteration, so a load spike on the machine falls
    // on both.
    subject += middle - start;
    baseline += Clock::now() - middle;
  }
  // The counters are per-iteration averages in microseconds; the ratio is total sync time over
  // total lookup time.
  const double n = static_cast<double>(state.iterations());
  state.counters["subject_us"] = std::chrono::duration<double, std::micro>(subject).count() / n;
  state.counters["baseline_us"] = std::chrono::duration<double, std::micro>(baseline).count() / n;
  state.counters["ratio"] =
      std::chrono::duration<double>(subject) / std::chrono::duration<double>(baseline);
}
BENCHMARK(litter_sync)->Unit(benchmark::kMicrosecond);

}  // namespace
