#pragma once
// What the GPU tests share: GLSL compiled to SPIR-V, a device on llvmpipe with the Khronos
// validation layer on, and readback helpers.

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gpu/gpu.hpp"

namespace qm_gpu::testing {

enum class Stage { Vertex, Fragment, Compute };

// SPIR-V for a Vulkan GLSL source; fails the test on a compile error.
std::vector<std::uint32_t> compile_glsl(const std::string& source, Stage stage);
ShaderModule glsl_module(Device& device, const std::string& source, Stage stage);

// A device with every feature of the adapter (less `hidden`). Uncaptured errors are
// collected, and at the end of each test there must be none, and no message of the
// validation layer.
class GpuTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Re-creates the instance and device with `hidden` features hidden.
  void recreate(Features hidden);

  // Buffer contents through a map-read copy.
  std::vector<std::byte> read_buffer(const Buffer& buffer, std::uint64_t offset,
                                     std::uint64_t size);
  template <class T>
  std::vector<T> read_as(const Buffer& buffer, std::uint64_t count) {
    auto bytes = read_buffer(buffer, 0, count * sizeof(T));
    std::vector<T> out(count);
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
  }
  // Mip level `mip`, layer `layer` of a texture, tightly packed.
  std::vector<std::byte> read_texture(const Texture& texture, std::uint32_t mip = 0,
                                      std::uint32_t layer = 0);
  // A buffer with `data` and `usage` (plus copy-dst).
  Buffer buffer_with(std::span<const std::byte> data, BufferUsages usage);
  template <class T>
  Buffer buffer_of(const std::vector<T>& values, BufferUsages usage) {
    return buffer_with(std::as_bytes(std::span(values)), usage);
  }
  // Runs `body` inside a validation error scope and gives what it caught.
  template <class F>
  std::optional<GpuError> caught(F&& body) {
    device_.push_error_scope(ErrorFilter::Validation);
    body();
    return device_.pop_error_scope();
  }
  void submit(CommandEncoder& encoder) { queue_.submit(encoder.finish()); }

  Instance instance_;
  Adapter adapter_;
  Device device_;
  Queue queue_;
  std::vector<GpuError> uncaptured_;
};

// RGBA8 pixel helpers.
struct Rgba8 {
  std::uint8_t r, g, b, a;
  bool operator==(const Rgba8&) const = default;
};
void PrintTo(const Rgba8& p, std::ostream* os);
std::vector<Rgba8> as_rgba8(const std::vector<std::byte>& bytes);

}  // namespace qm_gpu::testing
