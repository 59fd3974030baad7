// The GUI layers' parts that need no device: the painter's scissors and program, and the label
// fonts on a bare Dear ImGui context.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <imgui.h>

#include "platform/wgsl/wgsl.hpp"
#include "render/gui/fonts.hpp"
#include "render/gui/layer.hpp"
#include "render/gui/painter.hpp"
#include "render/shaders.hpp"
#include "render/tests/gui_context.hpp"

namespace qm_render::gui {
namespace {

using qm_render::testing::BareContext;

TEST(GuiScissor, ClipRectanglesAreScaledRoundedOutwardAndCutToTheTarget) {
  struct Case {
    const char* name;
    std::array<float, 4> clip;  // x0, y0, x1, y1 in points
    float pixels_per_point;
    std::array<std::uint32_t, 2> target;
    std::optional<GuiScissor> expected;
  };
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"whole pixels", {10, 20, 110, 70}, 1, {256, 128}, GuiScissor{10, 20, 100, 50}},
      {"fractions round outward",
       {10.4f, 20.6f, 30.2f, 40.5f},
       1,
       {256, 128},
       GuiScissor{10, 20, 21, 21}},
      {"two pixels per point", {10, 20, 60, 40}, 2, {256, 128}, GuiScissor{20, 40, 100, 40}},
      {"partly outside", {200, 100, 300, 150}, 1, {256, 128}, GuiScissor{200, 100, 56, 28}},
      {"left of and above the target", {-50, -20, 30, 10}, 1, {256, 128}, GuiScissor{0, 0, 30, 10}},
      {"wholly outside", {300, 10, 400, 20}, 1, {256, 128}, std::nullopt},
      {"empty", {40, 40, 40, 60}, 1, {256, 128}, std::nullopt},
      {"inverted", {60, 40, 40, 60}, 1, {256, 128}, std::nullopt},
      {"infinite", {-kInf, -kInf, kInf, kInf}, 1, {256, 128}, GuiScissor{0, 0, 256, 128}},
      {"not a number", {kNan, 0, 50, 50}, 1, {256, 128}, GuiScissor{0, 0, 50, 50}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gui_scissor(c.clip, c.pixels_per_point, c.target), c.expected) << c.name;
}

TEST(GuiPainter, ItsProgramPassesBothCheckers) {
  EXPECT_FALSE(kPainterWgsl.empty());
  const auto compiled = shaders::compile(kPainterProgram, kPainterWgsl);
  EXPECT_TRUE(compiled) << compiled.error().fmt();
  EXPECT_TRUE(qm_wgsl::check(kPainterWgsl));
}

TEST(LabelFonts, RajdhaniBoldCoversPolishAndIsTheDefaultFontsLastFallback) {
  BareContext labels(true);
  ASSERT_NE(labels.bold(), nullptr);
  EXPECT_EQ(std::string(labels.bold()->ConfigData->Name).rfind(kBoldFontName, 0), 0U);
  EXPECT_EQ(labels.bold()->FontSize, kBoldBakePixels);
  // "Łódź": Ł and ź come from the latin-ext file, ó from the latin one.
  for (ImWchar c : {ImWchar(0x0141), ImWchar(0x00F3), ImWchar('d'), ImWchar(0x017A)}) {
    EXPECT_NE(labels.bold()->FindGlyphNoFallback(c), nullptr) << c;
    EXPECT_NE(labels.default_font()->FindGlyphNoFallback(c), nullptr) << c;
  }
  // The HUD's default font alone has no Ł.
  BareContext hud(false);
  EXPECT_EQ(hud.default_font()->FindGlyphNoFallback(0x0141), nullptr);
  EXPECT_NE(hud.default_font()->FindGlyphNoFallback('d'), nullptr);
}

TEST(LabelFonts, BoldTextIsLaidOutDifferentlyFromTheDefaultFont) {
  BareContext labels(true);
  const char* text = "Cargo bay";
  const ImVec2 bold = labels.bold()->CalcTextSizeA(34, 1e9f, 0, text);
  const ImVec2 plain = labels.default_font()->CalcTextSizeA(34, 1e9f, 0, text);
  EXPECT_GT(bold.x, 0);
  EXPECT_NE(bold.x, plain.x);
  EXPECT_FLOAT_EQ(bold.y, 34);
}

}  // namespace
}  // namespace qm_render::gui
