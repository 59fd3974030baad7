#pragma once
// The "ui" pipeline of the UI pass: the toolkit's quads as per-instance records, blended as
// premultiplied colours into the surface's own format.

#include <cstdint>
#include <expected>
#include <string_view>

#include "platform/gpu/gpu.hpp"
#include "render/pipelines.hpp"

namespace qm_render::pipelines {

// One instance record: ten four-float vectors at locations 0 to 9.
inline constexpr std::uint64_t kUiQuadStride = 160;

// Group 0 is the "ui" layout (view, atlas, sampler), group 1 the "ui image" layout.
BuildPlan plan_ui(std::string_view program, qm_gpu::TextureFormat surface_format,
                  const qm_gpu::BindGroupLayout& ui, const qm_gpu::BindGroupLayout& image);
std::expected<qm_gpu::RenderPipeline, ShaderError> ui(qm_gpu::Device& device,
                                                      qm_gpu::TextureFormat surface_format,
                                                      const qm_gpu::BindGroupLayout& ui,
                                                      const qm_gpu::BindGroupLayout& image,
                                                      const ShaderTables& tables = {});

}  // namespace qm_render::pipelines
