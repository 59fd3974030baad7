#pragma once
// Ground-truth ambient occlusion: a trace pass finds, for each pixel at the AO size, the
// horizons on both sides along two screen-space slices and writes the visibility and view
// depth; an apply pass filters that back to the frame's size by depth and darkens only the
// share of each pixel's light the scene passes marked as ambient. The passes are
// PostStack::record_gtao; this is their uniform and GPU resources.

#include <array>
#include <cstdint>
#include <expected>

#include "platform/gpu/gpu.hpp"
#include "render/shaders.hpp"

namespace qm_render {

// The 64-byte "gtao" uniform (WGSL `Ao`).
struct GtaoUniform {
  // tan(fov/2) × render width / height, tan(fov/2), near × far, far − near
  std::array<float, 4> unproject{};
  // near, the jitter in NDC (x, y), the radius in metres
  std::array<float, 4> view{};
  // render width and height, AO width and height
  std::array<float, 4> sizes{};
  // AO pixels a metre spans at a metre, noise offset, strength, power
  std::array<float, 4> look{};
};
static_assert(sizeof(GtaoUniform) == 64);

namespace gtao {

inline constexpr float kRadiusMetres = 1.0f;
inline constexpr float kStrength = 1.0f;
inline constexpr float kPower = 3.0f;
// The slices turn by this much every frame and repeat after 64 frames.
inline constexpr float kNoiseStep = 5.588238f;

// `fov` is the camera's vertical field of view in radians; `jitter` in render pixels.
GtaoUniform uniform(float fov, float near, float far, std::array<float, 2> jitter,
                    std::array<std::uint32_t, 2> render, std::array<std::uint32_t, 2> ao,
                    std::uint64_t frame_number);

// The layouts "gtao" (depth, uniform) and "gtao apply" (traced, motion), the trace and apply
// pipelines, and the uniform buffer "gtao".
struct Resources {
  qm_gpu::BindGroupLayout layout;
  qm_gpu::BindGroupLayout apply_layout;
  qm_gpu::RenderPipeline trace;
  qm_gpu::RenderPipeline apply;
  qm_gpu::Buffer uniform;
};
std::expected<Resources, shaders::ShaderError> resources(qm_gpu::Device& device,
                                                         const shaders::ShaderTables& tables);

}  // namespace gtao
}  // namespace qm_render
