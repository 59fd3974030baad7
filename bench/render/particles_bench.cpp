// The particle pass, each case beside a baseline in the same run so that the machine's load
// falls on both sides of its `ratio`:
// - Particles_prepare: `Particles::prepare` with 20 roof records (handed over out of order)
//   and a steady simulation, beside the bare work of a frame: `AmbientParticles::update` alone
//   on the same input and queue writes of the uniform's clock row and wind row (16 bytes
//   each), the least a frame sends, since the clock and the wind's displacement move every
//   frame. The difference is the sort, the schedule, the packing and the rest of the writing.
//   Ratio at most 1.5. `baseline_us` is the three, timed as one; `write_us` is one 1,616-byte
//   write alone, for comparison.
// - Particles_pass: the particle pass at 256 × 256 on llvmpipe with all 1,272 sprites in view,
//   GPU time from timestamps, beside the post chain's copy pass (one texel loaded into an
//   rgba16float target). Ratio at most 3.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/render/bench_device.hpp"
#include "bench/render/beside_copy.hpp"
#include "bench/render/cpu_bench.hpp"
#include "bench/render/quiet_world.hpp"
#include "render/hdr.hpp"
#include "render/lights/night_lights.hpp"
#include "render/particles/particles.hpp"
#include "render/seams/world.hpp"

namespace {

using namespace qm_gpu;
using namespace qm_render;
using namespace qm_render::particles;
using Clock = std::chrono::steady_clock;

using qm_render::bench::seconds;

// A world that only hands over its roofs, a dust look and no roof overhead.
class RoofWorld final : public bench::QuietWorld {
 public:
  std::vector<RoofRecord> roofs;

  void roofs_with_residency(std::vector<RoofRecord>& records) override {
    records.assign(roofs.begin(), roofs.end());
  }
  std::optional<std::uint32_t> is_blocked(std::int64_t, std::int64_t) const override {
    return 0xC0A0B0D0U;
  }
};

// 20 sources of every kind within a plume's reach of the origin, in no identity order.
std::vector<RoofRecord> twenty_roofs() {
  std::vector<RoofRecord> out;
  for (std::uint32_t i = 0; i < 20; ++i) {
    RoofRecord r;
    r.set_kind(i % 4);
    r.set_strength(4.0F);
    r.set_rise(2.0F);
    r.set_spread(0.4F);
    r.set_phase_mask(i % 3 == 0 ? 8 : 15);
    r.region_x = (i * 7) % 3;
    r.region_y = (i * 5) % 4;
    r.index = (i * 13) % 20;
    r.position = {static_cast<float>(i % 5) * 4.0F - 8.0F, 0.0F,
                  static_cast<float>(i / 5) * 4.0F - 6.0F};
    out.push_back(r);
  }
  return out;
}

lights::LightsGpu night_lights_gpu(Device& device) {
  auto made =
      lights::LightsGpu::create(device, lights::point::PointShadowSettings{.face_texels = 8});
  if (!made) throw std::runtime_error(made.error().fmt());
  Queue queue = device.queue();
  made->write_uniform(queue, {});
  return std::move(*made);
}

PostStack post_stack(Device& device, std::uint32_t side) {
  auto made = PostStack::create(device, TextureFormat::Rgba8UnormSrgb,
                                {.samples = 1, .ao_scale = 0.0F, .bloom_levels = 0, .taa = false});
  if (!made) throw std::runtime_error(made.error().fmt());
  made->resize(device, {side, side});
  return std::move(*made);
}

void Particles_prepare(benchmark::State& state) {
  Device& device = bench::device();
  Queue queue = device.queue();
  const lights::LightsGpu lights = night_lights_gpu(device);
  const PostStack post = post_stack(device, 64);
  auto made = Particles::create(device, {.samples = 1, .taa = false}, 2, lights.lights_layout());
  if (!made) {
    state.SkipWithError(made.error().fmt().c_str());
    return;
  }
  Particles& p = *made;
  RoofWorld world;
  world.roofs = twenty_roofs();

  // The baseline's own simulation over the same input, its sources sorted once.
  AmbientParticles alone;
  std::vector<RoofRecord> sorted = world.roofs;
  sort_sources(sorted);
  SceneLighting lighting;
  lighting.input.day_length = 24;
  const CameraView view{.eye = {0, 2, 8}, .target = {0, 1, 0}, .far = 400};
  const std::uint32_t unit_word = 0xC0A0B0D0U;

  // For the record, beside the two: one write of a uniform the same size, which prepare makes.
  const Buffer same_size =
      device.create_buffer({.label = "particles copy",
                            .size = sizeof(ParticleUniform),
                            .usage = BufferUsage::Uniform | BufferUsage::CopyDst});
  const ParticleUniform written{};
  // The baseline's own, so that its row and the write above never meet in one buffer.
  const Buffer baseline_uniform =
      device.create_buffer({.label = "particles baseline",
                            .size = sizeof(ParticleUniform),
                            .usage = BufferUsage::Uniform | BufferUsage::CopyDst});

  std::uint64_t frames = 0;
  Clock::duration subject{}, baseline{}, write{};
  const auto subject_side = [&] {
    const auto start = Clock::now();
    p.prepare(device, queue, post,
              {.view = view,
               .render_size = {1920, 1080},
               .jitter = {0.25F, -0.25F},
               .lighting = lighting,
               .hour = 0.8,
               .daylight = 0.5},
              world);
    subject += Clock::now() - start;
  };
  // What prepare builds each frame, built once: the hour stands, only the clock moves (and
  // with it the simulation's wind).
  const DayTerms day = day_terms(lighting.input, 0.8, 0.5);
  const AmbientInput same = ambient_input({.viewer_world = {view.target[0], view.target[2]},
                                           .viewer = view.target,
                                           .day = day,
                                           .lighting = lighting.input,
                                           .level = 2,
                                           .unit_word = unit_word,
                                           .roof_byte = 255},
                                          sorted);
  const auto baseline_side = [&] {
    const auto start = Clock::now();
    AmbientInput in = same;
    in.clock = static_cast<float>(lighting.clock);
    const AmbientFrame f = alone.update(in);
    benchmark::DoNotOptimize(f);
    const std::array<float, 4> clock_row{0.0F, 0.0F, 0.0F, in.clock};
    queue.write_buffer(baseline_uniform, offsetof(ParticleUniform, camera),
                       std::as_bytes(std::span(clock_row)));
    const std::array<float, 4> wind_row{f.displacement[0], f.displacement[1], f.bend[0], f.bend[1]};
    queue.write_buffer(baseline_uniform, offsetof(ParticleUniform, wind),
                       std::as_bytes(std::span(wind_row)));
    baseline += Clock::now() - start;
  };
  const auto write_side = [&] {
    const auto start = Clock::now();
    queue.write_buffer(same_size, 0, std::as_bytes(std::span(&written, 1)));
    write += Clock::now() - start;
  };
  // The scene's uniforms are written earlier in a frame (its draw lists come just before the
  // particles), so the frame's first write, which opens its command buffer, is not theirs.
  const Buffer scene_uniform = device.create_buffer(
      {.label = "scene", .size = 16, .usage = BufferUsage::Uniform | BufferUsage::CopyDst});
  const std::array<float, 4> scene_values{};
  for (auto _ : state) {
    lighting.clock = 10.0 + static_cast<double>(frames) / 60.0;
    queue.write_buffer(scene_uniform, 0, std::as_bytes(std::span(scene_values)));
    // The first write of a frame begins its command buffer: the two sides take turns first.
    bench::take_turns(frames, subject_side, baseline_side);
    write_side();
    state.PauseTiming();
    bench::end_frame(device, queue, ++frames);
    state.ResumeTiming();
  }
  bench::end_frame(device, queue, 0);
  if (!p.last_uniform() || p.last_uniform()->drawn[1] != 384.0F) {
    state.SkipWithError("prepare did not fill the plume volume");
    return;
  }
  const double f = static_cast<double>(state.iterations());
  state.counters["prepare_us"] = seconds(subject) * 1e6 / f;
  state.counters["baseline_us"] = seconds(baseline) * 1e6 / f;
  state.counters["write_us"] = seconds(write) * 1e6 / f;
  state.counters["ratio"] = seconds(subject) / seconds(baseline);
}
BENCHMARK(Particles_prepare)->Unit(benchmark::kMicrosecond);

// Every volume full and in view: the dust volume seen whole from outside it, 16 plume and 16
// spark sources and 24 moth lamps on a ring in front of the camera.
ParticleUniform everything_in_view(std::uint32_t side) {
  AmbientFrame f;
  f.drawn = {600, 384, 192, 96};
  f.dust_tint = {0.8F, 0.75F, 0.7F};
  f.moth_opacity = 0.8F;
  f.displacement = {3.0F, -2.0F};
  f.bend = {0.5F, 0.2F};
  for (std::size_t i = 0; i < kPlumeSlots; ++i) {
    const float x = static_cast<float>(i % 8) * 3.0F - 10.5F;
    const float z = static_cast<float>(i / 8) * 4.0F - 2.0F;
    f.plume[i] = {.a = {x, -3.0F, z, 1.0F}, .b = {static_cast<float>(i % 2), 1.0F, 2.0F, 0.4F}};
    f.sparks[i] = {.a = {x + 1.5F, -2.0F, z, 1.0F}, .b = {0.0F, 1.0F, 1.0F, 0.3F}};
  }
  for (std::size_t i = 0; i < kMothSlots; ++i) {
    const float x = static_cast<float>(i % 8) * 3.0F - 10.5F;
    const float y = static_cast<float>(i / 8) * 2.0F - 1.0F;
    f.moths[i] = {.a = {x, y, 2.0F, 1.0F}, .b = {}};
  }
  // 45 m back, the 40 × 14 × 40 m volume fills most of the frame.
  const CameraView view{.eye = {0, 0, 45}, .target = {0, 0, 0}, .far = 400};
  ParticleUniform u = pack_uniform({.view = view,
                                    .width = side,
                                    .height = side,
                                    .clock = 12.5,
                                    .viewer_world = {20, 7, 20},
                                    .key_light = {1.0F, 0.9F, 0.8F},
                                    .frame = f});
  return u;
}

void Particles_pass(benchmark::State& state) {
  constexpr std::uint32_t kSide = 256;
  Device& d = bench::device();
  Queue queue = d.queue();
  const lights::LightsGpu lights = night_lights_gpu(d);
  PostStack post = post_stack(d, kSide);
  auto made = Particles::create(d, {.samples = 1, .taa = false}, 2, lights.lights_layout());
  if (!made) {
    state.SkipWithError(made.error().fmt().c_str());
    return;
  }
  Particles& p = *made;
  p.bind_targets(d, *post.targets());
  p.write_uniform(queue, everything_in_view(kSide));
  {
    // The scene's depth at the far plane, as a cleared scene pass leaves it.
    CommandEncoder encoder = d.create_command_encoder();
    post.begin_pass(encoder, "scene", Color{0.1, 0.1, 0.1, 1.0}, true, false, std::nullopt).end();
    queue.submit(encoder.finish());
  }

  const bench::BaselineCopy copy(kSide);
  std::uint32_t draws = 0;
  bench::measure_beside_copy(
      state,
      [&](CommandEncoder& e, const std::optional<PassTimestampWrites>& w) {
        RenderPassEncoder pass = post.begin_particles_pass(e, false, w);
        draws += p.record(pass, lights.lights_group());
        pass.end();
      },
      [&](CommandEncoder& e, const std::optional<PassTimestampWrites>& w) { copy.record(e, w); },
      "particles");
  benchmark::DoNotOptimize(draws);
}
BENCHMARK(Particles_pass)->UseManualTime()->Iterations(10)->Unit(benchmark::kMicrosecond);

}  // namespace
