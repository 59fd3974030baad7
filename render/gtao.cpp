/*
 * Packs the camera, sizes and frame number into the "gtao" uniform, and creates the two bind group
 * layouts, the trace and apply pipelines and the uniform buffer.
 */
#include "render/gtao.hpp"

#include <algorithm>
#include <cmath>

#include "render/pipelines.hpp"

namespace qm_render::gtao {

using namespace qm_gpu;

GtaoUniform uniform(float fov, float near, float far, std::array<float, 2> jitter,
                    std::array<std::uint32_t, 2> render, std::array<std::uint32_t, 2> ao,
                    std::uint64_t frame_number) {
  // Zero sizes are clamped to 1 so the aspect ratio and jitter divisions stay finite.
  const float w = static_cast<float>(std::max(render[0], 1u));
  const float h = static_cast<float>(std::max(render[1], 1u));
  const float tan_half = std::tan(fov * 0.5f);
  return {
      .unproject = {tan_half * w / h, tan_half, near * far, far - near},
      .view = {near, 2.0f * jitter[0] / w, -2.0f * jitter[1] / h, kRadiusMetres},
      .sizes = {w, h, static_cast<float>(ao[0]), static_cast<float>(ao[1])},
      .look = {0.5f * static_cast<float>(ao[1]) / tan_half,
               static_cast<float>(frame_number % 64) * kNoiseStep, kStrength, kPower},
  };
}

std::expected<Resources, shaders::ShaderError> resources(Device& device,
                                                         const shaders::ShaderTables& tables) {
  const ShaderStages fragment = ShaderStage::Fragment;
  Resources r;
  r.layout = device.create_bind_group_layout(
      {.label = "gtao",
       .entries = {{0, fragment, TextureBindingLayout{.sample_type = TextureSampleType::Depth}},
                   {1, fragment, BufferBindingLayout{.type = BufferBindingType::Uniform}}}});
  r.apply_layout = device.create_bind_group_layout(
      {.label = "gtao apply",
       .entries = {{0, fragment, TextureBindingLayout{}}, {1, fragment, TextureBindingLayout{}}}});
  auto built = pipelines::gtao(device, "gtao", r.layout, r.apply_layout, tables);
  // A shader error ends creation with only the error; no partial resources are returned.
  if (!built) return std::unexpected(std::move(built.error()));
  r.trace = built->trace;
  r.apply = built->apply;
  r.uniform = device.create_buffer({.label = "gtao",
                                    .size = sizeof(GtaoUniform),
                                    .usage = BufferUsage::Uniform | BufferUsage::CopyDst});
  return r;
}

}  // namespace qm_render::gtao
