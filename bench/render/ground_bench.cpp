// Region ground heights and the hearing's gather:
// - region_ground_256: the height grid of a 256-cell region (margin 4) beside
//   memcpy_256_heights, a plain copy of the same 65,536 heights in the same run; the routine
//   should take at most 3 × as long.
// - hearing_gather: one gather over 1,000 region sound sources, 50 vehicles and 200 entities
//   (all with ground, every entity in reach) from a world that answers at once; under 200 µs.
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/render/quiet_world.hpp"
#include "render/hearing.hpp"
#include "render/region_ground.hpp"
#include "tools/cooked/fixtures.hpp"

namespace {

using namespace qm_render;

struct Region {
  qm_assets::CookedContainer container;
  qm_assets::ChunkAsset chunk;
};

Region region_256() {
  qm_assets::ContainerParts parts = qm_cooked::region_parts(
      qm_cooked::RegionSpec{.cells = 256, .border = 4}, qm_cooked::ChunkSpec{});
  std::vector<float> heights(265 * 265);
  for (std::size_t i = 0; i < heights.size(); ++i) heights[i] = static_cast<float>(i % 977) * 0.1F;
  qm_cooked::set_section(parts, "HGHT", qm_cooked::records(heights));
  const qm_cooked::Bytes bytes = qm_cooked::encode(parts);
  Region region{qm_cooked::parse(bytes), {}};
  region.chunk = *qm_assets::ChunkAsset::parse(region.container);
  return region;
}

void region_ground_256(benchmark::State& state) {
  const Region region = region_256();
  for (auto _ : state) {
    RegionGround ground = region_ground(region.container, region.chunk);
    benchmark::DoNotOptimize(ground.heights.data());
  }
  state.SetBytesProcessed(state.iterations() * 256 * 256 * 4);
}
BENCHMARK(region_ground_256);

void memcpy_256_heights(benchmark::State& state) {
  const std::vector<float> source(256 * 256, 1.5F);
  for (auto _ : state) {
    std::vector<float> copy(source.size());
    std::memcpy(copy.data(), source.data(), source.size() * sizeof(float));
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(state.iterations() * 256 * 256 * 4);
}
BENCHMARK(memcpy_256_heights);

// Ground everywhere, cell data everywhere, a fixed list of nearby sources.
class BusyWorld final : public bench::QuietWorld {
 public:
  std::vector<NearSource> near;

  std::optional<GroundPoint> ground_height(double x, double z) const override {
    return GroundPoint{static_cast<float>(x), 1.0F, static_cast<float>(z)};
  }
  GroundSample ground_sample(std::int64_t, std::int64_t, std::int64_t) const override {
    return {.found = true, .height = 1};
  }
  std::optional<CellRecord> probe(std::int64_t x, std::int64_t, std::int64_t) const override {
    return CellRecord{.kind = static_cast<std::uint32_t>(x), .value = 1, .handle = place_};
  }
  std::vector<NearSource> cells_near(double, double, double) const override { return near; }

 private:
  SharedText place_ = std::make_shared<const std::string>("harbour");
};

class NullSink final : public SoundSink {
 public:
  bool receive(std::optional<HearingSnapshot> snapshot) override {
    benchmark::DoNotOptimize(snapshot);
    return true;
  }
  void play(std::string_view, std::optional<std::array<float, 3>>) override {}
  void clock(double) override {}
};

void hearing_gather(benchmark::State& state) {
  BusyWorld world;
  const auto sound = std::make_shared<const std::string>("surf");
  for (int i = 0; i < 1000; ++i) {
    world.near.push_back(NearSource{.id = static_cast<std::uint64_t>(i),
                                    .position = {i * 0.01, i * 0.02},
                                    .values = {1, 2},
                                    .source = std::make_shared<const SoundSource>(SoundSource{
                                        .sound = sound, .radius = 8, .second = 0.5F, .flag = 1})});
  }
  std::vector<VehicleRecord> vehicles;
  for (int i = 0; i < 50; ++i) {
    vehicles.push_back({.sound_id = static_cast<std::uint64_t>(i),
                        .x = i * 1.0,
                        .z = 3,
                        .sound = sound,
                        .values = {0.5F, 1}});
  }
  std::vector<EntityRecord> entities;
  for (int i = 0; i < 200; ++i) {
    entities.push_back(
        {.id = static_cast<std::uint64_t>(i), .x = i * 0.05, .z = 1.0, .weights = {1, 0}});
  }
  const CollectedFrame frame{.viewer = {5, 5}};
  Hearing hearing;
  hearing.sink = std::make_unique<NullSink>();
  const GatherInput input{.world = world,
                          .frame = frame,
                          .entities = entities,
                          .vehicles = vehicles,
                          .eye = {0, 10, 10},
                          .target = {5, 0, 5}};
  Instant now{};
  for (auto _ : state) {
    now += std::chrono::milliseconds(20);
    hearing::gather(hearing, now, input);
  }
  state.counters["gathers"] = hearing.gathers;
}
BENCHMARK(hearing_gather);

}  // namespace
