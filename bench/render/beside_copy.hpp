#pragma once
// The GPU passes' baseline on the software Vulkan device: a full-screen pass that only loads
// one texel of its source and writes it into a target. A benchmark records its pass beside
// this copy in the same command buffer and reports both times and their ratio (the median over
// every pair of passes, with the 10th and 90th percentiles: the machine is shared, and a pass
// that lost its processor for a moment should not move the figure).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/render/bench_device.hpp"
#include "platform/gpu/gpu.hpp"

namespace qm_render::bench {

// The copy: one texel loaded and written per pixel of a 256 × 256 target.
inline constexpr std::string_view kCopyProgram = R"(
@group(0) @binding(0) var source: texture_2d<f32>;
@vertex fn vs_main(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f {
  let corner = vec2f(f32((i << 1u) & 2u), f32(i & 2u));
  return vec4f(corner * 2.0 - 1.0, 0.0, 1.0);
}
@fragment fn fs_main(@builtin(position) p: vec4f) -> @location(0) vec4f {
  let size = vec2f(textureDimensions(source));
  return textureLoad(source, vec2i(p.xy * size / 256.0), 0);
}
)";

// Records a full-screen pass of the WGSL program `source` (entry points vs_main and fs_main,
// over a colour image at binding 0, a depth image at 1 and a bilinear sampler at 2) reading
// `colour` and `depth` into `target`, with the timestamp writes given.
void record_test_pass(qm_gpu::CommandEncoder& encoder, const std::string& source,
                      const qm_gpu::TextureView& colour, const qm_gpu::TextureView& depth,
                      const qm_gpu::TextureView& target,
                      const std::optional<qm_gpu::PassTimestampWrites>& timestamps);

// The copy with its own side × side source and target, so that the measured pass and the copy
// never share a view.
class BaselineCopy {
 public:
  explicit BaselineCopy(std::uint32_t side);
  // Records the copy with the timestamp writes given.
  void record(qm_gpu::CommandEncoder& encoder,
              const std::optional<qm_gpu::PassTimestampWrites>& timestamps) const;

 private:
  qm_gpu::Texture source_, source_depth_, target_;
  qm_gpu::TextureView source_view_, source_depth_view_, target_view_;
};

// The writes of pair `pair` of timestamp queries.
qm_gpu::PassTimestampWrites writes(const qm_gpu::QuerySet& set, std::uint32_t pair);

// The q-quantile of `values` (nearest rank).
double quantile(std::vector<double> values, double q);

// llvmpipe's pass times depend on where a pass stands in its command buffer (the first
// passes after a submission run slower, and a pass may finish work recorded before it), so
// each measured command buffer opens with both passes untimed and then alternates them,
// kPairs times each, every one timed. The two passes never draw into the same view: llvmpipe
// bins a pass's starting timestamp into every tile of the pass's own work when its attachments
// are those of the pass before, and keeps the time its last tile began, so such a pass would
// report little more than its last tile.
inline constexpr std::uint32_t kPairs = 4;

struct Pair {
  double pass_ns = 0, copy_ns = 0;
};

template <class Measured, class Copy>
std::vector<Pair> alternate(Measured&& measured, Copy&& copy, const qm_gpu::QuerySet& set) {
  qm_gpu::Device& d = device();
  qm_gpu::CommandEncoder encoder = d.create_command_encoder();
  measured(encoder, std::nullopt);
  copy(encoder, std::nullopt);
  for (std::uint32_t k = 0; k < kPairs; ++k) {
    measured(encoder, writes(set, 2 * k));
    copy(encoder, writes(set, 2 * k + 1));
  }
  const auto spans = timestamp_spans_ns(d, encoder, set, 4 * kPairs);
  std::vector<Pair> pairs;
  for (std::uint32_t k = 0; k < kPairs; ++k) pairs.push_back({spans[2 * k], spans[2 * k + 1]});
  return pairs;
}

// Runs the benchmark's loop over `measured` beside `copy` and reports the pass's and the
// copy's median times (in µs, the pass's under `name`) and the ratio's median, 10th and 90th
// percentiles over every pair.
template <class Measured, class Copy>
void measure_beside_copy(benchmark::State& state, Measured&& measured, Copy&& copy,
                         const std::string& name) {
  qm_gpu::Device& d = device();
  const qm_gpu::QuerySet set = d.create_query_set({.label = "post bench", .count = 4 * kPairs});
  alternate(measured, copy, set);  // llvmpipe compiles shaders for the state they first meet
  std::vector<double> pass_ns, copy_ns, ratios;
  for (auto _ : state) {
    const std::vector<Pair> pairs = alternate(measured, copy, set);
    double sum = 0;
    for (const Pair& p : pairs) {
      pass_ns.push_back(p.pass_ns);
      copy_ns.push_back(p.copy_ns);
      ratios.push_back(p.pass_ns / p.copy_ns);
      sum += p.pass_ns;
    }
    state.SetIterationTime(sum / static_cast<double>(pairs.size()) * 1e-9);
  }
  state.counters[name + "_us"] = quantile(pass_ns, 0.5) * 1e-3;
  state.counters["copy_us"] = quantile(copy_ns, 0.5) * 1e-3;
  state.counters["ratio"] = quantile(ratios, 0.5);
  state.counters["ratio_p10"] = quantile(ratios, 0.1);
  state.counters["ratio_p90"] = quantile(ratios, 0.9);
}

}  // namespace qm_render::bench
