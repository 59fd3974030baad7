// The frame history's per-frame cost (a record in, the ring full) and the end-of-run summary
// over a full ring, and the cost of translating one input event on the render thread.
#include <chrono>

#include <benchmark/benchmark.h>

#include "engine/frame.hpp"
#include "engine/input.hpp"

namespace {

using qm_engine::FrameHistory;
using qm_engine::Instant;

// Feeds `frames` synthetic frames, each with a spread-out wait and length; for i = 1 the wait is
// 300 + 7919 % 500 = 719 µs and the clock moves 16000 + 104729 % 3000 = 18729 µs, so waits stay in
// 300..799 µs and frames in 16000..18999 µs.
void fill(FrameHistory& history, std::size_t frames) {
  Instant clock{};
  for (std::size_t i = 0; i < frames; ++i) {
    history.begin_frame(clock);
    history.add_wait(std::chrono::microseconds(300 + (i * 7919) % 500));
    clock += std::chrono::microseconds(16000 + (i * 104729) % 3000);
    history.end_frame(clock, 800, 200);
  }
}

void BM_FrameHistoryRecord(benchmark::State& state) {
  // Filled with as many frames as the history is built with, so every timed record lands in a ring
  // that is already full.
  FrameHistory history(4096);
  fill(history, 4096);
  // An hour past the epoch lies well beyond the roughly 70 s that fill advanced the clock, so
  // timed frames always come after the filled ones.
  Instant clock = Instant{} + std::chrono::hours(1);
  for (auto _ : state) {
    history.begin_frame(clock);
    clock += std::chrono::milliseconds(16);
    history.end_frame(clock, 800, 200);
  }
}
BENCHMARK(BM_FrameHistoryRecord);

void BM_FrameHistorySummary(benchmark::State& state) {
  FrameHistory history(4096);
  fill(history, 4096);
  for (auto _ : state) {
    // Fetching the records is inside the timed loop, so the figure covers both the fetch and the
    // summary.
    const auto records = history.records();
    benchmark::DoNotOptimize(FrameHistory::summary(records));
  }
}
BENCHMARK(BM_FrameHistorySummary)->Unit(benchmark::kMicrosecond);

void BM_RecentStats(benchmark::State& state) {
  FrameHistory history(4096);
  fill(history, 4096);
  // Stats over the last 120 frames of a full history.
  for (auto _ : state) benchmark::DoNotOptimize(history.recent_stats(120));
}
BENCHMARK(BM_RecentStats);

void BM_TranslatePointerDrag(benchmark::State& state) {
  qm_engine::input::TranslationState translation;
  translation.dragging = true;
  // Each event carries a new position, one pixel further along both axes.
  float x = 0;
  for (auto _ : state) {
    x += 1;
    benchmark::DoNotOptimize(
        qm_engine::input::translate(translation, qm_engine::InputEvent::PointerMoved{x, x}, false));
  }
}
BENCHMARK(BM_TranslatePointerDrag);

}  // namespace
