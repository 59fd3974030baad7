// The draw list: clip rounding and batching, and the paint walk's quads in physical pixels.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "ui/round.hpp"
#include "ui/tests/test_app.hpp"
#include "ui/tests/ui_probe.hpp"

namespace qm_ui {
namespace {

using namespace qm_ui::testing;

// The tag lands in params[0], which the paint tests below read as the quad's kind, so a tag both
// tells quads apart after a rewind and stands in for a kind.
Quad any_quad(float tag = 0) {
  Quad q;
  q.params = {tag, 0, 0, 0};
  return q;
}

// Clip edges round separately, not the width: {10, 0, 0.4, 20} has edges 10 and round(10.4) = 10,
// so it is empty and nothing is stored, while {10.3, 0, 0.4, 20} has edges 10 and round(10.7) =
// 11, giving a one-pixel batch.
TEST(DrawListPush, ClipsRoundToWholePixelsAndEmptyOnesDropTheQuad) {
  UiDrawList list;
  list.push({10, 0, 0.4f, 20}, 0, 0, any_quad());
  EXPECT_TRUE(list.quads.empty());
  EXPECT_TRUE(list.batches.empty());
  list.push({10.3f, 0, 0.4f, 20}, 0, 0, any_quad());
  ASSERT_EQ(list.batches.size(), 1u);
  // The first two batch fields are push's second and third arguments, and the last two are the
  // batch's quad range [0, 1).
  EXPECT_EQ(list.batches[0], (UiDrawBatch{0, 0, 10, 0, 1, 20, 0, 1}));
  // The left edge -5 is held at 0 while the right edge stays at 5, so only the visible five pixels
  // are counted in the width.
  list.push({-5, -5, 10, 10}, 0, 0, any_quad());  // negative origin saturates at 0
  EXPECT_EQ(list.batches.back().clip_x, 0u);
  EXPECT_EQ(list.batches.back().clip_width, 5u);
}

// A quad pushed with 0, 0 does not split a batch. A text quad takes on the image slot of the image
// that joins it, and a box after that keeps the slot. Only a new slot or a new rounded clip opens
// a batch, so five pushes give the ranges [0, 3), [3, 4) and [4, 5).
TEST(DrawListPush, ImagesShareABatchUntilTheSlotChanges) {
  UiDrawList list;
  const ClipRect clip{0, 0, 100, 100};
  list.push(clip, 0, 0, any_quad(2));            // text
  list.push(clip, 1, 4, any_quad(4));            // first image joins
  list.push(clip, 0, 0, any_quad(0));            // a box joins and keeps the image
  list.push(clip, 1, 5, any_quad(4));            // another slot starts a batch
  list.push({0, 0, 50, 50}, 1, 5, any_quad(4));  // another clip starts a batch
  ASSERT_EQ(list.batches.size(), 3u);
  EXPECT_EQ(list.batches[0], (UiDrawBatch{1, 4, 0, 0, 100, 100, 0, 3}));
  EXPECT_EQ(list.batches[1], (UiDrawBatch{1, 5, 0, 0, 100, 100, 3, 4}));
  EXPECT_EQ(list.batches[2], (UiDrawBatch{1, 5, 0, 0, 50, 50, 4, 5}));
}

// A paint over the last one writes from the start again; a run it keeps stays as it lies.
TEST(DrawListRewind, WritesInPlaceKeepsRunsAndDropsWhatItDidNotReach) {
  // Four quads tagged 1 to 4 are written first so that the rewound paint has stored quads it can
  // keep or overwrite.
  UiDrawList list;
  const ClipRect clip{0, 0, 100, 100};
  for (float tag : {1, 2, 3, 4}) list.push(clip, 0, 0, any_quad(tag));
  // Rewind resets the count to zero, but the stored quads stay so that extend can reuse them.
  list.rewind();
  EXPECT_EQ(list.size(), 0u);
  list.push(clip, 0, 0, any_quad(9));
  // Keeping two quads after the overwritten first one leaves tags 2 and 3 as they lie. The quad
  // tagged 4, which nothing reached, is dropped by finish.
  ASSERT_TRUE(list.extend(clip, 2));
  EXPECT_EQ(list.size(), 3u);
  list.finish();
  ASSERT_EQ(list.quads.size(), 3u);
  EXPECT_EQ(list.quads[0].params[0], 9);
  EXPECT_EQ(list.quads[1].params[0], 2);
  EXPECT_EQ(list.quads[2].params[0], 3);
  EXPECT_EQ(list.batches, (std::vector<UiDrawBatch>{{0, 0, 0, 0, 100, 100, 0, 3}}));
  // A run past the end makes room; a clip that rounds to nothing opens none.
  list.rewind();
  // Only three quads are stored, so a run of five grows the list. The next run's clip rounds to
  // width 0, so extend returns false and adds nothing, which leaves the size at 5.
  ASSERT_TRUE(list.extend(clip, 5));
  EXPECT_FALSE(list.extend({0, 0, 0.4f, 10}, 3));
  list.finish();
  EXPECT_EQ(list.quads.size(), 5u);
  // A rewind followed straight by finish reaches nothing, so every quad is dropped.
  list.rewind();
  list.finish();
  EXPECT_TRUE(list.quads.empty());
}

// The paint's own rounding is the library's, bit for bit.
TEST(RoundPixel, IsStdRoundForEveryKindOfFloat) {
  // Bit patterns are compared instead of floats so that -0 against +0 is caught, and so that NaN,
  // which never equals itself, can still match.
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> values = {0.0f,
                               -0.0f,
                               0.5f,
                               -0.5f,
                               1.5f,
                               2.5f,
                               -2.5f,
                               0.49999997f,
                               -0.49999997f,
                               8388607.5f,
                               -8388607.5f,
                               8388608.0f,
                               16777217.0f,
                               1e30f,
                               -1e30f,
                               inf,
                               -inf,
                               1e-45f,
                               -1e-45f,
                               2147483648.0f,
                               std::numeric_limits<float>::quiet_NaN(),
                               std::numeric_limits<float>::signaling_NaN()};
  // The counter is 64 bits wide so that it can pass 0xffffffff and end the loop. A stride of 4093
  // samples about a million patterns spread across every exponent, both signs and the NaN range.
  for (std::uint64_t bits = 0; bits <= 0xffffffffu; bits += 4093)
    values.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
  for (const float v : values)
    ASSERT_EQ(std::bit_cast<std::uint32_t>(round_pixel(v)),
              std::bit_cast<std::uint32_t>(std::round(v)))
        << "bits " << std::bit_cast<std::uint32_t>(v);
}

// Each paint test gets a Ui with no fonts and a fresh TestApp. draw runs one frame at time 0 and
// returns the list that frame produced.
struct Paint : ::testing::Test {
  Ui ui{nullptr};
  TestApp app;
  const UiDrawList& draw(Viewport vp = {200, 200, 1, 1}) { return *ui.frame(app, vp, 0).draw_list; }
};

TEST_F(Paint, BoxQuadsAreInPhysicalPixelsWithPremultipliedColours) {
  app.build = [](UiTree& t) {
    Node n = box(t, "card", 10, 20, 30, 40);
    n.style.fill = fill::Solid{{1, 0.5f, 0, 0.5f}};
    n.style.opacity = 0.5f;
    n.style.radius = 4;
    n.style.border = Stroke{{0, 0, 1, 1}, 0.2f};
    t.push(n);
  };
  // At scale 1.5, the box {10, 20, 30, 40} becomes {15, 30, 45, 60}. The radius 4 becomes 6, and
  // the border 0.2 becomes 0.3, which is then raised to one pixel.
  const auto& list = draw({400, 400, 1.5f, 1});
  ASSERT_EQ(list.quads.size(), 1u);
  const Quad& q = list.quads[0];
  EXPECT_EQ(q.rect, (Vec4{15, 30, 45, 60}));
  // Colours are multiplied by alpha and opacity: the fill alpha 0.5 times opacity 0.5 gives 0.25,
  // which scales the RGB values 1 and 0.5 to 0.25 and 0.125. The opaque blue border becomes 0.5.
  EXPECT_EQ(q.fill, (Vec4{0.25f, 0.125f, 0, 0.25f}));
  EXPECT_EQ(q.border, (Vec4{0, 0, 0.5f, 0.5f}));
  EXPECT_EQ(q.widths, (Vec4{1, 1, 1, 1}));  // 0.2 units still draw one pixel
  EXPECT_EQ(q.radii, (Vec4{6, 6, 6, 6}));
  EXPECT_EQ(q.gradient, (Vec4{0, 0, 1, 0}));
  // No node clips, so the one batch is the whole 400 by 400 viewport.
  EXPECT_EQ(list.batches[0], (UiDrawBatch{0, 0, 0, 0, 400, 400, 0, 1}));
}

TEST_F(Paint, LeftRuleAloneAndScaledBoxKeepTheHitRectangle) {
  app.build = [](UiTree& t) {
    Node n = box(t, "row", 0, 0, 100, 50, Hit{.click = true});
    n.style.left_rule = Stroke{{1, 0, 0, 1}, 3};
    // A scale of 0.9 shrinks the painted quad about its centre: width 90, and x = (100 - 90) / 2 =
    // 5.
    n.style.scale = 0.9f;
    t.push(n);
  };
  const auto& list = draw();
  ASSERT_EQ(list.quads.size(), 1u);
  // A left rule alone puts its width only in widths[0] and its colour in rule, while the border
  // stays clear.
  EXPECT_EQ(list.quads[0].widths, (Vec4{3, 0, 0, 0}));
  EXPECT_EQ(list.quads[0].rule, (Vec4{1, 0, 0, 1}));
  EXPECT_EQ(list.quads[0].border, (Vec4{0, 0, 0, 0}));
  EXPECT_NEAR(list.quads[0].rect[0], 5, 1e-4);
  EXPECT_NEAR(list.quads[0].rect[2], 90, 1e-4);
  // The hit rectangle ignores the paint scale and keeps the full laid-out 100 by 50 box.
  EXPECT_EQ(UiProbe::node_rects(ui)[1].box, (ClipRect{0, 0, 100, 50}));
}

TEST_F(Paint, ClippingNodesBatchTheirChildrenUnderTheirBox) {
  app.build = [](UiTree& t) {
    Node area = box(t, "area", 10, 10, 50, 50);
    area.style.clip = true;
    area.style.fill = fill::Solid{{0, 0, 0, 1}};
    t.open(t.push(area));
    Node child = box(t, "child", 20, 20, 80, 80);
    child.style.fill = fill::Solid{{1, 1, 1, 1}};
    t.push(child);
    t.close();
    Node after = box(t, "after", 0, 150, 10, 10);
    after.style.fill = fill::Solid{{1, 1, 1, 1}};
    t.push(after);
  };
  // The batches are: the area's own fill under the viewport clip, then the child under the area's
  // box {10, 10, 50, 50} as quad range [1, 2), then "after" back under the full 200-wide viewport.
  const auto& list = draw();
  ASSERT_EQ(list.batches.size(), 3u);
  EXPECT_EQ(list.batches[1], (UiDrawBatch{0, 0, 10, 10, 50, 50, 1, 2}));
  EXPECT_EQ(list.batches[2].clip_width, 200u);
}

TEST_F(Paint, FloatingNodesEscapeClipsAndPaintLast) {
  app.build = [](UiTree& t) {
    Node area = box(t, "area", 0, 0, 50, 50);
    area.style.clip = true;
    // The opacity is on the clipping ancestor, which has no fill of its own. So only the floating
    // child and "later" produce quads, and the child still carries the 0.5.
    area.style.opacity = 0.5f;
    t.open(t.push(area));
    Node list_node = box(t, "drop", 0, 40, 100, 100);
    list_node.style.floating = true;
    list_node.style.fill = fill::Solid{{1, 1, 1, 1}};
    t.push(list_node);
    t.close();
    Node later = box(t, "later", 0, 60, 20, 20);
    later.style.fill = fill::Solid{{0, 1, 0, 1}};
    t.push(later);
  };
  const auto& list = draw();
  ASSERT_EQ(list.quads.size(), 2u);
  // "later" was pushed after the floating node but is painted first, because floating nodes are
  // deferred to the end of the walk.
  EXPECT_EQ(list.quads[0].fill, (Vec4{0, 1, 0, 1}));
  EXPECT_EQ(list.quads[1].fill, (Vec4{0.5f, 0.5f, 0.5f, 0.5f}));  // the ancestors' opacity
  EXPECT_EQ(list.quads[1].rect, (Vec4{0, 40, 100, 100}));
  EXPECT_EQ(list.batches.back().clip_width, 200u);  // only the viewport clips it
  // Entry 2 of the node list is the floating "drop" node, which comes last in paint order.
  EXPECT_EQ(UiProbe::paint_order(ui).back(), 2u);
}

TEST_F(Paint, CoverAndContainImages) {
  app.build = [](UiTree& t) {
    // The 200 by 100 image is twice as wide as it is tall, so it has to be either cropped or
    // letterboxed in a square box.
    const auto slot =
        t.images.insert("wide", UiImage{std::vector<std::uint8_t>(200 * 100 * 4), 200, 100});
    Node cover = box(t, "cover", 0, 0, 100, 100);
    cover.content = content::Image{slot, false};
    t.push(cover);
    Node contain = box(t, "contain", 100, 0, 100, 100);
    contain.content = content::Image{slot, true};
    t.push(contain);
  };
  const auto& list = draw();
  ASSERT_EQ(list.quads.size(), 2u);
  // Cover fills the 100 by 100 box by cropping half the width, centred: u runs from 0.25 to 0.75
  // and v runs across the whole image.
  EXPECT_EQ(list.quads[0].uv, (Vec4{0.25f, 0, 0.75f, 1}));
  EXPECT_EQ(list.quads[0].params[0], KIND_IMAGE);
  // Contain fits the image into a box of width 100 and height 50, centred vertically at y = (100 -
  // 50) / 2 = 25, and uses the whole image.
  EXPECT_EQ(list.quads[1].rect, (Vec4{100, 25, 100, 50}));
  EXPECT_EQ(list.quads[1].uv, (Vec4{0, 0, 1, 1}));
  // Both quads use the same slot and the same viewport clip, so they share one batch.
  ASSERT_EQ(list.batches.size(), 1u);
  EXPECT_EQ(list.batches[0].image_tag, 1u);
}

TEST_F(Paint, ShadowsAndOutline) {
  app.build = [](UiTree& t) {
    Node n = box(t, "b", 20, 20, 40, 20);
    n.style.radius = 2;
    n.style.shadows = {Shadow{{0, 0, 0, 1}, 1, 2, 8, 3}};
    n.style.outline = Outline{{0, 0, 1, 1}, 2, 2};
    t.push(n);
  };
  const auto& list = draw();
  ASSERT_EQ(list.quads.size(), 2u);
  const Quad& s = list.quads[0];
  // The shadow rect is the box grown by 3 on each side (40 + 6 = 46, 20 + 6 = 26) and shifted by
  // (1, 2), which gives {18, 19}.
  EXPECT_EQ(s.rect, (Vec4{18, 19, 46, 26}));
  EXPECT_EQ(s.params, (Vec4{KIND_SHADOW, 4, 2, 0}));
  // uv carries the unshifted box rect, not texture coordinates.
  EXPECT_EQ(s.uv, (Vec4{20, 20, 40, 20}));
  const Quad& o = list.quads[1];
  // The outline rect is the box grown by width plus offset, 2 + 2 = 4 on each side, which gives
  // {16, 16, 48, 28}. Its radii become 2 + 4 = 6.
  EXPECT_EQ(o.rect, (Vec4{16, 16, 48, 28}));
  EXPECT_EQ(o.widths, (Vec4{2, 2, 2, 2}));
  EXPECT_EQ(o.radii, (Vec4{6, 6, 6, 6}));
}

TEST_F(Paint, ShownCaretDrawsABoxAndReportsTheImeArea) {
  // This local Ui hides the fixture's font-less one because caret placement needs font metrics, so
  // every frame in this test runs on it.
  Ui ui{launcher_fonts()};
  TextFormat f;
  f.size = 20;
  f.line_height = 1.5f;  // a 30-pixel line
  f.colour = {1, 0, 0, 0.5f};
  f.family = 2;  // Space Mono: 0.612 em a letter
  app.build = [&](UiTree& t) {
    Node field =
        box(t, "field", 10, 10, 100, 30, Hit{.click = true, .focusable = true, .text = true});
    UiTree::set_text(field, content::Text{"ab", 2, Caret::Shown, f});
    t.push(field);
    t.focus(field.id);
  };
  // At scale 2, the field's x of 10 becomes 20 px, and each letter is 0.612 × 40 = 24.48 px.
  const auto& list = *ui.frame(app, {200, 200, 2, 1}, 0).draw_list;
  ASSERT_GE(list.quads.size(), 1u);
  // Line 60 px at scale 2, font 40 px: inset (60 - 48) / 2 = 6. After two letters of 24.48 px.
  const Quad& caret = list.quads.back();
  EXPECT_EQ(caret.rect, (Vec4{std::round(20 + 2 * 24.48f), 26, 2, 48}));
  // The caret is drawn opaque in the text's colour, even though the text colour has alpha 0.5.
  EXPECT_EQ(caret.fill, (Vec4{1, 0, 0, 1}));
  // The IME area is reported in logical units, so the pixel rect is halved: y 26 becomes 13, and
  // the 2 by 48 px caret becomes 1 by 24.
  EXPECT_EQ(ui.ime_area(),
            (std::optional<std::array<float, 4>>({std::round(20 + 2 * 24.48f) / 2, 13, 1, 24})));
}

// Sizes of NaN, 1e30 and -5, and a path icon scaled to 1e30, are all rejected before rasterising,
// so there are no quads and no atlas uploads.
TEST_F(Paint, IconSizesThatAreNotNumbersOrTooLargeDrawNothing) {
  app.build = [](UiTree& t) {
    t.icon(0, std::numeric_limits<float>::quiet_NaN(), {1, 1, 1, 1});
    t.icon(1, 1e30f, {1, 1, 1, 1});
    t.icon(2, -5, {1, 1, 1, 1});
    t.path_icon(PathIcon{std::nullopt, "M0 0h10v10z", {10, 10}}, {1e30f, 1e30f}, {1, 1, 1, 1});
  };
  const UiFrame frame = ui.frame(app, {200, 200, 1, 1}, 0);
  EXPECT_TRUE(frame.draw_list->quads.empty());
  EXPECT_TRUE(frame.atlas_uploads.empty());
}

TEST_F(Paint, GlyphsAndGlowsAreRasterisedOnceAndDrawnFromTheAtlas) {
  // A font-backed Ui is needed for glyphs, so this one replaces the fixture's Ui in this test.
  Ui ui{launcher_fonts()};
  TextFormat f;
  f.size = 20;
  f.family = 2;
  f.colour = {0, 1, 0, 1};
  f.glow = TextGlow{{1, 0, 0, 0.5f}, 12};
  app.build = [&](UiTree& t) {
    Node n = box(t, "label", 10, 10, 150, 40);
    UiTree::set_text(n, content::Text{"A B", 0, Caret::None, f});
    t.push(n);
  };
  // wants_frame forces the second frame to rebuild, which proves that the atlas cache, not a
  // skipped build, is what prevents new uploads.
  app.wants_frame = true;
  const UiFrame first = ui.frame(app, {200, 200, 1, 1}, 0);
  const std::vector<Quad> quads = first.draw_list->quads;
  // Three glows under two glyphs, each from its own upload: the space's image is empty, so it
  // draws no glyph, but its glow is still a (blank) mask of twice the blur radius.
  ASSERT_EQ(quads.size(), 5u);
  EXPECT_EQ(first.atlas_uploads.size(), 5u);
  // Glyph and glow quads share the same kind value in params[0].
  for (const Quad& q : quads) EXPECT_EQ(q.params[0], 2.0f);
  // The glow colour is premultiplied: red times alpha 0.5 gives {0.5, 0, 0, 0.5}. quads[3] is the
  // "A" glyph, drawn after the three glows.
  EXPECT_EQ(quads[0].fill, (Vec4{0.5f, 0, 0, 0.5f}));
  EXPECT_EQ(quads[3].fill, (Vec4{0, 1, 0, 1}));
  // A glow of blur 12 is stored at half size and drawn twice as large around its glyph.
  EXPECT_GT(quads[0].rect[2], quads[3].rect[2] + 2 * 9);
  EXPECT_LT(quads[0].rect[0], quads[3].rect[0]);
  EXPECT_LT(quads[3].rect[0] + quads[3].rect[2], quads[4].rect[0]);  // "B" after the space

  // The rebuilt frame finds every glyph and glow already in the atlas. It uploads nothing and
  // produces identical quads.
  const UiFrame again = ui.frame(app, {200, 200, 1, 1}, 0.016);
  EXPECT_TRUE(again.rebuilt);
  EXPECT_TRUE(again.atlas_uploads.empty());
  EXPECT_EQ(again.draw_list->quads, quads);
}

}  // namespace
}  // namespace qm_ui
