// The debug HUD through the diagnostic layer, with a full HudStats (every group, 20 passes
// timed, five failed regions, the picker open):
// - hud_draw_frame_1920x1080: `DebugHud::draw` — lines, Dear ImGui frame, tessellation and the
//   painter's buffer writes; goal at most 1 ms of CPU;
// - hud_paint_gpu_256: the painter drawing that frame's output at 256 × 256 on llvmpipe (GPU
//   time from timestamps), reported.
#include <stdexcept>

#include <benchmark/benchmark.h>

#include "bench/render/bench_device.hpp"
#include "bench/render/hud_stats.hpp"
#include "bench/render/timed_passes.hpp"
#include "render/overlay/hud_draw.hpp"

namespace {

using namespace qm_gpu;
using qm_render::DebugHud;
using qm_render::gui::GuiLayer;
using qm_render::gui::GuiOutput;

GuiLayer hud_layer() {
  Device& d = qm_render::bench::device();
  Queue queue = d.queue();
  auto made = GuiLayer::for_hud(d, queue, TextureFormat::Bgra8Unorm);
  if (!made) throw std::runtime_error(made.error().fmt());
  return std::move(*made);
}

void hud_draw_frame_1920x1080(benchmark::State& state) {
  Device& d = qm_render::bench::device();
  Queue queue = d.queue();
  GuiLayer layer = hud_layer();
  const qm_render::bench::FullStats full;
  const qm_render::HudStats stats = full.stats();
  std::size_t draws = 0;
  for (auto _ : state) {
    CommandEncoder encoder = d.create_command_encoder();
    GuiOutput out = DebugHud::draw(layer, d, queue, encoder, {1920, 1080}, 1.0f, stats);
    draws = out.primitives.draws.size();
    state.PauseTiming();
    // The queue writes go with the frame's submission.
    queue.submit(encoder.finish());
    d.poll(PollType::Poll);
    state.ResumeTiming();
  }
  state.counters["draws"] = static_cast<double>(draws);
}
BENCHMARK(hud_draw_frame_1920x1080)->Unit(benchmark::kMicrosecond);

void hud_paint_gpu_256(benchmark::State& state) {
  Device& d = qm_render::bench::device();
  Queue queue = d.queue();
  GuiLayer layer = hud_layer();
  const qm_render::bench::FullStats full;
  const qm_render::HudStats stats = full.stats();
  GuiOutput out;
  for (int i = 0; i < 2; ++i) {
    CommandEncoder encoder = d.create_command_encoder();
    out = DebugHud::draw(layer, d, queue, encoder, {256, 256}, 1.0f, stats);
  }
  const Texture target = d.create_texture({.label = "surface",
                                           .size = {256, 256, 1},
                                           .format = TextureFormat::Bgra8Unorm,
                                           .usage = TextureUsage::RenderAttachment});
  const TextureView view = target.create_view();
  double total_ns = 0;
  for (auto _ : state) {
    total_ns += qm_render::bench::mean_pass_ns(
        d, view, "overlay", 4, [&](RenderPassEncoder& pass) { layer.paint(pass, out); });
  }
  state.counters["draws"] = static_cast<double>(out.primitives.draws.size());
  state.counters["gpu_ms"] = total_ns / static_cast<double>(state.iterations()) / 1e6;
}
BENCHMARK(hud_paint_gpu_256)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
