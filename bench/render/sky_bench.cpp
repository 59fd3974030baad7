// The scene frame and sky uniforms and the sky pass, each beside a baseline in the same run so
// that the machine's load falls on both sides of its `ratio`:
// - BM_FramePackBesideViewProjection: packing one frame's `Frame` and `Sky` (projection,
//   jitter, last frame's matrix, the inverse, the colours) beside one frame::view_projection
//   plus one math::mat4_inverse of the same camera; ratio at most 4.
// - BM_SkyPassBesideCopy: the sky pass (the dome and 1,100 stars) into a 256 × 256 rgba16float
//   target on llvmpipe, GPU time from timestamps, beside the post chain's copy pass; ratio at
//   most 15. llvmpipe runs untaken branches too, so a clear sky costs as much as a cloudy one.

#include <chrono>
#include <cmath>
#include <stdexcept>

#include <benchmark/benchmark.h>

#include "bench/render/bench_device.hpp"
#include "bench/render/beside_copy.hpp"
#include "render/frame_math.hpp"
#include "render/lights/sky.hpp"
#include "render/taa.hpp"

namespace {

using namespace qm_gpu;
using namespace qm_render;

constexpr std::uint32_t kSkySize = 256;

// The camera of frame `i` on an orbit round the origin.
lights::SceneCamera orbit_camera(std::uint32_t i) {
  const float angle = 0.01F * static_cast<float>(i % 628);
  return {.origin = {512.0, 0.0, -256.0},
          .eye = {12.0F * std::cos(angle), 6.0F, 12.0F * std::sin(angle)},
          .target = {0.0F, 1.0F, 0.0F},
          .far = 900.0F,
          .wind_clock = 0.016F * static_cast<float>(i)};
}

void BM_FramePackBesideViewProjection(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr std::uint32_t kBatch = 256;
  const lighting::DaySample day = lighting::sample({}, 0.74, 0.5);
  lights::PreviousCamera previous;
  std::uint32_t frame = 0;
  Clock::duration pack{}, baseline{};
  for (auto _ : state) {
    const auto start = Clock::now();
    for (std::uint32_t i = 0; i < kBatch; ++i, ++frame) {
      const lights::FramePack p = lights::pack_frame(orbit_camera(frame), taa::jitter(frame, false),
                                                     {1920, 1080}, day, previous, true);
      const SkyUniform sky = lights::pack_sky(p.view, day, false, 0.016 * frame);
      previous = p.previous;
      benchmark::DoNotOptimize(p.frame);
      benchmark::DoNotOptimize(sky);
    }
    const auto middle = Clock::now();
    for (std::uint32_t i = 0; i < kBatch; ++i, ++frame) {
      const lights::SceneCamera c = orbit_camera(frame);
      const math::Mat4 m = frame::view_projection(
          CameraView{.eye = c.eye, .target = c.target, .far = c.far}, 1920, 1080);
      const math::Mat4 inverse = math::mat4_inverse(m);
      benchmark::DoNotOptimize(m);
      benchmark::DoNotOptimize(inverse);
    }
    pack += middle - start;
    baseline += Clock::now() - middle;
  }
  const double frames = static_cast<double>(state.iterations()) * kBatch;
  state.counters["pack_ns"] = std::chrono::duration<double, std::nano>(pack).count() / frames;
  state.counters["baseline_ns"] =
      std::chrono::duration<double, std::nano>(baseline).count() / frames;
  state.counters["ratio"] =
      std::chrono::duration<double>(pack) / std::chrono::duration<double>(baseline);
}
BENCHMARK(BM_FramePackBesideViewProjection)->Unit(benchmark::kMicrosecond);

Texture target(const char* label, TextureFormat format, TextureUsages usage) {
  return bench::device().create_texture(
      {.label = label, .size = {kSkySize, kSkySize, 1}, .format = format, .usage = usage});
}

void BM_SkyPassBesideCopy(benchmark::State& state) {
  Device& d = bench::device();
  auto made = lights::Sky::create(d, {.sample_count = 1, .motion = false});
  if (!made) {
    state.SkipWithError(made.error().fmt().c_str());
    return;
  }
  const lights::Sky& sky = *made;
  // Late evening: glow, clouds, the moon and the stars all in the frame's sky.
  const lighting::DaySample day = lighting::sample({}, 0.8, 0.5);
  const lights::ViewFrame view = lights::view_frame(
      {.eye = {0, 1, 0}, .target = {0, 5, -10}, .far = 900}, {}, {kSkySize, kSkySize});
  Queue queue = d.queue();
  sky.write_uniform(queue, view, day, false, 120.0);

  const Texture colour =
      target("sky colour", TextureFormat::Rgba16Float, TextureUsage::RenderAttachment);
  const Texture depth =
      target("sky depth", TextureFormat::Depth32Float, TextureUsage::RenderAttachment);
  const TextureView colour_view = colour.create_view();
  const TextureView depth_view = depth.create_view();
  const bench::BaselineCopy copy(kSkySize);
  const SkyPass pass = sky.pass();
  std::uint32_t draws = 0;
  bench::measure_beside_copy(
      state,
      [&](CommandEncoder& e, const std::optional<PassTimestampWrites>& w) {
        RenderPassEncoder p = e.begin_render_pass(
            {.label = "sky",
             .color_attachments = {RenderPassColorAttachment{.view = colour_view}},
             .depth_stencil_attachment =
                 RenderPassDepthStencilAttachment{.view = depth_view, .depth_clear_value = 0.0F},
             .timestamp_writes = w});
        p.set_bind_group(0, pass.group);
        p.set_pipeline(pass.dome);
        p.draw(3, 1, 0, 0);
        p.set_pipeline(pass.stars);
        p.set_vertex_buffer(0, pass.star_vertices);
        p.draw(4, static_cast<std::uint32_t>(lights::kStarCount), 0, 0);
        p.end();
        draws += 2;
      },
      [&](CommandEncoder& e, const std::optional<PassTimestampWrites>& w) { copy.record(e, w); },
      "sky");
  benchmark::DoNotOptimize(draws);
}
BENCHMARK(BM_SkyPassBesideCopy)->UseManualTime()->Iterations(10)->Unit(benchmark::kMicrosecond);

}  // namespace
