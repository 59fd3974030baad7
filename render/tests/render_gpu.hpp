#pragma once
// The renderer's GPU tests run on the GPU layer's shared test device (one per test program,
// the Khronos validation layer on; see platform/gpu/tests/gpu_fixture.hpp).

#include <filesystem>
#include <string_view>

#include "platform/gpu/tests/gpu_fixture.hpp"

namespace qm_render::testing {

using RenderGpuTest = qm_gpu::testing::GpuTest;

// A renderer GPU test that needs the device (its absence fails the test) and waits for the
// device to go idle after each test, so that nothing of one test is in flight in the next.
class SettledGpuTest : public RenderGpuTest {
 protected:
  void SetUp() override {
    RenderGpuTest::SetUp();
    ASSERT_TRUE(device_) << "no Vulkan device";
  }
  void TearDown() override {
    device_.poll(qm_gpu::PollType::Wait);
    RenderGpuTest::TearDown();
  }
};

// Where a test may write pictures for a person to look at: "$TEST_OUTPUT/<name>.png", or the
// build tree's render/tests/out by default.
std::filesystem::path still_path(std::string_view name);

}  // namespace qm_render::testing
