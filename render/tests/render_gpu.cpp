#include "render/tests/render_gpu.hpp"

#include <algorithm>
#include <cstdlib>

namespace qm_render::testing {

SharedGpu& shared_gpu() {
  static SharedGpu* gpu = [] {
    auto* g = new SharedGpu;
    auto instance = qm_gpu::Instance::create({.validation = true});
    if (!instance) throw std::runtime_error(instance.error().to_string());
    g->instance = *instance;
    auto adapter = g->instance.request_adapter();
    if (!adapter) throw std::runtime_error(adapter.error().to_string());
    g->adapter = *adapter;
    auto device = g->adapter.request_device(
        {.label = "render tests", .required_features = g->adapter.features()});
    if (!device) throw std::runtime_error(device.error().to_string());
    g->device = *device;
    g->queue = g->device.queue();
    g->device.set_uncaptured_error_handler(
        [g](const qm_gpu::GpuError& e) { g->uncaptured.push_back(e); });
    return g;
  }();
  return *gpu;
}

void RenderGpuTest::SetUp() {
  SharedGpu& gpu = shared_gpu();
  gpu.uncaptured.clear();
  device_ = gpu.device;
  queue_ = gpu.queue;
  messages_before_ = gpu.instance.validation_message_count();
}

void RenderGpuTest::TearDown() {
  SharedGpu& gpu = shared_gpu();
  device_.poll(qm_gpu::PollType::Wait);
  for (const auto& e : gpu.uncaptured) ADD_FAILURE() << "uncaptured GPU error: " << e.to_string();
  gpu.uncaptured.clear();
  EXPECT_EQ(gpu.instance.validation_message_count(), messages_before_)
      << "the Khronos validation layer reported problems (logged above)";
}

std::vector<std::byte> RenderGpuTest::read_texture(const qm_gpu::Texture& texture) {
  using namespace qm_gpu;
  const FormatInfo fi = format_info(texture.format());
  const std::uint32_t w = texture.size().width;
  const std::uint32_t h = texture.size().height;
  const std::uint32_t row = w * fi.block_bytes;
  const std::uint32_t padded =
      (row + kCopyBytesPerRowAlignment - 1) / kCopyBytesPerRowAlignment * kCopyBytesPerRowAlignment;
  Buffer staging = device_.create_buffer({.label = "texture readback",
                                          .size = std::uint64_t{padded} * h,
                                          .usage = BufferUsage::MapRead | BufferUsage::CopyDst});
  CommandEncoder encoder = device_.create_command_encoder();
  encoder.copy_texture_to_buffer(
      {.texture = texture, .aspect = fi.depth ? TextureAspect::DepthOnly : TextureAspect::All},
      {.buffer = staging, .layout = {.offset = 0, .bytes_per_row = padded, .rows_per_image = h}},
      {w, h, 1});
  submit(encoder);
  bool mapped = false;
  staging.map_async(MapMode::Read, 0, std::uint64_t{padded} * h, [&](MapStatus s) {
    EXPECT_EQ(s, MapStatus::Success);
    mapped = true;
  });
  device_.poll(PollType::Wait);
  EXPECT_TRUE(mapped);
  auto bytes = staging.mapped_range(0, std::uint64_t{padded} * h);
  std::vector<std::byte> out(std::size_t{row} * h);
  for (std::uint32_t y = 0; y < h && !bytes.empty(); ++y)
    std::copy_n(bytes.data() + std::size_t{y} * padded, row, out.data() + std::size_t{y} * row);
  staging.unmap();
  return out;
}

std::filesystem::path still_path(std::string_view name) {
  const char* dir = std::getenv("TEST_OUTPUT");
  std::filesystem::path out =
      dir ? std::filesystem::path(dir) : std::filesystem::path(QM_RENDER_TEST_OUT);
  std::filesystem::create_directories(out);
  return out / (std::string(name) + ".png");
}

}  // namespace qm_render::testing
