// The launcher window on a real display and GPU (llvmpipe under Xvfb in the test set-up): the
// wall time from the window road's call to the end of the first drawn frame, the home preview's
// window (the launcher window's settings, renderer and fonts over sample data, so that no job
// goes to the network). The first drawn frame ends the run. The engine makes one event loop per
// process, so each run of the program measures once. Skipped without a display.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

#include "launcher/command_line.hpp"
#include "launcher/window.hpp"

namespace {

using namespace qm_launcher;
using Clock = std::chrono::steady_clock;

// Passes everything to the real renderer; its first drawn frame is noted and ends the run.
class FirstFrame final : public qm_engine::Renderer {
 public:
  FirstFrame(std::unique_ptr<qm_engine::Renderer> inner, std::optional<Clock::time_point>& drawn)
      : inner_(std::move(inner)), drawn_(drawn) {}
  std::optional<qm_engine::ImeArea> ui_window_request() override {
    return inner_->ui_window_request();
  }
  bool dispatch_input(const qm_engine::InputEvent& event) override {
    return inner_->dispatch_input(event);
  }
  void apply_app_event(const qm_engine::AppEvent& event) override {
    inner_->apply_app_event(event);
  }
  qm_engine::FrameStatus frame() override {
    qm_engine::FrameStatus status = inner_->frame();
    if (!std::holds_alternative<qm_engine::FrameStatus::Drawn>(status.value)) return status;
    drawn_ = Clock::now();
    return {qm_engine::FrameStatus::Finished{}};
  }
  qm_engine::FrameHistory& frame_history() override { return inner_->frame_history(); }

 private:
  std::unique_ptr<qm_engine::Renderer> inner_;
  std::optional<Clock::time_point>& drawn_;
};

void BM_WindowToFirstFrame(benchmark::State& state) {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
    state.SkipWithError("no display");
    return;
  }
  const std::vector<std::string> args = {"--preview", "home"};
  const auto options = std::get<LaunchOptions>(*parse_options(args));
  for (auto _ : state) {
    std::optional<Clock::time_point> drawn;
    WindowEngine engine = real_window_engine();
    engine.builder = qm_engine::renderer_builder(
        [real = std::move(engine.builder), &drawn](qm_engine::RendererSetup& setup,
                                                   qm_engine::RenderContext context)
            -> std::expected<std::unique_ptr<qm_engine::Renderer>, std::string> {
          auto built = real->build(setup, std::move(context));
          if (!built) return built;
          return std::make_unique<FirstFrame>(std::move(*built), drawn);
        });
    const auto start = Clock::now();
    auto ran = run_preview(options, std::move(engine));
    if (!ran || !drawn) {
      state.SkipWithError(ran ? "no frame was drawn" : ran.error().to_string().c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(*drawn - start).count());
  }
}
BENCHMARK(BM_WindowToFirstFrame)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
