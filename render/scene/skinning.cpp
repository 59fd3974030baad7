#include "render/scene/skinning.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "render/pipelines.hpp"

namespace qm_render::scene {
namespace {

constexpr std::uint64_t kFirstSkinningSize = 256;

qm_gpu::BufferUsages buffer_usage() {
  return qm_gpu::BufferUsage::Storage | qm_gpu::BufferUsage::CopyDst | qm_gpu::BufferUsage::CopySrc;
}

}  // namespace

Skinning::Skinning(qm_gpu::Device& device, qm_gpu::Queue queue)
    : sources(device, "skinning sources", kFirstSkinningSize, buffer_usage()),
      palettes(device, "palette ring", kFirstSkinningSize, buffer_usage()),
      device_(device),
      queue_(std::move(queue)),
      jobs_(device, "skinning jobs", kFirstSkinningSize, buffer_usage()) {}

std::expected<Skinning, shaders::ShaderError> Skinning::create(qm_gpu::Device device,
                                                               qm_gpu::Queue queue,
                                                               std::uint32_t dispatch_width) {
  using namespace qm_gpu;
  std::vector<BindGroupLayoutEntry> entries;
  for (std::uint32_t b = 0; b < 5; ++b)
    entries.push_back(
        {.binding = b,
         .visibility = ShaderStage::Compute,
         .type = BufferBindingLayout{.type = b < 3 ? BufferBindingType::ReadOnlyStorage
                                                   : BufferBindingType::Storage}});
  BindGroupLayout layout =
      device.create_bind_group_layout({.label = "skinning", .entries = std::move(entries)});
  auto pipeline = pipelines::skinning(device, "skinning", layout);
  if (!pipeline) return std::unexpected(std::move(pipeline.error()));
  Skinning skinning(device, std::move(queue));
  skinning.layout_ = std::move(layout);
  skinning.pipeline_ = std::move(*pipeline);
  const std::uint32_t limit = device.limits().max_compute_workgroups_per_dimension;
  skinning.dispatch_width_ = dispatch_width == 0 ? limit : std::min(dispatch_width, limit);
  return skinning;
}

void Skinning::dispatch(qm_gpu::CommandEncoder& encoder, const Stores& stores,
                        std::span<SkinJob> jobs, const qm_gpu::PassTimestampWrites* writes) {
  std::uint32_t groups = 0;
  for (SkinJob& job : jobs) {
    job.first_group = groups;
    groups += (job.count + 63) / 64;
  }
  const SkinJobs header{.count = static_cast<std::uint32_t>(jobs.size()), .groups = groups};
  std::vector<std::byte> block(sizeof header + jobs.size_bytes());
  std::memcpy(block.data(), &header, sizeof header);
  if (!jobs.empty()) std::memcpy(block.data() + sizeof header, jobs.data(), jobs.size_bytes());
  // The jobs are rewritten whole every frame: the old contents need not be kept. A list too
  // long for the device (logged by the buffer) is not dispatched.
  const auto reserved = jobs_.reserve(device_, queue_, block.size(), false);
  if (reserved && *reserved) ++generation;
  const bool run = reserved && groups != 0;
  if (run) queue_.write_buffer(jobs_.buffer(), 0, block);

  const std::pair<std::uint64_t, std::uint64_t> now{stores.growths(), generation};
  if (run && (!bound_ || *bound_ != now)) {
    bind_group_ = device_.create_bind_group(
        {.label = "skinning",
         .layout = layout_,
         .entries = {
             {.binding = 0, .resource = qm_gpu::BufferBinding{jobs_.buffer()}},
             {.binding = 1, .resource = qm_gpu::BufferBinding{sources.buffer()}},
             {.binding = 2, .resource = qm_gpu::BufferBinding{palettes.buffer()}},
             {.binding = 3, .resource = qm_gpu::BufferBinding{stores.buffer(StoreKind::Positions)}},
             {.binding = 4,
              .resource = qm_gpu::BufferBinding{stores.buffer(StoreKind::Normals)}}}});
    bound_ = now;
  }

  qm_gpu::ComputePassEncoder pass = encoder.begin_compute_pass(
      {.label = "skinning",
       .timestamp_writes = writes != nullptr ? std::optional(*writes)
                                             : std::optional<qm_gpu::PassTimestampWrites>()});
  if (run) {
    const std::uint32_t x = std::min(groups, dispatch_width_);
    pass.set_pipeline(pipeline_);
    pass.set_bind_group(0, bind_group_);
    pass.dispatch_workgroups(x, (groups + x - 1) / x, 1);
  }
  pass.end();
}

}  // namespace qm_render::scene
