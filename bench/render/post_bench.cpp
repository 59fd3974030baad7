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
#include "render/pipelines.hpp"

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

// The tone map at 256 × 256 (arg 0: render scale 1, no sharpening; arg 1: render scale 0.5,
// upscaled and sharpened) beside the copy pass.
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
  stack.resize(d, {kSize, kSize});
  Queue queue = d.queue();
  stack.update_settings(queue, kGrade, 1.0f, 0.0f);
  const QuerySet set = d.create_query_set({.label = "post bench", .count = 4 * kPairs});
  const Texture target = surface();
  const TextureView view = target.create_view();
  auto tone_map = [&](CommandEncoder& e, const std::optional<PassTimestampWrites>& w) {
    stack.record_tone_map(e, view, w);
  };
  auto copy = [&](CommandEncoder& e, const std::optional<PassTimestampWrites>& w) {
    record_copy(e, stack.targets()->resolved_view(), view, w);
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
    ->Arg(0)
    ->Arg(1)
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

}  // namespace
