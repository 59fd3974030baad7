// What stills cost a capture run: a 64-step Triangle script at 256 × 256 run through the
// renderer with the runner's settings, with a still on every recorded step (target Every 1)
// against the same script with target None, in one program run. The goal is at most 2.5× the
// wall time per recorded step; the counter "ms_per_step" gives each side's figure. The window
// (Xvfb, DISPLAY must be set) and the GPU instance are made once; each iteration builds a
// renderer (untimed) and times its frames from the first to the one that finishes the run.

#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/render/bench_window.hpp"
#include "platform/gpu/gpu.hpp"
#include "render/capture/scene_choice.hpp"
#include "render/renderer.hpp"
#include "render/tests/renderer_harness.hpp"
#include "tools/capture_run/options.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qm_render;

constexpr std::uint32_t kSide = 256;
constexpr std::uint32_t kSteps = 64;
constexpr std::string_view kScript =
    "Script(scene: Triangle, window: (256, 256), warmup_seconds: 0, timestep_hz: 64, "
    "duration_seconds: 1.0)";
// A frame that never finishes the run would hang the benchmark; far more than 64 steps need.
constexpr int kMaxFrames = 10'000;

// The settings qm-capture-run makes of the script and `args`.
RenderConfig runner_config(std::vector<std::string> args) {
  auto script = capture::Script::parse(kScript);
  if (!script) throw std::runtime_error(script.error().to_string());
  auto options = qm_capture_run::parse_command_line(args);
  if (!options) throw std::runtime_error(options.error().message);
  auto scene = capture::scene_choice(script->scene, nullptr);
  if (!scene) throw std::runtime_error(scene.error());
  return qm_capture_run::render_config(*options, *script, *scene);
}

void run_script(benchmark::State& state, bool stills) {
  auto& s = qm_render::bench::bench_window<kSide>();
  qm_render::testing::LogLines quiet("error");
  const fs::path dir =
      fs::temp_directory_path() / ("qm-bench-capture-run-" + std::to_string(::getpid()));
  std::vector<std::string> args = {"triangle.ron"};
  if (stills) {
    args.insert(args.end(), {"--stills", dir.string(), "--every", "1"});
  }
  const RenderConfig config = runner_config(args);
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto setup = qm_render::testing::make_setup(s.instance, s.window, config);
    if (!setup) throw std::runtime_error(setup.error());
    auto renderer = Renderer::create(*setup, qm_render::testing::start_for(kSide, kSide));
    if (!renderer) throw std::runtime_error(renderer.error().to_string());
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    int frames = 0;
    for (;; ++frames) {
      const qm_engine::FrameStatus status = (*renderer)->frame();
      if (std::holds_alternative<qm_engine::FrameStatus::Finished>(status.value)) break;
      if (const auto* error = std::get_if<qm_engine::FrameStatus::Error>(&status.value)) {
        throw std::runtime_error(error->text);
      }
      if (frames == kMaxFrames) throw std::runtime_error("the run never finished");
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    renderer->reset();
    state.ResumeTiming();
  }
  fs::remove_all(dir);
  state.counters["ms_per_step"] =
      benchmark::Counter(seconds * 1000.0 / (static_cast<double>(state.iterations()) * kSteps));
}

void BM_CaptureRunTriangleNone(benchmark::State& state) { run_script(state, false); }
BENCHMARK(BM_CaptureRunTriangleNone)->Unit(benchmark::kMillisecond)->MinTime(5.0);

void BM_CaptureRunTriangleStillEveryStep(benchmark::State& state) { run_script(state, true); }
BENCHMARK(BM_CaptureRunTriangleStillEveryStep)->Unit(benchmark::kMillisecond)->MinTime(5.0);

}  // namespace
