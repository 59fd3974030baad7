// The renderer's construction and frames on llvmpipe, under Xvfb (DISPLAY must be set).
//
// BM_RendererNewBlank: `Renderer::create` for Blank with the default post settings (adapter,
// device, surface, post chain, timer), its window and the instance made once; against
// BM_PostChainByItsBuilders: the same post-chain pipelines built directly on a device made
// once, as a renderer that did nothing but build them would.

#include <cstdlib>
#include <stdexcept>

#include <benchmark/benchmark.h>

#include "platform/gpu/gpu.hpp"
#include "render/hdr.hpp"
#include "render/renderer.hpp"
#include "render/tests/renderer_harness.hpp"

namespace {

using namespace qm_render;
using qm_render::testing::TestWindow;

struct Shared {
  qm_gpu::Instance instance;
  std::shared_ptr<TestWindow> window;
};

Shared& shared() {
  static Shared* s = [] {
    if (std::getenv("DISPLAY") == nullptr) throw std::runtime_error("DISPLAY is not set");
    auto* out = new Shared();
    auto instance = qm_gpu::Instance::create({});
    if (!instance) throw std::runtime_error(instance.error().to_string());
    out->instance = *instance;
    std::string error;
    out->window = TestWindow::open(64, 64, &error);
    if (!out->window) throw std::runtime_error(error);
    return out;
  }();
  return *s;
}

RenderConfig blank_config() {
  RenderConfig config;
  config.scene = choice::Blank{};
  return config;
}

void BM_RendererNewBlank(benchmark::State& state) {
  Shared& s = shared();
  // Only errors: construction logs its steps at info.
  qm_render::testing::LogLines quiet("error");
  for (auto _ : state) {
    state.PauseTiming();
    auto setup = qm_render::testing::make_setup(s.instance, s.window, blank_config());
    if (!setup) throw std::runtime_error(setup.error());
    state.ResumeTiming();
    auto renderer = Renderer::create(*setup, qm_render::testing::start_for(64, 64));
    if (!renderer) throw std::runtime_error(renderer.error().to_string());
    state.PauseTiming();
    renderer->reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RendererNewBlank)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_PostChainByItsBuilders(benchmark::State& state) {
  Shared& s = shared();
  auto adapter = s.instance.request_adapter();
  if (!adapter) throw std::runtime_error(adapter.error().to_string());
  auto device = adapter->request_device({.required_features = adapter->features()});
  if (!device) throw std::runtime_error(device.error().to_string());
  for (auto _ : state) {
    auto post = PostStack::create(*device, qm_gpu::TextureFormat::Bgra8UnormSrgb, PostSettings{});
    if (!post) throw std::runtime_error(post.error().to_string());
    benchmark::DoNotOptimize(post);
  }
}
BENCHMARK(BM_PostChainByItsBuilders)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
