#pragma once
// The GPU instance and the Xvfb window a renderer benchmark builds its renderers on, made on
// first use and kept for the program (DISPLAY must be set). One per window side.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/gpu/gpu.hpp"
#include "render/tests/renderer_harness.hpp"

namespace qm_render::bench {

struct BenchWindow {
  qm_gpu::Instance instance;
  std::shared_ptr<qm_render::testing::TestWindow> window;
};

template <std::uint32_t Side>
BenchWindow& bench_window() {
  static BenchWindow* shared = [] {
    if (std::getenv("DISPLAY") == nullptr) throw std::runtime_error("DISPLAY is not set");
    auto* out = new BenchWindow();
    auto instance = qm_gpu::Instance::create({});
    if (!instance) throw std::runtime_error(instance.error().to_string());
    out->instance = *instance;
    std::string error;
    out->window = qm_render::testing::TestWindow::open(Side, Side, &error);
    if (!out->window) throw std::runtime_error(error);
    return out;
  }();
  return *shared;
}

}  // namespace qm_render::bench
