// The renderer's construction and frames on llvmpipe, under Xvfb (DISPLAY must be set).
//
// BM_RendererFrameBlank and BM_RendererFrameTriangle: Renderer::frame; against
// BM_HandWrittenFrame: acquire, clear, submit and present on the same window with nothing
// else. The time is the calling thread's own CPU time: llvmpipe draws on threads of its own,
// which share the cores with the caller, so the wall-clock span less the waits (the frame
// history's `cpu`, reported as the counter `history_cpu_us`) counts the GPU's work too
// whenever it preempts the caller.
//
// BM_RendererNewBlank: `Renderer::create` for Blank with the default post settings (adapter,
// device, surface, post chain, timer), its window and the instance made once; against
// BM_PostChainByItsBuilders: the same post-chain pipelines built directly on a device made
// once, as a renderer that did nothing but build them would.

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include <benchmark/benchmark.h>

#include "bench/render/bench_window.hpp"
#include "platform/gpu/gpu.hpp"
#include "render/hdr.hpp"
#include "render/renderer.hpp"
#include "render/tests/renderer_harness.hpp"

namespace {

using namespace qm_render;

RenderConfig blank_config() {
  RenderConfig config;
  config.scene = choice::Blank{};
  return config;
}

void BM_RendererNewBlank(benchmark::State& state) {
  auto& s = qm_render::bench::bench_window<64>();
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
  auto& s = qm_render::bench::bench_window<64>();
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

// A renderer on the shared window for the frame benchmarks.
std::unique_ptr<Renderer> renderer_for(RenderConfig config) {
  auto& s = qm_render::bench::bench_window<64>();
  auto setup = qm_render::testing::make_setup(s.instance, s.window, std::move(config));
  if (!setup) throw std::runtime_error(setup.error());
  auto renderer = Renderer::create(*setup, qm_render::testing::start_for(64, 64));
  if (!renderer) throw std::runtime_error(renderer.error().to_string());
  return std::move(*renderer);
}

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void frames(benchmark::State& state, RenderConfig config) {
  qm_render::testing::LogLines quiet("error");
  auto renderer = renderer_for(std::move(config));
  for (int i = 0; i < 10; ++i) renderer->frame();  // past the first targets and pipelines
  double history_cpu = 0;
  for (auto _ : state) {
    const double start = thread_seconds();
    const auto status = renderer->frame();
    state.SetIterationTime(thread_seconds() - start);
    if (!std::holds_alternative<qm_engine::FrameStatus::Drawn>(status.value)) {
      throw std::runtime_error("a frame was not drawn");
    }
    const auto& [older, newer] = renderer->frame_history().since(0);
    const qm_engine::FrameTimes& last = newer.empty() ? older.back() : newer.back();
    history_cpu += std::chrono::duration<double, std::micro>(last.cpu).count();
  }
  state.counters["history_cpu_us"] =
      benchmark::Counter(history_cpu / static_cast<double>(state.iterations()));
}

void BM_RendererFrameBlank(benchmark::State& state) {
  RenderConfig config;
  config.scene = choice::Blank{};
  frames(state, config);
}
BENCHMARK(BM_RendererFrameBlank)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Argument 1: the default post chain; 0: without TAA (the tone map alone).
void BM_RendererFrameTriangle(benchmark::State& state) {
  RenderConfig config;
  config.post.taa = state.range(0) != 0;
  frames(state, config);
}
BENCHMARK(BM_RendererFrameTriangle)
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

void BM_HandWrittenFrame(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  auto& s = qm_render::bench::bench_window<64>();
  auto surface = s.instance.create_surface({.sdl_window = s.window->native_handle()});
  if (!surface) throw std::runtime_error(surface.error().to_string());
  auto adapter = s.instance.request_adapter({.compatible_surface = &*surface});
  if (!adapter) throw std::runtime_error(adapter.error().to_string());
  auto device = adapter->request_device({.required_features = adapter->features()});
  if (!device) throw std::runtime_error(device.error().to_string());
  qm_gpu::Queue queue = device->queue();
  const auto caps = surface->capabilities(*adapter);
  const auto format = choose_surface_format(caps.formats);
  surface->configure(*device, {.usage = qm_gpu::TextureUsage::RenderAttachment,
                               .format = format->format,
                               .width = 64,
                               .height = 64,
                               .present_mode = qm_gpu::PresentMode::Fifo,
                               .view_formats = format->view_formats});
  double history_cpu = 0;
  for (auto _ : state) {
    const double thread_start = thread_seconds();
    const Clock::time_point start = Clock::now();
    device->poll(qm_gpu::PollType::Poll);
    const Clock::time_point acquire = Clock::now();
    qm_gpu::SurfaceTexture texture = surface->get_current_texture();
    const Clock::duration acquiring = Clock::now() - acquire;
    if (!texture.texture) throw std::runtime_error("no surface texture");
    qm_gpu::CommandEncoder encoder = device->create_command_encoder({.label = "frame"});
    encoder
        .begin_render_pass(
            {.label = "clear",
             .color_attachments = {qm_gpu::RenderPassColorAttachment{
                 .view = texture.texture.create_view({}), .clear_value = {0.0, 0.0, 0.0, 1.0}}}})
        .end();
    queue.submit(encoder.finish());
    const Clock::time_point present = Clock::now();
    surface->present();
    const Clock::duration presenting = Clock::now() - present;
    state.SetIterationTime(thread_seconds() - thread_start);
    history_cpu +=
        std::chrono::duration<double, std::micro>(Clock::now() - start - acquiring - presenting)
            .count();
  }
  state.counters["history_cpu_us"] =
      benchmark::Counter(history_cpu / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_HandWrittenFrame)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
