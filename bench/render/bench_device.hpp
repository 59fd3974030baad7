#pragma once
// The device the pipeline and post-chain benchmarks share: the software Vulkan adapter with
// every feature it has (timestamps included), no validation layer.

#include "platform/gpu/gpu.hpp"

namespace qm_render::bench {

qm_gpu::Device& device();

// Nanoseconds between two timestamp queries of `set`, resolved and read back; waits.
std::vector<double> timestamp_spans_ns(qm_gpu::Device& device, qm_gpu::CommandEncoder& encoder,
                                       const qm_gpu::QuerySet& set, std::uint32_t count);

}  // namespace qm_render::bench
