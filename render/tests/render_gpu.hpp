#pragma once
// One device on the software Vulkan adapter for the whole test program, with the Khronos
// validation layer on. Each test starts with no uncaptured error and ends with none, and
// with no new message of the validation layer.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gpu/gpu.hpp"

namespace qm_render::testing {

struct SharedGpu {
  qm_gpu::Instance instance;
  qm_gpu::Adapter adapter;
  qm_gpu::Device device;
  qm_gpu::Queue queue;
  std::vector<qm_gpu::GpuError> uncaptured;
};

// Created on first use, kept until the program ends.
SharedGpu& shared_gpu();

class RenderGpuTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A texture's level 0, tightly packed rows.
  std::vector<std::byte> read_texture(const qm_gpu::Texture& texture);
  void submit(qm_gpu::CommandEncoder& encoder) { queue_.submit(encoder.finish()); }

  qm_gpu::Device device_;
  qm_gpu::Queue queue_;

 private:
  std::uint64_t messages_before_ = 0;
};

// Where a test may write pictures for a person to look at ("$TEST_OUTPUT/<name>.png"; the
// build tree's render/tests/out by default).
std::filesystem::path still_path(std::string_view name);

}  // namespace qm_render::testing
