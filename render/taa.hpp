#pragma once
// Temporal anti-aliasing: the projection moves by a sub-pixel jitter from a fixed sequence
// each frame, and one full-screen pass blends the new frame into a window-sized history,
// reprojected through the motion target or the depth. The pass itself is
// PostStack::record_taa; this is its sequence, its uniform and its GPU resources.

#include <array>
#include <cstdint>
#include <expected>

#include "platform/gpu/gpu.hpp"
#include "render/math.hpp"
#include "render/shaders.hpp"

namespace qm_render {

// What the frame driver hands the TAA pass each frame.
struct TaaView {
  math::Mat4 inverse{};   // this frame's unjittered clip space to the scene frame
  math::Mat4 previous{};  // the scene frame to last frame's unjittered clip space
  bool lines_up = false;  // last frame's history lines up with this view (false after a cut)
};

// The 160-byte "taa" uniform (WGSL `Taa`).
struct TaaUniform {
  math::Mat4 inverse{};
  math::Mat4 previous{};
  std::array<float, 4> jitter{};  // jitter x, y (render pixels, y down), render width, height
  std::array<float, 4> output{};  // window width, height, exposure, history usable (1) or not
};
static_assert(sizeof(TaaUniform) == 160);

namespace taa {

// The frame's jitter in render pixels: the Halton (2, 3) point of index
// (frame mod length) + 1, less 0.5, with a length of 8, or 16 when the render size differs
// from the window's.
std::array<float, 2> jitter(std::uint64_t frame_number, bool render_differs);

// The radical inverse of `i` in `base` (digit k counts base^-(k+1)).
double radical_inverse(std::uint64_t i, std::uint32_t base);

// The uniform's values. Zero sizes are written as 1; an exposure that is not finite and above
// 0 is written as 1, since the pass divides by it.
TaaUniform uniform(const TaaView& view, std::array<float, 2> jitter,
                   std::array<std::uint32_t, 2> render, std::array<std::uint32_t, 2> window,
                   float exposure, bool history_valid);

// The pass's layout, pipeline ("taa"), uniform buffer ("taa", 160 bytes) and sampler ("taa").
struct Resources {
  qm_gpu::BindGroupLayout layout;
  qm_gpu::RenderPipeline pipeline;
  qm_gpu::Buffer uniform;
  qm_gpu::Sampler sampler;
};
std::expected<Resources, shaders::ShaderError> resources(qm_gpu::Device& device,
                                                         const shaders::ShaderTables& tables);

}  // namespace taa
}  // namespace qm_render
