#include "bench/render/beside_copy.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <stdexcept>
#include <utility>
#include <variant>

#include "render/pipelines.hpp"
#include "render/shaders.hpp"

namespace qm_render::bench {

using namespace qm_gpu;

namespace {

// A full-screen program over a colour image (binding 0), a depth image (1) and a bilinear
// sampler (2); the copy reads only the first.
struct TestPass {
  BindGroupLayout layout;
  RenderPipeline pipeline;
  Sampler sampler;
};

TestPass& test_pass(const std::string& source, TextureFormat target) {
  static std::map<std::pair<std::string, TextureFormat>, TestPass> passes;
  auto it = passes.find({source, target});
  if (it != passes.end()) return it->second;
  Device& d = device();
  const std::array<shaders::ShaderFile, 1> files = {{{"test", source}}};
  const std::array<std::string_view, 1> names = {"test"};
  const std::array<shaders::ShaderProgram, 1> programs = {{{"test", names}}};
  TestPass c;
  const ShaderStages fragment = ShaderStage::Fragment;
  c.layout = d.create_bind_group_layout(
      {.entries = {{0, fragment, TextureBindingLayout{}},
                   {1, fragment, TextureBindingLayout{.sample_type = TextureSampleType::Depth}},
                   {2, fragment, SamplerBindingLayout{}}}});
  c.sampler = d.create_sampler({.mag_filter = FilterMode::Linear,
                                .min_filter = FilterMode::Linear,
                                .mipmap_filter = FilterMode::Nearest});
  pipelines::BuildPlan plan{.program = "test"};
  plan.layouts.push_back({.label = "test", .bind_group_layouts = {c.layout}});
  RenderPipelineDescriptor p{.label = "test"};
  p.vertex.entry_point = "vs_main";
  p.fragment = FragmentState{.entry_point = "fs_main", .targets = {{.format = target}}};
  plan.pipelines.push_back({.descriptor = p, .layout = 0});
  auto built = pipelines::build(d, plan, {.files = files, .programs = programs});
  if (!built) throw std::runtime_error(built.error().fmt());
  c.pipeline = std::get<RenderPipeline>(built->at(0));
  return passes[{source, target}] = c;
}

}  // namespace

void record_test_pass(CommandEncoder& encoder, const std::string& source, const TextureView& colour,
                      const TextureView& depth, const TextureView& target,
                      const std::optional<PassTimestampWrites>& timestamps) {
  Device& d = device();
  TestPass& c = test_pass(source, target.format());
  BindGroup group = d.create_bind_group(
      {.layout = c.layout, .entries = {{0, colour}, {1, depth}, {2, c.sampler}}});
  RenderPassEncoder pass =
      encoder.begin_render_pass({.label = "test",
                                 .color_attachments = {RenderPassColorAttachment{.view = target}},
                                 .timestamp_writes = timestamps});
  pass.set_pipeline(c.pipeline);
  pass.set_bind_group(0, group);
  pass.draw(3);
  pass.end();
}

namespace {

Texture copy_texture(std::uint32_t side, const char* label, TextureFormat format,
                     TextureUsages usage) {
  return device().create_texture(
      {.label = label, .size = {side, side, 1}, .format = format, .usage = usage});
}

}  // namespace

BaselineCopy::BaselineCopy(std::uint32_t side)
    : source_(copy_texture(side, "copy source", TextureFormat::Rgba16Float,
                           TextureUsage::TextureBinding | TextureUsage::RenderAttachment)),
      source_depth_(copy_texture(side, "copy depth", TextureFormat::Depth32Float,
                                 TextureUsage::TextureBinding | TextureUsage::RenderAttachment)),
      target_(copy_texture(side, "copy target", TextureFormat::Rgba16Float,
                           TextureUsage::RenderAttachment)),
      source_view_(source_.create_view()),
      source_depth_view_(source_depth_.create_view()),
      target_view_(target_.create_view()) {}

void BaselineCopy::record(CommandEncoder& encoder,
                          const std::optional<PassTimestampWrites>& timestamps) const {
  record_test_pass(encoder, std::string(kCopyProgram), source_view_, source_depth_view_,
                   target_view_, timestamps);
}

PassTimestampWrites writes(const QuerySet& set, std::uint32_t pair) {
  return {.query_set = set,
          .beginning_of_pass_write_index = 2 * pair,
          .end_of_pass_write_index = 2 * pair + 1};
}

double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
}

}  // namespace qm_render::bench
