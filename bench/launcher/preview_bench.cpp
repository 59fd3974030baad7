// Building the home preview state: one decode of the feature art, its fitted copies for the
// news thumbnails and the sample feed read. The goal: at most 1.5 × one decode of the feature
// art, the first case here, in the same run.
#include <benchmark/benchmark.h>

#include "launcher/app/launcher_app.hpp"
#include "launcher/screen/art.hpp"

namespace {

using namespace qm_launcher;

void BM_FeatureImageDecode(benchmark::State& state) {
  for (auto _ : state) {
    thumbs::Image image = screen::feature_image();
    benchmark::DoNotOptimize(image.rgba.data());
  }
}
BENCHMARK(BM_FeatureImageDecode)->Unit(benchmark::kMillisecond);

void BM_PreviewHome(benchmark::State& state) {
  for (auto _ : state) {
    auto app = LauncherApp::preview(PreviewState::Home, "Launcher 0.1.0 \u00b7 bench");
    benchmark::DoNotOptimize(app->thumbnails.size());
  }
}
BENCHMARK(BM_PreviewHome)->Unit(benchmark::kMillisecond);

}  // namespace
