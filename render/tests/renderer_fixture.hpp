#pragma once
// The fixture of the renderer's frame tests: a renderer on a new window under Xvfb over the
// test program's GPU instance, a scratch folder per case, and capture runs from script text.

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/frame.hpp"
#include "render/timings.hpp"

#include "render/renderer.hpp"
#include "render/tests/render_gpu.hpp"
#include "render/tests/renderer_harness.hpp"

namespace qm_render::testing {

using Pixel = std::array<std::uint8_t, 4>;

// Every pass that has a sample on the side.
inline std::vector<Pass> sampled(const PassTimings& t, bool gpu) {
  std::vector<Pass> out;
  for (Pass p : kPasses) {
    if ((gpu ? t.gpu(p) : t.cpu(p)).sampled) out.push_back(p);
  }
  return out;
}

// The newest record of the history.
inline qm_engine::FrameTimes newest(qm_engine::FrameHistory& history) {
  const auto records = history.records();
  EXPECT_FALSE(records.empty());
  return records.empty() ? qm_engine::FrameTimes{} : records.back();
}

// Each channel of `got` within `tolerance` of `want`.
inline void expect_near(const Pixel& got, const Pixel& want, int tolerance, std::string_view what) {
  for (int k = 0; k < 4; ++k) {
    EXPECT_LE(std::abs(int(got[k]) - int(want[k])), tolerance)
        << what << " channel " << k << ": got " << int(got[k]) << ", want " << int(want[k]);
  }
}

class RendererFrameTest : public RenderGpuTest {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
    RenderGpuTest::SetUp();
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("qm-renderer-frame-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    RenderGpuTest::TearDown();
  }

  // A renderer for `config` on a new window (kept in `window_`), over this case's instance;
  // the window is at least one pixel on each side, the renderer is told the given size.
  // `adjust` may hand the setup an application and fonts before the renderer takes it;
  // `extras` are the host's loaders and objects; `adjust_start` may change the start record.
  std::unique_ptr<Renderer> build(
      RenderConfig config, std::uint32_t width = 64, std::uint32_t height = 64,
      const std::function<void(qm_engine::RendererSetup&)>& adjust = {}, RendererExtras extras = {},
      const std::function<void(qm_engine::RenderContext&)>& adjust_start = {}) {
    std::string error;
    window_ = TestWindow::open(width, height, &error);
    if (!window_) {
      ADD_FAILURE() << error;
      return nullptr;
    }
    auto setup = make_setup(instance_, window_, std::move(config));
    if (!setup) {
      ADD_FAILURE() << setup.error();
      return nullptr;
    }
    if (adjust) adjust(*setup);
    qm_engine::RenderContext start = start_for(width, height);
    if (adjust_start) adjust_start(start);
    auto made = Renderer::create(*setup, std::move(start), std::move(extras));
    if (!made) {
      ADD_FAILURE() << made.error().to_string();
      return nullptr;
    }
    return std::move(*made);
  }

  static capture::Script script(std::string_view text) {
    auto parsed = capture::Script::parse(text);
    EXPECT_TRUE(parsed) << parsed.error().to_string();
    return parsed ? *parsed : capture::Script{};
  }

  // A capture run of `text` into `target`.
  static RenderConfig capture_config(SceneChoice scene, std::string_view text,
                                     capture::CaptureTarget target) {
    RenderConfig config = cheap_config(std::move(scene));
    config.capture = CaptureConfig{.script = script(text), .name = "test", .target = target};
    return config;
  }

  std::filesystem::path dir_;
  std::shared_ptr<TestWindow> window_;
};

}  // namespace qm_render::testing
