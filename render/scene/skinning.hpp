#pragma once
// Character skinning on the GPU: each character's merged bind-pose vertices, transformed by its
// palette of joint matrices into its own run of the `Positions` and `Normals` stores, all
// characters in one dispatch (the jobs' workgroups laid end to end).
//
// The characters own what goes in: they reserve and write `sources` (keeping contents) and
// `palettes` (without), add 1 to `generation` whenever a reserve replaced a buffer, and call
// `dispatch` once a frame in the "skin" pass.

#include <cstdint>
#include <expected>
#include <span>

#include "platform/gpu/gpu.hpp"
#include "render/records.hpp"
#include "render/scene/alloc.hpp"
#include "render/scene/stores.hpp"
#include "render/shaders.hpp"

namespace qm_render::scene {

class Skinning {
 public:
  // `dispatch_width` caps a dispatch's x (0: the device's limit), so that a test reaches the
  // two-dimensional dispatch with few characters.
  static std::expected<Skinning, shaders::ShaderError> create(qm_gpu::Device device,
                                                              qm_gpu::Queue queue,
                                                              std::uint32_t dispatch_width = 0);

  // Fills each job's `first_group`, writes the jobs and records the "skinning" pass (recorded
  // with its timestamps even when there is nothing to dispatch).
  void dispatch(qm_gpu::CommandEncoder& encoder, const Stores& stores, std::span<SkinJob> jobs,
                const qm_gpu::PassTimestampWrites* writes);

  const qm_gpu::BindGroupLayout& layout() const { return layout_; }

  // Six words a source vertex: position, octahedral normal, four joints, four unorm8 weights.
  GrowBuffer sources;
  // Row-major 3 x 4 matrices, three vec4<f32> each.
  GrowBuffer palettes;
  // The runs of `sources`, in vertices.
  RangeAllocator source_runs{1};
  // Raised by whoever replaces `sources` or `palettes`; the bind group follows it.
  std::uint64_t generation = 0;

 private:
  Skinning(qm_gpu::Device& device, qm_gpu::Queue queue);

  qm_gpu::Device device_;
  qm_gpu::Queue queue_;
  qm_gpu::BindGroupLayout layout_;
  qm_gpu::ComputePipeline pipeline_;
  GrowBuffer jobs_;
  std::uint32_t dispatch_width_ = 65535;
  qm_gpu::BindGroup bind_group_;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> bound_;  // (growths, generation)
};

}  // namespace qm_render::scene
