#include "render/lights/lighting.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <string_view>

namespace qm_render::lighting {
namespace {

TEST(ParseClockTime, Table) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> minutes;
  };
  const Case cases[] = {
      {"7:05", 425},
      {"07:05", 425},
      {"0:00", 0},
      {"00:00", 0},
      {"23:59", 1439},
      {"12:30", 750},
      {"24:00", std::nullopt},
      {"7:5", std::nullopt},
      {"07:60", std::nullopt},
      {"+7:05", std::nullopt},
      {"007:05", std::nullopt},
      {"7:05:00", std::nullopt},
      {"", std::nullopt},
      {" 7:05", std::nullopt},
      {"7:05 ", std::nullopt},
      {"7.05", std::nullopt},
      {"7:005", std::nullopt},
      {"-1:00", std::nullopt},
      {"a7:05", std::nullopt},
      {"7:0a", std::nullopt},
      {":05", std::nullopt},
      {"99:99", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_clock_time(c.text), c.minutes) << "text: \"" << c.text << "\"";
  }
}

}  // namespace
}  // namespace qm_render::lighting

namespace qm_render::lighting {
namespace {

constexpr double kNoon = 1.036747852967339;

Colour hex(const char* t) {
  const std::uint32_t v = parse_hex_colour(t);
  return {static_cast<std::uint8_t>(v & 0xff), static_cast<std::uint8_t>(v >> 8 & 0xff),
          static_cast<std::uint8_t>(v >> 16 & 0xff)};
}

void expect_vec(const Vec3& a, const Vec3& b, float tol, const char* what) {
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], tol) << what << " [" << i << "]";
}

Vec3 times(Vec3 v, float k) { return {v[0] * k, v[1] * k, v[2] * k}; }

TEST(HexColour, Table) {
  struct Case {
    const char* text;
    Colour colour;
  };
  const Case cases[] = {
      {"#ff8000", {255, 128, 0}},
      {"#FF8000", {255, 128, 0}},
      {"#f", {0, 0, 0}},
      {"#ffzz00", {255, 0, 0}},
      {"#ff80", {255, 128, 0}},
      {"#+f0000", {15, 0, 0}},
      {"#-f0000", {0, 0, 0}},
      {"", {0, 0, 0}},
      {"#ffd9a8", {255, 217, 168}},
      {"#12", {18, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(c.text), c.colour) << c.text;
}

TEST(LinearLight, Table) {
  EXPECT_EQ(linear(std::uint8_t{0}), 0.0f);
  EXPECT_FLOAT_EQ(linear(std::uint8_t{10}), 10.0f / 255.0f / 12.92f);
  EXPECT_FLOAT_EQ(linear(std::uint8_t{255}), 1.0f);
  EXPECT_NEAR(linear(std::uint8_t{217}), 0.6939f, 5e-5);
  EXPECT_NEAR(linear(std::uint8_t{168}), 0.3916f, 5e-5);
}

TEST(HourRemap, Table) {
  struct Case {
    double hour, daylight, m;
  };
  const Case cases[] = {
      {0.15, 0.7, 0.25},
      {0.85, 0.7, 0.75},
      {0.5, 0.7, 0.5},
      {0.0, 0.5, 0.0},
      {0.25, 0.5, 0.25},
      {0.75, 0.5, 0.75},
      {0.375, 0.5, 0.375},
      // The hour wraps into [0, 1): 1.0 is midnight, never the end of the last span.
      {1.0, 0.5, 0.0},
      {1.0, 1.0, 0.25},
      {-1e-20, 1.0, 0.25},
      {1.25, 0.5, 0.25},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(remap_hour(c.hour, c.daylight), c.m, 1e-12) << c.hour << " / " << c.daylight;
  }
  for (double h = 0.0; h < 1.0; h += 1.0 / 64) {
    EXPECT_LT(remap_hour(h, 0.0), h < 0.5 ? 0.25 : 1.0);
    EXPECT_GE(remap_hour(h, 0.0), h < 0.5 ? 0.0 : 0.75);
    EXPECT_GE(remap_hour(h, 1.0), 0.25);
    EXPECT_LT(remap_hour(h, 1.0), 0.75);
  }
}

TEST(KeyframeLerp, ColoursRoundHalfAwayAndSaturate) {
  DayKeyframe a, b;
  a.look.sky.horizon = {0, 10, 255};
  b.look.sky.horizon = {255, 11, 0};
  a.look.exposure = 1;
  b.look.exposure = 3;
  EXPECT_EQ(DayKeyframe::lerp(a, b, 0.5).sky.horizon, (Colour{128, 11, 128}));
  EXPECT_EQ(DayKeyframe::lerp(a, b, 0.5).exposure, 2.0);
  EXPECT_EQ(DayKeyframe::lerp(a, b, 2.0).sky.horizon, (Colour{255, 12, 0}));
  EXPECT_EQ(DayKeyframe::lerp(a, b, -1.0).sky.horizon, (Colour{0, 9, 255}));
  // A NaN blend factor gives black, never an undefined conversion.
  const DayLook n = DayKeyframe::lerp(a, b, std::nan(""));
  EXPECT_EQ(n.sky.horizon, (Colour{0, 0, 0}));
  EXPECT_TRUE(std::isnan(n.exposure));
}

DayCycle two_keyframes(double at0, double at1) {
  DayCycle c;
  c.keyframes.resize(3);
  c.keyframes[0].at = 0;
  c.keyframes[1].at = at0;
  c.keyframes[2].at = at1;
  for (std::size_t i = 0; i < 3; ++i) c.keyframes[i].look.exposure = static_cast<double>(i + 1);
  c.night.emissive = {0.4f, 2.2f};
  return c;
}

TEST(DaySampler, BracketsKeyframes) {
  LightingInput in;
  const DayCycle& atm = DAY_CYCLES[SkyKind::Atmospheric];
  // Exactly on a keyframe: that keyframe's colours, and its numbers up to the rounding of
  // a + (b - a) x at x = 1.
  for (const auto& [hour, index] : {std::pair{0.5, 4}, std::pair{0.0, 0}, std::pair{0.25, 2}}) {
    const DayLook got = sample_day_cycle(in, hour, 0.5).look;
    const DayLook& want = atm.keyframes[static_cast<std::size_t>(index)].look;
    EXPECT_EQ(got.sky.horizon, want.sky.horizon) << hour;
    EXPECT_EQ(got.grade.shadow.colour, want.grade.shadow.colour) << hour;
    EXPECT_NEAR(got.sky.moon, want.sky.moon, 1e-12) << hour;
    EXPECT_NEAR(got.exposure, want.exposure, 1e-12) << hour;
  }
  EXPECT_EQ(sample_day_cycle(in, 0.5, 0.5).look, atm.keyframes[4].look);
  // Two keyframes with equal `at`: the earlier one's look.
  EXPECT_EQ(sample_cycle(two_keyframes(0.0, 1.0), in, 0.0, 0.5).look.exposure, 1.0);
  // Between keyframes (0 and 1 here): a plain blend.
  EXPECT_EQ(sample_cycle(two_keyframes(1.0, 1.0), in, 0.0, 1.0).look.exposure, 1.25);
  // Airless at 0.25: half way between 0.248 and 0.252.
  in.sky = SkyKind::Airless;
  const DaySample s = sample_day_cycle(in, 0.25, 0.5);
  EXPECT_NEAR(s.look.hemisphere.intensity, 1.05, 1e-9);
  EXPECT_NEAR(s.look.sun.intensity, 1.8, 1e-9);
  EXPECT_EQ(s.look.hemisphere.ground, (Colour{0x7b, 0x7b, 0x7c}));
}

TEST(DaySampler, NoonAndMidnight) {
  const LightingInput in;
  const SunPath& path = *SUN_PATH;
  EXPECT_NEAR(path.night_key_azimuth * 180 / std::numbers::pi, -83.97, 0.01);

  const DaySample noon = sample(in, 0.5, 0.5);
  const double a = std::atan2(22.0, -16.0);
  const Vec3 sun_dir{static_cast<float>(std::cos(a) * std::cos(kNoon)),
                     static_cast<float>(std::sin(kNoon)),
                     static_cast<float>(std::sin(a) * std::cos(kNoon))};
  expect_vec(noon.sun_direction, sun_dir, 1e-6f, "noon sun");
  expect_vec(noon.sun_light, times(sun_dir, -1), 1e-6f, "noon light");
  expect_vec(noon.key_direction, sun_dir, 1e-5f, "noon key");
  expect_vec(noon.key_colour, times(linear(hex("#ffe2b6")), 3.3f), 1e-5f, "noon key colour");
  expect_vec(noon.hemisphere_sky, times(linear(hex("#cfebed")), 2.2f), 1e-5f, "noon sky");
  expect_vec(noon.horizon, linear(hex("#d2bf98")), 1e-6f, "noon horizon");
  EXPECT_FLOAT_EQ(noon.exposure, 1.2f);
  EXPECT_EQ(noon.night, 0.0f);
  EXPECT_FLOAT_EQ(noon.emissive, 0.4f);
  EXPECT_FLOAT_EQ(noon.sun_strength, 1.0f);

  const DaySample night = sample(in, 0.0, 0.5);
  const double n = path.night_key_azimuth;
  const double e62 = 62 * std::numbers::pi / 180;
  expect_vec(night.key_direction,
             {static_cast<float>(std::cos(n) * std::cos(e62)), static_cast<float>(std::sin(e62)),
              static_cast<float>(std::sin(n) * std::cos(e62))},
             1e-6f, "night key");
  expect_vec(night.key_colour, linear(hex("#9db8ff")), 1e-6f, "night key colour");
  EXPECT_LT(night.sun_direction[1], -0.85f);
  EXPECT_EQ(night.night, 1.0f);
  EXPECT_FLOAT_EQ(night.emissive, 2.2f);
  EXPECT_EQ(night.sun_strength, 0.0f);
  EXPECT_FLOAT_EQ(night.exposure, 1.5f);
}

TEST(KeyLight, TwilightBands) {
  DayLook look;
  look.sun = {{255, 255, 255}, 3.0};
  look.night_key = {{0, 0, 255}, 1.0};
  // Remapped hour where the sun sits exactly 0.5 degrees below the horizon: the airless band
  // starts there, the atmospheric one is well under way.
  const double below = -0.5 * std::numbers::pi / 180;
  const double m = 0.5 + std::acos(below / kNoon) / (2 * std::numbers::pi);
  const KeyLight airless = key_light(look, m, SkyKind::Airless);
  EXPECT_NEAR(airless.intensity, 1.0, 1e-9);
  EXPECT_EQ(airless.colour, (Colour{0, 0, 255}));
  const KeyLight atm = key_light(look, m, SkyKind::Atmospheric);
  const double q = (below + 10 * std::numbers::pi / 180) / (24 * std::numbers::pi / 180);
  const double s = q * q * (3 - 2 * q);
  EXPECT_NEAR(atm.intensity, 1.0 + 2.0 * s, 1e-9);
  EXPECT_EQ(atm.colour.r, static_cast<std::uint8_t>(std::round(255 * s)));
  // A NaN hour reaches the colour blend as a NaN weight: black, never undefined behaviour.
  EXPECT_EQ(key_light(look, std::nan(""), SkyKind::Atmospheric).colour, (Colour{0, 0, 0}));
  // By day the key never sinks below 10 degrees.
  const double m_low =
      0.5 + std::acos((5 * std::numbers::pi / 180) / kNoon) / (2 * std::numbers::pi);
  const KeyLight low = key_light(look, m_low, SkyKind::Airless);
  EXPECT_NEAR(std::asin(low.direction[1]) * 180 / std::numbers::pi, 10.0, 1e-4);
}

TEST(DaySampler, FogTable) {
  struct Case {
    const char* name;
    LightingInput input;
    std::optional<std::pair<float, float>> fog, edge;
  };
  const Case cases[] = {
      {"view 100", {.view_distance = 100.0f}, std::pair{25.0f, 75.0f}, std::nullopt},
      {"view 20", {.view_distance = 20.0f}, std::pair{16.0f, 48.0f}, std::nullopt},
      {"no view", {}, std::pair{20.0f, 58.0f}, std::nullopt},
      {"edge without scale",
       {.fog_scale = std::nullopt, .edge_fog_reach = 100.0f},
       std::nullopt,
       std::nullopt},
      {"scale 2, reach 100",
       {.fog_scale = 2.0f, .edge_fog_reach = 100.0f},
       std::pair{40.0f, 116.0f},
       std::pair{70.0f, 95.0f}},
      {"fixed, no view", {.fixed_palette = true}, std::pair{2.0f, 14.0f}, std::nullopt},
      {"fixed, view 20",
       {.view_distance = 20.0f, .fixed_palette = true},
       std::pair{2.0f, 26.0f},
       std::nullopt},
  };
  for (const Case& c : cases) {
    const DaySample s = sample(c.input, 0.5, 0.5);  // noon: fog scale 1
    EXPECT_EQ(s.fog, c.fog) << c.name;
    EXPECT_EQ(s.edge_fog, c.edge) << c.name;
  }
  // The look's fog scale applies before the override (0.78 at sunrise).
  const DaySample dawn = sample_day_cycle({}, 0.25, 0.5);
  ASSERT_TRUE(dawn.fog);
  EXPECT_FLOAT_EQ(dawn.fog->first, 20.0f * 0.78f);
  EXPECT_FALSE(dawn.edge_fog);
}

TEST(DaySampler, FixedPalette) {
  const LightingInput in{.fixed_palette = true};
  for (double h : {0.0, 0.3, 0.5, 0.9}) {
    const DaySample s = sample(in, h, 0.5);
    expect_vec(s.key_colour, times(linear(hex("#f1ede4")), 2.6f), 1e-6f, "key");
    expect_vec(s.hemisphere_sky, times(linear(hex("#aebdc9")), 1.5f), 1e-6f, "sky");
    expect_vec(s.hemisphere_ground, times(linear(hex("#2a2622")), 1.5f), 1e-6f, "ground");
    expect_vec(s.horizon, linear(hex("#070a0d")), 1e-6f, "horizon");
    expect_vec(s.key_direction, {-0.18257418f, 0.94938576f, 0.25560385f}, 0, "key direction");
    EXPECT_EQ(s.exposure, 1.0f);
    EXPECT_FLOAT_EQ(s.emissive, 2.2f);
    EXPECT_EQ(s.night, 0.0f);
    EXPECT_EQ(s.sun_strength, 0.0f);
    expect_vec(key_light_colour(in, h, 0.5), linear(hex("#f1ede4")), 0, "particles");
  }
  // The sun still moves and the look is still blended.
  EXPECT_NE(sample(in, 0.3, 0.5).sun_direction, sample(in, 0.6, 0.5).sun_direction);
  EXPECT_EQ(sample(in, 0.5, 0.5).look, DAY_CYCLES[SkyKind::Atmospheric].keyframes[4].look);
}

TEST(DaySampler, KeyLightColourForParticles) {
  const LightingInput in;
  expect_vec(key_light_colour(in, 0.5, 0.5), linear(hex("#ffe2b6")), 1e-6f, "noon");
  expect_vec(key_light_colour(in, 0.0, 0.5), linear(hex("#9db8ff")), 1e-6f, "midnight");
}

TEST(SunScreen, PlaceAndWeight) {
  const float fov = 0.6981317f;
  const auto centre = sun_screen({0, 0, 0}, {0, 0, -1}, fov, 1.5f, {0, 0, -1});
  EXPECT_EQ(centre, (std::array<float, 3>{0.5f, 0.5f, 1.0f}));
  const float len = std::sqrt(1.0f + 0.01f);
  const auto up = sun_screen({0, 0, 0}, {0, 0, -1}, fov, 1.5f, {0, 0.1f / len, -1 / len});
  EXPECT_NEAR(up[1], 0.5f + 0.5f * 0.1f / std::tan(fov / 2), 1e-5);
  EXPECT_NEAR(up[0], 0.5f, 1e-6);
  const auto right = sun_screen({0, 0, 0}, {0, 0, -1}, fov, 2.0f, {0.1f / len, 0, -1 / len});
  EXPECT_NEAR(right[0], 0.5f + 0.5f * 0.1f / (std::tan(fov / 2) * 2.0f), 1e-5);
  // About 87 degrees or more away (c <= 0.05), the sun behind the camera included: (0.5, 1, 0).
  const float c87 = std::cos(87.2f * std::numbers::pi_v<float> / 180);
  const Vec3 side{std::sqrt(1 - c87 * c87), 0, -c87};
  EXPECT_EQ(sun_screen({0, 0, 0}, {0, 0, -1}, fov, 1.5f, side),
            (std::array<float, 3>{0.5f, 1.0f, 0.0f}));
  EXPECT_EQ(sun_screen({0, 0, 0}, {0, 0, -1}, fov, 1.5f, {0, 0, 1}),
            (std::array<float, 3>{0.5f, 1.0f, 0.0f}));
}

TEST(FrameLighting, GradeUniform) {
  const GradeLook noon = DAY_CYCLES[SkyKind::Atmospheric].keyframes[4].look.grade;
  const GradeUniform off = frame_lighting(noon, {0.3f, 0.6f, 1.0f}, 1.5f, 0.0f);
  EXPECT_EQ(off.curve, (std::array<float, 4>{1, 1, 0, 0}));
  EXPECT_EQ(off.shadow[3], 0.0f);
  EXPECT_EQ(off.highlight[3], 0.0f);
  EXPECT_EQ(off.haze[3], 0.0f);
  EXPECT_EQ(off.sun, (std::array<float, 4>{0.3f, 0.6f, 1.5f, 0.0f}));
  EXPECT_EQ(frame_lighting(GradeLook{}, {0.3f, 0.6f, 1.0f}, 1.5f, 1.0f).sun[3], 0.0f);

  const GradeLook sunset = DAY_CYCLES[SkyKind::Atmospheric].keyframes[6].look.grade;
  const GradeUniform g = frame_lighting(sunset, {0.3f, 0.6f, 0.5f}, 1.5f, 0.5f);
  EXPECT_FLOAT_EQ(g.curve[0], 1.0f + 0.5f * (1.02f - 1.0f));
  EXPECT_FLOAT_EQ(g.curve[1], 1.0f + 0.5f * (1.04f - 1.0f));
  EXPECT_FLOAT_EQ(g.curve[2], 0.5f * 0.01f);
  EXPECT_FLOAT_EQ(g.curve[3], 0.5f * 0.09f);
  EXPECT_EQ(g.shadow,
            (std::array<float, 4>{0x7a / 255.0f, 0x78 / 255.0f, 0xb8 / 255.0f, 0.5f * 0.38f}));
  EXPECT_EQ(g.highlight[3], 0.5f * 0.45f);
  EXPECT_EQ(g.haze, (std::array<float, 4>{1.0f, 0x8c / 255.0f, 0x52 / 255.0f, 0.5f * 0.6f * 0.5f}));
  EXPECT_EQ(g.sun[3], 1.0f);
}

}  // namespace
}  // namespace qm_render::lighting
