// The light window, each case beside a baseline in the same loop so that the machine's load
// falls on both sides of its `ratio`:
// - light_window_update: `NightLights::update` on a steady frame (9 resident regions, 2,000
//   window lights: the drain, the change tests, the point sources, no regathering) beside
//   rebuilding the point sources alone from the same 2,000 lights; ratio at most 1.5.
// - light_window_halos: gathering 5,000 halos on storey 2 under a cut at storey 1 with reach 1
//   and 2,000 roofed tiles (none near a halo, so every halo looks at its whole square) beside
//   nine plain lookups per halo in the same set; ratio at most 1.5.
// - light_window_build_job: a build of 4 storeys and 300 sources through `tile_light_map_job`
//   on a one-thread pool, from the start to the answer received, beside `TileLightMap::build`
//   called inline with the same sources; ratio at most 1.1.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/render/bench_device.hpp"
#include "bench/render/cpu_bench.hpp"
#include "engine/threads.hpp"
#include "render/lights/mulberry32.hpp"
#include "render/lights/night_lights.hpp"
#include "render/lights/window.hpp"

namespace {

using namespace qm_render;
using namespace qm_render::lights;
using Clock = std::chrono::steady_clock;

using qm_render::bench::seconds;

using qm_render::bench::draw;

// A region's tables: `planes` planes of side x side floors (every other plane over half the
// tiles only), `sources` night sources and `halos` halos on plane 2.
std::shared_ptr<const qm_assets::OwnedChunkLights> region_tables(std::uint32_t side,
                                                                 std::uint32_t planes,
                                                                 std::uint32_t sources,
                                                                 std::uint32_t halos,
                                                                 std::uint32_t seed) {
  auto t = std::make_shared<qm_assets::OwnedChunkLights>();
  const std::uint32_t tiles = side * side;
  for (std::uint32_t p = 0; p < planes; ++p) t->planes.push_back(static_cast<std::int32_t>(p));
  t->elevations.resize(std::size_t{tiles} * planes);
  t->cover.resize(t->elevations.size());
  for (std::uint32_t p = 0; p < planes; ++p) {
    for (std::uint32_t i = 0; i < tiles; ++i) {
      const bool floor = p == 0 || (i % side) < side / 2;
      t->elevations[std::size_t{p} * tiles + i] = floor ? 3.0F * static_cast<float>(p) : -500.0F;
      t->cover[std::size_t{p} * tiles + i] = p > 0 && floor ? 1 : 0;
    }
  }
  for (std::uint32_t i = 0; i < sources; ++i) {
    const auto x = static_cast<std::int32_t>(draw(seed, 0, static_cast<float>(side) / 2));
    const auto z = static_cast<std::int32_t>(draw(seed, 0, static_cast<float>(side)));
    t->sources.push_back({.tile_x = x,
                          .tile_z = z,
                          .plane = static_cast<std::int32_t>(i % planes),
                          .values_16 = {1.0F, 0.8F},
                          .value_24 = 0.5F,
                          .value_28 = draw(seed, 3, 8),
                          .value_32 = 1.0F});
  }
  for (std::uint32_t i = 0; i < halos; ++i) {
    const auto x = static_cast<std::int32_t>(draw(seed, 0, static_cast<float>(side)));
    const auto z = static_cast<std::int32_t>(draw(seed, 0, static_cast<float>(side) / 2));
    t->halos.push_back({.position = {static_cast<float>(x), 6.5F, static_cast<float>(z)},
                        .plane = 2,
                        .tile_x = x,
                        .tile_z = z});
  }
  return t;
}

// `count` regions in a 3-wide block of 16-tile cells, each with `halos` halos.
FrameLists nine_regions(std::uint32_t halos) {
  std::vector<FrameRegion> regions;
  for (std::uint32_t i = 0; i < 9; ++i) {
    regions.push_back({.cell = {i / 3, i % 3},
                       .loaded = true,
                       .lights = region_tables(16, 3, 4, halos, 100 + i),
                       .light_width = 16,
                       .light_depth = 16,
                       .origin_slot = i});
  }
  return {.columns = 8,
          .cell = 16,
          .home = {1, 1},
          .regions = std::make_shared<const std::vector<FrameRegion>>(std::move(regions)),
          .resident_revision = 1};
}

void light_window_update(benchmark::State& state) {
  qm_gpu::Device& device = qm_render::bench::device();
  qm_gpu::Queue queue = device.queue();
  auto made = NightLights::create(device, LightMode::Tile, point::PointShadowSettings{});
  if (!made) throw std::runtime_error(made.error().fmt());
  NightLights n = std::move(*made);
  // A build that brings 2,000 lights, answered before the steady frames begin.
  std::vector<WindowLight> lights(2000);
  std::uint32_t seed = 7;
  for (std::size_t i = 0; i < lights.size(); ++i) {
    lights[i] = {.tile_x = static_cast<std::int64_t>(i % 128),
                 .tile_z = static_cast<std::int64_t>(i / 128),
                 .plane = 1,
                 .position = {draw(seed, 0, 128), draw(seed, 0, 6), draw(seed, 0, 128)},
                 .range = 6,
                 .colour = {1, 0.8F, 0.6F}};
  }
  n.window().set_build([&lights](std::span<const WindowSource>, const MapSettings&,
                                 std::array<std::int64_t, 2> tile, bool) {
    TileLightMap map;
    map.window_x = tile[0];
    map.window_z = tile[1];
    map.lights = lights;
    return map;
  });
  const FrameLists lists = nine_regions(4);
  const std::array<double, 2> viewer{24, 24};
  for (int i = 0; i < 3; ++i) {
    n.update(device, queue, lists, viewer, lighting::SkyKind::Atmospheric);
    bench::end_frame(device, queue, 1);
  }
  if (n.point_sources().size() != 2000 || n.window().in_flight())
    throw std::runtime_error("the window did not settle with 2,000 lights");

  const auto [ox, oz] = scene_offset(lists, *n.window().lights_tile());
  std::vector<point::PointSource> rebuilt;
  Clock::duration subject{}, baseline{};
  std::uint64_t frame = 0;
  for (auto _ : state) {
    Clock::time_point a, b, c, d;
    bench::take_turns(
        frame++,
        [&] {
          a = Clock::now();
          n.update(device, queue, lists, viewer, lighting::SkyKind::Atmospheric);
          benchmark::DoNotOptimize(n.point_sources().data());
          b = Clock::now();
        },
        [&] {
          c = Clock::now();
          rebuilt.clear();
          for (const WindowLight& l : n.window().window_lights()) {
            rebuilt.push_back({.light = l,
                               .scene = {static_cast<float>(l.position[0] + ox), l.position[1],
                                         static_cast<float>(l.position[2] + oz)}});
          }
          benchmark::DoNotOptimize(rebuilt.data());
          d = Clock::now();
        });
    subject += b - a;
    baseline += d - c;
  }
  if (n.window().builds_started() != 1) throw std::runtime_error("a steady frame rebuilt");
  const double f = static_cast<double>(state.iterations());
  state.counters["update_us"] = seconds(subject) * 1e6 / f;
  state.counters["point_sources_us"] = seconds(baseline) * 1e6 / f;
  state.counters["ratio"] = seconds(subject) / seconds(baseline);
}
BENCHMARK(light_window_update)->Unit(benchmark::kMicrosecond);

void light_window_halos(benchmark::State& state) {
  FrameLists lists = nine_regions(556);  // 5,004 halos
  // Roofed tiles in rows 100 and up, far from every halo (rows 0 to 55).
  streaming::RoofCut cut{
      .set_kind = 0, .radius = 1, .subject_level = 1, .cause = streaming::RoofCause::NearRoofs};
  for (std::int64_t i = 0; i < 2000; ++i) cut.hidden.insert({i % 100, 100 + i / 100});
  lists.roof_cut = std::make_shared<const streaming::RoofCut>(cut);
  const std::vector<const FrameRegion*> regions = window_regions(lists);
  std::vector<GpuHalo> halos;
  std::vector<streaming::RoofUnit> tiles;
  for (const FrameRegion* r : regions) {
    for (const qm_assets::HaloRecord& h : r->lights->halos) {
      tiles.push_back({r->cell[0] * 16 + h.tile_x, r->cell[1] * 16 + h.tile_z});
    }
  }
  Clock::duration subject{}, baseline{};
  std::uint64_t frame = 0, found = 0;
  for (auto _ : state) {
    Clock::time_point a, b, c, d;
    bench::take_turns(
        frame++,
        [&] {
          a = Clock::now();
          gather_halos(lists, regions, halos);
          benchmark::DoNotOptimize(halos.data());
          b = Clock::now();
        },
        [&] {
          c = Clock::now();
          for (const streaming::RoofUnit& t : tiles) {
            for (std::int64_t dx = -1; dx <= 1; ++dx) {
              for (std::int64_t dz = -1; dz <= 1; ++dz) {
                found += cut.hidden.contains({t.x + dx, t.z + dz}) ? 1 : 0;
              }
            }
          }
          benchmark::DoNotOptimize(found);
          d = Clock::now();
        });
    subject += b - a;
    baseline += d - c;
  }
  if (halos.size() != tiles.size() || tiles.size() < 5000 || found != 0)
    throw std::runtime_error("the halos were not all shown");
  const double f = static_cast<double>(state.iterations());
  state.counters["gather_us"] = seconds(subject) * 1e6 / f;
  state.counters["lookups_us"] = seconds(baseline) * 1e6 / f;
  state.counters["ratio"] = seconds(subject) / seconds(baseline);
}
BENCHMARK(light_window_halos)->Unit(benchmark::kMicrosecond);

void light_window_build_job(benchmark::State& state) {
  // Four regions of 64 x 64 tiles filling the window, 75 sources each on 4 planes.
  std::vector<WindowSource> sources;
  for (std::uint32_t i = 0; i < 4; ++i) {
    sources.push_back({.tables = region_tables(64, 4, 75, 0, 300 + i),
                       .width = 64,
                       .depth = 64,
                       .ox = (i % 2) * 64,
                       .oz = (i / 2) * 64});
  }
  const MapSettings settings{
      .fill_colour = {1.0, 0.6939, 0.3916}, .fill_spacing = 4, .side = 128, .light_radius = 1};
  auto pool = qm_engine::JobPool::build(1);
  if (!pool) throw std::runtime_error(pool.error());
  auto [sender, receiver] = qm::channel<MapMessage>();
  Clock::duration subject{}, baseline{};
  std::uint64_t frame = 0, storeys = 0;
  for (auto _ : state) {
    Clock::time_point a, b, c, d;
    bench::take_turns(
        frame++,
        [&] {
          a = Clock::now();
          (*pool)->spawn(
              [job = MapJob{.sender = sender,
                            .sources = sources,
                            .settings = settings,
                            .window_tile = {0, 0},
                            .tile = true}]() mutable { tile_light_map_job(std::move(job)); });
          const std::optional<MapMessage> answer = receiver.recv();
          b = Clock::now();
          if (!answer || !answer->map) throw std::runtime_error("the job sent no map");
          storeys = answer->map->storeys;
        },
        [&] {
          c = Clock::now();
          const TileLightMap map = TileLightMap::build(sources, settings, {0, 0}, true);
          benchmark::DoNotOptimize(map.night.data());
          d = Clock::now();
        });
    subject += b - a;
    baseline += d - c;
  }
  if (storeys != 4) throw std::runtime_error("the build did not make 4 storeys");
  const double f = static_cast<double>(state.iterations());
  state.counters["job_ms"] = seconds(subject) * 1e3 / f;
  state.counters["inline_ms"] = seconds(baseline) * 1e3 / f;
  state.counters["ratio"] = seconds(subject) / seconds(baseline);
}
BENCHMARK(light_window_build_job)->Unit(benchmark::kMillisecond);

}  // namespace
