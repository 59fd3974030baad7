// The launcher window's start-up on the main thread: run_window from the command line to the
// renderer factory's return (the app with its contexts, the window settings with the decoded
// icon, the launcher's fonts), with the engine's run and the GPU connector faked and the jobs
// recorded instead of started. The goal: at most 25 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "launcher/app/tests/fake_engine.hpp"
#include "launcher/app/tests/job_recorder.hpp"

namespace {

using namespace qm_launcher;

void BM_WindowStartUp(benchmark::State& state) {
  const auto scratch = std::filesystem::temp_directory_path() / "qm_bench_window_start";
  ::setenv("LOCALAPPDATA", (scratch / "appdata").c_str(), 1);
  const std::vector<std::string> args = {"--no-self-update"};
  const auto options = std::get<LaunchOptions>(*parse_options(args));
  for (auto _ : state) {
    auto record = std::make_shared<testing::EngineRecord>();
    auto ran = run_window(options, args, testing::fake_engine(record),
                          AppSeams{.jobs = std::make_shared<testing::JobRecorder>(),
                                   .executable = scratch / "qm-launcher"});
    if (!ran || !record->setup) state.SkipWithError("the window road failed");
    benchmark::DoNotOptimize(record->setup->fonts().get());
  }
  std::filesystem::remove_all(scratch);
}
BENCHMARK(BM_WindowStartUp)->Unit(benchmark::kMillisecond);

}  // namespace
