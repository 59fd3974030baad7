// Compute dispatches and timestamp queries.

#include <algorithm>
#include <numeric>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/gpu/tests/gpu_fixture.hpp"

namespace qm_gpu::testing {
namespace {

// Per workgroup: a tree sum in workgroup memory; across workgroups: atomic total and histogram.
constexpr const char* kReduce = R"(#version 450
  layout(local_size_x = 64) in;
  layout(set = 0, binding = 0) readonly buffer In { uint data[]; } inp;
  layout(set = 0, binding = 1) buffer Out { uint total; uint hist[16]; uint group_sums[]; } outp;
  shared uint partial[64];
  void main() {
    uint lid = gl_LocalInvocationID.x;
    uint v = inp.data[gl_GlobalInvocationID.x];
    atomicAdd(outp.hist[v % 16u], 1u);
    partial[lid] = v;
    barrier();
    for (uint s = 32u; s > 0u; s >>= 1u) {
      if (lid < s) partial[lid] += partial[lid + s];
      barrier();
    }
    if (lid == 0u) {
      outp.group_sums[gl_WorkGroupID.x] = partial[0];
      atomicAdd(outp.total, partial[0]);
    }
  })";

// Checks a compute reduction, and the timestamps written at pass boundaries, against values worked
// out on the CPU. Both reduction tests run the kReduce shader over the same input. They differ
// only in whether the workgroup count comes from the call or from an indirect-argument buffer, so
// they share one expected result. The shader's output block is the total, then 16 histogram bins,
// then one sum per workgroup, and it is read back as that many 32-bit words. With 64 invocations
// per group, 32 groups cover the 2048 input values exactly, one per invocation.
constexpr std::uint32_t kGroups = 32;
constexpr std::uint32_t kCount = kGroups * 64;

class ComputeTest : public GpuTest {
 protected:
  // Builds the input, pipeline and bind group and records one dispatch. It then recomputes the
  // total, histogram and per-group sums on the CPU and compares all 49 words.
  void run(bool indirect) {
    std::vector<std::uint32_t> input(kCount);
    // The product wraps modulo 2^32 and the shift keeps its top 12 bits, so each value lies in
    // 0..4095. 2048 of them sum to at most 8,386,560, so the shader's 32-bit total cannot wrap.
    for (std::uint32_t i = 0; i < kCount; ++i) input[i] = (i * 2654435761u) >> 20;
    Buffer in = buffer_of(input, BufferUsage::Storage);
    // (1 + 16 + 32) * 4 = 196 bytes, laid out as the shader's Out block. The atomics add to
    // whatever the buffer holds, so the comparison holds only if the buffer starts zeroed.
    Buffer out = device_.create_buffer({.label = "out",
                                        .size = (1 + 16 + kGroups) * 4,
                                        .usage = BufferUsage::Storage | BufferUsage::CopySrc});
    BindGroupLayout bgl = device_.create_bind_group_layout(
        {.entries = {{.binding = 0,
                      .visibility = ShaderStage::Compute,
                      .type = BufferBindingLayout{.type = BufferBindingType::ReadOnlyStorage}},
                     {.binding = 1,
                      .visibility = ShaderStage::Compute,
                      .type = BufferBindingLayout{.type = BufferBindingType::Storage}}}});
    ComputePipeline p = device_.create_compute_pipeline(
        {.layout = device_.create_pipeline_layout({.bind_group_layouts = {bgl}}),
         .module = glsl_module(device_, kReduce, Stage::Compute)});
    BindGroup bg = device_.create_bind_group(
        {.layout = bgl, .entries = {{0, BufferBinding{in}}, {1, BufferBinding{out}}}});
    // The indirect arguments are the x, y and z workgroup counts, read from offset 0. They give
    // the same 32x1x1 dispatch as the direct path.
    Buffer args = buffer_of(std::vector<std::uint32_t>{kGroups, 1, 1}, BufferUsage::Indirect);
    CommandEncoder e = device_.create_command_encoder();
    ComputePassEncoder pass = e.begin_compute_pass();
    pass.set_pipeline(p);
    pass.set_bind_group(0, bg);
    if (indirect) {
      pass.dispatch_workgroups_indirect(args, 0);
    } else {
      pass.dispatch_workgroups(kGroups);
    }
    pass.end();
    submit(e);

    std::vector<std::uint32_t> want(1 + 16 + kGroups, 0);
    for (std::uint32_t i = 0; i < kCount; ++i) {
      want[0] += input[i];
      want[1 + input[i] % 16] += 1;
      // Invocation i belongs to workgroup i / 64. For example, i = 130 adds to group 2's sum at
      // index 19.
      want[17 + i / 64] += input[i];
    }
    EXPECT_EQ(read_as<std::uint32_t>(out, want.size()), want);
  }
};

TEST_F(ComputeTest, AtomicsAndWorkgroupMemoryMatchTheCpu) { run(false); }
TEST_F(ComputeTest, IndirectDispatchMatchesTheCpu) { run(true); }

TEST_F(GpuTest, TimestampsAtPassBoundariesAreResolvedAndIncrease) {
  QuerySet queries =
      device_.create_query_set({.label = "timer", .type = QueryType::Timestamp, .count = 4});
  // 32 bytes hold the four resolved timestamps, 8 bytes each.
  Buffer resolved = device_.create_buffer(
      {.size = 32, .usage = BufferUsage::QueryResolve | BufferUsage::CopySrc});
  Texture t = device_.create_texture({.size = {64, 64, 1},
                                      .format = TextureFormat::Rgba8Unorm,
                                      .usage = TextureUsage::RenderAttachment});
  CommandEncoder e = device_.create_command_encoder();
  // The render pass writes query 0 at its start and query 1 at its end; the compute pass below
  // writes queries 2 and 3.
  e.begin_render_pass({.color_attachments = {RenderPassColorAttachment{.view = t.create_view()}},
                       .timestamp_writes = PassTimestampWrites{queries, 0, 1}})
      .end();
  e.begin_compute_pass({.timestamp_writes = PassTimestampWrites{queries, 2, 3}}).end();
  // Resolves queries 0..4 into resolved from offset 0, in the order they were written.
  e.resolve_query_set(queries, 0, 4, resolved, 0);
  submit(e);
  auto ticks = read_as<std::uint64_t>(resolved, 4);
  EXPECT_GT(ticks[0], 0u);
  // std::is_sorted accepts equal neighbours, so the four ticks need only be non-decreasing in
  // recording order.
  EXPECT_TRUE(std::is_sorted(ticks.begin(), ticks.end()))
      << ticks[0] << " " << ticks[1] << " " << ticks[2] << " " << ticks[3];
  // The period, in nanoseconds per tick, must be positive for tick differences to turn into time.
  EXPECT_GT(queue_.timestamp_period_ns(), 0.0f);
}

}  // namespace
}  // namespace qm_gpu::testing
