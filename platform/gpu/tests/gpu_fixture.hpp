#pragma once
// What the GPU tests share: GLSL compiled to SPIR-V, one device on llvmpipe with the Khronos
// validation layer on for the whole test program, and readback helpers.
//
// Making an instance and a device with validation costs far more than most cases, so a test
// program makes them once, at its first case, and keeps them until its last (a GoogleTest
// environment releases them). Each case still starts clean: no error scope open, its own list
// of uncaptured errors, and the validation layer's messages counted from its start. Tests of
// other libraries derive their fixtures from `GpuTest` and link qm_gpu_test_support.

#include <cstdint>
#include <cstring>
#include <functional>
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

// The instance, adapter and device a test program shares: the adapter's every feature, the
// validation layer on.
struct SharedGpu {
  Instance instance;
  Adapter adapter;
  Device device;
  Queue queue;
};

// The shared device, made at the first call. Null when it cannot be made; the reason is then
// a failure of the calling test. Its statistics are printed when it is released.
const SharedGpu* shared_gpu();

// "3 memory blocks of 192 MiB, 1.5 MiB used; 2 descriptor pools; 4 command pools"
std::string describe(const DeviceStatistics& statistics);

// Runs `release` just before the shared device goes (after the last case, or when a lost
// device is replaced), latest first: for objects a test program keeps across cases, such as a
// renderer built once on the shared device.
void on_shared_gpu_release(std::function<void()> release);

// A case on the shared device. Its uncaptured errors are collected in `uncaptured_`, and at
// its end there must be none, no message of the validation layer since its start, and no
// error scope left open. Objects of a derived fixture are released after `TearDown`; what
// they cause (a validation message, an uncaptured error) fails the next case, which names
// the case it came from.
class GpuTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // What a device of the case's own differs in.
  struct OwnDevice {
    Features hidden;  // features the instance hides
    std::uint32_t max_memory_allocations = 0;
  };
  // Gives this case a device of its own (an instance, adapter and device made for it and
  // released at its end): for cases that hide features, cap the device's memory, or test
  // what happens once per device.
  void recreate(const OwnDevice& options);
  void recreate(Features hidden) { recreate(OwnDevice{.hidden = hidden}); }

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

 private:
  // Fails the case for what the device and the validation layer say about it.
  void check_device_state();

  bool own_device_ = false;
  std::uint64_t shared_messages_at_start_ = 0;
};

// RGBA8 pixel helpers.
struct Rgba8 {
  std::uint8_t r, g, b, a;
  bool operator==(const Rgba8&) const = default;
};
void PrintTo(const Rgba8& p, std::ostream* os);
std::vector<Rgba8> as_rgba8(const std::vector<std::byte>& bytes);

}  // namespace qm_gpu::testing
