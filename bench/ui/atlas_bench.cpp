// What masks cost: rasterising icons, blurring a glow, and an atlas that keeps evicting.
#include <benchmark/benchmark.h>

#include <random>

#include "ui/atlas.hpp"
#include "ui/icons.hpp"

namespace {

using namespace qm_ui;

// All fifteen built-in icons at one side.
void BM_IconMasks(benchmark::State& state) {
  const auto side = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state)
    for (std::uint8_t i = 0; i < kBuiltinIconCount; ++i)
      benchmark::DoNotOptimize(icon_mask(i, side));
}
BENCHMARK(BM_IconMasks)->Arg(24)->Arg(48)->Unit(benchmark::kMicrosecond);

// A 20 × 28 glyph glow at sigma 1, 6 (factor 2) and 24 (factor 4).
void BM_GlowBlur(benchmark::State& state) {
  RasterMask glyph;
  glyph.width = 20;
  glyph.height = 28;
  glyph.coverage.resize(20 * 28);
  std::mt19937 rng(1);
  for (auto& c : glyph.coverage) c = static_cast<std::uint8_t>(rng());
  const auto sigma = static_cast<float>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(blur_mask(glyph, sigma));
}
BENCHMARK(BM_GlowBlur)->Arg(1)->Arg(6)->Arg(24)->Unit(benchmark::kMicrosecond);

// Rebuilds that each bring 200 new glyph-sized masks into a full atlas, so that every store
// evicts.
void BM_AtlasChurn(benchmark::State& state) {
  UiAtlas atlas;
  RasterMask m;
  m.width = 30;
  m.height = 30;
  m.coverage.assign(900, 128);
  std::uint32_t glyph = 0;
  for (std::uint32_t i = 0; i < 5000; ++i) atlas.store(GlyphMaskKey{GlyphKey{.glyph = glyph++}}, m);
  for (auto _ : state) {
    atlas.advance_frame();
    for (int i = 0; i < 200; ++i) atlas.store(GlyphMaskKey{GlyphKey{.glyph = glyph++}}, m);
    benchmark::DoNotOptimize(atlas.take_uploads());
  }
}
BENCHMARK(BM_AtlasChurn)->Unit(benchmark::kMicrosecond);

}  // namespace
