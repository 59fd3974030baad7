#include "platform/gpu/tests/gpu_fixture.hpp"

#include <cstring>
#include <ostream>

#include <shaderc/shaderc.hpp>

namespace qm_gpu::testing {

std::vector<std::uint32_t> compile_glsl(const std::string& source, Stage stage) {
  shaderc::Compiler compiler;
  shaderc::CompileOptions options;
  options.SetTargetEnvironment(shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_3);
  const shaderc_shader_kind kind = stage == Stage::Vertex     ? shaderc_vertex_shader
                                   : stage == Stage::Fragment ? shaderc_fragment_shader
                                                              : shaderc_compute_shader;
  auto result = compiler.CompileGlslToSpv(source, kind, "test.glsl", options);
  EXPECT_EQ(result.GetCompilationStatus(), shaderc_compilation_status_success)
      << result.GetErrorMessage();
  return {result.cbegin(), result.cend()};
}

ShaderModule glsl_module(Device& device, const std::string& source, Stage stage) {
  return device.create_shader_module(
      {.label = "test", .source = SpirvSource{compile_glsl(source, stage)}});
}

void GpuTest::SetUp() { recreate({}); }

void GpuTest::recreate(Features hidden) {
  device_ = {};
  queue_ = {};
  adapter_ = {};
  instance_ = {};
  auto instance = Instance::create({.validation = true, .hidden_features = hidden});
  ASSERT_TRUE(instance) << instance.error().to_string();
  instance_ = *instance;
  auto adapter = instance_.request_adapter();
  ASSERT_TRUE(adapter) << adapter.error().to_string();
  adapter_ = *adapter;
  auto device =
      adapter_.request_device({.label = "test", .required_features = adapter_.features()});
  ASSERT_TRUE(device) << device.error().to_string();
  device_ = *device;
  queue_ = device_.queue();
  device_.set_uncaptured_error_handler([this](const GpuError& e) { uncaptured_.push_back(e); });
}

void GpuTest::TearDown() {
  if (device_) device_.poll(PollType::Wait);
  for (const auto& e : uncaptured_) ADD_FAILURE() << "uncaptured GPU error: " << e.to_string();
  const std::uint64_t messages = instance_ ? instance_.validation_message_count() : 0;
  device_ = {};
  queue_ = {};
  adapter_ = {};
  // Messages can also come while the device is destroyed.
  const std::uint64_t after = instance_ ? instance_.validation_message_count() : 0;
  EXPECT_EQ(messages, 0u) << "the Khronos validation layer reported problems (logged above)";
  EXPECT_EQ(after, messages) << "the validation layer complained during tear-down";
  instance_ = {};
}

std::vector<std::byte> GpuTest::read_buffer(const Buffer& buffer, std::uint64_t offset,
                                            std::uint64_t size) {
  Buffer staging = device_.create_buffer(
      {.label = "readback", .size = size, .usage = BufferUsage::MapRead | BufferUsage::CopyDst});
  CommandEncoder encoder = device_.create_command_encoder();
  encoder.copy_buffer_to_buffer(buffer, offset, staging, 0, size);
  submit(encoder);
  bool done = false;
  staging.map_async(MapMode::Read, 0, size, [&](MapStatus s) {
    EXPECT_EQ(s, MapStatus::Success);
    done = true;
  });
  device_.poll(PollType::Wait);
  EXPECT_TRUE(done);
  auto range = staging.mapped_range(0, size);
  std::vector<std::byte> out(range.begin(), range.end());
  staging.unmap();
  return out;
}

std::vector<std::byte> GpuTest::read_texture(const Texture& texture, std::uint32_t mip,
                                             std::uint32_t layer) {
  const FormatInfo fi = format_info(texture.format());
  const std::uint32_t w = std::max(texture.size().width >> mip, 1u);
  const std::uint32_t h = std::max(texture.size().height >> mip, 1u);
  const std::uint32_t bw = (w + fi.block_width - 1) / fi.block_width;
  const std::uint32_t bh = (h + fi.block_height - 1) / fi.block_height;
  const std::uint32_t row = bw * fi.block_bytes;
  const std::uint32_t padded =
      (row + kCopyBytesPerRowAlignment - 1) / kCopyBytesPerRowAlignment * kCopyBytesPerRowAlignment;
  Buffer buffer = device_.create_buffer({.label = "texture readback",
                                         .size = std::uint64_t{padded} * bh,
                                         .usage = BufferUsage::CopySrc | BufferUsage::CopyDst});
  CommandEncoder encoder = device_.create_command_encoder();
  encoder.copy_texture_to_buffer(
      {.texture = texture, .mip_level = mip, .origin = {0, 0, layer}},
      {.buffer = buffer, .layout = {.offset = 0, .bytes_per_row = padded, .rows_per_image = bh}},
      {bw * fi.block_width, bh * fi.block_height, 1});
  submit(encoder);
  auto padded_bytes = read_buffer(buffer, 0, std::uint64_t{padded} * bh);
  std::vector<std::byte> out(std::size_t{row} * bh);
  for (std::uint32_t y = 0; y < bh; ++y) {
    std::memcpy(out.data() + std::size_t{y} * row, padded_bytes.data() + std::size_t{y} * padded,
                row);
  }
  return out;
}

Buffer GpuTest::buffer_with(std::span<const std::byte> data, BufferUsages usage) {
  Buffer b = device_.create_buffer(
      {.label = "data", .size = (data.size() + 3) / 4 * 4, .usage = usage | BufferUsage::CopyDst});
  std::vector<std::byte> padded(data.begin(), data.end());
  padded.resize((data.size() + 3) / 4 * 4);
  queue_.write_buffer(b, 0, padded);
  return b;
}

void PrintTo(const Rgba8& p, std::ostream* os) {
  *os << "(" << int(p.r) << ", " << int(p.g) << ", " << int(p.b) << ", " << int(p.a) << ")";
}

std::vector<Rgba8> as_rgba8(const std::vector<std::byte>& bytes) {
  std::vector<Rgba8> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

}  // namespace qm_gpu::testing
