#pragma once
// What the scene's passes record, worked out on the CPU before any command is written: for one
// culled view, which batches set a pipeline and which draw calls follow in each submission
// road; for the blend list, which entries change pipeline. The passes (scene_passes.cpp) only
// replay these steps into a render pass, so the draw-call rules are checked without a GPU.

#include <cstdint>
#include <functional>
#include <span>
#include <variant>
#include <vector>

#include "render/records.hpp"
#include "render/scene/cull_cpu.hpp"
#include "render/scene/draws.hpp"

namespace qm_render::scene {

// How culled draws reach the GPU (the scene's submission mode, as the planner needs it).
enum class DrawRoad : std::uint8_t { IndirectCount, Indirect, Direct };

// One view as the planner reads it.
struct PlanView {
  bool clamp = false;  // no batch submits more than `clamp_count` draws
  std::uint32_t clamp_count = 0;
  const cull::CpuCull* cpu = nullptr;  // the view's CPU cull result, if any
  std::uint32_t args_base = 0;         // the view's first args record
  std::uint32_t counts_base = 0;       // the view's first counter, in u32
};

// Steps of a batch run.
struct SetPipeline {
  std::uint32_t batch = 0;
  bool operator==(const SetPipeline&) const = default;
};
// draw_indexed of one args record (direct road).
struct DirectDraw {
  IndexedArgs args{};
  bool operator==(const DirectDraw&) const = default;
};
// multi_draw_indexed_indirect over `count` records from byte `offset`.
struct IndirectDraw {
  std::uint64_t offset = 0;
  std::uint32_t count = 0;
  bool operator==(const IndirectDraw&) const = default;
};
// multi_draw_indexed_indirect_count: at most `max_count` records, the count at `count_offset`.
struct CountedDraw {
  std::uint64_t offset = 0;
  std::uint64_t count_offset = 0;
  std::uint32_t max_count = 0;
  bool operator==(const CountedDraw&) const = default;
};
using PassStep = std::variant<SetPipeline, DirectDraw, IndirectDraw, CountedDraw>;

// The steps of batches [first, end) of a draw list (of its first min(batches, args ranges)
// batches). A batch whose key `has_pipeline` refuses is neither drawn nor counted; every drawn
// batch sets its pipeline. A direct view without a CPU result draws nothing.
std::vector<PassStep> plan_batches(DrawRoad road, std::span<const DrawBatch> batches,
                                   std::span<const IndexRange> args_ranges,
                                   const std::function<bool(const BatchKey&)>& has_pipeline,
                                   const PlanView& view, std::uint32_t first, std::uint32_t end);
// The same steps into `steps`, replacing what it held: a caller that plans every pass keeps
// one list and its storage.
void plan_batches(std::vector<PassStep>& steps, DrawRoad road, std::span<const DrawBatch> batches,
                  std::span<const IndexRange> args_ranges,
                  const std::function<bool(const BatchKey&)>& has_pipeline, const PlanView& view,
                  std::uint32_t first, std::uint32_t end);

// The number of draw calls among the steps.
std::uint32_t draw_calls(std::span<const PassStep> steps);

// One entry of the blend pass: `set_pipeline` when its key differs from the previous entry's.
struct BlendStep {
  std::uint32_t entry = 0;
  BatchKey key{};
  bool set_pipeline = false;
  bool operator==(const BlendStep&) const = default;
};
// The drawn entries of the blend list in list order; entries without a pipeline are skipped.
std::vector<BlendStep> plan_blend(std::span<const cull::BlendEntry> entries,
                                  std::span<const DrawBatch> batches,
                                  const std::function<bool(const BatchKey&)>& has_pipeline);

inline BatchKey batch_key(const DrawBatch& batch) {
  return BatchKey{batch.pipeline_class, batch.double_sided != 0};
}

}  // namespace qm_render::scene
