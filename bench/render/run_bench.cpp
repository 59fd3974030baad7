// A capture run's own cost: per recorded frame, and at the end of a ten-minute run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "base/log.hpp"
#include "render/capture/run.hpp"

namespace {

using namespace std::chrono_literals;
using namespace qm_render;
using namespace qm_render::capture;

const ScriptRun::Clock::time_point kRunOrigin = ScriptRun::Clock::time_point{} + 1000h;
constexpr auto kFrameTime = std::chrono::nanoseconds(16'666'667);

CaptureSettings long_run(std::optional<std::filesystem::path> trace) {
  CaptureSettings settings;
  settings.name = "bench";
  settings.script.timestep_hz = 60;
  settings.script.duration_seconds = 100'000;
  settings.trace = std::move(trace);
  return settings;
}

void quiet() { qm::log::install({.filter = *qm::log::Filter::parse("off"), .colour = false}); }

CaptureFrameStats sample_stats(std::uint64_t frame) {
  CaptureFrameStats s;
  for (std::size_t p = 0; p < kPassCount; ++p) s.pass_cpu[p] = Duration(1000 * (p + frame % 7));
  s.submit_cpu = 120us;
  s.point_lights = 12;
  return s;
}

// One recorded frame of a run without a capture target: the clock's step, the due input
// (nothing due), the frame's statistics record and the move from the history into the log;
// the frame history's own begin and end are included.
void BM_RecordedStepWithoutTarget(benchmark::State& state) {
  quiet();
  std::ostringstream announce;
  CaptureRun run(long_run(std::nullopt), &announce);
  qm_engine::FrameHistory history(4096);
  auto now = kRunOrigin;
  for (auto _ : state) {
    const std::uint64_t frame = history.begin_frame(now);
    const RunStep step = run.step(now, frame);
    benchmark::DoNotOptimize(run.due_input(step.step, 1.0));
    history.end_frame(now + 4ms, 100, 10);
    run.store_stats(frame, sample_stats(frame));
    run.collect_history(history, frame);
    now += kFrameTime;
  }
  state.counters["logged"] = static_cast<double>(run.log()->rows().size());
}
// A ten-minute run's worth of frames: the statistics table grows by one record per frame.
BENCHMARK(BM_RecordedStepWithoutTarget)->Iterations(36'000)->Unit(benchmark::kMicrosecond);

// The end of a ten-minute run (36,000 recorded frames) with a trace path: the rest of the
// log, the summary and the trace built and written.
void BM_FinishRunWithTrace(benchmark::State& state) {
  quiet();
  const auto path = std::filesystem::temp_directory_path() / "qm-bench-run-trace.json";
  std::ostringstream announce;
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<CaptureRun> run(std::in_place, long_run(path), &announce);
    qm_engine::FrameHistory history(4096);
    auto now = kRunOrigin;
    for (std::uint64_t i = 0; i < 36'000; ++i) {
      const std::uint64_t frame = history.begin_frame(now);
      run->step(now, frame);
      history.end_frame(now + 4ms, 100, 10);
      history.set_gpu_time(frame, 3ms);
      run->store_stats(frame, sample_stats(frame));
      run->collect_history(history, frame);
      PassGpuTimes gpu{};
      gpu[index(Pass::Ui)] = 200us;
      run->set_pass_gpu(frame, gpu);
      now += kFrameTime;
    }
    std::optional<FrameCsv> csv;
    state.ResumeTiming();
    finish_run(csv, run, history, TraceRig{.gpu = "llvmpipe", .present_mode = "Fifo"});
  }
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(path));
  std::filesystem::remove(path);
}
BENCHMARK(BM_FinishRunWithTrace)->Unit(benchmark::kMillisecond);

}  // namespace
