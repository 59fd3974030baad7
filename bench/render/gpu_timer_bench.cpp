// The GPU timer's CPU cost per frame, beside the cost of recording the frame's passes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "platform/gpu/gpu.hpp"
#include "render/gpu_timer.hpp"
#include "render/timings.hpp"

namespace {

using namespace qm_gpu;
using qm_render::Pass;
using Clock = std::chrono::steady_clock;

struct TimerGpu {
  Instance instance;
  Device device;
  Queue queue;
};

TimerGpu& timer_gpu() {
  static TimerGpu* g = [] {
    auto* out = new TimerGpu;
    auto instance = Instance::create();
    if (!instance) std::abort();
    out->instance = *instance;
    auto adapter = out->instance.request_adapter();
    if (!adapter) std::abort();
    auto device = adapter->request_device({.required_features = adapter->features()});
    if (!device) std::abort();
    out->device = *device;
    out->queue = out->device.queue();
    return out;
  }();
  return *g;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One frame of the timer's calls with 20 timed passes: the collect of an earlier frame,
// begin_frame, per pass pass_writes and record_cpu, resolve and read_back. Only these calls
// are timed; recording the passes, submitting and the (waiting) poll are not.
void BM_GpuTimerFrame(benchmark::State& state) {
  TimerGpu& g = timer_gpu();
  auto timer = qm_render::GpuTimer::create(g.device, g.queue);
  if (!timer) {
    state.SkipWithError("no timestamp queries");
    return;
  }
  qm_render::PassTimings timings;
  std::uint64_t frame = 0;
  std::uint64_t results = 0;
  for (auto _ : state) {
    g.device.poll(PollType::Wait);
    CommandEncoder encoder = g.device.create_command_encoder({.label = "frame"});
    double spent = 0.0;

    auto start = Clock::now();
    results += timer->collect().size();
    std::optional<qm_render::FrameTiming> timing = timer->begin_frame(frame++);
    spent += seconds_since(start);
    for (const Pass pass : qm_render::kPassFrameOrder) {
      start = Clock::now();
      std::optional<std::pair<std::uint32_t, std::uint32_t>> writes;
      if (timing) writes = timer->pass_writes(*timing, pass);
      spent += seconds_since(start);

      std::optional<PassTimestampWrites> tw;
      if (writes) {
        tw = PassTimestampWrites{.query_set = timer->query_set(),
                                 .beginning_of_pass_write_index = writes->first,
                                 .end_of_pass_write_index = writes->second};
      }
      encoder.begin_compute_pass({.label = "pass", .timestamp_writes = tw}).end();

      start = Clock::now();
      timings.record_cpu(pass, std::chrono::microseconds(100));
      spent += seconds_since(start);
    }
    start = Clock::now();
    timer->resolve(encoder);
    spent += seconds_since(start);

    g.queue.submit(encoder.finish());

    start = Clock::now();
    timer->read_back(g.queue, std::move(timing));
    benchmark::DoNotOptimize(timings.take_frame());
    spent += seconds_since(start);
    state.SetIterationTime(spent);
  }
  state.counters["results_per_frame"] =
      benchmark::Counter(static_cast<double>(results) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_GpuTimerFrame)->UseManualTime()->Unit(benchmark::kMicrosecond);

// For comparison: recording the same 20 empty passes (with their timestamp writes) into an
// encoder, which the frame does whether or not it is timed.
void BM_Record20EmptyPasses(benchmark::State& state) {
  TimerGpu& g = timer_gpu();
  auto timer = qm_render::GpuTimer::create(g.device, g.queue);
  if (!timer) {
    state.SkipWithError("no timestamp queries");
    return;
  }
  for (auto _ : state) {
    CommandEncoder encoder = g.device.create_command_encoder({.label = "frame"});
    const auto start = Clock::now();
    for (std::uint32_t n = 0; n < 20; ++n) {
      const PassTimestampWrites tw{.query_set = timer->query_set(),
                                   .beginning_of_pass_write_index = 2 * n,
                                   .end_of_pass_write_index = 2 * n + 1};
      encoder.begin_compute_pass({.label = "pass", .timestamp_writes = tw}).end();
    }
    state.SetIterationTime(seconds_since(start));
    g.queue.submit(encoder.finish());
    g.device.poll(PollType::Wait);
  }
}
BENCHMARK(BM_Record20EmptyPasses)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
