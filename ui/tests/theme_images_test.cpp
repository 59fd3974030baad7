// The theme's text styles, headings and looping phase; the image registry.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "base/log.hpp"
#include "ui/tests/test_app.hpp"

namespace qm_ui {
namespace {

// At 800 the heading sits at 40, between the 32 measured at 500 and the 48 measured at 1200. Level
// 9 yields exactly the level-0 format, so an out-of-range level falls back to level 0 rather than
// failing.
TEST(Theme, DisplayHeadingFollowsTheViewportWidthWithinItsClamp) {
  const Theme th;
  EXPECT_EQ(heading_format(th, 1, 500).size, 32);
  EXPECT_EQ(heading_format(th, 1, 800).size, 40);
  EXPECT_EQ(heading_format(th, 1, 1200).size, 48);
  ASSERT_TRUE(heading_format(th, 1, 800).glow.has_value());
  EXPECT_EQ(heading_format(th, 1, 800).glow->blur, 26);
  EXPECT_EQ(heading_format(th, 9, 800), heading_format(th, 0, 800));
  EXPECT_EQ(family_name(text_style_format(th, TextStyle::Body)), "Rajdhani SemiBold");
  EXPECT_EQ(family_name(heading_format(th, 3, 800)), "Rajdhani");
  EXPECT_EQ(text_style_format(th, TextStyle::Eyebrow).upper, 1);
  EXPECT_EQ(text_style_format(th, TextStyle::Eyebrow).letter_spacing, 0.25f);
}

// One row of the loop-phase table: the four bezier control points, the time as a fraction of the
// period, and the phase the test expects at that time.
struct PhaseCase {
  float x1, y1, x2, y2;
  double c;
  float expected;
};

class LoopPhase : public ::testing::TestWithParam<PhaseCase> {};

TEST_P(LoopPhase, FollowsTheCurve) {
  const auto p = GetParam();
  Theme th;
  Interaction in;
  Images images;
  ClientPrefs prefs;
  std::vector<Anchor> anchors;
  std::map<NodeId, UiRect> rects;
  // The tree's clock is 10 + c·4. With a start of 10 and a period of 4, the clock sits c periods
  // into the loop: c = 0.25 gives 11.0.
  UiTree t(TreeContext{th, in, images, prefs, anchors, rects}, 10.0 + p.c * 4.0, {100, 100}, 1);
  // The expected values show the phase climbing from 0 to 1 over the first half period and falling
  // back over the second half. So 0.875 mirrors 0.125, and −0.875 wraps onto 0.125.
  EXPECT_NEAR(t.loop_phase(4.0, 10.0, {p.x1, p.y1, p.x2, p.y2}), p.expected, 1e-4);
  // Asking for a loop phase marks the tree as animating, so it keeps asking for frames.
  EXPECT_TRUE(t.animating);
}

// With the ease-in-out curve (0.42, 0, 0.58, 1), a quarter period gives a raw phase of 0.5, which
// maps to exactly 0.5. An eighth of a period gives a raw phase of 0.25, which maps to 0.1292.
INSTANTIATE_TEST_SUITE_P(Theme, LoopPhase,
                         ::testing::Values(PhaseCase{0.2f, 0.8f, 0.2f, 1, 0.125, 0.7673f},
                                           PhaseCase{0.2f, 0.8f, 0.2f, 1, 0.25, 0.9461f},
                                           PhaseCase{0.2f, 0.8f, 0.2f, 1, 0.5, 1.0f},
                                           PhaseCase{0.2f, 0.8f, 0.2f, 1, 0.0, 0.0f},
                                           PhaseCase{0.42f, 0, 0.58f, 1, 0.25, 0.5f},
                                           PhaseCase{0.42f, 0, 0.58f, 1, 0.125, 0.1292f},
                                           PhaseCase{0.42f, 0, 0.58f, 1, 0.875, 0.1292f},
                                           PhaseCase{0.42f, 0, 0.58f, 1, -0.875, 0.1292f}),
                         [](const auto& case_info) {
                           return "case" + std::to_string(case_info.index);
                         });

// Under reduced motion the phase is pinned at 0, and the tree is not marked animating, so nothing
// schedules further frames.
TEST(Theme, ReducedMotionStopsPhases) {
  Theme th;
  th.reduced_motion = true;
  Interaction in;
  Images images;
  ClientPrefs prefs;
  std::vector<Anchor> anchors;
  std::map<NodeId, UiRect> rects;
  UiTree t(TreeContext{th, in, images, prefs, anchors, rects}, 3.3, {100, 100}, 1);
  EXPECT_EQ(t.loop_phase(1.0, 0.0, th.ease), 0);
  EXPECT_FALSE(t.animating);
}

// Slots are numbered in the order names first appear. Inserting a known name again keeps its slot.
// Only the last image of each name is queued for upload.
TEST(Images, SlotsInOrderAndOneUploadPerName) {
  Images images;
  int calls = 0;
  auto make = [&] {
    ++calls;
    return UiImage{std::vector<std::uint8_t>(8, 1), 2, 1};
  };
  EXPECT_EQ(images.insert("a", UiImage{std::vector<std::uint8_t>(4), 1, 1}), 0u);
  EXPECT_EQ(images.get_or_insert_with("b", make), 1u);
  // The second lookup for "b" finds the slot, so the factory is not run again; calls stays at 1.
  EXPECT_EQ(images.get_or_insert_with("b", make), 1u);
  EXPECT_EQ(calls, 1);
  // Replacing "a" keeps slot 0 and swaps its pending upload. The three queued uploads therefore
  // stay one per name.
  EXPECT_EQ(images.insert("a", UiImage{std::vector<std::uint8_t>(16), 2, 2}), 0u);
  // A 0×0 image is accepted with no warning. It still gets slot 2 and is reported as 1×1 in
  // sizes(), while its upload keeps width 0.
  EXPECT_EQ(images.insert("empty", UiImage{{}, 0, 0}), 2u);
  EXPECT_EQ(images.sizes()[2], (std::pair<std::uint32_t, std::uint32_t>{1, 1}));
  const auto uploads = images.take_uploads();
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_EQ(uploads[1].bytes, std::vector<std::uint8_t>(8, 1));
  EXPECT_EQ(uploads[2].width, 0u);
  // take_uploads drains the queue, so a second call right after returns nothing.
  EXPECT_TRUE(images.take_uploads().empty());
}

struct Mismatch {
  std::uint32_t width, height;
  std::size_t bytes;
};

class MismatchedImages : public ::testing::TestWithParam<Mismatch> {};

// An image whose byte count is not width × height × 4 is replaced in its slot by a 1×1 image of
// four zero bytes, and a warning is logged.
TEST_P(MismatchedImages, BecomeATransparentStandInWithAWarning) {
  std::ostringstream log;
  // Sends warnings and above, without colour codes, into the local stream so the test can search
  // the text.
  qm::log::install({.filter = *qm::log::Filter::parse("warn"), .colour = false, .out = &log});
  const auto m = GetParam();
  Images images;
  EXPECT_EQ(
      images.insert("thumb", UiImage{std::vector<std::uint8_t>(m.bytes, 7), m.width, m.height}),
      0u);
  EXPECT_EQ(images.sizes()[0], (std::pair<std::uint32_t, std::uint32_t>{1, 1}));
  const auto uploads = images.take_uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].bytes, std::vector<std::uint8_t>(4, 0));
  EXPECT_EQ(uploads[0].width, 1u);
  EXPECT_NE(log.str().find("WARN qm_ui::images"), std::string::npos) << log.str();
  // Reinstalls a default log configuration, so no later test writes into this stream after it has
  // been destroyed.
  qm::log::install({});
}

// The 2×2 cases are one byte short and one byte over the 16 expected. The 1×0 case has zero
// height. The 16385×1 case has a byte count that matches exactly, so it is rejected on its width
// alone.
INSTANTIATE_TEST_SUITE_P(Images, MismatchedImages,
                         ::testing::Values(Mismatch{2, 2, 15}, Mismatch{2, 2, 17},
                                           Mismatch{1, 0, 4},
                                           // 65536 × 65536 × 4 wraps to 0 in 32 bits
                                           Mismatch{65536, 65536, 0},
                                           Mismatch{16385, 1, 16385 * 4}),
                         [](const auto& case_info) {
                           // Names each case after its size and byte count, e.g. "2x2_15_bytes",
                           // so a failing row is readable in the output.
                           const Mismatch& m = case_info.param;
                           return std::to_string(m.width) + "x" + std::to_string(m.height) + "_" +
                                  std::to_string(m.bytes) + "_bytes";
                         });

}  // namespace
}  // namespace qm_ui
