#include "bench/render/bench_device.hpp"

#include <cstring>
#include <stdexcept>
#include <vector>

namespace qm_render::bench {

using namespace qm_gpu;

void finish(Device& device) {
  Queue queue = device.queue();
  queue.submit(device.create_command_encoder({.label = "bench finish"}).finish());
  device.poll(PollType::Wait);
}

Device& device() {
  static Device* d = [] {
    static Instance instance;
    auto made = Instance::create({});
    if (!made) throw std::runtime_error(made.error().to_string());
    instance = *made;
    auto adapter = instance.request_adapter();
    if (!adapter) throw std::runtime_error(adapter.error().to_string());
    auto device = adapter->request_device({.required_features = adapter->features()});
    if (!device) throw std::runtime_error(device.error().to_string());
    return new Device(*device);
  }();
  return *d;
}

std::vector<double> timestamp_spans_ns(Device& device, CommandEncoder& encoder, const QuerySet& set,
                                       std::uint32_t count) {
  Buffer resolved = device.create_buffer(
      {.size = 8u * count, .usage = BufferUsage::QueryResolve | BufferUsage::CopySrc});
  Buffer staging = device.create_buffer(
      {.size = 8u * count, .usage = BufferUsage::MapRead | BufferUsage::CopyDst});
  encoder.resolve_query_set(set, 0, count, resolved, 0);
  encoder.copy_buffer_to_buffer(resolved, 0, staging, 0, 8u * count);
  Queue queue = device.queue();
  queue.submit(encoder.finish());
  bool mapped = false;
  staging.map_async(MapMode::Read, 0, 8u * count,
                    [&](MapStatus s) { mapped = s == MapStatus::Success; });
  device.poll(PollType::Wait);
  if (!mapped) throw std::runtime_error("timestamps did not map");
  std::vector<std::uint64_t> ticks(count);
  std::memcpy(ticks.data(), staging.mapped_range(0, 8u * count).data(), 8u * count);
  staging.unmap();
  std::vector<double> spans;
  const double period = queue.timestamp_period_ns();
  for (std::uint32_t i = 0; i + 1 < count; i += 2)
    spans.push_back(static_cast<double>(ticks[i + 1] - ticks[i]) * period);
  return spans;
}

void end_frame(Device& device, Queue& queue, std::uint64_t frame) {
  queue.submit(device.create_command_encoder().finish());
  device.poll(frame % 64 == 0 ? PollType::Wait : PollType::Poll);
}

}  // namespace qm_render::bench
