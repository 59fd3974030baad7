// The water's look textures are made once at start; the ambient particles update every frame.
// Each pair alternates subject and baseline in one loop, so a change in the machine's load
// falls on both sides of its `ratio`:
// - WaterLook_waves: waves(256, 7) beside a plain loop summing the same 7 × 65,536 cosines
//   into a float buffer; at most 1.5x.
// - WaterLook_cells: cells(256, 6, 11) beside a plain loop over the same texels computing nine
//   squared distances and one exp each; at most 2x.
// - Ambient_rescan: an update that rescans 2,000 sources in reach beside a stable sort of the
//   same 2,000 (identity, distance) pairs; at most 3x.
// - Ambient_wind_rebuild: an update that rebuilds 120 s of wind beside 480 evaluations of sin
//   and cos; at most 4x.
// - Ambient_steady_frame: an update that neither rescans nor rebuilds, for its time alone.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "render/lights/water_look.hpp"
#include "render/particles/ambient.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using qm_render::particles::AmbientIdentity;
using qm_render::particles::AmbientInput;
using qm_render::particles::AmbientParticles;
using qm_render::particles::AmbientSource;

void report_ambient(benchmark::State& state, Clock::duration subject, Clock::duration baseline,
                    double per_iteration_items = 1) {
  const double n = static_cast<double>(state.iterations()) * per_iteration_items;
  state.counters["subject_us"] = std::chrono::duration<double, std::micro>(subject).count() / n;
  state.counters["baseline_us"] = std::chrono::duration<double, std::micro>(baseline).count() / n;
  state.counters["ratio"] =
      std::chrono::duration<double>(subject) / std::chrono::duration<double>(baseline);
}

void WaterLook_waves(benchmark::State& state) {
  constexpr std::uint32_t kSide = 256;
  const auto set = qm_render::water_look::wave_set(7);
  std::vector<float> sums(std::size_t{kSide} * kSide);
  Clock::duration subject{}, baseline{};
  for (auto _ : state) {
    const auto start = Clock::now();
    auto bytes = qm_render::water_look::waves(kSide, 7);
    benchmark::DoNotOptimize(bytes.data());
    const auto middle = Clock::now();
    std::fill(sums.begin(), sums.end(), 0.0f);
    for (const auto& w : set) {
      for (std::uint32_t y = 0; y < kSide; ++y) {
        for (std::uint32_t x = 0; x < kSide; ++x) {
          sums[std::size_t{y} * kSide + x] += static_cast<float>(
              std::cos(2 * std::numbers::pi * (w.kx * x + w.ky * y) / kSide + w.phase));
        }
      }
    }
    benchmark::DoNotOptimize(sums.data());
    benchmark::ClobberMemory();
    subject += middle - start;
    baseline += Clock::now() - middle;
  }
  report_ambient(state, subject, baseline);
}
BENCHMARK(WaterLook_waves)->Unit(benchmark::kMillisecond);

void WaterLook_cells(benchmark::State& state) {
  constexpr std::uint32_t kSide = 256, kCells = 6;
  const auto points = qm_render::water_look::feature_points(kCells, 11);
  std::vector<float> out(std::size_t{kSide} * kSide);
  Clock::duration subject{}, baseline{};
  for (auto _ : state) {
    const auto start = Clock::now();
    auto bytes = qm_render::water_look::cells(kSide, kCells, 11);
    benchmark::DoNotOptimize(bytes.data());
    const auto middle = Clock::now();
    for (std::uint32_t y = 0; y < kSide; ++y) {
      const double py = (y + 0.5) / kSide * kCells;
      for (std::uint32_t x = 0; x < kSide; ++x) {
        const double px = (x + 0.5) / kSide * kCells;
        double nearest = 1e9;
        for (int k = 0; k < 9; ++k) {
          const auto& p = points[(k * 5 + x / 43 + y / 43 * kCells) % points.size()];
          const double dx = p[0] - px, dy = p[1] - py;
          nearest = std::min(nearest, dx * dx + dy * dy);
        }
        out[std::size_t{y} * kSide + x] = static_cast<float>(std::exp(-9.0 * nearest));
      }
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    subject += middle - start;
    baseline += Clock::now() - middle;
  }
  report_ambient(state, subject, baseline);
}
BENCHMARK(WaterLook_cells)->Unit(benchmark::kMillisecond);

// 2,000 plume and spark sources scattered within 25 m of the viewer, sorted by identity.
std::vector<AmbientSource> sources_in_reach() {
  std::vector<AmbientSource> sources(2000);
  std::uint32_t state = 99;
  for (std::uint32_t i = 0; i < sources.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    const double angle = (state >> 8) / 16777216.0 * 2 * std::numbers::pi;
    state = state * 1664525u + 1013904223u;
    const double radius = (state >> 8) / 16777216.0 * 25.0;
    AmbientSource& s = sources[i];
    s.set_kind(1 + i % 3);          // smoke, sparks, moths (left out by day)
    if (i % 3 == 2) s.set_kind(4);  // steam instead
    s.set_strength(4);
    s.set_rise(3);
    s.set_spread(0.5f);
    s.region_x = i / 500;
    s.region_y = 0;
    s.index = i % 500;
    s.position = {static_cast<float>(radius * std::cos(angle)), 0,
                  static_cast<float>(radius * std::sin(angle))};
  }
  return sources;
}

AmbientInput input_for(const std::vector<AmbientSource>& sources, float clock) {
  AmbientInput in;
  in.viewer_world = {1200.0, 800.0};
  in.sources = sources;
  in.phase_weights.fill(1.0f);
  in.clock = clock;
  in.night = 0.2f;
  in.level = 2;
  in.dust_tint = std::array<std::uint8_t, 4>{200, 180, 150, 255};
  return in;
}

void Ambient_rescan(benchmark::State& state) {
  const auto sources = sources_in_reach();
  std::vector<std::pair<AmbientIdentity, double>> pairs;
  for (const auto& s : sources) {
    pairs.emplace_back(s.identity(), std::hypot(s.position[0], s.position[2]));
  }
  std::vector<std::pair<AmbientIdentity, double>> sorted;
  AmbientParticles particles;
  float clock = 100;
  particles.update(input_for(sources, clock));
  Clock::duration subject{}, baseline{};
  for (auto _ : state) {
    clock += 0.25f;  // a continued frame whose timer reaches a rescan
    const AmbientInput in = input_for(sources, clock);
    const auto start = Clock::now();
    auto frame = particles.update(in);
    benchmark::DoNotOptimize(frame);
    const auto middle = Clock::now();
    sorted = pairs;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    benchmark::DoNotOptimize(sorted.data());
    const auto end = Clock::now();
    subject += middle - start;
    // The copy is not part of the sort.
    baseline += end - middle;
    if (particles.rescan_timer() != 0) state.SkipWithError("the update did not rescan");
    if (clock > 1e5f) {
      clock = 100;
      particles = AmbientParticles{};
      particles.update(input_for(sources, clock));
    }
  }
  report_ambient(state, subject, baseline);
}
BENCHMARK(Ambient_rescan)->Unit(benchmark::kMicrosecond);

void Ambient_wind_rebuild(benchmark::State& state) {
  const std::vector<AmbientSource> none;
  AmbientParticles particles;
  float clock = 1000;
  std::vector<double> trig(960);
  Clock::duration subject{}, baseline{};
  for (auto _ : state) {
    clock += 2;  // a gap of more than a second rebuilds
    const AmbientInput in = input_for(none, clock);
    const auto start = Clock::now();
    auto frame = particles.update(in);
    benchmark::DoNotOptimize(frame);
    const auto middle = Clock::now();
    for (int k = 0; k < 480; ++k) {
      const double s = clock - 120 + 0.25 * (k + 1);
      trig[2 * k] = std::sin(s);
      trig[2 * k + 1] = std::cos(s);
    }
    benchmark::DoNotOptimize(trig.data());
    benchmark::ClobberMemory();
    subject += middle - start;
    baseline += Clock::now() - middle;
    if (clock > 1e5f) clock = 1000;
  }
  report_ambient(state, subject, baseline);
}
BENCHMARK(Ambient_wind_rebuild)->Unit(benchmark::kMicrosecond);

void Ambient_steady_frame(benchmark::State& state) {
  const auto sources = sources_in_reach();
  AmbientParticles particles;
  float clock = 100;
  particles.update(input_for(sources, clock));
  for (auto _ : state) {
    clock += 0.01f;  // a short continued frame
    if (particles.rescan_timer() + 0.011f >= 0.25f) {
      clock += 0.3f;  // the rescan that is due falls outside the timing
      particles.update(input_for(sources, clock));
      clock += 0.01f;
    }
    const AmbientInput in = input_for(sources, clock);
    const auto start = Clock::now();
    auto frame = particles.update(in);
    benchmark::DoNotOptimize(frame);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (clock > 1e4f) {
      clock = 100;
      particles = AmbientParticles{};
      particles.update(input_for(sources, clock));
    }
  }
}
BENCHMARK(Ambient_steady_frame)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
