#pragma once
// Test access to images the renderer keeps as render targets (texture binding and render
// attachment only, often multisampled or depth): known texels go in through a full-screen
// pass from an uploaded texture, and any sampled view comes back as floats through another.

#include <cstdint>
#include <map>
#include <span>
#include <tuple>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "render/hdr.hpp"
#include "render/tests/still.hpp"

namespace qm_render::testing {

class Images {
 public:
  explicit Images(qm_gpu::Device device);

  // A sampled texture (copy destination) holding `texels`, row by row. Formats: rgba16float,
  // rg16float (r, g kept) and r32float (r kept).
  Texture2 upload(Extent2 size, qm_gpu::TextureFormat format, std::span<const Rgba> texels);
  // Draws `source`'s texels one to one into `target`: a colour view (every sample gets the
  // texel) or a depth32float view (its depth from the texel's r).
  void fill(const qm_gpu::TextureView& target, const qm_gpu::TextureView& source);
  // Uploads then fills.
  void fill(const qm_gpu::TextureView& target, std::span<const Rgba> texels);
  // Every texel of a float or depth view, single- or multisampled (sample `sample`).
  std::vector<Rgba> read(const qm_gpu::TextureView& view, std::uint32_t sample = 0);

 private:
  qm_gpu::RenderPipeline pipeline(int kind, qm_gpu::TextureFormat format, std::uint32_t samples);

  qm_gpu::Device device_;
  qm_gpu::Queue queue_;
  qm_gpu::BindGroupLayout float_layout_, float_ms_layout_, depth_layout_, depth_ms_layout_;
  qm_gpu::ShaderModule module_;
  std::map<std::tuple<int, qm_gpu::TextureFormat, std::uint32_t>, qm_gpu::RenderPipeline>
      pipelines_;
};

}  // namespace qm_render::testing
