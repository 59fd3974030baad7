// The post chain on the software Vulkan device. GPU times come from timestamps written at the
// start and end of each pass; every benchmark records its pass beside a full-screen pass that
// only loads one texel of its source and writes it, in the same command buffer, and reports
// both times and their ratio. BM_PostResizeAndSettingsUnchanged is the per-frame CPU cost of
// `resize` and `update_settings` when nothing changed.

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "bench/render/bench_device.hpp"
#include "render/hdr.hpp"
#include "render/math.hpp"
#include "render/pipelines.hpp"
#include "render/tests/gpu_images.hpp"

namespace {

using namespace qm_gpu;
using qm_render::Extent2;
using qm_render::PostStack;

constexpr std::uint32_t kSize = 256;
constexpr TextureFormat kSurface = TextureFormat::Rgba8UnormSrgb;

// The copy pass every post pass is measured against: one texel loaded and written per pixel.
constexpr std::string_view kCopy = R"(
@group(0) @binding(0) var source: texture_2d<f32>;
@vertex fn vs_main(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f {
  let corner = vec2f(f32((i << 1u) & 2u), f32(i & 2u));
  return vec4f(corner * 2.0 - 1.0, 0.0, 1.0);
}
@fragment fn fs_main(@builtin(position) p: vec4f) -> @location(0) vec4f {
  let size = vec2f(textureDimensions(source));
  return textureLoad(source, vec2i(p.xy * size / 256.0), 0);
}
)";

struct CopyPass {
  BindGroupLayout layout;
  RenderPipeline pipeline;
};

CopyPass& copy_pass(TextureFormat target) {
  static std::map<TextureFormat, CopyPass> passes;
  auto it = passes.find(target);
  if (it != passes.end()) return it->second;
  Device& d = qm_render::bench::device();
  static const std::array<qm_render::shaders::ShaderFile, 1> files = {{{"copy", kCopy}}};
  static const std::array<std::string_view, 1> names = {"copy"};
  static const std::array<qm_render::shaders::ShaderProgram, 1> programs = {{{"copy", names}}};
  CopyPass c;
  c.layout =
      d.create_bind_group_layout({.entries = {{0, ShaderStage::Fragment, TextureBindingLayout{}}}});
  qm_render::pipelines::BuildPlan plan{.program = "copy"};
  plan.layouts.push_back({.label = "copy", .bind_group_layouts = {c.layout}});
  RenderPipelineDescriptor p{.label = "copy"};
  p.vertex.entry_point = "vs_main";
  p.fragment = FragmentState{.entry_point = "fs_main", .targets = {{.format = target}}};
  plan.pipelines.push_back({.descriptor = p, .layout = 0});
  auto built = qm_render::pipelines::build(d, plan, {.files = files, .programs = programs});
  if (!built) throw std::runtime_error(built.error().fmt());
  c.pipeline = std::get<RenderPipeline>(built->at(0));
  return passes[target] = c;
}

// Records the copy of `source` into `target`, with the timestamp writes given.
void record_copy(CommandEncoder& encoder, const TextureView& source, const TextureView& target,
                 const std::optional<PassTimestampWrites>& timestamps) {
  Device& d = qm_render::bench::device();
  CopyPass& c = copy_pass(target.format());
  BindGroup group = d.create_bind_group({.layout = c.layout, .entries = {{0, source}}});
  RenderPassEncoder pass =
      encoder.begin_render_pass({.label = "copy",
                                 .color_attachments = {RenderPassColorAttachment{.view = target}},
                                 .timestamp_writes = timestamps});
  pass.set_pipeline(c.pipeline);
  pass.set_bind_group(0, group);
  pass.draw(3);
  pass.end();
}

Texture surface() {
  return qm_render::bench::device().create_texture({.label = "surface",
                                                    .size = {kSize, kSize, 1},
                                                    .format = kSurface,
                                                    .usage = TextureUsage::RenderAttachment});
}

PassTimestampWrites writes(const QuerySet& set, std::uint32_t pair) {
  return {.query_set = set,
          .beginning_of_pass_write_index = 2 * pair,
          .end_of_pass_write_index = 2 * pair + 1};
}

// llvmpipe's pass times depend on where a pass stands in its command buffer (the first
// passes after a submission run slower, and a pass may finish work recorded before it), so
// each measured command buffer opens with both passes untimed and then alternates them,
// kPairs times each, every one timed; the reported times are the means.
constexpr std::uint32_t kPairs = 4;

template <class Measured, class Copy>
std::pair<double, double> alternate(Measured&& measured, Copy&& copy, const QuerySet& set) {
  Device& d = qm_render::bench::device();
  CommandEncoder encoder = d.create_command_encoder();
  measured(encoder, std::nullopt);
  copy(encoder, std::nullopt);
  for (std::uint32_t k = 0; k < kPairs; ++k) {
    measured(encoder, writes(set, 2 * k));
    copy(encoder, writes(set, 2 * k + 1));
  }
  const auto spans = qm_render::bench::timestamp_spans_ns(d, encoder, set, 4 * kPairs);
  double m = 0, c = 0;
  for (std::uint32_t k = 0; k < kPairs; ++k) {
    m += spans[2 * k];
    c += spans[2 * k + 1];
  }
  return {m / kPairs, c / kPairs};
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
  const Extent2 render = stack.resize(d, {kSize, kSize});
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
  const QuerySet set = d.create_query_set({.label = "post bench", .count = 4 * kPairs});
  const Texture target = surface();
  const TextureView view = target.create_view();
  const Texture copy_target = state.range(1) == 0
                                  ? target
                                  : d.create_texture({.label = "copy target",
                                                      .size = {kSize, kSize, 1},
                                                      .format = TextureFormat::Rgba16Float,
                                                      .usage = TextureUsage::RenderAttachment});
  const TextureView copy_view = copy_target.create_view();
  auto tone_map = [&](CommandEncoder& e, const std::optional<PassTimestampWrites>& w) {
    stack.record_tone_map(e, view, w);
  };
  auto copy = [&](CommandEncoder& e, const std::optional<PassTimestampWrites>& w) {
    record_copy(e, stack.targets()->resolved_view(), copy_view, w);
  };
  alternate(tone_map, copy, set);  // llvmpipe compiles shaders for the state they first meet
  double tone_ns = 0, copy_ns = 0;
  for (auto _ : state) {
    const auto [t, c] = alternate(tone_map, copy, set);
    tone_ns += t;
    copy_ns += c;
    state.SetIterationTime(t * 1e-9);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["tonemap_us"] = tone_ns / n * 1e-3;
  state.counters["copy_us"] = copy_ns / n * 1e-3;
  state.counters["ratio"] = tone_ns / copy_ns;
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
  stack.resize(d, {kSize, kSize});
  stack.update_settings(queue, kGrade, 1.0f, 0.1f);
  for (auto _ : state) {
    benchmark::DoNotOptimize(stack.resize(d, {kSize, kSize}));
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
  f.stack->resize(d, {kSize, kSize});
  const auto& t = *f.stack->targets();
  qm_render::testing::Images images(d);
  std::vector<qm_render::testing::Rgba> colour, depth, motion;
  for (std::uint32_t y = 0; y < kSize; ++y)
    for (std::uint32_t x = 0; x < kSize; ++x) {
      colour.push_back({0.2f + 0.5f * x / kSize, 0.4f, 0.3f + 0.4f * y / kSize, 1});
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
                                    .size = {kSize, kSize, 1},
                                    .format = TextureFormat::Rgba16Float,
                                    .usage = TextureUsage::RenderAttachment});
  return f;
}

template <class Measured>
void beside_copy(benchmark::State& state, PostStack& stack, const Texture& copy_target,
                 Measured&& measured, const char* name) {
  Device& d = qm_render::bench::device();
  const QuerySet set = d.create_query_set({.label = "post bench", .count = 4 * kPairs});
  const TextureView copy_view = copy_target.create_view();
  auto copy = [&](CommandEncoder& e, const std::optional<PassTimestampWrites>& w) {
    record_copy(e, stack.targets()->resolved_view(), copy_view, w);
  };
  alternate(measured, copy, set);
  double pass_ns = 0, copy_ns = 0;
  for (auto _ : state) {
    const auto [m, c] = alternate(measured, copy, set);
    pass_ns += m;
    copy_ns += c;
    state.SetIterationTime(m * 1e-9);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters[std::string(name) + "_us"] = pass_ns / n * 1e-3;
  state.counters["copy_us"] = copy_ns / n * 1e-3;
  state.counters["ratio"] = pass_ns / copy_ns;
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

}  // namespace
