#include "render/frame_math.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "render/camera.hpp"
#include "render/lights/lighting.hpp"
#include "render/seams/scene.hpp"

namespace qm_render::frame {
namespace {

using namespace std::chrono_literals;

TEST(FrameMath, AScaleFactorThatCannotDivideCountsAsOne) {
  struct Case {
    double given, used;
  };
  const Case cases[] = {
      {1.5, 1.5},  {2.0, 2.0}, {1e-300, 1e-300}, {0.0, 1.0},       {-0.0, 1.0},
      {-2.0, 1.0}, {NAN, 1.0}, {INFINITY, 1.0},  {-INFINITY, 1.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(usable_scale_factor(c.given), c.used) << c.given;
  }
}

TEST(FrameMath, CameraDtIsCappedAtAQuarterSecond) {
  const Instant t0 = Instant{} + 50s;
  EXPECT_EQ(camera_dt(t0, t0 + 2s), 0.25);
  EXPECT_EQ(camera_dt(t0, t0 + 250ms), 0.25);
  EXPECT_DOUBLE_EQ(camera_dt(t0, t0 + 16ms), 0.016);
  EXPECT_EQ(camera_dt(t0, t0), 0.0);
  EXPECT_EQ(camera_dt(t0 + 1s, t0), 0.0);
}

TEST(FrameMath, StepTime) {
  StepClock clock;
  EXPECT_EQ(clock.step(std::nullopt, 0.02), 0.02);  // not a recording step: the camera's dt
  EXPECT_FLOAT_EQ(clock.step(0.5F, 0.02), 0.5F);    // from the last script time, 0
  EXPECT_EQ(clock.step(0.5F, 0.02), 0.0);           // an unchanged script time
  EXPECT_EQ(clock.step(0.5F + 1.0F / 60, 0.02), (0.5F + 1.0F / 60) - 0.5F);
  EXPECT_EQ(clock.step(0.25F, 0.02), 0.0);  // never backwards
  EXPECT_FLOAT_EQ(clock.step(0.3F, 0.02), 0.05F);
  EXPECT_EQ(clock.step(std::nullopt, 0.25), 0.25);
}

TEST(FrameMath, DayClock) {
  EXPECT_EQ(day_clock(12.5, 3.0F, 100.0), 12.5);
  EXPECT_EQ(day_clock(std::nullopt, 3.0F, 100.0), 3.0);
  EXPECT_EQ(day_clock(std::nullopt, std::nullopt, 100.0), 100.0);
}

TEST(FrameMath, WrapHour) {
  struct Case {
    double x, hour;
  };
  const Case cases[] = {
      {0.0, 0.0},    {0.25, 0.25}, {1.0, 0.0}, {1.75, 0.75},    {-0.25, 0.75},
      {-1e-20, 0.0},  // x − floor(x) rounds to 1.0
      {-1e-17, 0.0}, {-3.0, 0.0},  {NAN, 0.0}, {INFINITY, 0.0}, {-INFINITY, 0.0},
  };
  for (const Case& c : cases) {
    const double hour = wrap_hour(c.x);
    EXPECT_EQ(hour, c.hour) << c.x;
    EXPECT_GE(hour, 0.0);
    EXPECT_LT(hour, 1.0);
  }
}

TEST(FrameMath, HourOfTheDay) {
  struct Case {
    const char* name;
    DayInputs in;
    DayTime want;
  };
  const Case cases[] = {
      {"day speed 0 keeps the start",
       {.start_minutes = 360, .day_speed = 0, .clock = 5000},
       {0.25, 0.5}},
      {"the clock advances the day",
       {.start_minutes = 360, .day_speed = 1, .clock = 360, .day_length_minutes = 24},
       {0.5, 0.5}},
      {"a negative day speed wraps into the day",
       {.start_minutes = 0, .day_speed = -1, .clock = 360, .day_length_minutes = 24},
       {0.75, 0.5}},
      {"a day length of 0 counts as one second",
       {.start_minutes = 0, .day_speed = 1, .clock = 2.25, .day_length_minutes = 0},
       {0.25, 0.5}},
      {"a fraction that rounds to 1.0 is midnight",
       {.start_minutes = 0, .day_speed = -1e-18, .clock = 1},
       {0.0, 0.5}},
      {"the sequence's minutes", {.sequence_minutes = 1080.0, .daylight = 0.6F}, {0.75, 0.6F}},
      {"minutes past a day", {.sequence_minutes = 1800.0}, {0.25, 0.5}},
      {"the source's time of day", {.source = DayTime{0.3, 0.7}, .start_minutes = 600}, {0.3, 0.7}},
      {"the source's hour wrapped", {.source = DayTime{-0.25, 0.7}}, {0.75, 0.7}},
      {"the sequence wins over the source",
       {.source = DayTime{0.3, 0.7}, .sequence_minutes = 720.0, .daylight = 0.4F},
       {0.5, 0.4F}},
  };
  for (const Case& c : cases) {
    const DayTime t = day_time(c.in);
    EXPECT_DOUBLE_EQ(t.hour, c.want.hour) << c.name;
    EXPECT_DOUBLE_EQ(t.daylight, c.want.daylight) << c.name;
    EXPECT_LT(t.hour, 1.0) << c.name;
  }
}

TEST(FrameMath, TheDayIsSampledOnlyWhenTheHourOrShareChanges) {
  SceneLighting lighting;
  const DayInputs still{.start_minutes = 480, .day_speed = 0};
  int samples = 0;
  for (double clock : {0.0, 1.0, 2.0, 3.0}) {
    DayInputs in = still;
    in.clock = clock;
    samples += refresh_day(lighting, day_time(in), clock) ? 1 : 0;
    EXPECT_EQ(lighting.clock, clock);
  }
  EXPECT_EQ(samples, 1);
  ASSERT_TRUE(lighting.cached);
  EXPECT_EQ(*lighting.cached, (std::array<double, 2>{480.0 / 1440, 0.5}));
  const lighting::DaySample want = lighting::sample(lighting.input, 480.0 / 1440, 0.5);
  EXPECT_EQ(lighting.day.exposure, want.exposure);
  EXPECT_EQ(lighting.day.sun_direction, want.sun_direction);

  EXPECT_TRUE(refresh_day(lighting, {480.0 / 1440, 0.6}, 4.0));  // the share changed
  EXPECT_TRUE(refresh_day(lighting, {0.5, 0.6}, 5.0));
  EXPECT_FALSE(refresh_day(lighting, {0.5, 0.6}, 6.0));
  const lighting::DaySample noon = lighting::sample(lighting.input, 0.5, 0.6);
  EXPECT_EQ(lighting.day.sun_direction, noon.sun_direction);
}

TEST(FrameMath, NightWeight) {
  struct Case {
    double hour, daylight, noon, weight;
  };
  // At sunrise and sunset the elevation is 0: s = 10/24, weight 1 − s²(3 − 2s) = 1078/1728.
  const double horizon = 1078.0 / 1728.0;
  // Noon under a low sun path (0.1 rad): s = (0.1 + 10°) / 24°.
  const double low = (0.1 + 0.17453292519943295) / 0.4188790204786391;
  const Case cases[] = {
      {0.0, 0.5, 0.5, 1.0},      {0.5, 0.5, 0.5, 0.0},
      {0.25, 0.5, 0.5, horizon}, {0.75, 0.5, 0.5, horizon},
      {0.0, 1.0, 0.5, horizon},  // no night at all: c = 0
      {0.5, 0.0, 0.5, horizon},  // no day at all: c = e
      {0.999, 0.5, 0.5, 1.0},    {0.5, 0.5, 0.1, 1 - low * low * (3 - 2 * low)},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(night_weight(c.hour, c.daylight, c.noon), c.weight, 1e-4)
        << c.hour << " " << c.daylight << " " << c.noon;
  }
  EXPECT_EQ(night_weight(0.5, 0.5), night_weight(0.5, 0.5, lighting::SUN_PATH->noon_elevation));
}

TEST(FrameMath, SkyCoverTarget) {
  EXPECT_EQ(sky_cover_target(false, false, SpaceGround::PlanetaryFlat), 1.0F);
  EXPECT_EQ(sky_cover_target(true, true, SpaceGround::PlanetaryFlat), 1.0F);
  EXPECT_EQ(sky_cover_target(true, false, SpaceGround::PlanetaryFlat), 0.0F);
  EXPECT_EQ(sky_cover_target(false, false, SpaceGround::Void), 0.0F);
  EXPECT_EQ(sky_cover_target(true, true, SpaceGround::Void), 0.0F);
}

TEST(FrameMath, SkyCoverTakesItsFirstTargetThenEases) {
  SkyCover cover;
  EXPECT_FALSE(cover.value());
  EXPECT_EQ(cover.step(1.0F, 0.1), 1.0F);  // the first Loaded frame
  EXPECT_FLOAT_EQ(cover.step(0.0F, 0.1), 0.6F);
  EXPECT_FLOAT_EQ(cover.step(0.0F, 0.1), 0.2F);
  EXPECT_EQ(cover.step(0.0F, 0.1), 0.0F);
  EXPECT_EQ(cover.step(0.0F, 0.1), 0.0F);
  EXPECT_FLOAT_EQ(cover.step(1.0F, 0.05), 0.2F);
  EXPECT_EQ(cover.step(1.0F, 0.25), 1.0F);
  EXPECT_EQ(cover.value(), 1.0F);
}

TEST(FrameMath, BloomWeight) {
  struct Case {
    SpaceGround ground;
    float bloom;
    bool chain;
    float weight;
  };
  const Case cases[] = {
      {SpaceGround::Void, 1.0F, true, 0.0F},
      {SpaceGround::PlanetaryFlat, 0.0F, true, 0.03F},
      {SpaceGround::PlanetaryFlat, 0.5F, true, 0.03F + 0.07F * 0.5F},
      {SpaceGround::PlanetaryFlat, 1.0F, true, 0.1F},
      {SpaceGround::PlanetaryFlat, 7.0F, true, 0.1F},
      {SpaceGround::PlanetaryFlat, -2.0F, true, 0.03F},
      {SpaceGround::PlanetaryFlat, NAN, true, 0.03F},
      {SpaceGround::PlanetaryFlat, 0.5F, false, 0.0F},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(bloom_weight(c.ground, c.bloom, c.chain), c.weight) << c.bloom;
  }
}

TEST(FrameMath, ProjectionEntries) {
  const math::Mat4 p = projection(1920, 1080, 1000.0F);
  math::Mat4 want{};
  want[0] = 2.7474775F / (1920.0F / 1080.0F);
  want[5] = 2.7474775F;
  want[10] = 0.1F / (1000.0F - 0.1F);
  want[11] = -1.0F;
  want[14] = 1000.0F * 0.1F / (1000.0F - 0.1F);
  EXPECT_EQ(p, want);
  EXPECT_FLOAT_EQ(kFocal, 1.0F / std::tan(20.0F * std::numbers::pi_v<float> / 180.0F));

  // Reversed depth: the near plane maps to 1, the far plane to 0.
  const auto depth = [&](float z) {
    const math::Vec3 clip = math::axis_map(p, {2, 3, 3}, {0, 0, z});
    return clip[0] / clip[1];
  };
  EXPECT_NEAR(depth(-0.1F), 1.0F, 1e-6);
  EXPECT_NEAR(depth(-1000.0F), 0.0F, 1e-6);

  // A height of 0 counts as 1.
  EXPECT_EQ(projection(64, 0, 10.0F)[0], 2.7474775F / 64.0F);
}

TEST(FrameMath, UsableFar) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const std::vector<std::pair<float, float>> rows = {
      {0.1F, 0.2F}, {0.05F, 0.2F}, {0.0F, 0.2F},           {-5.0F, 0.2F},      {-kInf, 0.2F},
      {NAN, 0.2F},  {0.2F, 0.2F},  {0.100001F, 0.100001F}, {1000.0F, 1000.0F}, {kInf, kInf},
  };
  for (const auto& [far, usable] : rows) EXPECT_EQ(usable_far(far), usable) << far;
}

TEST(FrameMath, ProjectionOfUnusableAndInfiniteFars) {
  // A far the projection cannot divide by takes 0.2 m: finite entries, the same matrix.
  for (float far : {0.1F, 0.0F, -1.0F, NAN}) {
    const math::Mat4 p = projection(64, 64, far);
    for (float v : p) EXPECT_TRUE(std::isfinite(v)) << far;
    EXPECT_EQ(p, projection(64, 64, 0.2F)) << far;
  }
  // An infinite far is the formula's limit: z' = near, w' = -z, so depth = near / -z.
  const math::Mat4 p = projection(64, 32, std::numeric_limits<float>::infinity());
  for (float v : p) EXPECT_TRUE(std::isfinite(v));
  EXPECT_EQ(p[10], 0.0F);
  EXPECT_EQ(p[14], 0.1F);
  EXPECT_EQ(p[0], 2.7474775F / 2.0F);
  const auto depth = [&](float z) {
    const math::Vec3 clip = math::axis_map(p, {2, 3, 3}, {0, 0, z});
    return clip[0] / clip[1];
  };
  EXPECT_EQ(depth(-0.1F), 1.0F);
  EXPECT_NEAR(depth(-1e6F), 0.0F, 1e-6);
}

TEST(FrameMath, ViewProjectionOfADegenerateView) {
  // The target on the eye, and a far at the near plane: the matrix stays finite.
  const CameraView view{.eye = {1, 2, 3}, .target = {1, 2, 3}, .far = 0.1F};
  for (float v : view_projection(view, 64, 64)) EXPECT_TRUE(std::isfinite(v));
  const CameraView down{.eye = {0, 50, 0}, .target = {0, 0, 0}, .far = 500};
  for (float v : view_projection(down, 64, 64)) EXPECT_TRUE(std::isfinite(v));
}

TEST(FrameMath, ViewProjectionOfAView) {
  const CameraView view{.eye = {0, 5, 10}, .target = {0, 0, 0}, .far = 300};
  EXPECT_EQ(
      view_projection(view, 640, 480),
      math::mat4_mul(projection(640, 480, 300), math::look_at({0, 5, 10}, {0, 0, 0}, {0, 1, 0})));
}

TEST(FrameMath, PickViewOfTheRig) {
  Camera rig = Camera::start({.columns = 10, .rows = 10}, 3, 4, 0, 2.0, 700);
  rig.yaw = 0.4;
  const auto eye = rig.orbit().eye();
  const math::Vec3 eye_f{static_cast<float>(eye[0]), static_cast<float>(eye[1]),
                         static_cast<float>(eye[2])};
  EXPECT_EQ(eye_f, rig.view().eye);
  const math::Mat4 view = math::look_at(eye_f, {3, 2, 4}, {0, 1, 0});

  const PickView pick = pick_view(rig, 1920, 1080, 1.5);
  EXPECT_EQ(pick.view, view);
  EXPECT_EQ(pick.view_proj, math::mat4_mul(projection(1920, 1080, 700), view));
  EXPECT_EQ(pick.focus, (math::Vec3{3, 2, 4}));
  EXPECT_EQ(pick.viewport, (std::array<float, 2>{1280, 720}));
  EXPECT_EQ(pick_view(rig, 1920, 1080, 0.0).viewport, (std::array<float, 2>{1920, 1080}));
  EXPECT_EQ(pick_view(rig, 1920, 1080, NAN).viewport, (std::array<float, 2>{1920, 1080}));

  // The focus projects to the centre of the screen.
  const auto centre = math::project_to_window(pick.view_proj, pick.focus, pick.viewport);
  ASSERT_TRUE(centre);
  EXPECT_NEAR((*centre)[0], 640.0F, 1e-3);
  EXPECT_NEAR((*centre)[1], 360.0F, 1e-3);
}

}  // namespace
}  // namespace qm_render::frame
