/*
 * Tests the Camera rig. Each test builds a rig with Camera::start, usually through rig_at. It
 * feeds the rig CameraInput events through apply_input and advances it with update(dt, steering
 * allowed, world). It then reads the public fields directly. Eased values are checked against
 * k_of, the share of the gap closed in one update. Grids are checked both clamped and wrapping,
 * including an empty grid and non-finite input.
 */
#include "render/camera.hpp"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "render/tests/support/doubles.hpp"

namespace qm_render {
namespace {

using qm_engine::CameraInput;
using testing::RecordingWorld;

constexpr double kPi = std::numbers::pi;

// Places the rig at cell (x, y) on level 0, with focus height 0 and a far plane of 500, on a 10×10
// grid unless another grid is given.
Camera rig_at(std::int64_t x, std::int64_t y, SpaceGrid grid = {.columns = 10, .rows = 10}) {
  return Camera::start(grid, x, y, 0, 0.0, 500.0F);
}

// Sends the direction's numeric value as a key event. Passing pressed = false sends a release.
void press(Camera& rig, CameraDirection d, bool pressed = true) {
  rig.apply_input(CameraInput::Key{.direction = static_cast<std::uint8_t>(d), .pressed = pressed});
}

// Sets both the eased yaw and the target yaw, so the rig faces the new yaw at once instead of
// easing toward it.
void face(Camera& rig, double yaw) { rig.yaw = rig.target_yaw = yaw; }

// The share of the remaining gap that easing closes in dt seconds. At dt = 0.05 it is 1 - e^-0.7 ≈
// 0.503, and at dt = 0 it is 0.
double k_of(double dt) { return 1.0 - std::exp(-14.0 * dt); }

TEST(Camera, ANewRigStartsOnTheFarPreset) {
  // The far preset starts at yaw π/4, at pitch ≈ 0.76, and at distance 27·hypot(1, 0.95) ≈ 37.24.
  const Camera rig = Camera::start({.columns = 7, .rows = 9, .wraps = true}, 3, 4, 2, 1.5, 800);
  EXPECT_EQ(rig.yaw, kPi / 4);
  EXPECT_EQ(rig.target_yaw, kPi / 4);
  EXPECT_EQ(rig.pitch, 0.7597627548757708);
  EXPECT_NEAR(rig.distance, 37.2414, 1e-4);
  EXPECT_EQ(rig.target_distance, rig.distance);
  EXPECT_EQ(rig.pitch_min, 0.384);
  EXPECT_EQ(rig.distance_min, 9.0);
  EXPECT_EQ(rig.distance_max, 40.0);
  EXPECT_EQ(rig.height_offset, 0.0);
  EXPECT_FALSE(rig.preset);
  EXPECT_FALSE(rig.focus_override);
  EXPECT_EQ(rig.held, (std::array<bool, 8>{}));
  EXPECT_EQ((std::array<double, 3>{rig.focus_x, rig.focus_height, rig.focus_y}),
            (std::array<double, 3>{3, 1.5, 4}));
  EXPECT_EQ(rig.level, 2);
  EXPECT_EQ(rig.step_timer, 0);
  EXPECT_EQ(rig.far, 800.0F);
  EXPECT_TRUE(rig.wraps);
}

// Forward is the grid axis nearest the view direction, away from the eye; right is a quarter
// turn from it.
TEST(Camera, KeysStepAlongTheGridAxisNearestTheView) {
  struct Case {
    double yaw;
    CameraDirection key;
    std::int64_t dx, dy;
  };
  // At yaw 0.7, |cos| ≈ 0.76 is larger than |sin| ≈ 0.64, so forward runs along y. At yaw 0.9,
  // |sin| ≈ 0.78 is larger than |cos| ≈ 0.62, so forward runs along x.
  const Case cases[] = {
      {0.0, CameraDirection::Forward, 0, -1},     {kPi, CameraDirection::Forward, 0, 1},
      {kPi / 2, CameraDirection::Forward, -1, 0}, {-kPi / 2, CameraDirection::Forward, 1, 0},
      {kPi / 4, CameraDirection::Forward, 0, -1},  // |cos| >= |sin| at the diagonal
      {0.7, CameraDirection::Forward, 0, -1},     {0.9, CameraDirection::Forward, -1, 0},
      {0.0, CameraDirection::Back, 0, 1},         {0.0, CameraDirection::Right, 1, 0},
      {0.0, CameraDirection::Left, -1, 0},        {kPi / 2, CameraDirection::Right, 0, -1},
      {kPi / 2, CameraDirection::Back, 1, 0},     {kPi, CameraDirection::Right, -1, 0},
      {-kPi / 2, CameraDirection::Left, 0, -1},
  };
  for (const Case& c : cases) {
    Camera rig = rig_at(5, 5);
    face(rig, c.yaw);
    press(rig, c.key);
    // One short update is enough, because a fresh press steps at once.
    rig.update(0.01, false, nullptr);
    EXPECT_EQ(rig.cell_x, 5 + c.dx) << c.yaw << " " << int(c.key);
    EXPECT_EQ(rig.cell_y, 5 + c.dy) << c.yaw << " " << int(c.key);
  }
}

TEST(Camera, AHeldKeyStepsAtOnceThenEveryEighthOfASecond) {
  Camera rig = rig_at(0, 0, {.columns = 100, .rows = 100});
  face(rig, 0);
  press(rig, CameraDirection::Right);
  std::vector<std::int64_t> xs;
  // Each repeat waits out kStepSeconds across whole 0.05 s updates. The interval of 0.125 s takes
  // three updates, so the steps land at updates 1, 4 and 7.
  for (int i = 0; i < 7; ++i) {
    rig.update(0.05, false, nullptr);
    xs.push_back(rig.cell_x);
  }
  EXPECT_EQ(xs, (std::vector<std::int64_t>{1, 1, 1, 2, 2, 2, 3}));

  // A release resets the timer, so the next press steps at once.
  press(rig, CameraDirection::Right, false);
  rig.update(0.05, false, nullptr);
  EXPECT_EQ(rig.step_timer, 0);
  press(rig, CameraDirection::Right);
  rig.update(0.01, false, nullptr);
  EXPECT_EQ(rig.cell_x, 4);
  // After the immediate step, the timer is set to the full interval.
  EXPECT_EQ(rig.step_timer, Camera::kStepSeconds);
}

TEST(Camera, StepsStopAtTheEdgeOrWrapTheShortWay) {
  const double dt = 0.02;
  // k is the share of the gap closed in one 0.02 s update, so a one-column slide moves the focus
  // by k.
  const double k = k_of(dt);
  // Clamped space: the last column stays the last.
  Camera clamped = rig_at(7, 3, {.columns = 8, .rows = 8});
  face(clamped, 0);
  press(clamped, CameraDirection::Right);
  clamped.update(dt, false, nullptr);
  EXPECT_EQ(clamped.cell_x, 7);
  EXPECT_EQ(clamped.focus_x, 7.0);

  // Wrapping space: column 0 follows the last, and the smoothed focus moves by the same
  // small amount as a step inside the grid would (it is shifted by the wrap first).
  Camera wrapping = rig_at(7, 3, {.columns = 8, .rows = 8, .wraps = true});
  face(wrapping, 0);
  press(wrapping, CameraDirection::Right);
  wrapping.update(dt, false, nullptr);
  EXPECT_EQ(wrapping.cell_x, 0);
  // The focus was at 7. Wrapping shifts it to 7 - 8 = -1, so it slides one column right toward 0
  // instead of seven columns left.
  EXPECT_DOUBLE_EQ(wrapping.focus_x, -1.0 + k);

  Camera left = rig_at(0, 3, {.columns = 8, .rows = 8, .wraps = true});
  face(left, 0);
  press(left, CameraDirection::Left);
  left.update(dt, false, nullptr);
  EXPECT_EQ(left.cell_x, 7);
  // For the move from 0 to 7, the focus is shifted to 8 and eases left by k.
  EXPECT_DOUBLE_EQ(left.focus_x, 8.0 - k);

  // Rows never wrap.
  Camera top = rig_at(3, 0, {.columns = 8, .rows = 8, .wraps = true});
  face(top, 0);
  press(top, CameraDirection::Forward);
  top.update(dt, false, nullptr);
  EXPECT_EQ(top.cell_y, 0);
}

TEST(Camera, LevelKeysStopAtTheFirstAndFourthStorey) {
  Camera rig = rig_at(0, 0);
  // Level keys act on the press itself and need no update. Four presses from level 0 stop at 3.
  for (int i = 0; i < 4; ++i) {
    press(rig, CameraDirection::LevelUp);
    press(rig, CameraDirection::LevelUp, false);  // releases do nothing
  }
  EXPECT_EQ(rig.level, 3);
  Camera low = rig_at(0, 0);
  press(low, CameraDirection::LevelDown);
  EXPECT_EQ(low.level, 0);
  press(low, CameraDirection::LevelUp);
  press(low, CameraDirection::LevelDown);
  EXPECT_EQ(low.level, 0);
}

TEST(Camera, DragsAndWheelsStopAtThePresetLimits) {
  struct Case {
    bool close;
    CameraInput input;
    double pitch, distance, yaw;
  };
  const double far_pitch = 0.7597627548757708;
  const double far_distance = 27.0 * std::hypot(1.0, 0.95);
  // In these cases a drag of dx 100 takes 0.6 off the yaw, and dy 10 adds 0.06 to the pitch. A
  // zoom of -20 shortens the distance by 0.9. Large inputs land on the limits: pitch 1.35 at the
  // top in both presets, a pitch floor of 0.384 for far and 0 for close, and distance 9 to 40 for
  // far and 2.5 to 7 for close.
  const Case cases[] = {
      {false, CameraInput::Drag{.dx = 0, .dy = 1000}, 1.35, far_distance, kPi / 4},
      {false, CameraInput::Drag{.dx = 0, .dy = -1000}, 0.384, far_distance, kPi / 4},
      {true, CameraInput::Drag{.dx = 0, .dy = -1000}, 0.0, 4.4, kPi / 4},
      {false, CameraInput::Drag{.dx = 100, .dy = 10}, far_pitch + 0.06, far_distance,
       kPi / 4 - 0.6},
      {false, CameraInput::Zoom{.amount = 10000}, far_pitch, 40.0, kPi / 4},
      {false, CameraInput::Zoom{.amount = -10000}, far_pitch, 9.0, kPi / 4},
      {true, CameraInput::Zoom{.amount = 10000}, 0.18, 7.0, kPi / 4},
      {true, CameraInput::Zoom{.amount = -10000}, 0.18, 2.5, kPi / 4},
      {false, CameraInput::Zoom{.amount = -20}, far_pitch, far_distance - 0.9, kPi / 4},
  };
  for (const Case& c : cases) {
    Camera rig = rig_at(0, 0);
    rig.set_preset(c.close);
    rig.apply_input(c.input);
    EXPECT_DOUBLE_EQ(rig.target_pitch, c.pitch) << c.input.index();
    EXPECT_DOUBLE_EQ(rig.target_distance, c.distance) << c.input.index();
    EXPECT_DOUBLE_EQ(rig.target_yaw, c.yaw) << c.input.index();
  }
}

TEST(Camera, PresetTable) {
  struct Row {
    double pitch_min, distance_min, distance_max, height_offset, pitch, distance;
  };
  // The close preset has no pitch floor, allows distance 2.5 to 7 and raises the focus by 0.95. It
  // aims for pitch 0.18 at distance 4.4.
  const Row close{0.0, 2.5, 7.0, 0.95, 0.18, 4.4};
  const Row far{0.384, 9.0, 40.0, 0.0, 0.7597627548757708, 27.0 * std::hypot(1.0, 0.95)};
  const auto row_of = [](const Camera& rig) {
    return std::array<double, 6>{rig.pitch_min,     rig.distance_min, rig.distance_max,
                                 rig.height_offset, rig.target_pitch, rig.target_distance};
  };
  const auto array_of = [](const Row& r) {
    return std::array<double, 6>{r.pitch_min,     r.distance_min, r.distance_max,
                                 r.height_offset, r.pitch,        r.distance};
  };
  Camera rig = rig_at(0, 0);
  EXPECT_EQ(row_of(rig), array_of(far));
  rig.set_preset(true);
  EXPECT_TRUE(rig.preset);
  EXPECT_EQ(row_of(rig), array_of(close));
  rig.set_preset(false);
  EXPECT_FALSE(rig.preset);
  EXPECT_EQ(row_of(rig), array_of(far));

  // The preset in force changes nothing, even after zooming.
  rig.apply_input(CameraInput::Zoom{.amount = 100});
  // The whole rig is compared with Camera's equality operator, so any field that changes would
  // fail the check.
  const Camera zoomed = rig;
  rig.set_preset(false);
  EXPECT_EQ(rig, zoomed);
  // The smoothed values only ease toward new targets.
  rig.set_preset(true);
  EXPECT_EQ(rig.distance, zoomed.distance);
  EXPECT_EQ(rig.pitch, zoomed.pitch);
}

TEST(Camera, SmoothingMovesAShareOfTheGapEachFrame) {
  // With dt = 0, k is 0, so that case checks that nothing moves.
  for (const double dt : {0.0, 0.01, 1.0 / 60, 0.1, 0.25}) {
    Camera rig = rig_at(2, 2);
    rig.target_yaw = rig.yaw + 1.0;
    rig.target_distance = rig.distance + 10.0;
    rig.target_pitch = rig.pitch + 0.2;
    const Camera before = rig;
    rig.update(dt, false, nullptr);
    const double k = k_of(dt);
    EXPECT_DOUBLE_EQ(rig.yaw, before.yaw + k * 1.0) << dt;
    EXPECT_DOUBLE_EQ(rig.distance, before.distance + k * 10.0) << dt;
    EXPECT_DOUBLE_EQ(rig.pitch, before.pitch + k * (before.target_pitch - before.pitch)) << dt;
  }
}

TEST(Camera, SteeringTurnsAndTiltsOnlyWhenAllowed) {
  Camera rig = rig_at(2, 2);
  press(rig, CameraDirection::TurnRight);
  press(rig, CameraDirection::TiltUp);
  const double yaw = rig.target_yaw;
  const double pitch = rig.target_pitch;
  // With steering disallowed, held turn and tilt keys leave both targets alone. With steering
  // allowed, 0.25 s adds 0.4 to the yaw target and 0.25 to the pitch target. A 10 s update then
  // clamps the pitch target at 1.35.
  rig.update(0.25, false, nullptr);
  EXPECT_EQ(rig.target_yaw, yaw);
  EXPECT_EQ(rig.target_pitch, pitch);
  rig.update(0.25, true, nullptr);
  EXPECT_DOUBLE_EQ(rig.target_yaw, yaw + 0.4);
  EXPECT_DOUBLE_EQ(rig.target_pitch, pitch + 0.25);
  rig.update(10.0, true, nullptr);
  EXPECT_EQ(rig.target_pitch, 1.35);

  // ReleaseAll clears every held key in one event.
  rig.apply_input(CameraInput::ReleaseAll{});
  EXPECT_EQ(rig.held, (std::array<bool, 8>{}));
}

TEST(Camera, FocusHeightFollowsTheGroundOrStays) {
  RecordingWorld world;
  world.samples[{4, 6, 1}] = {.found = true, .height = 3.5F};
  const double dt = 0.1;
  const double k = k_of(dt);

  Camera rig = Camera::start({.columns = 10, .rows = 10}, 4, 6, 1, 1.0, 100);
  rig.set_preset(true);  // height offset 0.95
  rig.update(dt, false, &world);
  // The target height is the ground at 3.5 plus the close preset's 0.95. The focus eases from 1.0
  // by k of the 3.45 gap.
  EXPECT_DOUBLE_EQ(rig.focus_height, 1.0 + k * (0.95 + 3.5 - 1.0));
  EXPECT_EQ(world.ground_sample_calls, 1U);

  // No sample there, or no world: the height is kept.
  Camera elsewhere = Camera::start({.columns = 10, .rows = 10}, 5, 6, 1, 1.0, 100);
  elsewhere.update(dt, false, &world);
  EXPECT_EQ(elsewhere.focus_height, 1.0);
  Camera alone = Camera::start({.columns = 10, .rows = 10}, 4, 6, 1, 1.0, 100);
  alone.update(dt, false, nullptr);
  EXPECT_EQ(alone.focus_height, 1.0);
}

TEST(Camera, SetFocusRoundsAndWraps) {
  struct Case {
    bool wraps;
    double x, y;
    std::array<double, 2> override_point;
    std::int64_t cell_x, cell_y;
  };
  // With wrapping, x is brought into [0, 10), so -1 becomes 9, 12.4 becomes 2.4 and -25.5 becomes
  // 4.5. The cell is the point rounded, so 2.6 becomes 3 and 4.5 becomes 5. Without wrapping, the
  // point is kept as given and only the cell is clamped to 0 to 9, even for 1e300. The level
  // passes through unchanged.
  const Case cases[] = {
      {true, -1.0, 2.0, {9.0, 2.0}, 9, 2},       {true, 12.4, 2.6, {12.4 - 10.0, 2.6}, 2, 3},
      {true, -25.5, 0, {4.5, 0}, 5, 0},  // rounds half away from zero
      {false, 20.0, 1e300, {20.0, 1e300}, 9, 9}, {false, -3.0, -5.0, {-3.0, -5.0}, 0, 0},
      {false, 4.5, 4.49, {4.5, 4.49}, 5, 4},
  };
  for (const Case& c : cases) {
    Camera rig = rig_at(1, 1, {.columns = 10, .rows = 10, .wraps = c.wraps});
    rig.set_focus(c.x, c.y, 2);
    ASSERT_TRUE(rig.focus_override) << c.x;
    EXPECT_DOUBLE_EQ((*rig.focus_override)[0], c.override_point[0]) << c.x;
    EXPECT_DOUBLE_EQ((*rig.focus_override)[1], c.override_point[1]) << c.x;
    EXPECT_EQ(rig.cell_x, c.cell_x) << c.x;
    EXPECT_EQ(rig.cell_y, c.cell_y) << c.x;
    EXPECT_EQ(rig.level, 2);
  }
}

TEST(Camera, AnOverrideStopsStepsAndIsApproachedTheShortWay) {
  const double dt = 0.05;
  const double k = k_of(dt);
  Camera rig = rig_at(99, 5, {.columns = 100, .rows = 10, .wraps = true});
  // The override clears a pending repeat timer as well as the held key's step.
  rig.step_timer = 0.1;
  press(rig, CameraDirection::Right);
  rig.set_focus(1.0, 5.0, 0);
  rig.update(dt, false, nullptr);
  EXPECT_EQ(rig.step_timer, 0);
  EXPECT_EQ(rig.cell_x, 1);  // from the focus, not from the held key
  // From 99 the point 1 lies two columns ahead across the seam, not 98 behind.
  EXPECT_DOUBLE_EQ(rig.focus_x, -1.0 + k * 2.0);

  // Without wrapping it slides the long way, as the grid has no seam.
  Camera flat = rig_at(9, 5, {.columns = 10, .rows = 10});
  flat.set_focus(1.0, 5.0, 0);
  flat.update(dt, false, nullptr);
  // Going from 9 to 1 is eight columns back, so the focus eases left by 8k.
  EXPECT_DOUBLE_EQ(flat.focus_x, 9.0 - k * 8.0);
}

TEST(Camera, TurningToAHeadingGoesTheShortWay) {
  struct Case {
    double from, wanted, to;
  };
  // The yaw target moves to the nearest equivalent of the wanted heading. From 10, heading 0
  // becomes 4π ≈ 12.57, which is 2.57 away, rather than 2π, which is 3.72 away. From -7, heading 7
  // becomes 7 - 4π ≈ -5.57.
  const Case cases[] = {
      {0.0, kPi / 2, kPi / 2}, {0.0, 1.5 * kPi, -kPi / 2}, {3.0, -3.0, 2 * kPi - 3.0},
      {10.0, 0.0, 4 * kPi},    {-7.0, 7.0, 7.0 - 4 * kPi},
  };
  for (const Case& c : cases) {
    Camera rig = rig_at(0, 0);
    rig.target_yaw = c.from;
    rig.turn_to(c.wanted);
    EXPECT_NEAR(rig.target_yaw, c.to, 1e-12) << c.from << " " << c.wanted;
  }
  Camera rig = rig_at(0, 0);
  // Non-finite headings are ignored, so the target stays at the start's π/4.
  rig.turn_to(std::nan(""));
  rig.turn_to(INFINITY);
  EXPECT_EQ(rig.target_yaw, kPi / 4);
}

// Checks the rig's eased, target, focus and timer values, along with the eye that view() derives
// from them.
bool all_finite(const Camera& rig) {
  const double values[] = {rig.yaw,          rig.pitch,           rig.distance, rig.target_yaw,
                           rig.target_pitch, rig.target_distance, rig.focus_x,  rig.focus_height,
                           rig.focus_y,      rig.step_timer};
  for (double v : values) {
    if (!std::isfinite(v)) return false;
  }
  const CameraView view = rig.view();
  for (float v : view.eye) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// A space record from outside may have no columns or rows; a NaN focus changes nothing.
TEST(Camera, AnEmptyGridAndANanFocusLeaveEveryValueFinite) {
  for (const bool wraps : {false, true}) {
    Camera rig = rig_at(0, 0, {.columns = 0, .rows = 0, .wraps = wraps});
    rig.set_focus(std::nan(""), 1.0, 1);
    rig.set_focus(2.0, INFINITY, 1);
    // Neither call sets an override, and the level stays at 0.
    EXPECT_FALSE(rig.focus_override);
    EXPECT_EQ(rig.level, 0);
    press(rig, CameraDirection::Right);
    press(rig, CameraDirection::Forward);
    // Five 0.2 s updates, with steering on and two keys held, run stepping and easing on a 0×0
    // grid.
    for (int i = 0; i < 5; ++i) rig.update(0.2, true, nullptr);
    EXPECT_TRUE(all_finite(rig)) << wraps;
    EXPECT_EQ(rig.cell_x, 0) << wraps;
    EXPECT_EQ(rig.cell_y, 0) << wraps;

    // A finite focus on the empty grid must still leave every value finite and keep the row at 0.
    rig.set_focus(5.5, 3.0, 0);
    rig.update(0.2, true, nullptr);
    EXPECT_TRUE(all_finite(rig)) << wraps;
    EXPECT_EQ(rig.cell_y, 0) << wraps;
  }
}

TEST(Camera, ViewIsTheOrbitAroundTheSmoothedFocus) {
  Camera rig = rig_at(3, 4);
  rig.yaw = 0.3;
  rig.pitch = 0.5;
  rig.distance = 12.0;
  rig.focus_height = 2.0;
  const CameraView view = rig.view();
  // The eye sits distance·cos(pitch) out along the yaw on the ground, with x taken by sin and z by
  // cos. It sits distance·sin(pitch) above the focus. Grid y becomes world z.
  const double flat = 12.0 * std::cos(0.5);
  EXPECT_EQ(view.eye, (Vec3f{static_cast<float>(3 + flat * std::sin(0.3)),
                             static_cast<float>(2 + 12.0 * std::sin(0.5)),
                             static_cast<float>(4 + flat * std::cos(0.3))}));
  EXPECT_EQ(view.target, (Vec3f{3, 2, 4}));
  EXPECT_EQ(view.far, 500.0F);
  // A plain rig's view carries no anchor, a time of 0 and empty lead and trail values.
  EXPECT_FALSE(view.anchor);
  EXPECT_EQ(view.time, 0);
  EXPECT_EQ(view.lead, (std::array<std::uint64_t, 5>{}));
  EXPECT_EQ(view.trail, 0U);
}

// The capture scripts' orbit (the pick view's eye) is the same eye the rig's view gives.
TEST(Camera, OrbitEyeEqualsTheViewEye) {
  struct Rig {
    double yaw, pitch, distance, x, h, y;
  };
  // The rigs include a yaw of 100, a focus a million units out and a negative height. Each checks
  // that the eye computed in double rounds to exactly the same floats.
  const Rig rigs[] = {
      {kPi / 4, 0.7597627548757708, 37.2414, 10, 0, 20},
      {0, 0, 5, 0, 0, 0},
      {-2.5, 1.35, 40, 1e6, -12.5, 3},
      {100.0, 0.001, 2.5, -7.25, 3.3, 99.99},
  };
  for (const Rig& r : rigs) {
    Camera rig = rig_at(0, 0);
    rig.yaw = r.yaw;
    rig.pitch = r.pitch;
    rig.distance = r.distance;
    rig.focus_x = r.x;
    rig.focus_height = r.h;
    rig.focus_y = r.y;
    const auto eye = rig.orbit().eye();
    const Vec3f as_float{static_cast<float>(eye[0]), static_cast<float>(eye[1]),
                         static_cast<float>(eye[2])};
    EXPECT_EQ(as_float, rig.view().eye) << r.yaw;
    EXPECT_EQ(rig.orbit().centre, (std::array<double, 3>{r.x, r.h, r.y}));
  }
}

}  // namespace
}  // namespace qm_render
