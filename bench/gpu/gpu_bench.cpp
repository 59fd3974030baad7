// What a renderer does thousands of times a frame, on the software Vulkan device: creating and
// releasing small buffers and bind groups, and recording draws that each change a bind group.
// The validation layer is off: these figures are the layer's own cost, and one row gives the
// driver's share of recording through the layer's private header.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/gpu/gpu.hpp"
#include "platform/gpu/vk/internal.hpp"

namespace {

using namespace qm_gpu;

constexpr int kCount = 10'000;

struct Gpu {
  Instance instance;
  Device device;
  Queue queue;
};

// One device for every benchmark of the run, as a renderer keeps one.
Gpu& gpu() {
  static Gpu g = [] {
    auto instance = Instance::create({});
    if (!instance) {
      std::fprintf(stderr, "%s\n", instance.error().to_string().c_str());
      std::exit(1);
    }
    auto adapter = instance->request_adapter();
    if (!adapter) {
      std::fprintf(stderr, "%s\n", adapter.error().to_string().c_str());
      std::exit(1);
    }
    auto device = adapter->request_device({.label = "bench"});
    if (!device) {
      std::fprintf(stderr, "%s\n", device.error().to_string().c_str());
      std::exit(1);
    }
    device->set_uncaptured_error_handler([](const GpuError& e) {
      std::fprintf(stderr, "GPU error: %s\n", e.to_string().c_str());
      std::exit(1);
    });
    return Gpu{*instance, *device, device->queue()};
  }();
  return g;
}

// Lets the device finish and release what the iteration dropped.
void settle(Gpu& g) {
  g.queue.submit(std::span<const CommandBuffer>{});
  g.device.poll(PollType::Wait);
}

// Sizes a renderer's small buffers have: per-object uniforms, little vertex and index runs.
std::uint64_t small_size(int i) {
  static constexpr std::uint64_t kSizes[] = {64, 256, 16, 1024, 128, 4096, 48, 512};
  return kSizes[i % 8];
}

void BM_CreateAndReleaseSmallBuffers(benchmark::State& state) {
  Gpu& g = gpu();
  std::vector<Buffer> buffers;
  buffers.reserve(kCount);
  for (auto _ : state) {
    for (int i = 0; i < kCount; ++i) {
      buffers.push_back(g.device.create_buffer(
          {.size = small_size(i),
           .usage = i % 2 ? BufferUsage::Uniform | BufferUsage::CopyDst
                          : BufferUsage::Vertex | BufferUsage::Storage | BufferUsage::CopyDst}));
    }
    buffers.clear();
    settle(g);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_CreateAndReleaseSmallBuffers)->Unit(benchmark::kMillisecond);

struct GroupSetup {
  BindGroupLayout layout;
  Buffer uniforms;
  TextureView view;
  Sampler sampler;
};

// A layout a draw might use: its uniforms, a texture and a sampler.
GroupSetup group_setup(Gpu& g) {
  GroupSetup s;
  s.layout = g.device.create_bind_group_layout(
      {.entries = {
           {.binding = 0,
            .visibility = ShaderStage::Vertex | ShaderStage::Fragment,
            .type = BufferBindingLayout{}},
           {.binding = 1, .visibility = ShaderStage::Fragment, .type = TextureBindingLayout{}},
           {.binding = 2, .visibility = ShaderStage::Fragment, .type = SamplerBindingLayout{}}}});
  s.uniforms = g.device.create_buffer(
      {.size = 256 * 64, .usage = BufferUsage::Uniform | BufferUsage::CopyDst});
  s.view = g.device
               .create_texture({.size = {4, 4, 1},
                                .format = TextureFormat::Rgba8Unorm,
                                .usage = TextureUsage::TextureBinding})
               .create_view();
  s.sampler = g.device.create_sampler();
  return s;
}

BindGroup make_group(Gpu& g, const GroupSetup& s, int i) {
  return g.device.create_bind_group(
      {.layout = s.layout,
       .entries = {{0,
                    BufferBinding{
                        .buffer = s.uniforms, .offset = std::uint64_t(i % 64) * 256, .size = 256}},
                   {1, s.view},
                   {2, s.sampler}}});
}

void BM_CreateAndReleaseBindGroups(benchmark::State& state) {
  Gpu& g = gpu();
  const GroupSetup s = group_setup(g);
  std::vector<BindGroup> groups;
  groups.reserve(kCount);
  for (auto _ : state) {
    for (int i = 0; i < kCount; ++i) groups.push_back(make_group(g, s, i));
    groups.clear();
    settle(g);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_CreateAndReleaseBindGroups)->Unit(benchmark::kMillisecond);

struct DrawSetup {
  GroupSetup groups_setup;
  std::vector<BindGroup> groups;
  RenderPipeline pipeline;
  TextureView target;
};

// A pipeline that reads one bind group, 64 groups for it and a 64x64 target.
DrawSetup draw_setup(Gpu& g) {
  DrawSetup s{.groups_setup = group_setup(g)};
  for (int i = 0; i < 64; ++i) s.groups.push_back(make_group(g, s.groups_setup, i));
  const char* wgsl = R"(
    @group(0) @binding(0) var<uniform> offset: vec4f;
    @group(0) @binding(1) var tex: texture_2d<f32>;
    @group(0) @binding(2) var samp: sampler;
    @vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f {
      return vec4f(f32(i & 1u) * 0.1, f32(i >> 1u) * 0.1, 0.0, 1.0) + offset * 0.0;
    }
    @fragment fn fs() -> @location(0) vec4f {
      return textureSampleLevel(tex, samp, vec2f(0.5), 0.0);
    }
  )";
  ShaderModule module = g.device.create_shader_module({.source = WgslSource{wgsl}});
  s.pipeline = g.device.create_render_pipeline(
      {.layout = g.device.create_pipeline_layout({.bind_group_layouts = {s.groups_setup.layout}}),
       .vertex = {.module = module, .entry_point = "vs"},
       .fragment = FragmentState{.module = module,
                                 .entry_point = "fs",
                                 .targets = {{.format = TextureFormat::Rgba8Unorm}}}});
  s.target = g.device
                 .create_texture({.size = {64, 64, 1},
                                  .format = TextureFormat::Rgba8Unorm,
                                  .usage = TextureUsage::RenderAttachment})
                 .create_view();
  return s;
}

void BM_RecordDrawsChangingBindGroups(benchmark::State& state) {
  Gpu& g = gpu();
  const DrawSetup s = draw_setup(g);
  for (auto _ : state) {
    CommandEncoder encoder = g.device.create_command_encoder();
    RenderPassEncoder pass = encoder.begin_render_pass(
        {.color_attachments = {RenderPassColorAttachment{.view = s.target}}});
    pass.set_pipeline(s.pipeline);
    for (int i = 0; i < kCount; ++i) {
      pass.set_bind_group(0, s.groups[i % s.groups.size()]);
      pass.draw(3);
    }
    pass.end();
    CommandBuffer commands = encoder.finish();
    // Submitting wakes the driver's threads, which on a software device then take the cores
    // from this one: neither that nor the device's work is the recording's cost.
    state.PauseTiming();
    g.queue.submit(commands);
    g.device.poll(PollType::Wait);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_RecordDrawsChangingBindGroups)->Unit(benchmark::kMillisecond);

// The same commands written straight to the encoder's Vulkan command buffer, none of the
// layer's checks or bookkeeping: what the driver alone takes, the floor of the one above.
void BM_RecordDrawsDriverOnly(benchmark::State& state) {
  Gpu& g = gpu();
  const DrawSetup s = draw_setup(g);
  const VkPipelineLayout layout = s.pipeline.impl()->layout->layout;
  for (auto _ : state) {
    CommandEncoder encoder = g.device.create_command_encoder();
    RenderPassEncoder pass = encoder.begin_render_pass(
        {.color_attachments = {RenderPassColorAttachment{.view = s.target}}});
    pass.set_pipeline(s.pipeline);
    pass.set_bind_group(0, s.groups[0]);
    pass.draw(3);
    const VkCommandBuffer cb = encoder.impl()->rec.cb;
    for (int i = 1; i < kCount; ++i) {
      const VkDescriptorSet set = s.groups[i % s.groups.size()].impl()->descriptors.set;
      vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0, nullptr);
      vkCmdDraw(cb, 3, 1, 0, 0);
    }
    pass.end();
    CommandBuffer commands = encoder.finish();
    state.PauseTiming();
    g.queue.submit(commands);
    g.device.poll(PollType::Wait);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_RecordDrawsDriverOnly)->Unit(benchmark::kMillisecond);

}  // namespace
