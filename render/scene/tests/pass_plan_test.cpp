// The draw calls the scene's passes record, planned on the CPU: per road, per batch, per
// blend entry.
#include "render/scene/pass_plan.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qm_render::scene {
namespace {

using Steps = std::vector<PassStep>;

const std::vector<DrawBatch> kBatches = {
    {.double_sided = 0, .pipeline_class = PipelineClass::Opaque},
    {.double_sided = 1, .pipeline_class = PipelineClass::Opaque},
    {.double_sided = 0, .pipeline_class = PipelineClass::Cutout},
};
const std::vector<IndexRange> kArgs = {{0, 3}, {3, 4}, {4, 9}};

bool all_pipelines(const BatchKey&) { return true; }

cull::CpuCull cpu_result() {
  cull::CpuCull cpu;
  for (std::uint32_t i = 0; i < 9; ++i) {
    cpu.args.push_back(IndexedArgs{.index_count = 36,
                                   .instance_count = 1,
                                   .first_index = i,
                                   .base_vertex = static_cast<std::int32_t>(i),
                                   .first_instance = 100 + i});
  }
  cpu.counts[0] = 2;  // two of batch 0's three records were written
  cpu.counts[1] = 0;
  cpu.counts[2] = 5;
  return cpu;
}

TEST(PassPlan, EachRoadDrawsAsItsRuleSays) {
  const cull::CpuCull cpu = cpu_result();
  struct Case {
    std::string name;
    DrawRoad road;
    PlanView view;
    Steps expected;
  };
  const auto direct = [&](std::uint32_t i) { return DirectDraw{cpu.args[i]}; };
  const Case cases[] = {
      {"indirect count",
       DrawRoad::IndirectCount,
       {.args_base = 10, .counts_base = 44},
       {SetPipeline{0}, CountedDraw{200, 176, 3}, SetPipeline{1}, CountedDraw{260, 180, 1},
        SetPipeline{2}, CountedDraw{280, 184, 5}}},
      {"indirect",
       DrawRoad::Indirect,
       {},
       {SetPipeline{0}, IndirectDraw{0, 3}, SetPipeline{1}, IndirectDraw{60, 1}, SetPipeline{2},
        IndirectDraw{80, 5}}},
      {"clamped",
       DrawRoad::Indirect,
       {.clamp = true, .clamp_count = 2},
       {SetPipeline{0}, IndirectDraw{0, 2}, SetPipeline{1}, IndirectDraw{60, 1}, SetPipeline{2},
        IndirectDraw{80, 2}}},
      // One call per written record: the counter says how many.
      {"direct",
       DrawRoad::Direct,
       {.cpu = &cpu},
       {SetPipeline{0}, direct(0), direct(1), SetPipeline{1}, SetPipeline{2}, direct(4), direct(5),
        direct(6), direct(7), direct(8)}},
      {"direct without a CPU result",
       DrawRoad::Direct,
       {},
       {SetPipeline{0}, SetPipeline{1}, SetPipeline{2}}},
  };
  for (const Case& c : cases) {
    const Steps steps = plan_batches(c.road, kBatches, kArgs, all_pipelines, c.view, 0, 32);
    EXPECT_EQ(steps, c.expected) << c.name;
  }
  EXPECT_EQ(
      draw_calls(plan_batches(DrawRoad::IndirectCount, kBatches, kArgs, all_pipelines, {}, 0, 32)),
      3u);
  EXPECT_EQ(draw_calls(plan_batches(DrawRoad::Direct, kBatches, kArgs, all_pipelines, {.cpu = &cpu},
                                    0, 32)),
            7u);
  EXPECT_EQ(draw_calls(plan_batches(DrawRoad::Direct, kBatches, kArgs, all_pipelines, {}, 0, 32)),
            0u);
}

TEST(PassPlan, RangesAndMissingPipelines) {
  const auto no_cutout = [](const BatchKey& key) { return key.first != PipelineClass::Cutout; };
  // A batch without a pipeline is neither drawn nor counted.
  EXPECT_EQ(plan_batches(DrawRoad::Indirect, kBatches, kArgs, no_cutout, {}, 0, 32),
            (Steps{SetPipeline{0}, IndirectDraw{0, 3}, SetPipeline{1}, IndirectDraw{60, 1}}));
  // Only [first, end), and only batches that have an args range.
  EXPECT_EQ(plan_batches(DrawRoad::Indirect, kBatches, kArgs, all_pipelines, {}, 1, 2),
            (Steps{SetPipeline{1}, IndirectDraw{60, 1}}));
  EXPECT_EQ(plan_batches(DrawRoad::Indirect, kBatches, std::span(kArgs).first(1), all_pipelines, {},
                         0, 32),
            (Steps{SetPipeline{0}, IndirectDraw{0, 3}}));
  EXPECT_EQ(plan_batches(DrawRoad::Indirect, kBatches, kArgs, all_pipelines, {}, 2, 1), Steps{});
}

TEST(PassPlan, BlendSetsThePipelineOnlyWhenTheKeyChanges) {
  const std::vector<cull::BlendEntry> entries = {
      {.batch = 0}, {.batch = 0}, {.batch = 2}, {.batch = 1}, {.batch = 0}, {.batch = 0},
  };
  const BatchKey opaque{PipelineClass::Opaque, false};
  const BatchKey cutout{PipelineClass::Cutout, false};
  const auto no_double = [](const BatchKey& key) { return !key.second; };
  EXPECT_EQ(plan_blend(entries, kBatches, no_double), (std::vector<BlendStep>{{0, opaque, true},
                                                                              {1, opaque, false},
                                                                              {2, cutout, true},
                                                                              {4, opaque, true},
                                                                              {5, opaque, false}}));
  EXPECT_TRUE(plan_blend({}, kBatches, all_pipelines).empty());
}

}  // namespace
}  // namespace qm_render::scene
