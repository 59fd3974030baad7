#pragma once
// The device the pipeline and post-chain benchmarks share: the software Vulkan adapter with
// every feature it has (timestamps included), no validation layer.

#include <cstdint>
#include <vector>

#include "platform/gpu/gpu.hpp"

namespace qm_render::bench {

qm_gpu::Device& device();

// Submits an empty command buffer and waits for the device to finish all its work.
void finish(qm_gpu::Device& device);

// Nanoseconds between two timestamp queries of `set`, resolved and read back; waits.
std::vector<double> timestamp_spans_ns(qm_gpu::Device& device, qm_gpu::CommandEncoder& encoder,
                                       const qm_gpu::QuerySet& set, std::uint32_t count);

// A frame's end: the frame's writes go with a submission, as the renderer's do every frame,
// and the staging of finished frames is reused (waited for on frames that are multiples of 64).
void end_frame(qm_gpu::Device& device, qm_gpu::Queue& queue, std::uint64_t frame);

// Runs a measurement's two sides for frame `frame`, taking turns at going first frame by frame
// (the first write of a frame begins its command buffer).
template <class Subject, class Baseline>
void take_turns(std::uint64_t frame, Subject&& subject, Baseline&& baseline) {
  if (frame % 2 == 0) {
    subject();
    baseline();
  } else {
    baseline();
    subject();
  }
}

}  // namespace qm_render::bench
