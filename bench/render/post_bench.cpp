// The post chain on the software Vulkan device. GPU times come from timestamps written at the
// start and end of each pass; every benchmark records its pass beside a full-screen pass that
// only loads one texel of its source and writes it into a target of the measured pass's
// format, in the same command buffer, and reports both times and their ratio (the median over
// every pair of passes, with the 10th and 90th percentiles: the machine is shared, and a pass
// that lost its processor for a moment should not move the figure). BM_FetchFloorBesideCopy
// prices llvmpipe's texel fetches alone, the floor under each pass's ratio. BM_PostResizeAnd
// SettingsUnchanged is the per-frame CPU cost of `resize` and `update_settings` when nothing
// changed.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/render/bench_device.hpp"
#include "bench/render/beside_copy.hpp"
#include "render/hdr.hpp"
#include "render/math.hpp"
#include "render/pipelines.hpp"
#include "render/tests/gpu_images.hpp"

namespace {

using namespace qm_gpu;
using qm_render::Extent2;
using qm_render::HdrTargets;
using qm_render::PostStack;
using qm_render::bench::kCopyProgram;
using qm_render::bench::measure_beside_copy;
using qm_render::bench::record_test_pass;

constexpr std::uint32_t kPostSize = 256;
constexpr TextureFormat kSurface = TextureFormat::Rgba8UnormSrgb;

// Records the copy of `source` into `target`.
void record_copy(CommandEncoder& encoder, const HdrTargets& targets, const TextureView& target,
                 const std::optional<PassTimestampWrites>& timestamps) {
  record_test_pass(encoder, std::string(kCopyProgram), targets.resolved_view(),
                   targets.depth_view(), target, timestamps);
}

Texture surface() {
  return qm_render::bench::device().create_texture({.label = "surface",
                                                    .size = {kPostSize, kPostSize, 1},
                                                    .format = kSurface,
                                                    .usage = TextureUsage::RenderAttachment});
}

const qm_render::lighting::GradeUniform kGrade{.curve = {1.1f, 1.05f, 0.02f, 0.3f},
                                               .shadow = {0.2f, 0.3f, 0.8f, 0.2f},
                                               .highlight = {1.0f, 0.9f, 0.7f, 0.2f},
                                               .haze = {1.0f, 0.9f, 0.8f, 0.3f},
                                               .sun = {0.5f, 0.6f, 1.0f, 1.0f}};

// The tone map at 256 × 256 (arg 0: 0 render scale 1, no sharpening; 1 render scale 0.5,
// upscaled and sharpened; arg 2: the grade off or on) beside the copy pass (arg 1: 0 the copy
// writes the surface's format, as the tone map does; 1 it writes RGBA 16-bit float).
void BM_ToneMapBesideCopy(benchmark::State& state) {
  Device& d = qm_render::bench::device();
  const bool sharpen = state.range(0) == 1;
  auto made = PostStack::create(
      d, kSurface, {.render_scale = sharpen ? 0.5f : 1.0f, .bloom_levels = 0, .taa = false});
  if (!made) {
    state.SkipWithError(made.error().fmt().c_str());
    return;
  }
  PostStack& stack = *made;
  const Extent2 render = stack.resize(d, {kPostSize, kPostSize});
  {
    // Colours on both sides of the curve's knee.
    std::vector<qm_render::testing::Rgba> colour;
    for (std::uint32_t y = 0; y < render.height; ++y)
      for (std::uint32_t x = 0; x < render.width; ++x)
        colour.push_back({3.0f * x / render.width, 0.5f, 2.0f * y / render.height, 1});
    qm_render::testing::Images(d).fill(stack.targets()->resolved_view(), colour);
  }
  Queue queue = d.queue();
  stack.update_settings(queue, state.range(2) == 1 ? kGrade : qm_render::lighting::GradeUniform{},
                        1.0f, 0.0f);
  const Texture target = surface();
  const TextureView view = target.create_view();
  const Texture copy_target =
      d.create_texture({.label = "copy target",
                        .size = {kPostSize, kPostSize, 1},
                        .format = state.range(1) == 0 ? kSurface : TextureFormat::Rgba16Float,
                        .usage = TextureUsage::RenderAttachment});
  const TextureView copy_view = copy_target.create_view();
  measure_beside_copy(
      state,
      [&](CommandEncoder& e, const std::optional<PassTimestampWrites>& w) {
        stack.record_tone_map(e, view, w);
      },
      [&](CommandEncoder& e, const std::optional<PassTimestampWrites>& w) {
        record_copy(e, *stack.targets(), copy_view, w);
      },
      "tonemap");
}
BENCHMARK(BM_ToneMapBesideCopy)
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})
    ->ArgNames({"sharpen", "copy_f16", "grade"})
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMicrosecond);

void BM_PostResizeAndSettingsUnchanged(benchmark::State& state) {
  Device& d = qm_render::bench::device();
  auto made = PostStack::create(d, kSurface, {});
  if (!made) {
    state.SkipWithError(made.error().fmt().c_str());
    return;
  }
  PostStack& stack = *made;
  Queue queue = d.queue();
  stack.resize(d, {kPostSize, kPostSize});
  stack.update_settings(queue, kGrade, 1.0f, 0.1f);
  for (auto _ : state) {
    benchmark::DoNotOptimize(stack.resize(d, {kPostSize, kPostSize}));
    stack.update_settings(queue, kGrade, 1.0f, 0.1f);
  }
  if (stack.settings_writes() != 1) state.SkipWithError("the unchanged settings were rewritten");
}
BENCHMARK(BM_PostResizeAndSettingsUnchanged)->Unit(benchmark::kNanosecond);

// The TAA, ambient-occlusion and bloom passes at 256 × 256, each beside the copy pass into an
// RGBA 16-bit float target. The scene is a wall with a box in front (depths), every pixel
// marked as written with half its light ambient (motion w 1.5), and a smooth colour.
struct Filled {
  std::optional<PostStack> stack;
  Texture copy_target;
};

Filled filled_stack(const qm_render::PostSettings& settings) {
  Device& d = qm_render::bench::device();
  auto made = PostStack::create(d, kSurface, settings);
  if (!made) throw std::runtime_error(made.error().fmt());
  Filled f;
  f.stack.emplace(std::move(*made));
  f.stack->resize(d, {kPostSize, kPostSize});
  const auto& t = *f.stack->targets();
  qm_render::testing::Images images(d);
  std::vector<qm_render::testing::Rgba> colour, depth, motion;
  for (std::uint32_t y = 0; y < kPostSize; ++y)
    for (std::uint32_t x = 0; x < kPostSize; ++x) {
      colour.push_back({0.2f + 0.5f * x / kPostSize, 0.4f, 0.3f + 0.4f * y / kPostSize, 1});
      const bool box = x > 64 && x < 160 && y > 80 && y < 200;
      depth.push_back({box ? 0.08f : 0.03f + 0.0001f * y, 0, 0, 0});
      motion.push_back({0, 0, 0, 1.5f});
    }
  images.fill(t.resolved_view(), colour);
  images.fill(t.depth_view(), depth);
  if (t.motion()) images.fill(t.motion()->view, motion);
  if (t.histories())
    for (const auto& h : *t.histories()) images.fill(h.view, colour);
  f.copy_target = d.create_texture({.label = "copy target",
                                    .size = {kPostSize, kPostSize, 1},
                                    .format = TextureFormat::Rgba16Float,
                                    .usage = TextureUsage::RenderAttachment});
  return f;
}

template <class Measured>
void beside_copy(benchmark::State& state, PostStack& stack, const Texture& copy_target,
                 Measured&& measured, const char* name) {
  const TextureView copy_view = copy_target.create_view();
  measure_beside_copy(
      state, measured,
      [&](CommandEncoder& e, const std::optional<PassTimestampWrites>& w) {
        record_copy(e, *stack.targets(), copy_view, w);
      },
      name);
}

void BM_TaaBesideCopy(benchmark::State& state) {
  Filled f = filled_stack({});
  Queue queue = qm_render::bench::device().queue();
  const qm_render::TaaView view{.inverse = qm_render::math::kIdentity,
                                .previous = qm_render::math::kIdentity,
                                .lines_up = true};
  std::uint64_t frame = 0;
  beside_copy(
      state, *f.stack, f.copy_target,
      [&](CommandEncoder& e, const std::optional<PassTimestampWrites>& w) {
        f.stack->record_taa(queue, e, view, f.stack->frame_jitter(frame++), w);
      },
      "taa");
}
BENCHMARK(BM_TaaBesideCopy)->UseManualTime()->Iterations(10)->Unit(benchmark::kMicrosecond);

void BM_GtaoBesideCopy(benchmark::State& state) {
  Filled f = filled_stack({});
  Queue queue = qm_render::bench::device().queue();
  std::uint64_t frame = 0;
  beside_copy(
      state, *f.stack, f.copy_target,
      [&](CommandEncoder& e, const std::optional<PassTimestampWrites>& w) {
        f.stack->record_gtao(queue, e, 1.0f, 0.1f, 100.0f, {0, 0}, frame++, w);
      },
      "gtao");
}
BENCHMARK(BM_GtaoBesideCopy)->UseManualTime()->Iterations(10)->Unit(benchmark::kMicrosecond);

void BM_BloomBesideCopy(benchmark::State& state) {
  Filled f = filled_stack({.taa = false});
  if (f.stack->bloom_level_count() != 6) state.SkipWithError("expected six bloom levels");
  beside_copy(
      state, *f.stack, f.copy_target,
      [&](CommandEncoder& e, const std::optional<PassTimestampWrites>& w) {
        f.stack->record_bloom(e, w);
      },
      "bloom");
  state.counters["levels"] = f.stack->bloom_level_count();
}
BENCHMARK(BM_BloomBesideCopy)->UseManualTime()->Iterations(10)->Unit(benchmark::kMicrosecond);

// A program that only fetches: `colour` loads of "hdr resolved" (RGBA 16-bit float) and `depth`
// loads of "hdr depth" at distinct texels around its pixel, each clamped to the frame as the
// post programs clamp theirs, and `bilinear` bilinear samples of "hdr resolved", all summed.
std::string fetch_program(std::int64_t colour, std::int64_t depth, std::int64_t bilinear) {
  std::string body;
  // Offsets ring by ring out from the pixel, so each fetch reads another texel.
  std::vector<std::pair<int, int>> offsets;
  for (int r = 0; offsets.size() < 64; ++r)
    for (int y = -r; y <= r; ++y)
      for (int x = -r; x <= r; ++x)
        if (std::max(std::abs(x), std::abs(y)) == r) offsets.emplace_back(x, y);
  for (std::int64_t i = 0; i < colour; ++i)
    body +=
        fmt::format("  sum += textureLoad(colour, clamp(t + vec2i({}, {}), vec2i(0), last), 0);\n",
                    offsets[i].first, offsets[i].second);
  for (std::int64_t i = 0; i < depth; ++i)
    body +=
        fmt::format("  sum.x += textureLoad(depth, clamp(t + vec2i({}, {}), vec2i(0), last), 0);\n",
                    offsets[i].first, offsets[i].second);
  for (std::int64_t i = 0; i < bilinear; ++i)
    body += fmt::format(
        "  sum += textureSampleLevel(colour, bilinear, (p.xy + vec2f({}.5, {}.5)) / size, 0.0);\n",
        offsets[i].first, offsets[i].second);
  return fmt::format(R"(
@group(0) @binding(0) var colour: texture_2d<f32>;
@group(0) @binding(1) var depth: texture_depth_2d;
@group(0) @binding(2) var bilinear: sampler;
@vertex fn vs_main(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f {{
  let corner = vec2f(f32((i << 1u) & 2u), f32(i & 2u));
  return vec4f(corner * 2.0 - 1.0, 0.0, 1.0);
}}
@fragment fn fs_main(@builtin(position) p: vec4f) -> @location(0) vec4f {{
  let size = vec2f(textureDimensions(colour));
  let t = vec2i(p.xy);
  let last = vec2i(size) - 1;
  var sum = vec4f(0.0);
{}  return sum;
}}
)",
                     body);
}

// The fetches of the post programs alone, per output pixel, beside the copy (both into RGBA
// 16-bit float at 256 × 256). No change to a program's arithmetic takes its ratio below the
// ratio of its fetches: TAA loads 12 colour-format texels (the 3 × 3 colours, two motion
// texels, one history texel) and 9 depths and takes 5 bilinear history taps; the GTAO trace
// loads 22 depths (6 for the point and its normal, 16 along the slices) and its apply 10
// colour-format texels and a depth; the upscaling tone map takes 5 bilinear taps; a bloom
// downsample pixel 13 and an upsample pixel 9.
void BM_FetchFloorBesideCopy(benchmark::State& state) {
  Filled f = filled_stack({.taa = false});
  const std::string program = fetch_program(state.range(0), state.range(1), state.range(2));
  const TextureView copy_view = f.copy_target.create_view();
  const TextureView target = qm_render::bench::device()
                                 .create_texture({.label = "fetch target",
                                                  .size = {kPostSize, kPostSize, 1},
                                                  .format = TextureFormat::Rgba16Float,
                                                  .usage = TextureUsage::RenderAttachment})
                                 .create_view();
  const HdrTargets& t = *f.stack->targets();
  measure_beside_copy(
      state,
      [&](CommandEncoder& e, const std::optional<PassTimestampWrites>& w) {
        record_test_pass(e, program, t.resolved_view(), t.depth_view(), target, w);
      },
      [&](CommandEncoder& e, const std::optional<PassTimestampWrites>& w) {
        record_copy(e, t, copy_view, w);
      },
      "fetches");
}
BENCHMARK(BM_FetchFloorBesideCopy)
    ->ArgNames({"colour", "depth", "bilinear"})
    ->Args({1, 0, 0})
    ->Args({12, 9, 5})
    ->Args({0, 22, 0})
    ->Args({10, 1, 0})
    ->Args({0, 0, 5})
    ->Args({0, 0, 9})
    ->Args({0, 0, 13})
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
