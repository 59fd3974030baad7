#include "render/scene/pass_plan.hpp"

#include <algorithm>
#include <optional>

#include "base/assert.hpp"

namespace qm_render::scene {

namespace {

// Bytes of one `IndexedArgs` record and of one counter.
constexpr std::uint64_t kArgsBytes = sizeof(IndexedArgs);
constexpr std::uint64_t kCounterBytes = 4;
static_assert(kArgsBytes == 20);

}  // namespace

std::vector<PassStep> plan_batches(DrawRoad road, std::span<const DrawBatch> batches,
                                   std::span<const IndexRange> args_ranges,
                                   const std::function<bool(const BatchKey&)>& has_pipeline,
                                   const PlanView& view, std::uint32_t first, std::uint32_t end) {
  std::vector<PassStep> steps;
  plan_batches(steps, road, batches, args_ranges, has_pipeline, view, first, end);
  return steps;
}

void plan_batches(std::vector<PassStep>& steps, DrawRoad road, std::span<const DrawBatch> batches,
                  std::span<const IndexRange> args_ranges,
                  const std::function<bool(const BatchKey&)>& has_pipeline, const PlanView& view,
                  std::uint32_t first, std::uint32_t end) {
  steps.clear();
  const auto n = static_cast<std::uint32_t>(std::min(batches.size(), args_ranges.size()));
  for (std::uint32_t b = first; b < std::min(end, n); ++b) {
    if (!has_pipeline(batch_key(batches[b]))) continue;
    steps.emplace_back(SetPipeline{b});
    const IndexRange range = args_ranges[b];
    std::uint32_t c = range.end - range.start;
    if (view.clamp) c = std::min(c, view.clamp_count);
    switch (road) {
      case DrawRoad::Direct: {
        if (view.cpu == nullptr) break;
        QM_ASSERT(b < COUNT_WORDS, "batch {} has no CPU counter (there are {})", b, COUNT_WORDS);
        const std::uint32_t k = view.cpu->counts[b];
        QM_ASSERT(std::uint64_t{range.start} + k <= view.cpu->args.size(),
                  "batch {} wants args {} to {} of a CPU result of {}", b, range.start,
                  std::uint64_t{range.start} + k, view.cpu->args.size());
        for (std::uint32_t j = 0; j < k; ++j) {
          steps.emplace_back(DirectDraw{view.cpu->args[range.start + j]});
        }
        break;
      }
      case DrawRoad::Indirect:
        steps.emplace_back(
            IndirectDraw{(std::uint64_t{view.args_base} + range.start) * kArgsBytes, c});
        break;
      case DrawRoad::IndirectCount:
        steps.emplace_back(CountedDraw{(std::uint64_t{view.args_base} + range.start) * kArgsBytes,
                                       (std::uint64_t{view.counts_base} + b) * kCounterBytes, c});
        break;
    }
  }
}

std::uint32_t draw_calls(std::span<const PassStep> steps) {
  return static_cast<std::uint32_t>(std::count_if(steps.begin(), steps.end(), [](const auto& s) {
    return !std::holds_alternative<SetPipeline>(s);
  }));
}

std::vector<BlendStep> plan_blend(std::span<const cull::BlendEntry> entries,
                                  std::span<const DrawBatch> batches,
                                  const std::function<bool(const BatchKey&)>& has_pipeline) {
  std::vector<BlendStep> steps;
  std::optional<BatchKey> previous;
  for (std::uint32_t i = 0; i < entries.size(); ++i) {
    const std::uint32_t b = entries[i].batch;
    QM_ASSERT(b < batches.size(), "blend entry {} names batch {} of {}", i, b, batches.size());
    const BatchKey key = batch_key(batches[b]);
    const bool changed = previous != key;
    previous = key;
    if (!has_pipeline(key)) continue;
    steps.push_back(BlendStep{.entry = i, .key = key, .set_pipeline = changed});
  }
  return steps;
}

}  // namespace qm_render::scene
