// The renderer in the engine's own run: a real SDL window and event loop under Xvfb, the
// engine's GPU connector, the render thread building the renderer through the builder and
// drawing Blank frames until the run time, counted from the first Drawn the main thread gets.
// A program of its own: the engine's run shuts the window system down when it ends.

#include <chrono>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/app.hpp"
#include "engine/platform_gpu.hpp"
#include "render/renderer.hpp"
#include "render/tests/renderer_harness.hpp"

namespace qm_render::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::SizeIs;

TEST(RendererInTheEngine, DrawsUntilTheRunTimeAfterTheFirstDrawn) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
  LogLines log;
  qm_engine::EngineConfig config;
  config.size = {64, 64};
  // The run time starts only when the main thread has the first Drawn.
  config.run_time = 200ms;
  auto ran = qm_engine::run(std::move(config),
                            [](std::shared_ptr<qm_engine::Window> window)
                                -> std::expected<qm_engine::RendererSetup, qm::Error> {
                              auto setup = qm_engine::RendererSetup::create(
                                  window, cheap_config(), qm_engine::platform_gpu());
                              if (!setup)
                                return std::unexpected(qm::Error(setup.error().to_string()));
                              return std::move(*setup).with_builder(renderer_builder());
                            });
  ASSERT_TRUE(ran) << ran.error().to_string();
  EXPECT_THAT(log.with("INFO qm_render::renderer: adapter "), SizeIs(1));
  EXPECT_THAT(log.with("INFO qm_engine::app: run time reached; closing"), SizeIs(1));
  EXPECT_THAT(log.at("ERROR"), ::testing::IsEmpty());
}

}  // namespace
}  // namespace qm_render::testing
