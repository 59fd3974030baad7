// The sun shadows' per-frame update, each case beside a baseline in the same loop so that the
// machine's load falls on both sides of its `ratio`. The queue writes are recorded into the
// frame's command buffer; each frame of eight updates is submitted outside the timed parts.
// - ShadowMaps_update_steady: `ShadowMaps::update` on a steady frame (slices cached, nothing
//   redrawn, the uniform written) beside `cascades::fit` of the same inputs alone; ratio at
//   most 2.
// - ShadowMaps_update_redraw_all: an update that redraws all four cascades (the static scene
//   changed everywhere: four slot writes more, and the cache's bookkeeping) beside the steady
//   update; ratio at most 1.5.

#include <chrono>
#include <cmath>
#include <stdexcept>

#include <benchmark/benchmark.h>

#include "bench/render/bench_device.hpp"
#include "bench/render/cpu_bench.hpp"
#include "render/lights/shadows.hpp"

namespace {

using namespace qm_render;
using namespace qm_render::lights;
using Clock = std::chrono::steady_clock;

constexpr int kUpdatesPerFrame = 8;

math::Vec3 normalised(const math::Vec3& v) {
  const float l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  return {v[0] / l, v[1] / l, v[2] / l};
}

const ShadowCamera kCamera{.position = {3.0F, 1.7F, -4.0F},
                           .forward = normalised({0.3F, -0.15F, -1.0F}),
                           .viewport = {1920, 1080}};
const math::Vec3 kSun = normalised({0.3F, 0.8F, 0.2F});
const math::DVec3 kShadowOrigin{4096.0, 0.0, -8192.0};

ShadowMaps shadow_maps(qm_gpu::Device& device) {
  auto made = ShadowMaps::create(device, ShadowSettings{});
  if (!made) throw std::runtime_error(made.error().fmt());
  return std::move(*made);
}

using qm_render::bench::seconds;

// Each frame is finished before the next begins, as a renderer's few frames in flight let its
// command pools and upload memory come back warm; with dozens in flight every write would pay
// for fresh pools instead of for itself.
void end_frame(qm_gpu::Device& device, qm_gpu::Queue& queue) {
  queue.submit(device.create_command_encoder().finish());
  device.poll(qm_gpu::PollType::Wait);
}

// Runs `subject` and `baseline` kUpdatesPerFrame times each per iteration, taking turns at
// going first (the first write of a frame begins its command buffer).
template <class Subject, class Baseline>
void beside(benchmark::State& state, qm_gpu::Device& device, qm_gpu::Queue& queue, Subject subject,
            Baseline baseline, const char* subject_name, const char* baseline_name) {
  Clock::duration subject_time{}, baseline_time{};
  std::uint64_t frames = 0;
  const auto time = [](auto& body, Clock::duration& total) {
    const auto start = Clock::now();
    for (int i = 0; i < kUpdatesPerFrame; ++i) body();
    total += Clock::now() - start;
  };
  for (auto _ : state) {
    if (frames % 2 == 0) {
      time(subject, subject_time);
      time(baseline, baseline_time);
    } else {
      time(baseline, baseline_time);
      time(subject, subject_time);
    }
    state.PauseTiming();
    ++frames;
    end_frame(device, queue);
    state.ResumeTiming();
  }
  end_frame(device, queue);
  const double n = static_cast<double>(state.iterations()) * kUpdatesPerFrame;
  state.counters[subject_name] = seconds(subject_time) * 1e9 / n;
  state.counters[baseline_name] = seconds(baseline_time) * 1e9 / n;
  state.counters["ratio"] = seconds(subject_time) / seconds(baseline_time);
}

void ShadowMaps_update_steady(benchmark::State& state) {
  qm_gpu::Device& device = qm_render::bench::device();
  qm_gpu::Queue queue = device.queue();
  ShadowMaps maps = shadow_maps(device);
  const cascades::ShadowDirty none;
  maps.update(queue, kCamera, kSun, kShadowOrigin, none);  // the first frame draws every cascade
  maps.update(queue, kCamera, kSun, kShadowOrigin, none);
  if (maps.redraw_word() != 0) throw std::runtime_error("a steady frame redrew a cascade");
  const cascades::SliceSpheres slices = cascades::slice_spheres(
      kCamera.fov_y, 1920.0F / 1080.0F, kCamera.near, ShadowSettings{}.cascade_splits, 2048);
  const cascades::CascadeCache cache = maps.state().cache();
  beside(
      state, device, queue,
      [&] {
        maps.update(queue, kCamera, kSun, kShadowOrigin, none);
        benchmark::DoNotOptimize(maps.redraw_word());
      },
      [&] {
        const cascades::CascadeFit fit = cascades::fit(cache, kSun, 4, slices, kCamera.position,
                                                       kCamera.forward, kShadowOrigin, none, true);
        benchmark::DoNotOptimize(fit);
      },
      "update_ns", "fit_ns");
  if (maps.redraw_word() != 0) throw std::runtime_error("a steady frame redrew a cascade");
}
BENCHMARK(ShadowMaps_update_steady)->Unit(benchmark::kMicrosecond);

void ShadowMaps_update_redraw_all(benchmark::State& state) {
  qm_gpu::Device& device = qm_render::bench::device();
  qm_gpu::Queue queue = device.queue();
  ShadowMaps redrawn = shadow_maps(device);
  ShadowMaps steady = shadow_maps(device);
  const cascades::ShadowDirty none;
  cascades::ShadowDirty all;
  all.kind = cascades::ShadowDirty::Kind::All;
  steady.update(queue, kCamera, kSun, kShadowOrigin, none);
  redrawn.update(queue, kCamera, kSun, kShadowOrigin, none);
  beside(
      state, device, queue,
      [&] {
        redrawn.update(queue, kCamera, kSun, kShadowOrigin, all);
        benchmark::DoNotOptimize(redrawn.redraw_word());
      },
      [&] {
        steady.update(queue, kCamera, kSun, kShadowOrigin, none);
        benchmark::DoNotOptimize(steady.redraw_word());
      },
      "redraw_all_ns", "steady_ns");
  if (redrawn.redraw_word() != 0x01010101U || steady.redraw_word() != 0)
    throw std::runtime_error("the frames did not redraw as intended");
}
BENCHMARK(ShadowMaps_update_redraw_all)->Unit(benchmark::kMicrosecond);

}  // namespace
