#include "render/pipelines_ui.hpp"

namespace qm_render::pipelines {

using namespace qm_gpu;

BuildPlan plan_ui(std::string_view program, TextureFormat surface_format,
                  const BindGroupLayout& ui_layout, const BindGroupLayout& image_layout) {
  BuildPlan plan{.program = std::string(program)};
  plan.layouts.push_back({.label = "ui", .bind_group_layouts = {ui_layout, image_layout}});

  VertexBufferLayout quads{.array_stride = kUiQuadStride, .step_mode = VertexStepMode::Instance};
  for (std::uint32_t location = 0; location < 10; ++location) {
    quads.attributes.push_back(
        {.format = VertexFormat::Float32x4, .offset = 16u * location, .shader_location = location});
  }
  RenderPipelineDescriptor d{.label = "ui"};
  d.vertex.entry_point = "vs_main";
  d.vertex.buffers = {quads};
  d.primitive = {.topology = PrimitiveTopology::TriangleList,
                 .front_face = FrontFace::Ccw,
                 .cull_mode = CullMode::None};
  d.multisample = {.count = 1, .mask = ~0u, .alpha_to_coverage_enabled = false};
  // The quads' colours are premultiplied.
  d.fragment = FragmentState{.entry_point = "fs_main",
                             .targets = {{.format = surface_format,
                                          .blend = BlendState::premultiplied_alpha_blending(),
                                          .write_mask = ColorWrite::All}}};
  plan.pipelines.push_back({.descriptor = std::move(d), .layout = 0});
  return plan;
}

std::expected<RenderPipeline, ShaderError> ui(Device& device, TextureFormat surface_format,
                                              const BindGroupLayout& ui_layout,
                                              const BindGroupLayout& image_layout,
                                              const ShaderTables& tables) {
  auto built = build(device, plan_ui("ui", surface_format, ui_layout, image_layout), tables);
  if (!built) return std::unexpected(std::move(built.error()));
  return std::get<RenderPipeline>(built->at(0));
}

}  // namespace qm_render::pipelines
