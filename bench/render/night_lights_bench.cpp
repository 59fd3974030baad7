// The night lights' per-frame work, each case beside a baseline in the same loop so that the
// machine's load falls on both sides of its `ratio`:
// - NightLights_prepare_point: `prepare` in point mode over 1,500 window sources and 10 lamps,
//   uploads included, beside the gathering alone over the same sources; ratio at most 1.5.
// - NightLights_prepare_tile: `prepare` in tile mode beside two queue writes of the same 144
//   and 96 bytes; ratio at most 3.
// - NightLights_unchanged_lamps: `update_point_lights` with the same 64 lamps again beside a
//   plain loop comparing 64 × 16 floats; ratio at most 2, and no queue write.
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/render/bench_device.hpp"
#include "bench/render/cpu_bench.hpp"
#include "render/lights/mulberry32.hpp"
#include "render/lights/night_lights.hpp"

namespace {

using namespace qm_render;
using namespace qm_render::lights;
using namespace qm_render::lights::point;
using Clock = std::chrono::steady_clock;

using qm_render::bench::draw;

// Builds the window sources from a fixed seed of 11, so every run gets the same set. Tiles run 128
// across: source 300 sits at tile (44, 2).
std::vector<PointSource> sources(std::size_t count) {
  std::uint32_t seed = 11;
  std::vector<PointSource> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    PointSource& s = out[i];
    s.light.tile_x = static_cast<std::int64_t>(i % 128);
    s.light.tile_z = static_cast<std::int64_t>(i / 128);
    s.light.position = {draw(seed, 6, 122), 1.5F, draw(seed, 6, 122)};
    s.light.range = draw(seed, 2, 10);
    s.light.colour = {1, 0.8F, 0.6F};
    s.scene = {draw(seed, -60, 60), draw(seed, 0, 6), draw(seed, -60, 60)};
  }
  return out;
}

std::vector<LampLight> night_lamps(std::size_t count) {
  std::vector<LampLight> out(count);
  // Lamps stand in a line one metre apart along x, all facing +z, with the same cone, range and
  // colours.
  for (std::size_t i = 0; i < count; ++i)
    out[i] = {.cone = {0.8F, 0.9F},
              .position = {static_cast<float>(i), 1, 3},
              .direction = {0, 0, 1},
              .range = 15,
              .colour = {2, 2, 2},
              .halo_colour = {1, 0.9F, 0.7F},
              .halo_size = 0.6F};
  return out;
}

PassView view() {
  // A 20° vertical half-angle; the horizontal tangent is scaled by 16/9 for a 16:9 view, about
  // 0.364 × 1.78 ≈ 0.647.
  const float tan_h = std::tan(20.0F * 3.14159265F / 180.0F);
  return {.eye = {0, 2, 0},
          .forward = {0, 0, -1},
          .tan_half_width = tan_h * 16.0F / 9.0F,
          .tan_half_height = tan_h,
          .near = 0.1F};
}

NightLights make_night_lights(qm_gpu::Device& device, LightMode mode) {
  // Creation can fail, and its error text becomes the exception message; the shadow faces are 64
  // texels.
  auto made = NightLights::create(device, mode, PointShadowSettings{.face_texels = 64});
  if (!made) throw std::runtime_error(made.error().fmt());
  return std::move(*made);
}

using qm_render::bench::seconds;

void NightLights_prepare_point(benchmark::State& state) {
  qm_gpu::Device& device = qm_render::bench::device();
  qm_gpu::Queue queue = device.queue();
  NightLights n = make_night_lights(device, LightMode::Point);
  // Sources are installed by assigning through the reference point_sources() returns; the 10 lamps
  // are then uploaded before any timing.
  n.point_sources() = sources(1500);
  n.update_point_lights(device, queue, night_lamps(10));
  // Slots held and ready, as after a few frames.
  const std::vector<ChangeSphere> none;
  // Runs before the loop with no change spheres, so settling the slots is not part of the first
  // timed frame.
  for (int i = 0; i < 4; ++i) n.collect_lights({0, 2, 0}, {0, 0, 0}, std::span(none), {});
  const lighting::DaySample day{.night = 1};
  Gathered gathered;
  Clock::duration subject{}, baseline{};
  std::uint64_t frames = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    // The subject is the whole prepare at full night (night = 1), with the same view and viewer
    // point each frame.
    n.prepare(queue, day, 0.0, 0.5, lighting::SkyKind::Atmospheric, 24.0, view(), {0, 2, 0});
    const auto middle = Clock::now();
    // The baseline gathers from the same sources, slots and extra lights at the same point, and
    // refills one Gathered each iteration.
    gather_lights(LightMode::Point, n.point_sources(), n.shadow_slots(), n.extra_lights(),
                  {0, 2, 0}, gathered);
    benchmark::DoNotOptimize(gathered.lights.data());
    subject += middle - start;
    baseline += Clock::now() - middle;
    // The frame is ended with timing paused, so submission and waiting fall outside both sides;
    // frame numbers count up from 1.
    state.PauseTiming();
    bench::end_frame(device, queue, ++frames);
    state.ResumeTiming();
  }
  bench::end_frame(device, queue, 0);
  // Checked after the loop: unless prepare left 1,024 point lights to bin out of the 1,500
  // sources, the run throws rather than report timings of other work.
  if (n.point_lights_to_bin() != 1024) throw std::runtime_error("prepare did not write 1,024");
  const double f = static_cast<double>(state.iterations());
  state.counters["prepare_us"] = seconds(subject) * 1e6 / f;
  state.counters["gather_us"] = seconds(baseline) * 1e6 / f;
  // The ratio is total prepare time over total gather time; the header's goal is at most 1.5.
  state.counters["ratio"] = seconds(subject) / seconds(baseline);
}
BENCHMARK(NightLights_prepare_point)->Unit(benchmark::kMicrosecond);

void NightLights_prepare_tile(benchmark::State& state) {
  qm_gpu::Device& device = qm_render::bench::device();
  qm_gpu::Queue queue = device.queue();
  NightLights n = make_night_lights(device, LightMode::Tile);
  n.point_sources() = sources(1500);  // read in point mode only
  n.set_uploaded(UploadedMap{.storeys = 2});
  const lighting::DaySample day{.night = 1};
  // The baseline's buffers are 144 and 96 bytes, the sizes of the two writes that tile-mode
  // prepare is compared with.
  const qm_gpu::Buffer uniform = device.create_buffer(
      {.size = 144, .usage = qm_gpu::BufferUsage::Uniform | qm_gpu::BufferUsage::CopyDst});
  const qm_gpu::Buffer clusters = device.create_buffer(
      {.size = 96, .usage = qm_gpu::BufferUsage::Uniform | qm_gpu::BufferUsage::CopyDst});
  // Both uniforms are zero-filled; only the cost of the write matters, not its contents.
  const LightsUniform lights_uniform{};
  const ClusterUniform cluster_uniform{};
  Clock::duration subject{}, baseline{};
  std::uint64_t frames = 0;
  // The first write of a frame begins its command buffer: the two sides take turns at it.
  const auto subject_side = [&] {
    const auto start = Clock::now();
    n.prepare(queue, day, 0.0, 0.5, lighting::SkyKind::Atmospheric, 24.0, view(), {0, 2, 0});
    subject += Clock::now() - start;
  };
  const auto baseline_side = [&] {
    const auto start = Clock::now();
    queue.write_buffer(uniform, 0, std::as_bytes(std::span(&lights_uniform, 1)));
    queue.write_buffer(clusters, 0, std::as_bytes(std::span(&cluster_uniform, 1)));
    baseline += Clock::now() - start;
  };
  for (auto _ : state) {
    // The frame count lets take_turns choose which side runs first, so the cost of opening the
    // command buffer falls on each side in turn.
    bench::take_turns(frames, subject_side, baseline_side);
    state.PauseTiming();
    bench::end_frame(device, queue, ++frames);
    state.ResumeTiming();
  }
  bench::end_frame(device, queue, 0);
  const double f = static_cast<double>(state.iterations());
  state.counters["prepare_us"] = seconds(subject) * 1e6 / f;
  state.counters["two_writes_us"] = seconds(baseline) * 1e6 / f;
  // The goal for this ratio is at most 3.
  state.counters["ratio"] = seconds(subject) / seconds(baseline);
}
BENCHMARK(NightLights_prepare_tile)->Unit(benchmark::kMicrosecond);

void NightLights_unchanged_lamps(benchmark::State& state) {
  qm_gpu::Device& device = qm_render::bench::device();
  qm_gpu::Queue queue = device.queue();
  NightLights n = make_night_lights(device, LightMode::Point);
  const std::vector<LampLight> list = night_lamps(64);
  // The first update uploads the 64 lamps. The write count is read after it, so the difference at
  // the end counts only writes made inside the loop.
  n.update_point_lights(device, queue, list);
  const std::uint64_t writes = n.gpu().queue_writes();
  // The baseline: the same 64 × 16 floats compared in a plain loop.
  std::vector<float> a(64 * 16), b(64 * 16);
  // Both arrays get the same 1,024 floats, so `same` stays true and every element is compared, the
  // full cost of an all-equal check.
  std::memcpy(a.data(), list.data(), a.size() * sizeof(float));
  std::memcpy(b.data(), list.data(), b.size() * sizeof(float));
  Clock::duration subject{}, baseline{};
  for (auto _ : state) {
    // The copy is made before `start`, so duplicating the list is outside both timings.
    std::vector<LampLight> again = list;  // the vehicles hand a new list each frame
    const auto start = Clock::now();
    // The subject is an update handed a list equal to the one already uploaded.
    n.update_point_lights(device, queue, std::move(again));
    const auto middle = Clock::now();
    bool same = true;
    for (std::size_t i = 0; i < a.size(); ++i) same = same && a[i] == b[i];
    benchmark::DoNotOptimize(same);
    subject += middle - start;
    baseline += Clock::now() - middle;
  }
  const std::uint64_t written = n.gpu().queue_writes() - writes;
  const double f = static_cast<double>(state.iterations());
  // Nanoseconds here, since each side takes well under a microsecond per iteration.
  state.counters["update_ns"] = seconds(subject) * 1e9 / f;
  state.counters["compare_ns"] = seconds(baseline) * 1e9 / f;
  state.counters["queue_writes"] = static_cast<double>(written);
  state.counters["ratio"] = seconds(subject) / seconds(baseline);
  // An update given unchanged lamps must not write to the queue; any write fails the run.
  if (written != 0) throw std::runtime_error("unchanged lamps were written");
}
BENCHMARK(NightLights_unchanged_lamps)->Unit(benchmark::kNanosecond);

}  // namespace
