#pragma once
// Bloom: the frame's HDR image (the TAA output, or "hdr resolved" without TAA) is downsampled
// into a chain of half-size levels and added back up level by level; the tone map mixes the
// top level in at a low weight. There is no threshold: the small weight is what keeps dim
// parts from glowing visibly.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "render/hdr_types.hpp"
#include "render/shaders.hpp"

namespace qm_render {

class Bloom {
 public:
  // Level k (from 1) is (width >> k, height >> k); levels are made up to `limit` while both
  // sides stay at least 4, and the first smaller one ends the chain.
  static std::vector<Extent2> level_sizes(Extent2 render, std::uint32_t limit);

  static std::expected<Bloom, shaders::ShaderError> create(
      qm_gpu::Device& device, std::uint32_t bloom_levels, const shaders::ShaderTables& tables = {});

  // (Re)builds the chain when the render size or the targets' generation changed: one level
  // texture per level, one source bind group per source view, one bind group per level.
  // Returns the chain's output (level 1), or none when the size allows no level.
  std::optional<qm_gpu::TextureView> resize(qm_gpu::Device& device, Extent2 render,
                                            std::span<const qm_gpu::TextureView> sources,
                                            std::uint64_t generation);

  // The 2n − 1 "bloom" passes reading source `source_index`; the first carries the
  // beginning-of-pass timestamp and the last the end one. Nothing without a chain.
  void record(qm_gpu::CommandEncoder& encoder, std::uint32_t source_index,
              const TimestampWrites& timestamps) const;

  std::uint32_t level_count() const { return static_cast<std::uint32_t>(levels_.size()); }
  // Level i (0 is level 1, the output).
  const qm_gpu::TextureView& level_view(std::uint32_t i) const { return levels_.at(i).view; }
  std::uint32_t level_limit() const { return level_limit_; }

 private:
  Bloom() = default;

  qm_gpu::BindGroupLayout layout_;
  qm_gpu::Sampler sampler_;
  qm_gpu::RenderPipeline first_downsample_, downsample_, upsample_;
  std::uint32_t level_limit_ = 0;

  std::vector<Texture2> levels_;
  std::vector<qm_gpu::BindGroup> source_groups_;
  std::vector<qm_gpu::BindGroup> level_groups_;
  std::optional<Extent2> made_for_size_;
  std::uint64_t made_for_generation_ = 0;
};

}  // namespace qm_render
