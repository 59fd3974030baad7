// The scene's per-frame draw preparation and its sun-shadow passes, on a scene of 2,000
// instances (1,900 shadow-casting boxes of four meshes, two submeshes and four levels each,
// spread over a field 160 m wide, and 100 translucent boxes in front of the camera) with four
// cascades, 16 shadowed point lights and the GPU cull; a standing camera and sun:
// - SceneDraws: the CPU time of `record_scene_draws` on a steady frame, beside the camera's
//   CPU cull of the same draw list (`cull::cpu_args` with the frame's camera parameters: every
//   candidate of every batch). Ratio at most 3. The `visible` and `blend_draws` counters show
//   that both sides did their work.
// - ShadowPasses: on llvmpipe, the GPU time the timer gives the "shadow" and "casters" passes
//   over 30 steady frames with the static shadow cache on, beside the same frames of a scene
//   with it off. Ratio at most 0.15. With nothing moving, the cached frames record neither
//   pass; the `walking_` counters give the same frames with one character-flagged caster
//   walking 20 m before the camera (the four layers copied and the caster drawn every frame),
//   a figure without a goal.
// The two sides take turns frame by frame, so that a change in the machine's load falls on
// both sides of the ratio. The scenes are built once per program: their pipelines take seconds
// to compile on the software device.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "assets/mesh.hpp"
#include "bench/render/bench_device.hpp"
#include "bench/render/cpu_bench.hpp"
#include "render/frame_passes.hpp"
#include "render/gpu_timer.hpp"
#include "render/scene/cull_cpu.hpp"
#include "render/scene/gpu_scene.hpp"
#include "render/scene/tests/scene_fixture.hpp"
#include "tools/cooked/fixtures.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace qm_render;

constexpr std::uint32_t kOpaque = 1900;
constexpr std::uint32_t kTranslucent = 100;
constexpr std::uint32_t kSceneLights = 16;
constexpr std::array<std::uint32_t, 2> kRenderSize{1280, 720};
constexpr int kWarmFrames = 24;  // every point light's faces planned, every cascade drawn

const CameraView kView{.eye = {0.0f, 12.0f, 40.0f}, .target = {0.0f, 0.0f, 0.0f}, .far = 300.0f};

SceneSettings draws_settings(bool shadow_cache) {
  SceneSettings s = qm_render::testing::fixture_settings();
  s.shadow.shadows = ShadowMode::On;
  s.shadow.cascades = 4;
  s.shadow.shadow_size = ShadowSettings{}.shadow_size;
  s.shadow.shadow_cache = shadow_cache;
  s.tuning = {static_cast<std::uint8_t>(LightMode::Point), 1, 48};
  s.lights = {kSceneLights, 4};
  s.point_shadow_texels = 64;
  s.view_ranges = {30.0f, 60.0f, 60.0f};
  return s;
}

// The scene on the benchmark device, its instances and lights in place, not yet drawn.
std::unique_ptr<GpuScene> draws_scene(bool shadow_cache) {
  qm_gpu::Device& device = bench::device();
  qm_gpu::Queue queue = device.queue();
  auto made = GpuScene::create(device, queue, draws_settings(shadow_cache), "vulkan",
                               qm_render::testing::fixture_tables());
  if (!made) throw std::runtime_error(made.error().to_string());
  GpuScene& scene = **made;

  constexpr std::uint32_t kMeshes = 4, kSide = 44;  // 44 × 44 places, 1,900 of them taken
  for (std::uint32_t m = 0; m < kMeshes; ++m) {
    std::vector<scene::Rows> rows;
    for (std::uint32_t i = m; i < kOpaque; i += kMeshes) {
      const float x = -80.0f + 160.0f * static_cast<float>(i % kSide) / kSide;
      const float z = -80.0f + 160.0f * static_cast<float>(i / kSide) / kSide;
      const float half = 0.4f + 0.15f * static_cast<float>(m);
      rows.push_back(qm_render::testing::box_rows({x, half, z}, half));
    }
    (void)qm_render::testing::add_mesh_instances(
        scene, qm_cooked::box_mesh({.submeshes = 2, .levels = 4}), fmt::format("mesh:draws-{}", m),
        rows, instance_flags::CASTS_SHADOW);
  }
  qm_assets::MeshData glass = qm_cooked::box_mesh({.submeshes = 1, .levels = 1});
  for (auto& material : glass.materials) {
    material.alpha_mode = qm_assets::kAlphaBlend;
    material.base_colour = {0.4f, 0.6f, 0.9f, 0.5f};
  }
  std::vector<scene::Rows> panes;
  for (std::uint32_t i = 0; i < kTranslucent; ++i)
    panes.push_back(qm_render::testing::box_rows({-12.0f + 2.4f * static_cast<float>(i % 10), 1.0f,
                                                  20.0f - 2.0f * static_cast<float>(i / 10)},
                                                 0.3f));
  (void)qm_render::testing::add_mesh_instances(scene, glass, "mesh:draws-glass", panes, 0);

  // Sixteen lamps on a ring round the camera's focus, all within the shadow reach of 48 m.
  std::vector<lights::point::PointSource>& sources = scene.night_lights().point_sources();
  for (std::uint32_t l = 0; l < kSceneLights; ++l) {
    const float a = 6.2831853f * static_cast<float>(l) / kSceneLights;
    const std::array<float, 3> at{14.0f * std::cos(a), 3.0f, 14.0f + 14.0f * std::sin(a)};
    lights::point::PointSource s;
    s.light.tile_x = l;
    s.light.tile_z = 7;
    s.light.position = {at[0], at[1], at[2]};
    s.light.range = 8.0f;
    s.light.colour = {2.0f, 1.6f, 1.2f};
    s.scene = {at[0], at[1], at[2]};
    sources.push_back(s);
  }
  return std::move(*made);
}

// The program's two scenes: with the static shadow cache and without it.
GpuScene& cached_scene() {
  static GpuScene* s = draws_scene(true).release();
  return *s;
}
GpuScene& uncached_scene() {
  static GpuScene* s = draws_scene(false).release();
  return *s;
}

// What one frame did.
struct FrameDone {
  DrawRebuild rebuilt{};
  bool shadow_pass = false;
  bool casters_pass = false;
};

// One frame of `scene` as the renderer records it up to its sun-shadow rows: the preparation,
// the camera's cull (row 2), "shadow" and "casters" on the flags' conditions, timed by `timer`
// when given; submitted, then the readbacks asked for and the finished ones collected.
FrameDone shadow_frame(GpuScene& scene, GpuTimer* timer, std::uint64_t number) {
  qm_gpu::Device& device = bench::device();
  qm_gpu::Queue queue = device.queue();
  Scene& seam = scene;
  FrameDone out;
  out.rebuilt = seam.record_scene_draws(device, queue, kRenderSize, kView, std::nullopt);
  qm_gpu::CommandEncoder encoder = device.create_command_encoder({});
  std::optional<FrameTiming> timing;
  if (timer != nullptr) timing = timer->begin_frame(number);
  const auto writes = [&](Pass pass) -> std::optional<qm_gpu::PassTimestampWrites> {
    if (!timing) return std::nullopt;
    const auto queries = timer->pass_writes(*timing, pass);
    if (!queries) return std::nullopt;
    return qm_gpu::PassTimestampWrites{.query_set = timer->query_set(),
                                       .beginning_of_pass_write_index = queries->first,
                                       .end_of_pass_write_index = queries->second};
  };
  if (const auto& params = seam.main_cull_params(); params && !seam.cpu_submission()) {
    const std::span<CullView> views = seam.cull_views();
    queue.write_buffer(views[0].uniform, 0, std::as_bytes(std::span(&*params, 1)));
    views[0].last = *params;
    seam.record_cull(device, encoder, 0, nullptr);
  }
  const std::span<const CascadeFlags> flags = seam.cascades();
  out.shadow_pass = std::ranges::any_of(flags, [](const CascadeFlags& c) { return c.redraw; });
  if (out.shadow_pass) {
    const auto w = writes(Pass::Shadow);
    (void)seam.record_shadow_cascades(device, queue, encoder, w ? &*w : nullptr);
  }
  out.casters_pass = casters_needed(flags);
  if (out.casters_pass) {
    const auto w = writes(Pass::Casters);
    (void)seam.record_shadow_casters(device, queue, encoder, w ? &*w : nullptr);
  }
  if (timer != nullptr) timer->resolve(encoder);
  queue.submit(encoder.finish());
  if (timer != nullptr) timer->read_back(queue, std::move(timing));
  seam.request_cull_maps();
  device.poll(qm_gpu::PollType::Wait);
  seam.take_cascade_readbacks();
  return out;
}

// Brings a scene to its steady state: the list built, every cascade drawn, every light's
// faces planned. Fails when a frame after that still rebuilds or redraws.
void warm(GpuScene& scene, benchmark::State& state) {
  for (int i = 0; i < kWarmFrames; ++i) (void)shadow_frame(scene, nullptr, 0);
  const FrameDone steady = shadow_frame(scene, nullptr, 0);
  if (steady.rebuilt.list || steady.rebuilt.characters)
    state.SkipWithError("a steady frame rebuilds the draw list");
}

using qm_render::bench::ms;

void SceneDraws(benchmark::State& state) {
  GpuScene& scene = cached_scene();
  warm(scene, state);
  qm_gpu::Device& device = bench::device();
  qm_gpu::Queue queue = device.queue();
  Scene& seam = scene;

  Clock::duration subject{}, baseline{};
  std::uint64_t frames = 0, rebuilt = 0, redrawn = 0;
  std::uint32_t visible = 0, draws = 0;
  std::size_t blend_draws = 0;
  std::array<std::size_t, 3> face_lists{};
  // Rounds are counted here: `state.iterations()` stays 0 inside the loop.
  std::uint64_t round = 0;
  for (auto _ : state) {
    bench::take_turns(
        round++,
        [&] {
          const Clock::time_point start = Clock::now();
          const DrawRebuild r =
              seam.record_scene_draws(device, queue, kRenderSize, kView, std::nullopt);
          subject += Clock::now() - start;
          rebuilt += r.list || r.characters;
          for (const CascadeFlags& c : seam.cascades()) redrawn += c.redraw;
          blend_draws = scene.blend_list().size();
          face_lists = seam.point_shadow_lists();
        },
        [&] {
          const Clock::time_point start = Clock::now();
          const scene::cull::CpuCull cull = scene::cull::cpu_args(
              *seam.main_cull_params(), scene.draw_list(), scene.instances().records(),
              std::span<const std::array<float, 4>>(scene.origins().mirror()), scene.geometry());
          baseline += Clock::now() - start;
          benchmark::DoNotOptimize(cull.args.data());
          visible = cull.counts[COUNT_VISIBLE];
          draws = cull.counts[COUNT_DRAWS];
        });
    state.PauseTiming();
    bench::end_frame(device, queue, ++frames);
    state.ResumeTiming();
  }
  bench::end_frame(device, queue, 0);

  std::uint32_t held = 0;
  for (const lights::point::ShadowSlot& slot : scene.night_lights().shadow_slots())
    held += slot.held() && slot.static_ready;
  if (rebuilt != 0 || redrawn != 0)
    state.SkipWithError("the timed frames were not steady (a rebuild or a cascade redraw)");
  else if (held != kSceneLights)
    state.SkipWithError(fmt::format("{} of 16 lights hold a ready shadow slot", held).c_str());
  else if (visible == 0 || blend_draws == 0)
    state.SkipWithError("the camera sees no draw: nothing was culled");

  const double n = static_cast<double>(state.iterations());
  state.counters["instances"] = static_cast<double>(scene.instances().records().size());
  state.counters["candidates"] = static_cast<double>(scene.draw_list().candidates().size());
  state.counters["visible"] = visible;
  state.counters["draws"] = draws;
  state.counters["blend_draws"] = static_cast<double>(blend_draws);
  state.counters["shadowed_lights"] = held;
  state.counters["face_lists"] = static_cast<double>(face_lists[0] + face_lists[1] + face_lists[2]);
  state.counters["record_scene_draws_us"] = ms(subject) * 1000 / n;
  state.counters["camera_cpu_cull_us"] = ms(baseline) * 1000 / n;
  state.counters["ratio"] = std::chrono::duration<double>(subject) / baseline;
}
BENCHMARK(SceneDraws)->Unit(benchmark::kMicrosecond)->Iterations(1000);

// The sun-shadow GPU time of the frames a timer has read: the sum over both passes, and how
// many frames and passes it saw.
struct ShadowTime {
  Duration total{0};
  std::uint32_t frames = 0;
  std::uint32_t passes = 0;

  void take(GpuTimer& timer) {
    for (const FrameGpuTimes& times : timer.collect()) {
      ++frames;
      for (const Pass pass : {Pass::Shadow, Pass::Casters}) {
        if (const auto& d = times.passes[index(pass)]) {
          total += *d;
          ++passes;
        }
      }
    }
  }
};

// A submission that times nothing: resolves the finished slots and maps them.
void flush_timer(GpuTimer& timer) {
  qm_gpu::Device& device = bench::device();
  qm_gpu::Queue queue = device.queue();
  qm_gpu::CommandEncoder encoder = device.create_command_encoder({});
  timer.resolve(encoder);
  queue.submit(encoder.finish());
  timer.read_back(queue, std::nullopt);
  device.poll(qm_gpu::PollType::Wait);
}

// Both scenes' 30 frames, taking turns; `before` runs ahead of each frame of each scene.
struct PairTimes {
  ShadowTime cached, uncached;
  std::uint32_t cached_drawing = 0, uncached_drawing = 0;  // frames that recorded a pass
};
constexpr int kTimedFrames = 30;

template <class Before>
PairTimes time_frames(GpuScene& cached, GpuScene& uncached, GpuTimer& cached_timer,
                      GpuTimer& uncached_timer, Before&& before) {
  PairTimes out;
  const auto side = [&](GpuScene& scene, GpuTimer& timer, ShadowTime& time, std::uint32_t& drawing,
                        std::uint64_t number) {
    time.take(timer);
    before(scene, number);
    const FrameDone d = shadow_frame(scene, &timer, number);
    drawing += d.shadow_pass || d.casters_pass;
  };
  for (int f = 0; f < kTimedFrames; ++f) {
    const auto number = static_cast<std::uint64_t>(f + 1);
    bench::take_turns(
        number, [&] { side(cached, cached_timer, out.cached, out.cached_drawing, number); },
        [&] { side(uncached, uncached_timer, out.uncached, out.uncached_drawing, number); });
  }
  // Frames without timed passes free their slots at once; the others are resolved and read
  // over the next few submissions.
  for (int k = 0; k < 8; ++k) {
    flush_timer(cached_timer);
    flush_timer(uncached_timer);
    out.cached.take(cached_timer);
    out.uncached.take(uncached_timer);
  }
  return out;
}

double per_frame_ms(const ShadowTime& t) {
  return std::chrono::duration<double, std::milli>(t.total).count() / kTimedFrames;
}

double time_ratio(const PairTimes& t) {
  return std::chrono::duration<double>(t.cached.total) /
         std::chrono::duration<double>(t.uncached.total);
}

// A character-flagged box walking a small circle 20 m before the camera: within the caster
// reach of every cascade, so each frame copies the four layers and draws it over them.
scene::Rows walker_rows(std::uint64_t frame) {
  const float a = 0.2f * static_cast<float>(frame);
  return qm_render::testing::box_rows({3.0f * std::cos(a), 0.9f, 22.0f + 3.0f * std::sin(a)}, 0.9f);
}

void ShadowPasses(benchmark::State& state) {
  GpuScene& cached = cached_scene();
  GpuScene& uncached = uncached_scene();
  warm(cached, state);
  warm(uncached, state);
  qm_gpu::Device& device = bench::device();
  auto cached_timer = GpuTimer::create(device, device.queue());
  auto uncached_timer = GpuTimer::create(device, device.queue());
  if (!cached_timer || !uncached_timer) {
    state.SkipWithError("the device has no timestamp queries");
    return;
  }

  PairTimes steady, walking;
  for (auto _ : state) {
    // The frames the goal is about: camera, sun and scene stand still.
    steady = time_frames(cached, uncached, *cached_timer, *uncached_timer,
                         [](GpuScene&, std::uint64_t) {});
    // The same frames with one moving caster, for what the cache saves while characters walk.
    std::array<std::uint32_t, 2> walkers{};
    std::size_t w = 0;
    for (GpuScene* scene : {&cached, &uncached}) {
      const scene::Rows rows = walker_rows(0);
      walkers[w++] =
          qm_render::testing::add_mesh_instances(
              *scene, qm_cooked::box_mesh({.submeshes = 1, .levels = 1}), "mesh:draws-walker",
              std::span(&rows, 1), instance_flags::CASTS_SHADOW | instance_flags::CHARACTER)
              .front();
      for (int i = 0; i < 4; ++i) (void)shadow_frame(*scene, nullptr, 0);
    }
    walking =
        time_frames(cached, uncached, *cached_timer, *uncached_timer,
                    [&](GpuScene& scene, std::uint64_t number) {
                      const scene::RowsUpdate update{.handle = walkers[&scene == &cached ? 0 : 1],
                                                     .rows = walker_rows(number)};
                      scene.instances().set_rows(std::span(&update, 1));
                    });
    // The scenes go back to standing still.
    cached.instances().remove(std::span(&walkers[0], 1));
    uncached.instances().remove(std::span(&walkers[1], 1));
  }
  if (steady.uncached_drawing != kTimedFrames || steady.uncached.passes < 2 * kTimedFrames ||
      walking.cached_drawing != kTimedFrames || walking.cached.passes < kTimedFrames)
    state.SkipWithError(
        fmt::format("of 30 frames {} drew shadows without the cache ({} passes timed) and {} "
                    "with it while the caster walked ({} passes timed)",
                    steady.uncached_drawing, steady.uncached.passes, walking.cached_drawing,
                    walking.cached.passes)
            .c_str());

  state.counters["cached_ms"] = per_frame_ms(steady.cached);
  state.counters["uncached_ms"] = per_frame_ms(steady.uncached);
  state.counters["cached_passes"] = steady.cached.passes;
  state.counters["uncached_passes"] = steady.uncached.passes;
  state.counters["ratio"] = time_ratio(steady);
  state.counters["walking_cached_ms"] = per_frame_ms(walking.cached);
  state.counters["walking_uncached_ms"] = per_frame_ms(walking.uncached);
  state.counters["walking_ratio"] = time_ratio(walking);
}
BENCHMARK(ShadowPasses)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
