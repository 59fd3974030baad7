// The overhead labels through Dear ImGui's draw list on a bare context with the labels layer's
// fonts: nine text draws per label, their colours, offsets and size, the prism first.

#include "render/overheads.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "render/math.hpp"
#include "render/tests/gui_context.hpp"

namespace qm_render {
namespace {

using testing::BareContext;

// Wraps a literal in the shared, immutable string type that a label's text field takes, so each
// case can build its labels inline.
SharedText text(const char* t) { return std::make_shared<const std::string>(t); }

// Runs `paint` inside one frame of the current context and gives the foreground list's
// vertices and indices.
struct Painted {
  // Copied out of the foreground draw list while the frame is still open, so the test keeps them
  // after the next NewFrame resets the list.
  std::vector<ImDrawVert> vertices;
  std::vector<ImDrawIdx> indices;
};
Painted painted(const OverheadLabels& labels, std::array<std::uint32_t, 2> frame, float ppp,
                ImFont* bold) {
  // A NaN, zero or negative ppp falls back to one pixel per point, but only for the display size;
  // paint still receives the raw ppp. For example, a frame of 1920 × 1080 at ppp 2 gives a display
  // of 960 × 540 points.
  const float screen = std::isfinite(ppp) && ppp > 0 ? ppp : 1.0f;
  ImGui::GetIO().DisplaySize = ImVec2(frame[0] / screen, frame[1] / screen);
  ImGui::NewFrame();
  overheads::paint(labels, frame, ppp, bold);
  // paint draws onto the foreground list, so that list alone holds everything the labels emitted.
  const ImDrawList& list = *ImGui::GetForegroundDrawList();
  Painted out{{list.VtxBuffer.begin(), list.VtxBuffer.end()},
              {list.IdxBuffer.begin(), list.IdxBuffer.end()}};
  ImGui::Render();
  return out;
}

TEST(OverheadAlpha, OpacityBecomesASaturatedRoundedAlpha) {
  struct Case {
    float opacity;
    std::uint8_t alpha;
  };
  const Case cases[] = {
      {0, 0},          {1, 255},      {0.5f, 128}, {0.001f, 0},
      {0.002f, 1},     {-1, 0},       {2, 255},    {std::numeric_limits<float>::quiet_NaN(), 0},
      {INFINITY, 255}, {-INFINITY, 0}};
  for (const Case& c : cases) EXPECT_EQ(overheads::alpha_of(c.opacity), c.alpha) << c.opacity;
}

// At a 2160-pixel-high frame and one pixel per point, s = 2: size 34, outline 2 points out.
TEST(OverheadLabels, EachLabelIsNineTextDrawsEightBlackOutlinesThenYellow) {
  BareContext context(true, {1920, 2160});
  ImFont* bold = context.bold();
  const OverheadLabels labels{.labels = {{.text = text("A"), .x = 500, .y = 700, .opacity = 0.5f}}};
  const Painted p = painted(labels, {1920, 2160}, 1.0f, bold);
  // One glyph is a quad of four vertices and six indices, so nine draws give 36 and 54.
  ASSERT_EQ(p.vertices.size(), 9U * 4U);  // one glyph, four vertices a draw
  ASSERT_EQ(p.indices.size(), 9U * 6U);

  const ImU32 black = IM_COL32(0, 0, 0, 128);
  const ImU32 yellow = IM_COL32(255, 232, 96, 128);
  // The first eight draws (vertices 0–31) are the black outline and the ninth (vertices 32–35) is
  // the yellow text. All of them carry alpha 128, taken from opacity 0.5.
  for (std::size_t v = 0; v < 32; ++v) EXPECT_EQ(p.vertices[v].col, black) << v;
  for (std::size_t v = 32; v < 36; ++v) EXPECT_EQ(p.vertices[v].col, yellow) << v;

  // The layout: centred on x, bottom on y; Dear ImGui puts text on whole points.
  const float s = 2.0f;
  // Recomputes the box that paint lays out: size 17·s = 34 pixels and wrap width 260·s, with no
  // limit on width otherwise.
  const ImVec2 box = bold->CalcTextSizeA(17 * s, std::numeric_limits<float>::max(), 260 * s, "A");
  EXPECT_FLOAT_EQ(box.y, 34.0f);
  const ImVec2 at(500 - box.x / 2, 700 - box.y);
  const ImFontGlyph* glyph = bold->FindGlyph('A');
  ASSERT_NE(glyph, nullptr);
  // A scale of exactly 1 means glyph offsets from the font map straight to pixels at this size.
  const float scale = 34.0f / bold->FontSize;
  EXPECT_FLOAT_EQ(scale, 1.0f);
  // Vertex 32 is the yellow quad's top-left corner and vertex 34 its opposite corner, so their x
  // difference is the glyph's scaled width.
  const ImVec2 top_left = p.vertices[32].pos;
  EXPECT_FLOAT_EQ(top_left.x, std::floor(at.x) + glyph->X0 * scale);
  EXPECT_FLOAT_EQ(top_left.y, std::floor(at.y) + glyph->Y0 * scale);
  EXPECT_FLOAT_EQ(p.vertices[34].pos.x - top_left.x, (glyph->X1 - glyph->X0) * scale);

  // Outline k is moved s = 2 points at k·45°, and both it and the text are floored to whole
  // points. The expected offset is therefore the difference of two floors. For example, k = 0
  // moves right by exactly 2, and k = 4 moves left by 2.
  for (int k = 0; k < 8; ++k) {
    const float angle = k * std::numbers::pi_v<float> / 4;
    const ImVec2 outline = p.vertices[4 * k].pos;
    EXPECT_FLOAT_EQ(outline.x - top_left.x,
                    std::floor(at.x + s * std::cos(angle)) - std::floor(at.x))
        << k;
    EXPECT_FLOAT_EQ(outline.y - top_left.y,
                    std::floor(at.y + s * std::sin(angle)) - std::floor(at.y))
        << k;
  }
}

// The size in points is 17 × (frame height / 1080) / ppp. A frame of 2160 at ppp 1 gives 34, and
// at ppp 0.5 gives 68. A NaN or zero ppp counts as 1, so 1080 gives 17.
TEST(OverheadLabels, TheScaleFollowsTheFrameHeightInPoints) {
  BareContext context(true, {1920, 2160});
  ImFont* bold = context.bold();
  const ImFontGlyph* glyph = bold->FindGlyph('H');
  ASSERT_NE(glyph, nullptr);
  struct Case {
    std::array<std::uint32_t, 2> frame;
    float ppp;
    float size;  // points
  };
  const Case cases[] = {{{1920, 2160}, 1, 34},
                        {{1920, 1080}, 1, 17},
                        {{1920, 2160}, 2, 17},
                        {{3840, 2160}, 0.5f, 68},
                        {{1920, 1080}, std::nanf(""), 17},
                        {{1920, 1080}, 0, 17}};
  for (const Case& c : cases) {
    const OverheadLabels labels{.labels = {{.text = text("H"), .x = 300, .y = 300}}};
    const Painted p = painted(labels, c.frame, c.ppp, bold);
    ASSERT_EQ(p.vertices.size(), 36U);
    // The height runs from the top-left corner of the yellow quad to its bottom corner, which is
    // the glyph's height scaled by size / FontSize.
    const float height = p.vertices[34].pos.y - p.vertices[32].pos.y;
    EXPECT_FLOAT_EQ(height, (glyph->Y1 - glyph->Y0) * c.size / bold->FontSize) << c.size;
  }
}

// Each of the four kinds of label must be skipped whole: empty text, null text, zero opacity and
// NaN opacity. Not even an outline draw is emitted for them.
TEST(OverheadLabels, EmptyTextAndZeroOpacityDrawNothing) {
  BareContext context(true);
  const OverheadLabels labels{
      .labels = {{.text = text(""), .x = 100, .y = 100},
                 {.text = nullptr, .x = 100, .y = 100},
                 {.text = text("Mara"), .x = 100, .y = 100, .opacity = 0},
                 {.text = text("Mara"), .x = 100, .y = 100, .opacity = std::nanf("")}}};
  const Painted p = painted(labels, {1920, 1080}, 1.0f, context.bold());
  EXPECT_TRUE(p.vertices.empty());
  EXPECT_TRUE(p.indices.empty());
}

// The prism's eight corners are given in pixels and come out divided by ppp, here 2, into points.
// They use the font atlas's white pixel so they are untextured, and they are filled in a fixed
// cyan before any label.
TEST(OverheadLabels, ThePrismGoesFirstInPointsWithTheWhitePixel) {
  BareContext context(true, {960, 540});
  const std::array<std::array<float, 2>, 8> points = {{{100, 200},
                                                       {140, 190},
                                                       {180, 200},
                                                       {140, 210},
                                                       {110, 200},
                                                       {140, 193},
                                                       {170, 200},
                                                       {140, 207}}};
  const OverheadLabels labels{.labels = {{.text = text("Kel"), .x = 140, .y = 180}},
                              .prism = points};
  const Painted p = painted(labels, {1920, 1080}, 2.0f, context.bold());
  // Eight prism vertices plus at least one glyph's nine quads.
  ASSERT_GE(p.vertices.size(), 8U + 9U * 4U);
  const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
  const GuiMesh mesh = prism_mesh(points);
  for (std::size_t v = 0; v < 8; ++v) {
    EXPECT_FLOAT_EQ(p.vertices[v].pos.x, points[v][0] / 2) << v;
    EXPECT_FLOAT_EQ(p.vertices[v].pos.y, points[v][1] / 2) << v;
    EXPECT_EQ(p.vertices[v].uv.x, white.x);
    EXPECT_EQ(p.vertices[v].uv.y, white.y);
    EXPECT_EQ(p.vertices[v].col, IM_COL32(57, 194, 255, 255));
  }
  // The first 24 indices must match prism_mesh exactly, which shows that the prism's triangles
  // were appended unchanged at the list's start.
  for (std::size_t i = 0; i < 24; ++i) EXPECT_EQ(p.indices[i], mesh.indices[i]) << i;
  // Then the label's nine draws of three glyphs each.
  EXPECT_EQ(p.vertices.size(), 8U + 9U * 3U * 4U);
  EXPECT_EQ(p.vertices.back().col, IM_COL32(255, 232, 96, 255));
}

TEST(OverheadLabels, ALongLabelWrapsAndItsBoxRestsOnTheAnchor) {
  BareContext context(true);
  ImFont* bold = context.bold();
  const char* long_text =
      "Quartermaster of the southern harbour docks, keeper of the old lighthouse";
  // At frame height 1080 and ppp 1 the size is 17 and the wrap width 260, the same values paint
  // uses.
  const ImVec2 box = bold->CalcTextSizeA(17, std::numeric_limits<float>::max(), 260, long_text);
  EXPECT_GE(box.y, 2 * 17.0f);  // wrapped at 260 points
  EXPECT_LE(box.x, 260.0f);
  const OverheadLabels labels{.labels = {{.text = text(long_text), .x = 400, .y = 300}}};
  const Painted p = painted(labels, {1920, 1080}, 1.0f, bold);
  // Each of the nine draws emits the same glyph quads, so the vertex count divides evenly by nine.
  ASSERT_EQ(p.vertices.size() % 9, 0U);
  // The yellow draw's first glyph, Q, starts the box's first line.
  const ImDrawVert& q = p.vertices[p.vertices.size() / 9 * 8];
  const ImFontGlyph* glyph = bold->FindGlyph('Q');
  const float scale = 17.0f / bold->FontSize;
  EXPECT_FLOAT_EQ(q.pos.x, std::floor(400 - box.x / 2) + glyph->X0 * scale);
  EXPECT_FLOAT_EQ(q.pos.y, std::floor(300 - box.y) + glyph->Y0 * scale);
}

}  // namespace
}  // namespace qm_render
