// The UI pass and a GUI layer on the software Vulkan device, with the toolkit's reference
// screen (about 500 nodes, the launcher's fonts):
// - ui_prepare_unchanged_vs_rebuilt: `UiPass::prepare` when nothing changed beside a frame that
//   rebuilds the screen, timed alternately in one run; goal: unchanged at most 3 % of rebuilt;
// - ui_pass_gpu_256: GPU time of the "ui" render pass at 256 × 256 (timestamps); goal under 5 ms;
// - hud_layer_frame_30_lines: one diagnostic-layer frame of a 30-line overlay window at
//   1920 × 1080, buffer writes included; goal under 0.5 ms of CPU.
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/render/bench_device.hpp"
#include "bench/render/timed_passes.hpp"
#include "bench/ui/reference_screen.hpp"
#include "render/gui/layer.hpp"
#include "render/overlay/hud.hpp"
#include "render/overlay/windows.hpp"
#include "render/ui_pass.hpp"

namespace {

using namespace qm_gpu;
using qm_render::UiPass;
using Clock = std::chrono::steady_clock;

// The reference screen as the engine's application; `rebuild` makes every frame rebuild it.
class ScreenApp final : public qm_engine::App {
 public:
  qm_bench::LauncherLikeApp screen;
  bool rebuild = false;
  void frame(qm_ui::UiTree& tree) override { screen.frame(tree); }
  bool needs_frame() override { return rebuild; }
  bool wants_close() override { return false; }
};

struct ScreenPass {
  UiPass pass;
  ScreenApp* app;
};

ScreenPass screen_pass() {
  Device& d = qm_render::bench::device();
  Queue queue = d.queue();
  auto app = std::make_unique<ScreenApp>();
  ScreenApp* raw = app.get();
  auto made = UiPass::create(d, queue, TextureFormat::Bgra8Unorm, qm_bench::launcher_fonts(),
                             std::move(app));
  if (!made) throw std::runtime_error(made.error().fmt());
  return {std::move(*made), raw};
}

// Queue writes wait for a submission; one per frame, as the renderer's, keeps them from piling up.
void flush(Device& d) {
  Queue queue = d.queue();
  queue.submit(d.create_command_encoder().finish());
  d.poll(PollType::Poll);
}

void ui_prepare_unchanged_vs_rebuilt(benchmark::State& state) {
  Device& d = qm_render::bench::device();
  Queue queue = d.queue();
  ScreenPass s = screen_pass();
  const qm_ui::Viewport viewport{.width = 1600, .height = 900};
  s.pass.prepare(d, queue, viewport);
  flush(d);
  double rebuilt_ns = 0, unchanged_ns = 0;
  for (auto _ : state) {
    s.app->rebuild = true;
    const auto t0 = Clock::now();
    s.pass.prepare(d, queue, viewport);
    const auto t1 = Clock::now();
    s.app->rebuild = false;
    s.pass.prepare(d, queue, viewport);
    const auto t2 = Clock::now();
    rebuilt_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    unchanged_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    state.PauseTiming();
    flush(d);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["nodes"] = s.app->screen.nodes;
  state.counters["quads"] = static_cast<double>(s.pass.ui().draw_list().quads.size());
  state.counters["rebuilt_us"] = rebuilt_ns / n / 1000;
  state.counters["unchanged_us"] = unchanged_ns / n / 1000;
  state.counters["unchanged_percent"] = 100 * unchanged_ns / rebuilt_ns;
}
BENCHMARK(ui_prepare_unchanged_vs_rebuilt)->Unit(benchmark::kMicrosecond);

// The screen laid out in 1024 × 1024 logical units, drawn at 256 × 256 (UI scale 0.25).
void ui_pass_gpu_256(benchmark::State& state) {
  Device& d = qm_render::bench::device();
  Queue queue = d.queue();
  ScreenPass s = screen_pass();
  s.pass.prepare(d, queue, {.width = 256, .height = 256, .display_scale = 1, .ui_scale = 0.25f});
  const Texture target = d.create_texture({.label = "surface",
                                           .size = {256, 256, 1},
                                           .format = TextureFormat::Bgra8Unorm,
                                           .usage = TextureUsage::RenderAttachment});
  const TextureView view = target.create_view();
  double total_ns = 0;
  for (auto _ : state) {
    total_ns += qm_render::bench::mean_pass_ns(d, view, "ui", 4,
                                               [&](RenderPassEncoder& pass) { s.pass.draw(pass); });
  }
  state.counters["quads"] = static_cast<double>(s.pass.ui().draw_list().quads.size());
  state.counters["batches"] = static_cast<double>(s.pass.batches().size());
  state.counters["gpu_ms"] = total_ns / static_cast<double>(state.iterations()) / 1e6;
}
BENCHMARK(ui_pass_gpu_256)->Unit(benchmark::kMillisecond)->Iterations(10);

void hud_layer_frame_30_lines(benchmark::State& state) {
  Device& d = qm_render::bench::device();
  Queue queue = d.queue();
  auto made = qm_render::gui::GuiLayer::for_hud(d, queue, TextureFormat::Bgra8Unorm);
  if (!made) throw std::runtime_error(made.error().fmt());
  qm_render::gui::GuiLayer& layer = *made;
  std::vector<std::string> lines;
  for (int i = 0; i < 30; ++i)
    lines.push_back(
        fmt::format("line {:2}   {:6.2f} ms mean {:6.2f} ms max", i, i * 0.37, i * 0.91));
  const qm_engine::FrameHistory history(16);
  const qm_render::PassTimings timings{};
  const qm_render::HudStats stats{.history = history, .timings = timings};
  for (auto _ : state) {
    CommandEncoder encoder = d.create_command_encoder();
    auto out = layer.run_frame(d, queue, encoder, {1920, 1080}, 1.0f,
                               [&] { qm_render::DebugWindows::show(lines, stats); });
    benchmark::DoNotOptimize(out.primitives.draws.size());
    state.PauseTiming();
    flush(d);
    state.ResumeTiming();
  }
}
BENCHMARK(hud_layer_frame_30_lines)->Unit(benchmark::kMicrosecond);

}  // namespace
