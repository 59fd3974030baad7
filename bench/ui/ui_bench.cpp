// Rebuilding, laying out and painting a launcher-sized screen (about 500 nodes) per frame, with
// the launcher's fonts.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/ui/reference_screen.hpp"

namespace {

using namespace qm_ui;
using qm_bench::launcher_fonts;
using qm_bench::LauncherLikeApp;

void BM_RebuildLayoutPaint(benchmark::State& state) {
  Ui ui{launcher_fonts()};
  LauncherLikeApp app;
  ui.images().insert("art", UiImage{std::vector<std::uint8_t>(16 * 9 * 4, 255), 16, 9});
  double time = 0;
  std::uint32_t width = 1600;
  // The screen's first frame shapes every text and fills the atlas: set-up, and far slower
  // than the frames measured, so that in the loop it would weigh by how few they are.
  ui.frame(app, Viewport{width, 900, 1, 1}, time);
  time += 1.0 / 60.0;
  for (auto _ : state) {
    // A size change each frame makes every frame lay out again.
    width = width == 1600 ? 1601 : 1600;
    auto result = ui.frame(app, Viewport{width, 900, 1, 1}, time);
    benchmark::DoNotOptimize(result.draw_list->quads.size());
    time += 1.0 / 60.0;
  }
  state.counters["nodes"] = app.nodes;
  state.counters["quads"] = static_cast<double>(ui.draw_list().quads.size());
}
BENCHMARK(BM_RebuildLayoutPaint)->Unit(benchmark::kMicrosecond);

void BM_RebuildPaintKeepingLayout(benchmark::State& state) {
  Ui ui{launcher_fonts()};
  LauncherLikeApp app;
  double time = 0;
  ui.frame(app, Viewport{1600, 900, 1, 1}, time);  // set-up: the first frame, as above
  time += 1.0 / 60.0;
  for (auto _ : state) {
    auto result = ui.frame(app, Viewport{1600, 900, 1, 1}, time);
    benchmark::DoNotOptimize(result.draw_list->quads.size());
    time += 1.0 / 60.0;
  }
  state.counters["nodes"] = app.nodes;
}
BENCHMARK(BM_RebuildPaintKeepingLayout)->Unit(benchmark::kMicrosecond);

}  // namespace
