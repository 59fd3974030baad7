// The text system over the launcher's eight fonts: face choice, measuring, wrapping, letter
// spacing, upper case, carets, fallback, glyph masks and the layout cache.
#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <linebreak.h>

#include "base/log.hpp"
#include "ui/fonts/launcher_fonts.hpp"
#include "ui/tests/test_app.hpp"
#include "ui/text.hpp"
#include "ui/text_engine.hpp"

namespace qm_ui {
namespace {

using qm_ui::testing::launcher_fonts;

// Space Mono advances every letter by 612 units of 1000.
constexpr float kMonoAdvance = 0.612f;

TextFormat mono(float size, float line_height = 1.2f) {
  TextFormat f;
  f.family = 2;
  f.size = size;
  f.line_height = line_height;
  return f;
}

struct Text : ::testing::Test {
  std::shared_ptr<UiFonts> fonts = launcher_fonts();
  TextLayoutCache cache;
  TextLayout& get(std::string_view text, const TextFormat& f, float scale = 1,
                  std::uint64_t stamp = 1) {
    return cache.get(*fonts, text, f, scale, stamp);
  }
};

// ---------------------------------------------------------------- faces

struct Choice {
  std::uint8_t family;
  std::uint16_t weight;
  std::string_view name;         // family_name
  std::string_view face_family;  // the face chosen
  std::uint16_t face_weight;
};

constexpr Choice kChoices[] = {
    {1, 549, "Rajdhani", "Rajdhani", 700},  // above 500: heavier first
    {1, 550, "Rajdhani SemiBold", "Rajdhani SemiBold", 600},
    {1, 649, "Rajdhani SemiBold", "Rajdhani SemiBold", 600},
    {1, 650, "Rajdhani", "Rajdhani", 700},
    {1, 500, "Rajdhani", "Rajdhani", 400},  // 400 to 500: up to 500, then lighter
    {1, 300, "Rajdhani", "Rajdhani", 400},  // below 400: lighter, then heavier
    {1, 900, "Rajdhani", "Rajdhani", 700},  // heavier first, none: the heaviest below
    {0, 400, "Orbitron", "Orbitron", 400},
    {0, 450, "Orbitron", "Orbitron", 400},
    {0, 600, "Orbitron", "Orbitron", 700},
    {0, 800, "Orbitron", "Orbitron", 900},
    {0, 900, "Orbitron", "Orbitron", 900},
    {0, 100, "Orbitron", "Orbitron", 400},
    {2, 400, "Space Mono", "Space Mono", 400},
    {2, 700, "Space Mono", "Space Mono", 700},
    {7, 500, "Space Mono", "Space Mono", 400},  // every family from 2 up is Space Mono
};

TEST_F(Text, FamilyAndWeightChoice) {
  for (const Choice& c : kChoices) {
    TextFormat f;
    f.family = c.family;
    f.weight = c.weight;
    SCOPED_TRACE(::testing::Message() << int(c.family) << " at " << c.weight);
    EXPECT_EQ(family_name(f), c.name);
    const auto face = fonts->match(family_name(f), f.weight);
    ASSERT_TRUE(face.has_value());
    EXPECT_EQ(fonts->face_info(*face).family, c.face_family);
    EXPECT_EQ(fonts->face_info(*face).weight, c.face_weight);
  }
  EXPECT_FALSE(fonts->match("Helvetica", 400).has_value());  // no system fonts
}

TEST(LauncherFonts, EachRegistersWithItsFamilyAndWeight) {
  struct Want {
    std::string_view family;
    std::uint16_t weight;
  };
  constexpr Want kWant[] = {{"Orbitron", 400},   {"Orbitron", 700},          {"Orbitron", 900},
                            {"Rajdhani", 400},   {"Rajdhani SemiBold", 600}, {"Rajdhani", 700},
                            {"Space Mono", 400}, {"Space Mono", 700}};
  const auto files = launcher_font_files();
  ASSERT_EQ(files.size(), 8u);
  std::size_t all_faces = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].family);
    UiFonts one;
    one.add_font({files[i].latin.begin(), files[i].latin.end()});
    const bool split = !files[i].latin_ext.empty();
    if (split) one.add_font({files[i].latin_ext.begin(), files[i].latin_ext.end()});
    ASSERT_EQ(one.font_count(), split ? 2u : 1u);
    for (std::uint32_t face = 0; face < one.font_count(); ++face) {
      EXPECT_EQ(one.face_info(face).family, kWant[i].family);
      EXPECT_EQ(one.face_info(face).weight, kWant[i].weight);
      EXPECT_FALSE(one.face_info(face).italic);
    }
    EXPECT_EQ(files[i].weight, kWant[i].weight);
    auto woff2 = [](std::span<const std::uint8_t> b) {
      return b.size() > 4 && b[0] == 'w' && b[1] == 'O' && b[2] == 'F' && b[3] == '2';
    };
    EXPECT_TRUE(woff2(files[i].latin));
    EXPECT_TRUE(!split || woff2(files[i].latin_ext));
    all_faces += one.font_count();
  }
  EXPECT_EQ(files[2].family, "Orbitron Black");  // the file's own family name
  UiFonts all;
  register_launcher_fonts(all);
  EXPECT_EQ(all.font_count(), all_faces);
  EXPECT_EQ(all.face_info(0).family, "Orbitron");
  EXPECT_EQ(all.face_info(static_cast<std::uint32_t>(all_faces - 1)).family, "Space Mono");
}

TEST(UiFontsDatabase, AFileWithoutAFaceAddsNothing) {
  std::ostringstream lines;
  qm::log::install({.filter = qm::log::Filter::default_filter(), .colour = false, .out = &lines});
  UiFonts fonts;
  fonts.add_font({});
  fonts.add_font({'w', 'O', 'F', '2', 0, 1, 0, 0});
  qm::log::install({.filter = qm::log::Filter::default_filter(), .colour = false});
  EXPECT_EQ(fonts.font_count(), 0u);
  EXPECT_NE(lines.str().find(
                "WARN qm_ui::text: a font file has no face that can be read; it is left out"),
            std::string::npos)
      << lines.str();
  // Without faces a text has no glyphs but still its lines.
  TextLayoutCache cache;
  auto& l = cache.get(fonts, "a\nb", TextFormat{}, 1, 1);
  EXPECT_TRUE(l.glyphs(fonts, false, 0).empty());
  EXPECT_EQ(l.measure(fonts, false, 0), (std::array<float, 2>{0, 2 * 16 * 1.2f}));
}

// ---------------------------------------------------------------- measuring and wrapping

TEST_F(Text, MeasuresTheWidestLineAndTheLastLineBottom) {
  const float a = kMonoAdvance * 20;
  EXPECT_EQ(get("", mono(20)).measure(*fonts, false, 0), (std::array<float, 2>{0, 24}));
  const auto one = get("abcd", mono(20)).measure(*fonts, false, 0);
  EXPECT_NEAR(one[0], 4 * a, 1e-3);
  EXPECT_FLOAT_EQ(one[1], 24);
  const auto two = get("ab\nabcdef\n", mono(20, 1.5f)).measure(*fonts, false, 0);
  EXPECT_NEAR(two[0], 6 * a, 1e-3);
  EXPECT_FLOAT_EQ(two[1], 3 * 30);  // the empty last line counts
  // Twice the scale, twice the size.
  const auto big = get("abcd", mono(20), 2).measure(*fonts, false, 0);
  EXPECT_NEAR(big[0], 8 * a, 1e-3);
  EXPECT_FLOAT_EQ(big[1], 48);
  // A proportional face: narrow letters are narrower.
  TextFormat r;
  r.family = 1;
  EXPECT_LT(get("iiii", r).measure(*fonts, false, 0)[0],
            get("MMMM", r).measure(*fonts, false, 0)[0]);
}

TEST_F(Text, WrapsBetweenWordsAtTheWidth) {
  const float a = kMonoAdvance * 10;
  auto& l = get("aaaa bbbb cccc", mono(10, 2));
  struct Case {
    bool wrap;
    float width;
    float widest;  // in letters
    int lines;
  };
  const Case cases[] = {
      {false, 0, 14, 1},
      {true, 100, 14, 1},
      {true, 9.5f * a, 9, 2},  // "aaaa bbbb " + "cccc": the space at the wrap hangs
      {true, 9 * a + 0.01f, 9, 2},
      {true, 8.9f * a, 4, 3},  // "aaaa " "bbbb " "cccc"
      {true, 2 * a, 4, 3},     // a word wider than the line overflows; it is not split
      {true, 0, 4, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.wrap << " " << c.width);
    const auto m = l.measure(*fonts, c.wrap, c.width);
    EXPECT_NEAR(m[0], c.widest * a, 1e-3);
    EXPECT_FLOAT_EQ(m[1], static_cast<float>(c.lines) * 20);
  }
  // Glyphs of the wrapped text start each line at x 0, a line further down.
  const auto g = l.glyphs(*fonts, true, 9.5f * a);
  ASSERT_EQ(g.size(), 14u);
  EXPECT_EQ(g[10].x, 0);
  EXPECT_EQ(g[10].y - g[0].y, 20);
}

TEST_F(Text, LetterSpacingIsAddedAfterEveryLetter) {
  TextFormat f = mono(16);
  const float plain = get("abcd", f).measure(*fonts, false, 0)[0];
  f.letter_spacing = 0.25f;  // 4 pixels
  auto& spaced = get("abcd", f);
  EXPECT_NEAR(spaced.measure(*fonts, false, 0)[0], plain + 16, 1e-3);
  const auto g = spaced.glyphs(*fonts, false, 0);
  ASSERT_EQ(g.size(), 4u);
  const float step = kMonoAdvance * 16 + 4;  // 13.792: bins carry the fraction
  for (std::size_t i = 0; i < 4; ++i) {
    const float x = static_cast<float>(g[i].x) + static_cast<float>(g[i].key.x_bin) / kSubpixelBins;
    EXPECT_NEAR(x, static_cast<float>(i) * step, 1.0f / 8 + 1e-4);
  }
}

TEST_F(Text, UpperCaseShowsSharpSAsTwoCapitalsAndKeysOnTheTextAsGiven) {
  TextFormat f = mono(10);
  f.upper = 1;
  auto& upper = get("straße", f);
  auto& plain = get("STRASSE", mono(10));
  const auto a = upper.glyphs(*fonts, false, 0);
  const auto b = plain.glyphs(*fonts, false, 0);
  ASSERT_EQ(a.size(), 7u);
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].key, b[i].key);
    EXPECT_EQ(a[i].x, b[i].x);
  }
  // The key holds "straße", so asking again finds the same layout.
  EXPECT_EQ(&get("straße", f), &upper);
  EXPECT_EQ(cache.size(), 2u);
  // Carets index the text as given: after "ß" (byte 6) comes the second S's right edge.
  const float adv = kMonoAdvance * 10;
  EXPECT_NEAR(upper.caret("straße", 4).x, 4 * adv, 1e-3);  // before ß
  EXPECT_NEAR(upper.caret("straße", 6).x, 6 * adv, 1e-3);  // after ß
  EXPECT_NEAR(upper.caret("straße", 7).x, 7 * adv, 1e-3);  // the end
}

// ---------------------------------------------------------------- carets

TEST_F(Text, CaretPlaces) {
  const float a = kMonoAdvance * 10;
  const float lh = 20;
  struct Case {
    std::string_view text;
    std::uint64_t index;
    std::optional<float> wrap;
    float x;    // letters
    float top;  // lines
  };
  const Case cases[] = {
      {"", 0, {}, 0, 0},  // an empty text: x 0, one line tall
      {"ab", 0, {}, 0, 0},
      {"ab", 1, {}, 1, 0},
      {"ab", 2, {}, 2, 0},    // the end of the line: right of the last letter
      {"ab", 99, {}, 2, 0},   // past the end counts as the end
      {"ab\n", 3, {}, 0, 1},  // after a line break, nothing laid out there
      {"ab\ncd", 4, {}, 1, 1},
      {"ab\n\nc", 4, {}, 0, 2},      // an empty line in the middle
      {"aaaa bbbb", 4, 6.5f, 4, 0},  // on the space that hangs at the wrap
      {"aaaa bbbb", 5, 6.5f, 0, 1},  // the start of the wrapped line
      {"aaaa bbbb", 9, 6.5f, 4, 1},  // the end of a wrapped line
      {"aé", 1, {}, 1, 0},
      {"aé", 3, {}, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.text << "\" at " << c.index);
    auto& l = get(c.text, mono(10, 2));
    l.measure(*fonts, c.wrap.has_value(), c.wrap.value_or(0) * a);
    const CaretPlace p = l.caret(c.text, c.index);
    EXPECT_NEAR(p.x, c.x * a, 1e-3);
    EXPECT_FLOAT_EQ(p.top, c.top * lh);
    EXPECT_FLOAT_EQ(p.height, lh);
  }
}

TEST_F(Text, CentredLinesSitInTheMiddleOfTheWidth) {
  TextFormat f = mono(10);
  f.centred = 1;
  auto& l = get("ab", f);
  const auto g = l.glyphs(*fonts, true, 101);
  const float left = (101 - 2 * kMonoAdvance * 10) / 2;
  EXPECT_NEAR(static_cast<float>(g[0].x) + static_cast<float>(g[0].key.x_bin) / kSubpixelBins, left,
              0.126);
  EXPECT_NEAR(l.caret("ab", 0).x, left, 1e-3);
}

// ---------------------------------------------------------------- fallback

TEST_F(Text, ACharacterTheFaceLacksComesFromAnotherRegisteredFace) {
  TextFormat f;  // Orbitron has Latin letters only
  auto& l = get("Ał", f);
  const auto g = l.glyphs(*fonts, false, 0);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(fonts->face_info(g[0].key.font).family, "Orbitron");
  EXPECT_NE(g[1].key.glyph, 0u);  // not the missing-glyph box
  EXPECT_EQ(fonts->face_info(g[1].key.font).family,
            "Rajdhani");  // nearest weight, registered first
  EXPECT_EQ(fonts->face_info(g[1].key.font).weight, 400);
  // A split font is one family: Rajdhani's ő comes from its own extended Latin file.
  TextFormat r;
  r.family = 1;
  r.weight = 700;
  const auto h = get("oő", r).glyphs(*fonts, false, 0);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_NE(h[0].key.font, h[1].key.font);
  EXPECT_NE(h[1].key.glyph, 0u);
  EXPECT_EQ(fonts->face_info(h[1].key.font).family, "Rajdhani");
  EXPECT_EQ(fonts->face_info(h[1].key.font).weight, 700);
  // A character no face holds shows the chosen face's missing-glyph box.
  const auto none = get("\u4e2d", f).glyphs(*fonts, false, 0);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].key.glyph, 0u);
  EXPECT_EQ(fonts->face_info(none[0].key.font).family, "Orbitron");
}

TEST_F(Text, BytesThatAreNotUtf8AndControlsStillLayOut) {
  const std::string text = "a\xff\tb\r\nc";
  auto& l = get(text, mono(10));
  const auto g = l.glyphs(*fonts, false, 0);
  EXPECT_EQ(g.size(), 5u);  // a, U+FFFD, the tab as a space, b, c: the CR of CR LF shows nothing
  EXPECT_FLOAT_EQ(l.caret(text, 6).top, 12);
  EXPECT_NEAR(l.caret(text, 2).x, 2 * kMonoAdvance * 10, 1e-3);
  EXPECT_NEAR(l.caret(text, 4).x, 4 * kMonoAdvance * 10,
              1e-3);  // before the CR: the end of the line
  const auto m = l.measure(*fonts, false, 0);
  EXPECT_NEAR(m[0], 4 * kMonoAdvance * 10, 1e-3);
  EXPECT_FLOAT_EQ(m[1], 24);
}

// ---------------------------------------------------------------- glyph masks

// Flags (pairs of regional indicators) and U+FFFF used to abort the process inside the line
// breaker; they now break as text should: never inside a flag, and between flags.
TEST(LineBreaks, FlagsAndUFFFFBreakWithoutStoppingTheProcess) {
  const std::string au = "\xF0\x9F\x87\xA6\xF0\x9F\x87\xBA";  // AU
  const std::string nz = "\xF0\x9F\x87\xB3\xF0\x9F\x87\xBF";  // NZ
  const std::string n = "\xF0\x9F\x87\xB3";
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::pair<std::size_t, char>> expect;  // byte → break value after it
  };
  const Case cases[] = {
      {"a flag between letters",
       "a" + au + "b",
       {{0, LINEBREAK_ALLOWBREAK}, {4, LINEBREAK_NOBREAK}, {8, LINEBREAK_ALLOWBREAK}}},
      {"two flags",
       au + nz,
       {{3, LINEBREAK_NOBREAK}, {7, LINEBREAK_ALLOWBREAK}, {11, LINEBREAK_NOBREAK}}},
      {"an odd indicator left over", au + n, {{3, LINEBREAK_NOBREAK}, {7, LINEBREAK_ALLOWBREAK}}},
      {"a lone indicator", n + "x", {{0, LINEBREAK_INSIDEACHAR}}},
      {"U+FFFF", "a\xEF\xBF\xBF b", {{1, LINEBREAK_INSIDEACHAR}, {3, LINEBREAK_NOBREAK}}},
      {"a cut flag", "a\xF0\x9F\x87", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.text.data());
    std::vector<char> breaks(c.text.size(), LINEBREAK_NOBREAK);
    line_breaks({bytes, c.text.size()}, breaks);
    for (const auto& [at, value] : c.expect) {
      EXPECT_EQ(breaks[at], value) << "after byte " << at;
    }
  }
  // And through the shaper, which the launcher's news titles reach.
  TextLayout::Shaped shaped;
  shape_text(*launcher_fonts(), "Sydney " + au + " and Auckland " + nz + "\xEF\xBF\xBF",
             TextFormat{}, 1.0f, shaped);
  EXPECT_FALSE(shaped.glyphs.empty());
}

TEST(GlyphMaskCoverage, EachTexelKindGivesOneByte) {
  // Two rows of two texels; the second buffer is stored bottom-up (negative pitch).
  const std::uint8_t grey[] = {0, 10, 20, 30};
  EXPECT_EQ(mask_coverage(BitmapKind::Grey, grey, 2, 2, 2),
            (std::vector<std::uint8_t>{0, 10, 20, 30}));
  EXPECT_EQ(mask_coverage(BitmapKind::Grey, grey + 2, 2, 2, -2),
            (std::vector<std::uint8_t>{20, 30, 0, 10}));
  const std::uint8_t mono_bits[] = {0b1000'0000, 0b0100'0000};
  EXPECT_EQ(mask_coverage(BitmapKind::Mono, mono_bits, 2, 2, 1),
            (std::vector<std::uint8_t>{255, 0, 0, 255}));
  const std::uint8_t lcd[] = {3, 6, 9, 255, 255, 254};
  EXPECT_EQ(mask_coverage(BitmapKind::SubPixel, lcd, 2, 1, 6), (std::vector<std::uint8_t>{6, 254}));
  const std::uint8_t bgra[] = {1, 2, 3, 40, 5, 6, 7, 80};
  EXPECT_EQ(mask_coverage(BitmapKind::Colour, bgra, 2, 1, 8), (std::vector<std::uint8_t>{40, 80}));
}

TEST_F(Text, GlyphMasksCoverTheLetterAboveTheBaseline) {
  auto& l = get("H .", mono(32));
  const auto g = l.glyphs(*fonts, false, 0);
  ASSERT_EQ(g.size(), 3u);
  const auto h = fonts->glyph_mask(g[0].key);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->factor, 1u);
  EXPECT_EQ(h->coverage.size(), std::size_t{h->width} * h->height);
  // Space Mono's capitals stand about 0.7 em tall on the baseline.
  EXPECT_NEAR(static_cast<float>(h->height), 0.7f * 32, 2.0f);
  EXPECT_NEAR(h->top, static_cast<std::int32_t>(h->height), 1);
  EXPECT_GT(h->width, 10u);
  EXPECT_LT(h->width, 20u);
  // Solid stems and some edge coverage.
  EXPECT_EQ(*std::max_element(h->coverage.begin(), h->coverage.end()), 255);
  const auto partial = std::count_if(h->coverage.begin(), h->coverage.end(),
                                     [](auto v) { return v > 0 && v < 255; });
  EXPECT_GT(partial, 0);
  // The crossbar: the middle row is covered across.
  const std::size_t mid = h->height / 2;
  EXPECT_GT(h->coverage[mid * h->width + h->width / 2], 200);
  // A space has an empty image.
  const auto space = fonts->glyph_mask(g[1].key);
  ASSERT_TRUE(space.has_value());
  EXPECT_EQ(space->width * space->height, 0u);
  // A key naming no registered face has none.
  GlyphKey bad = g[0].key;
  bad.font = 1000;
  EXPECT_FALSE(fonts->glyph_mask(bad).has_value());
  // Another sub-pixel bin is the same letter moved by half a pixel.
  GlyphKey half = g[0].key;
  half.x_bin = static_cast<std::uint8_t>((half.x_bin + 2) % kSubpixelBins);
  const auto moved = fonts->glyph_mask(half);
  ASSERT_TRUE(moved.has_value());
  EXPECT_NE(moved->coverage, h->coverage);
  auto total = [](const RasterMask& m) {
    long sum = 0;
    for (auto v : m.coverage) sum += v;
    return sum;
  };
  EXPECT_NEAR(static_cast<double>(total(*moved)), static_cast<double>(total(*h)),
              0.05 * static_cast<double>(total(*h)));
}

// ---------------------------------------------------------------- cache

TEST_F(Text, TheCacheShapesEachKeyOnceAndKeepsOnlyWhatWasUsed) {
  TextFormat f;
  auto& a = get("Play", f, 1, 1);
  EXPECT_EQ(a.shapes, 1u);
  TextFormat red = f;
  red.colour = {1, 0, 0, 1};
  red.single_line = 1;
  red.glow = TextGlow{{1, 1, 1, 1}, 4};
  EXPECT_EQ(&get("Play", red, 1, 1), &a);  // colour, glow and single-line do not shape
  EXPECT_EQ(a.shapes, 1u);
  get("Play", f, 2, 1);  // another scale: another layout
  EXPECT_EQ(cache.size(), 2u);
  get("Play", f, 1, 2);
  cache.retain(2);  // the scale-2 text was not shown in rebuild 2
  EXPECT_EQ(cache.size(), 1u);
  cache.retain(3);
  EXPECT_EQ(cache.size(), 0u);
  auto& again = get("Play", f, 1, 4);  // shown again: shaped again
  EXPECT_EQ(again.shapes, 1u);
  EXPECT_EQ(again.stamp, 4u);
}

TEST_F(Text, MeasuringThenPaintingAtOneWidthLaysOutOnce) {
  auto& l = get("Measuring at 200 and painting at 200", TextFormat{});
  const float measure_width = 200 * 1.0f + 1;  // available width × scale + 1
  const float paint_width = 200 + 1.0f;        // content width + 1
  l.measure(*fonts, true, measure_width);
  EXPECT_EQ(l.relayouts, 1u);
  l.glyphs(*fonts, true, paint_width);
  EXPECT_EQ(l.relayouts, 1u);
  EXPECT_EQ(l.shapes, 1u);
  l.glyphs(*fonts, false, 0);  // unwrapped: lines broken again, nothing shaped
  EXPECT_EQ(l.relayouts, 2u);
  EXPECT_EQ(l.shapes, 1u);
}

// One layout painted at one width after another breaks its lines as a layout made for each
// width does, whether or not it was broken again: the widths between the same breaks keep its
// lines, and only those.
TEST_F(Text, AnotherWidthBreaksTheLinesAFreshLayoutBreaks) {
  const float a = kMonoAdvance * 10;
  struct Case {
    const char* text;
    TextFormat format;
  };
  const Case cases[] = {
      {"aaaa bbbb cccc dd e ffffff", mono(10, 2)},
      {"A frontier station on the rim, open to every pilot this week.", TextFormat{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto& shared = get(c.text, c.format);
    std::vector<float> widths;
    // Every edge of the mono text exactly, a hair either side, and a sweep up and back down.
    for (int k = 1; k <= 26; ++k)
      for (float d : {-0.01f, 0.0f, 0.01f}) widths.push_back(static_cast<float>(k) * a + d);
    for (float w = 20; w <= 420; w += 0.75f) widths.push_back(w);
    for (float w = 420; w >= 20; w -= 1.25f) widths.push_back(w);
    std::uint64_t relaid = 0;
    for (float w : widths) {
      SCOPED_TRACE(w);
      const auto before = shared.relayouts;
      const auto got = shared.glyphs(*fonts, true, w);
      relaid += shared.relayouts - before;
      TextLayoutCache fresh_cache;
      auto& fresh = fresh_cache.get(*fonts, c.text, c.format, 1, 1);
      const auto want = fresh.glyphs(*fonts, true, w);
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].x, want[i].x) << i;
        EXPECT_EQ(got[i].y, want[i].y) << i;
      }
      EXPECT_EQ(shared.measure(*fonts, true, w), fresh.measure(*fonts, true, w));
    }
    EXPECT_LT(relaid, widths.size() / 4) << "most widths keep the lines they had";
  }
}

}  // namespace
}  // namespace qm_ui
