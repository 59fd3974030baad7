// Door leaves over frames: openness, the leaf transforms and the hidden flags.
#include "render/streaming/doors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "render/streaming/tests/resident_fixture.hpp"

namespace qm_render::streaming {
namespace {

using testing::ResidentFixture;
using testing::shared_text;

// Affine transforms are twelve floats, three rows of four, with the translation in the fourth
// column of each row (indices 3, 7 and 11), as translation below fills them.
constexpr TransformRows kIdentity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};

TransformRows translation(float x, float y, float z) {
  return {1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z};
}

// Checks all twelve elements and names the failing index, since the turns under test carry float
// rounding from sin and cos.
void expect_rows_near(const TransformRows& got, const TransformRows& want, float tolerance) {
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_NEAR(got[i], want[i], tolerance) << "element " << i;
  }
}

// Every test leaf gets a hinge frame at (1, 0, 0) with its exact inverse and a source transform of
// (5, 0, 7), so an unmoved leaf shows that translation; the motion is stored as a raw int32 so
// tests can also write codes outside LeafMotion.
DoorLeaf leaf(const char* name, LeafMotion motion, float amount, std::uint32_t handle) {
  return DoorLeaf{.name = shared_text(name),
                  .transform = translation(1, 0, 0),
                  .inverse = translation(-1, 0, 0),
                  .motion = static_cast<std::int32_t>(motion),
                  .amount = amount,
                  .source = translation(5, 0, 7),
                  .handle = handle};
}

// The test's world: regions (0, 0) and (1, 0) with the given leaves, no roof cut.
struct DoorWorld {
  ResidentFixture f{RegionGrid{.columns = 2, .rows = 1, .cell = 4}};
  // Openness memory keyed by door name; it outlives each frame call, so consecutive frames ease
  // from the value the previous one left.
  DoorStates states{};
  Roofs roofs{};

  // The tests below show the first table decides whenever it names a door, while a null first
  // table, or one without the name, defers to the second.
  DoorLeafBatches frame(const DoorTable* first, const DoorTable* second, float dt) {
    return collect_door_leaves(f.slots, states, DoorRequests{first, second}, dt, roofs);
  }
};

// ---- Transforms ----

TEST(DoorLeaves, ComposeMultipliesAffineRows) {
  const TransformRows a{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const TransformRows b{2, 0, 1, 1, 0, 1, 0, 2, 1, 0, 3, 3};
  // out[r][c] = Σk a[r][k]·b[k][c]; the last column adds a's translation.
  const TransformRows want{5, 2, 10, 18, 17, 6, 26, 46, 29, 10, 42, 74};
  // For example, the first row of want: 1·2 + 2·0 + 3·1 = 5, and its translation 4 + 1·1 + 2·2 +
  // 3·3 = 18.
  EXPECT_EQ(transform::compose(a, b), want);
  EXPECT_EQ(transform::compose(kIdentity, b), b);
  EXPECT_EQ(transform::compose(a, kIdentity), a);
}

TEST(DoorLeaves, SwingTurnsAboutTheHingeFrame) {
  // A hinge frame at (1, 0, 0), the leaf at the identity, a full quarter turn.
  DoorLeaf hinge = leaf("gate", LeafMotion::Swing, 90, 1);
  // p ↦ R(p − (1, 0, 0)) + (1, 0, 0) with R a quarter turn about y.
  const TransformRows quarter{0, 0, 1, 1, 0, 1, 0, 0, -1, 0, 0, 1};
  // Openness 1 gives the whole 90°; quarter maps the hinge point (1, 0, 0) onto itself.
  expect_rows_near(transform::swing(hinge, kIdentity, 1.0f), quarter, 1e-6f);
  // Past the ends the openness is clamped.
  expect_rows_near(transform::swing(hinge, kIdentity, 7.0f), quarter, 1e-6f);
  expect_rows_near(transform::swing(hinge, kIdentity, -1.0f), kIdentity, 1e-6f);
  // Closed, the source transform (here a translation) comes back.
  expect_rows_near(transform::swing(hinge, translation(5, 0, 7), 0.0f), translation(5, 0, 7),
                   1e-6f);
  // Halfway the eased angle is half the amount: 45°.
  const float h = std::sqrt(0.5f);
  // The translation column is c − R·c with c = (1, 0, 0): R·c = (h, 0, −h), giving (1 − h, 0, h).
  // Smoothstep of 0.5 is 0.5, hence 45°.
  const TransformRows eighth{h, 0, h, 1 - h, 0, 1, 0, 0, -h, 0, h, h};
  expect_rows_near(transform::swing(hinge, kIdentity, 0.5f), eighth, 1e-6f);
}

TEST(DoorLeaves, SlideMovesAlongTheLeafFramesXAxis) {
  DoorLeaf slider = leaf("hatch", LeafMotion::Slide, 2, 1);
  // A leaf frame turned a quarter about y: its x axis is world −z.
  slider.transform = {0, 0, 1, 0, 0, 1, 0, 0, -1, 0, 0, 0};
  slider.inverse = {0, 0, -1, 0, 0, 1, 0, 0, 1, 0, 0, 0};
  expect_rows_near(transform::swing(slider, kIdentity, 1.0f), translation(0, 0, -2), 1e-6f);
  // Smoothstep at a quarter: 0.15625 of the way.
  expect_rows_near(transform::swing(slider, kIdentity, 0.25f), translation(0, 0, -0.3125f), 1e-6f);
}

TEST(DoorLeaves, OtherMotionsKeepTheSourceTransform) {
  // Codes other than the swing and slide ones, including negatives and large values, leave the
  // source rows as they are.
  for (const std::int32_t motion : {2, 3, -1, 1000}) {
    DoorLeaf other = leaf("odd", LeafMotion::Swing, 90, 1);
    other.motion = motion;
    EXPECT_EQ(transform::swing(other, translation(5, 0, 7), 1.0f), translation(5, 0, 7));
  }
  DoorWorld w;
  DoorLeaf odd = leaf("odd", LeafMotion::Swing, 90, 3);
  odd.motion = 7;
  w.f.ready(0, 0).door_leaves = {odd};
  const DoorTable open{{"odd", true}};
  // Through a whole frame the leaf with motion 7 still goes to moves, not to hidden, with its
  // source rows.
  const DoorLeafBatches b = w.frame(&open, nullptr, 0.1f);
  ASSERT_EQ(b.moves.size(), 1u);
  EXPECT_EQ(b.moves[0].rows, instance_rows(translation(5, 0, 7)));
}

// ---- Openness over frames ----

TEST(DoorLeaves, TheFirstRequestOpensAtOnce) {
  DoorWorld w;
  w.f.ready(0, 0).door_leaves = {leaf("gate", LeafMotion::Swing, 90, 10)};
  const DoorTable open{{"gate", true}};
  // The first table is null, so the second decides; with no earlier state the door jumps to its
  // target instead of easing over 0.01 s.
  const DoorLeafBatches b = w.frame(nullptr, &open, 0.01f);
  EXPECT_EQ(w.states.at("gate").openness, 1.0f);
  EXPECT_EQ(w.states.at("gate").seen, 1);
  ASSERT_EQ(b.moves.size(), 1u);
  EXPECT_EQ(b.moves[0].handle, 10u);
  EXPECT_EQ(b.moves[0].rows,
            instance_rows(transform::swing(w.f.slots.begin()->second.ready()->door_leaves[0],
                                           translation(5, 0, 7), 1.0f)));
  // No vanishing leaf is resident, so the hidden batch stays empty.
  EXPECT_TRUE(b.hidden.empty());
}

TEST(DoorLeaves, AClosedDoorAskedOpenFollowsTheEasedCurveForHalfASecond) {
  DoorWorld w;
  w.f.ready(0, 0).door_leaves = {leaf("gate", LeafMotion::Swing, 90, 10)};
  const DoorTable shut{{"gate", false}}, open{{"gate", true}};
  const float dt = 0.0625f;  // 2·dt = 0.125 a frame: eight frames, half a second
  // The shut frame creates the state at 0, so the open frames that follow ease rather than jump.
  w.frame(&shut, nullptr, dt);
  ASSERT_EQ(w.states.at("gate").openness, 0.0f);
  for (int frame = 1; frame <= 10; ++frame) {
    SCOPED_TRACE(frame);
    const DoorLeafBatches b = w.frame(&open, nullptr, dt);
    const float t = w.states.at("gate").openness;
    // Openness climbs 0.125 a frame, e.g. 0.375 on frame 3, and holds at 1 from frame 8 on.
    EXPECT_EQ(t, std::min(frame * 0.125f, 1.0f));
    // The leaf's turn is the eased openness times 90°: cos of it sits in row 0.
    const float angle = t * t * (3 - 2 * t) * 90.0f * std::numbers::pi_v<float> / 180.0f;
    ASSERT_EQ(b.moves.size(), 1u);
    // Elements [0][0] and [0][2] of the instance rows hold cos and sin of the turn, as in quarter
    // above where they are 0 and 1.
    EXPECT_NEAR(b.moves[0].rows[0][0], std::cos(angle), 1e-5f);
    EXPECT_NEAR(b.moves[0].rows[0][2], std::sin(angle), 1e-5f);
  }
}

TEST(DoorLeaves, ALargeStepStopsAtTheTarget) {
  DoorWorld w;
  w.f.ready(0, 0).door_leaves = {leaf("gate", LeafMotion::Swing, 90, 10)};
  // Seeded mid-way, so the next frame eases instead of taking the first-request jump.
  w.states["gate"] = DoorFade{.openness = 0.7f, .seen = 1};
  const DoorTable open{{"gate", true}}, shut{{"gate", false}};
  // 0.7 + 2 · 5 = 10.7 is clamped to 1; the closing frame below clamps 1 − 10 to 0.
  w.frame(&open, nullptr, 5.0f);
  EXPECT_EQ(w.states.at("gate").openness, 1.0f);
  w.frame(&shut, nullptr, 5.0f);
  EXPECT_EQ(w.states.at("gate").openness, 0.0f);
}

TEST(DoorLeaves, ANameWithAVanishingLeafSnapsAndItsVanishingLeafHidesOnceOpen) {
  DoorWorld w;
  w.f.ready(0, 0).door_leaves = {leaf("vault", LeafMotion::Swing, 90, 10)};
  w.f.ready(1, 0).door_leaves = {leaf("vault", LeafMotion::Vanish, 0, 11)};
  const DoorTable shut{{"vault", false}}, open{{"vault", true}};
  // A vanishing leaf is reported in hidden on every frame, with its flag false while the door is
  // shut.
  DoorLeafBatches b = w.frame(&shut, nullptr, 0.01f);
  ASSERT_EQ(b.hidden.size(), 1u);
  EXPECT_FALSE(b.hidden[0].hidden);
  // Because one of the name's leaves vanishes, the whole name snaps, so after a 0.01 s step the
  // swing leaf also stands at openness 1.
  b = w.frame(&open, nullptr, 0.01f);  // no easing: straight to 1
  EXPECT_EQ(w.states.at("vault").openness, 1.0f);
  ASSERT_EQ(b.hidden.size(), 1u);
  EXPECT_EQ(b.hidden[0].handle, 11u);
  EXPECT_TRUE(b.hidden[0].hidden);
  ASSERT_EQ(b.moves.size(), 1u);
  EXPECT_EQ(b.moves[0].handle, 10u);
}

TEST(DoorLeaves, AVanishingLeafJustShortOfOpenStaysVisibleUnlessARoofHidesIt) {
  DoorLeaf hatch = leaf("hatch", LeafMotion::Vanish, 0, 20);
  hatch.roof_key = RoofKey{.level = 2, .unit_x = 5, .unit_z = 1};
  const DoorLeaf loose = leaf("hatch", LeafMotion::Vanish, 0, 21);  // bound to no roof
  Roofs roofs;
  // With the default roofs, a vanishing leaf hides only at openness exactly 1.
  EXPECT_FALSE(vanish_hidden(hatch, 0.999f, roofs));
  EXPECT_TRUE(vanish_hidden(hatch, 1.0f, roofs));
  // A cut at (6, 1) for a subject on the ground: radius 1 reaches (5, 1) on storey 2.
  roofs.applied = RoofCut{.set_kind = 0,
                          .hidden = {RoofUnit{6, 1}},
                          .radius = 1,
                          .subject_level = 0,
                          .generation = 1,
                          .cause = RoofCause::UnderRoof};
  // The cut unit (6, 1) is one unit from the leaf's (5, 1), within radius 1, and storey 2 is above
  // the subject's storey 0, so the leaf hides whatever its openness.
  EXPECT_TRUE(vanish_hidden(hatch, 0.999f, roofs));
  EXPECT_TRUE(vanish_hidden(hatch, 0.0f, roofs));
  // A leaf without roof_key is not hidden by the cut, only by openness 1.
  EXPECT_FALSE(vanish_hidden(loose, 0.999f, roofs));
  roofs.applied.subject_level = 2;  // the subject on that storey: roofs hide nothing there
  EXPECT_FALSE(vanish_hidden(hatch, 0.999f, roofs));
}

TEST(DoorLeaves, AClosedVanishingLeafUnderAHidingRoofIsHidden) {
  DoorWorld w;
  DoorLeaf hatch = leaf("hatch", LeafMotion::Vanish, 0, 20);
  hatch.roof_key = RoofKey{.level = 1, .unit_x = 5, .unit_z = 1};
  w.f.ready(1, 0).door_leaves = {hatch};
  w.roofs.applied =
      RoofCut{.set_kind = kNoRoofSet, .subject_level = 0, .cause = RoofCause::AllAbove};
  const DoorTable shut{{"hatch", false}};
  // The door is shut, so only the roof hides the leaf; its entry still appears in hidden, flagged.
  const DoorLeafBatches b = w.frame(&shut, nullptr, 0.1f);
  ASSERT_EQ(b.hidden.size(), 1u);
  EXPECT_TRUE(b.hidden[0].hidden);
}

TEST(DoorLeaves, ANameInNeitherMapKeepsItsTransformAndFlag) {
  DoorWorld w;
  w.f.ready(0, 0).door_leaves = {leaf("gate", LeafMotion::Swing, 90, 10),
                                 leaf("shed", LeafMotion::Swing, 90, 12),
                                 leaf("pit", LeafMotion::Vanish, 0, 13)};
  w.states["shed"] = DoorFade{.openness = 0.4f, .seen = 1};
  const DoorTable first{{"gate", true}};
  const DoorTable second{{"other", true}};
  const DoorLeafBatches b = w.frame(&first, &second, 0.1f);
  ASSERT_EQ(b.moves.size(), 1u);
  EXPECT_EQ(b.moves[0].handle, 10u);
  // pit is named in neither table, so it gets no hidden entry at all, not even a false one.
  EXPECT_TRUE(b.hidden.empty());
  // shed keeps its state although unnamed, since its leaf is still resident; pit gets no state
  // created.
  EXPECT_EQ(w.states.at("shed").openness, 0.4f);  // left alone
  EXPECT_FALSE(w.states.contains("pit"));
}

TEST(DoorLeaves, APresentButEmptyFirstMapConsultsTheSecond) {
  DoorWorld w;
  w.f.ready(0, 0).door_leaves = {leaf("gate", LeafMotion::Swing, 90, 10)};
  const DoorTable empty{}, open{{"gate", true}}, shut{{"gate", false}};
  // An empty first table does not name the door, so the second decides, and as a first request the
  // door opens at once.
  w.frame(&empty, &open, 0.1f);
  EXPECT_EQ(w.states.at("gate").openness, 1.0f);
  // A first map that holds the name decides over the second.
  w.frame(&shut, &open, 0.1f);
  // Easing from 1 toward 0 at 2 per second: 1 − 2 · 0.1 = 0.8.
  EXPECT_FLOAT_EQ(w.states.at("gate").openness, 0.8f);
}

TEST(DoorLeaves, WithNoRegionsBothBatchesAreEmptyAndTheStatesForgotten) {
  DoorWorld w;
  w.states["gate"] = DoorFade{.openness = 1.0f, .seen = 1};
  const DoorTable open{{"gate", true}};
  const DoorLeafBatches b = w.frame(&open, nullptr, 0.1f);
  EXPECT_TRUE(b.moves.empty());
  EXPECT_TRUE(b.hidden.empty());
  // States whose names have no resident leaf are dropped by the frame.
  EXPECT_TRUE(w.states.empty());
  // Regions that are not Ready carry no leaves either.
  w.f.failed(0, 0);
  w.states["gate"] = DoorFade{.openness = 1.0f, .seen = 1};
  w.frame(&open, nullptr, 0.1f);
  EXPECT_TRUE(w.states.empty());
}

TEST(DoorLeaves, ANameThatComesBackStartsAtItsTarget) {
  DoorWorld w;
  w.f.ready(0, 0).door_leaves = {leaf("gate", LeafMotion::Swing, 90, 10)};
  const DoorTable shut{{"gate", false}}, open{{"gate", true}};
  w.frame(&shut, nullptr, 0.1f);
  // Keeps the region's leaves aside while the slots are emptied, so the next frame forgets gate's
  // state.
  const Region kept = std::move(*w.f.slots.begin()->second.ready());
  w.f.slots.clear();
  w.frame(&open, nullptr, 0.1f);
  EXPECT_TRUE(w.states.empty());
  w.f.ready(0, 0).door_leaves = kept.door_leaves;
  w.frame(&open, nullptr, 0.1f);
  // The returning name counts as a first request again.
  EXPECT_EQ(w.states.at("gate").openness, 1.0f);  // no easing from the forgotten 0
}

}  // namespace
}  // namespace qm_render::streaming
