// Shaping and laying out a launcher screen's worth of text (about 150 texts, a third of them
// wrapped in narrow columns), with an empty layout cache every frame (cold: every text shaped)
// and with the cache kept from the frame before (warm: looked up, nothing shaped).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ui/fonts/launcher_fonts.hpp"
#include "ui/text.hpp"

namespace {

using namespace qm_ui;

// One text of the screen; width is in unscaled units and lay_out scales it by 1.25 before use.
struct ScreenText {
  std::string text;
  TextFormat format;
  bool wrap;
  float width;
};

// Builds 1 + 47 × 2 + 48 × 2 = 191 texts. Headings and bodies carry their index, so they are
// distinct, but labels cycle i % 9 + 1, so the 47 labels give at most nine different strings.
std::vector<ScreenText> screen() {
  std::vector<ScreenText> out;
  TextFormat heading;
  heading.family = 0;
  heading.size = 22;
  heading.weight = 700;
  TextFormat body;
  body.family = 1;
  body.size = 15;
  body.weight = 500;
  body.line_height = 1.52f;
  TextFormat label;
  label.family = 2;
  label.size = 12;
  label.weight = 700;
  label.letter_spacing = 0.25f;
  label.upper = 1;
  out.push_back({"CINDRAL SPACE", heading, false, 0});
  for (int i = 0; i < 47; ++i) {
    out.push_back(
        {"Patch notes for season " + std::to_string(i) + ": new ships, fixes and a Łódź outpost",
         body, true, 240});
    out.push_back(
        {"Two days ago · " + std::to_string(i % 9 + 1) + " minute read", label, false, 0});
  }
  for (int i = 0; i < 48; ++i) {
    out.push_back({"Outpost " + std::to_string(i), heading, false, 0});
    out.push_back({"A frontier station on the rim, open to every pilot this week. Dock " +
                       std::to_string(i) + " has fuel, repairs and a market.",
                   body, true, 220});
  }
  return out;
}

// A function-local static, so the fonts are registered once per process, on the first call, and
// every benchmark here shares them.
const std::shared_ptr<UiFonts>& fonts() {
  static const std::shared_ptr<UiFonts> f = [] {
    auto made = std::make_shared<UiFonts>();
    register_launcher_fonts(*made);
    return made;
  }();
  return f;
}

// Gets each text's layout at scale 1.25 with this pass's stamp, measures it and counts its glyphs
// at width × 1.25 + 1 (240 becomes 301), then calls retain with the same stamp, as the end of a
// frame would; returns the glyph total.
std::size_t lay_out(TextLayoutCache& cache, const std::vector<ScreenText>& texts,
                    std::uint64_t stamp) {
  UiFonts& db = *fonts();
  std::size_t glyphs = 0;
  for (const auto& t : texts) {
    TextLayout& l = cache.get(db, t.text, t.format, 1.25f, stamp);
    benchmark::DoNotOptimize(l.measure(db, t.wrap, t.width * 1.25f + 1));
    glyphs += l.glyphs(db, t.wrap, t.width * 1.25f + 1).size();
  }
  cache.retain(stamp);
  return glyphs;
}

void BM_TextScreenColdCache(benchmark::State& state) {
  const auto texts = screen();
  std::size_t glyphs = 0;
  for (auto _ : state) {
    // A new cache each iteration, so every get must build its layout; the fixed stamp 1 is enough
    // since the cache is thrown away.
    TextLayoutCache cache;
    glyphs = lay_out(cache, texts, 1);
    benchmark::DoNotOptimize(glyphs);
  }
  state.counters["texts"] = static_cast<double>(texts.size());
  state.counters["glyphs"] = static_cast<double>(glyphs);
}
BENCHMARK(BM_TextScreenColdCache)->Unit(benchmark::kMicrosecond);

void BM_TextScreenWarmCache(benchmark::State& state) {
  const auto texts = screen();
  TextLayoutCache cache;
  std::uint64_t stamp = 1;
  // Fills the cache untimed; each timed pass bumps the stamp so every entry is stamped with the
  // current pass before retain runs.
  lay_out(cache, texts, stamp);
  std::size_t glyphs = 0;
  for (auto _ : state) {
    glyphs = lay_out(cache, texts, ++stamp);
    benchmark::DoNotOptimize(glyphs);
  }
  state.counters["texts"] = static_cast<double>(texts.size());
  state.counters["glyphs"] = static_cast<double>(glyphs);
}
BENCHMARK(BM_TextScreenWarmCache)->Unit(benchmark::kMicrosecond);

// Every glyph mask of the screen, as the atlas asks for them the first time.
void BM_TextScreenGlyphMasks(benchmark::State& state) {
  const auto texts = screen();
  TextLayoutCache cache;
  UiFonts& db = *fonts();
  std::vector<GlyphKey> keys;
  for (const auto& t : texts)
    for (const auto& g :
         cache.get(db, t.text, t.format, 1.25f, 1).glyphs(db, t.wrap, t.width * 1.25f + 1))
      keys.push_back(g.key);
  // Sort and unique leave each key once, so each iteration asks for every distinct mask exactly
  // once.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (auto _ : state)
    for (const auto& k : keys) benchmark::DoNotOptimize(db.glyph_mask(k));
  state.counters["masks"] = static_cast<double>(keys.size());
}
BENCHMARK(BM_TextScreenGlyphMasks)->Unit(benchmark::kMicrosecond);

// Registering the eight fonts (FreeType unpacks each WOFF2 file): the window's start-up cost.
void BM_RegisterLauncherFonts(benchmark::State& state) {
  for (auto _ : state) {
    // A new UiFonts each iteration, so every iteration registers all the fonts from scratch.
    UiFonts f;
    register_launcher_fonts(f);
    benchmark::DoNotOptimize(f.font_count());
  }
}
BENCHMARK(BM_RegisterLauncherFonts)->Unit(benchmark::kMillisecond);

}  // namespace
