#pragma once
// The mean GPU time of a render pass on llvmpipe: one command buffer records the pass untimed
// first (the first pass after a submission runs slower), then `count` times with timestamps.

#include <cstdint>
#include <optional>
#include <string>

#include "bench/render/bench_device.hpp"
#include "platform/gpu/gpu.hpp"

namespace qm_render::bench {

// `record` draws into the pass that clears `view`; gives nanoseconds per pass.
template <class Record>
double mean_pass_ns(qm_gpu::Device& device, const qm_gpu::TextureView& view,
                    const std::string& label, std::uint32_t count, Record&& record) {
  using namespace qm_gpu;
  const QuerySet set = device.create_query_set({.label = label, .count = 2 * count});
  CommandEncoder encoder = device.create_command_encoder();
  for (std::uint32_t k = 0; k <= count; ++k) {
    std::optional<PassTimestampWrites> writes;
    if (k > 0)
      writes = PassTimestampWrites{.query_set = set,
                                   .beginning_of_pass_write_index = 2 * (k - 1),
                                   .end_of_pass_write_index = 2 * (k - 1) + 1};
    RenderPassEncoder pass = encoder.begin_render_pass(
        {.label = label,
         .color_attachments = {RenderPassColorAttachment{.view = view, .load_op = LoadOp::Clear}},
         .timestamp_writes = writes});
    record(pass);
    pass.end();
  }
  double total = 0;
  for (double span : timestamp_spans_ns(device, encoder, set, 2 * count)) total += span;
  return total / count;
}

}  // namespace qm_render::bench
