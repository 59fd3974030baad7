#pragma once
// The sky's GPU resources: the "sky" bind group layout, uniform buffer and bind group, the
// fixed "stars" vertex buffer, and the dome and star pipelines of the program "sky". The
// frame's sky row draws them (the dome as 3 vertices, the stars as 4 vertices for each of the
// 1,100 instances) after the opaque passes.

#include <expected>

#include "platform/gpu/gpu.hpp"
#include "render/lights/lighting.hpp"
#include "render/lights/sky_cpu.hpp"
#include "render/pipelines.hpp"
#include "render/seams/scene.hpp"
#include "render/shaders.hpp"

namespace qm_render::lights {

class Sky {
 public:
  // Fails only as the pipeline builder does (a program that does not compile).
  static std::expected<Sky, shaders::ShaderError> create(qm_gpu::Device& device,
                                                         const pipelines::FrameFormat& format);

  // Writes this frame's sky uniform (`clock`: the scene's clock in seconds).
  void write_uniform(qm_gpu::Queue& queue, const ViewFrame& view, const lighting::DaySample& day,
                     bool airless, double clock) const;

  // What the sky row draws; the references stay valid while this sky lives.
  SkyPass pass() const { return {group_, pipelines_.dome, pipelines_.stars, stars_}; }

  const qm_gpu::BindGroupLayout& layout() const { return layout_; }
  const qm_gpu::Buffer& uniform() const { return uniform_; }
  // The two pipeline parameters the pipelines were built with.
  const pipelines::FrameFormat& format() const { return format_; }

 private:
  Sky() = default;

  qm_gpu::BindGroupLayout layout_;
  qm_gpu::Buffer uniform_;
  qm_gpu::BindGroup group_;
  qm_gpu::Buffer stars_;
  pipelines::SkyPipelines pipelines_;
  pipelines::FrameFormat format_;
};

}  // namespace qm_render::lights
