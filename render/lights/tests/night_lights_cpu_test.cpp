// The night lights' CPU side: the halos' schedule, the lights uniform, the lamps' halos and
// comparison, and the records' layouts against the shaders.
#include "render/lights/night_lights_cpu.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "render/scene/tests/layout_check.hpp"

namespace qm_render::lights {
namespace {

constexpr double kDaylight = 0.5;
constexpr double kDayMinutes = 24;
// Sunrise and sunset at 0.25 and 0.75, each change half a width L to either side.
constexpr double kL = 0.5 * 5.0 / 24.0;  // 0.104167
constexpr double kP0 = 0.25 - kL, kP1 = 0.25 + kL, kP2 = 0.75 - kL, kP3 = 0.75 + kL;

double weight(std::uint32_t mask, double hour) {
  return mask_weight(hour, kDaylight, halo_half_width(kDaylight, kDayMinutes), mask);
}

TEST(LightSchedule, HalfWidthOfAPhaseChange) {
  EXPECT_NEAR(halo_half_width(kDaylight, kDayMinutes), 0.104167, 1e-6);
  // Short days and nights bound it by half of themselves.
  EXPECT_DOUBLE_EQ(halo_half_width(0.1, 1000), 0.5 * 5.0 / 1000.0);
  EXPECT_DOUBLE_EQ(halo_half_width(0.004, 24), 0.002);
  EXPECT_DOUBLE_EQ(halo_half_width(0.99, 24), 0.5 * (1 - 0.99));
  // A day of no length: the transition is as long as it may be.
  EXPECT_DOUBLE_EQ(halo_half_width(0.5, 0), 0.25);
}

TEST(LightSchedule, NightMaskAroundItsBoundaries) {
  struct Row {
    double hour, weight;
  };
  const Row rows[] = {
      {kP3, 0.5}, {kP0, 0.5},  {0.0, 1.0},      {0.95, 1.0},     {0.05, 1.0},
      {0.5, 0.0}, {0.25, 0.0}, {kP3 - kL, 0.0}, {kP3 + kL, 1.0}, {kP0 - kL, 1.0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.hour);
    EXPECT_NEAR(weight(8, r.hour), r.weight, 1e-9);
  }
  // A quarter of the way up the ramp.
  EXPECT_NEAR(weight(8, kP3 - kL / 4), 0.25 * 0.25 * (3 - 0.5), 1e-9);
}

TEST(LightSchedule, NoPhaseAndEveryPhase) {
  for (double hour = 0; hour < 1; hour += 1.0 / 64) {
    SCOPED_TRACE(hour);
    EXPECT_EQ(weight(0, hour), 0.0);
    EXPECT_EQ(weight(15, hour), 1.0);
    EXPECT_EQ(weight(16, hour), 0.0);  // only the low 4 bits count
    EXPECT_EQ(weight(31, hour), 1.0);
  }
}

TEST(LightSchedule, RunsOfPhases) {
  // Night and dawn: one run from the night's start to the dawn's end, across midnight.
  EXPECT_NEAR(weight(9, 0.0), 1.0, 1e-9);
  EXPECT_NEAR(weight(9, 0.25), 1.0, 1e-9);
  EXPECT_NEAR(weight(9, kP0), 1.0, 1e-9);  // no dip where night meets dawn
  EXPECT_NEAR(weight(9, kP1), 0.5, 1e-9);
  EXPECT_NEAR(weight(9, kP3), 0.5, 1e-9);
  EXPECT_NEAR(weight(9, 0.5), 0.0, 1e-9);
  // Dawn and dusk: two runs, each scored alone; the day between them is dark.
  EXPECT_NEAR(weight(5, 0.25), 1.0, 1e-9);
  EXPECT_NEAR(weight(5, 0.75), 1.0, 1e-9);
  EXPECT_NEAR(weight(5, 0.5), 0.0, 1e-9);
  EXPECT_NEAR(weight(5, 0.0), 0.0, 1e-9);
  EXPECT_NEAR(weight(5, kP1), 0.5, 1e-9);
  EXPECT_NEAR(weight(5, kP2), 0.5, 1e-9);
  // Day alone.
  EXPECT_NEAR(weight(2, 0.5), 1.0, 1e-9);
  EXPECT_NEAR(weight(2, 0.0), 0.0, 1e-9);
}

TEST(LightSchedule, ATinyHalfWidthStillRampsOverTheLeastWidth) {
  // Dawn and day with a half-width of 0.001: the boundaries stay, the ramp is 0.01 wide.
  const double rise = 0.25;
  EXPECT_NEAR(mask_weight(rise - 0.001, 0.5, 0.001, 3), 0.5, 1e-9);
  EXPECT_NEAR(mask_weight(rise - 0.001 - 0.0025, 0.5, 0.001, 3), 0.25 * 0.25 * 2.5, 1e-9);
}

TEST(LightSchedule, TheScheduleHoldsEveryMaskInItsPlace) {
  const std::array<float, 16> s = halo_schedule(kP3, kDaylight, kDayMinutes);
  for (std::uint32_t m = 0; m < 16; ++m) EXPECT_EQ(s[m], static_cast<float>(weight(m, kP3))) << m;
  EXPECT_EQ(s[8], 0.5F);
  EXPECT_EQ(s[15], 1.0F);
}

TEST(LightsUniform, PackedFromTheTuningAndTheFrame) {
  const NightTuning& tuning = NIGHT_TUNINGS[lighting::SkyKind::Atmospheric];
  std::array<float, 16> schedule{};
  for (std::size_t m = 0; m < 16; ++m) schedule[m] = static_cast<float>(m) / 16;
  const LightsUniform u = pack_lights_uniform({.window_corner = {-64, 32},
                                               .night = 0.5F,
                                               .tuning = tuning,
                                               .storeys = 3,
                                               .schedule = schedule,
                                               .point_lights = 1024,
                                               .face_texels = 256});
  EXPECT_EQ(u.window, (std::array<float, 4>{-64, 32, 128, 128}));
  EXPECT_FLOAT_EQ(u.weights[0], 0.5F * 1.3F);
  EXPECT_FLOAT_EQ(u.weights[1], 0.9F);
  EXPECT_EQ(u.weights[2], 3);
  EXPECT_EQ(u.weights[3], 0.35F);
  EXPECT_FLOAT_EQ(u.glow[0], 2.2F);
  EXPECT_FLOAT_EQ(u.glow[1], 0.5F);
  EXPECT_FLOAT_EQ(u.glow[2], 0.9F);
  EXPECT_EQ(u.glow[3], 0);
  EXPECT_EQ(u.halo, (std::array<float, 4>{0.15F, 0.5F, 1.5F, 5.0F}));
  for (std::size_t m = 0; m < 16; ++m) EXPECT_EQ(u.schedule[m / 4][m % 4], schedule[m]);
  EXPECT_EQ(u.point, (std::array<float, 4>{1024, 256, 1.5F, 1.0F}));
  // A face side of 0 is written as the side the atlases have: 1, never a divisor of 0.
  EXPECT_EQ(pack_lights_uniform({.tuning = tuning, .face_texels = 0}).point[1], 1.0F);
}

TEST(NightLightSettings, FromTheSceneSettings) {
  // The renderer's defaults: tile mode, 16 shadowed, 4 moving, 256-texel faces, 48 m reach.
  const SceneSettings defaults =
      scene_settings(RenderConfig{}, 900, TextureTableMode::ArrayTextures);
  EXPECT_EQ(night_light_settings(defaults),
            (NightLightSettings{
                .mode = LightMode::Tile,
                .shadows = {.shadowed = 16, .moving = 4, .face_texels = 256, .reach = 48}}));
  SceneSettings s;
  s.lights = {3, 1};
  s.point_shadow_texels = 32;
  for (const auto& [byte, mode] :
       {std::pair{0, LightMode::Tile}, std::pair{1, LightMode::Point}, std::pair{2, LightMode::Off},
        std::pair{3, LightMode::Tile}, std::pair{255, LightMode::Tile}}) {
    s.tuning = {static_cast<std::uint8_t>(byte), 9, 20};
    EXPECT_EQ(
        night_light_settings(s),
        (NightLightSettings{
            .mode = mode, .shadows = {.shadowed = 3, .moving = 1, .face_texels = 32, .reach = 20}}))
        << byte;
  }
}

point::LampLight lamp(float x) {
  return {.cone = {0.8F, 0.9F},
          .position = {x, 2, 3},
          .direction = {0, -1, 0},
          .range = 12,
          .colour = {3, 2, 1},
          .halo_colour = {0.5F, 0.4F, 0.3F},
          .halo_size = 0.75F};
}

TEST(LampHalos, EveryPhaseAtFullWeight) {
  EXPECT_EQ(lamp_halo(lamp(1)), (GpuHalo{.position = {1, 2, 3},
                                         .origin = 0,
                                         .colour = {0.5F, 0.4F, 0.3F},
                                         .size = 0.75F,
                                         .mask = 15,
                                         .indoors = 1,
                                         .reserved = {0, 0}}));
}

TEST(LampHalos, ListsCompareValueByValue) {
  const std::vector<point::LampLight> a{lamp(1), lamp(2)};
  std::vector<point::LampLight> b = a;
  EXPECT_TRUE(same_lamps(a, b));
  EXPECT_TRUE(same_lamps({}, {}));
  b[1].cone[1] = 0.91F;
  EXPECT_FALSE(same_lamps(a, b));
  EXPECT_FALSE(same_lamps(a, std::vector<point::LampLight>{lamp(1)}));
  b = a;
  b[0].halo_colour[2] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(same_lamps(b, b));
  // -0 and +0 are the same value.
  b = a;
  b[0].position[0] = 0;
  std::vector<point::LampLight> c = b;
  c[0].position[0] = -0.0F;
  EXPECT_TRUE(same_lamps(b, c));
}

TEST(LightsUniform, RecordsMatchTheShaders) {
  using qm_render::testing::record_layout;
  const auto lights = record_layout<LightsUniform>(
      "Lights",
      {QM_LAYOUT_MEMBER(LightsUniform, window), QM_LAYOUT_MEMBER(LightsUniform, weights),
       QM_LAYOUT_MEMBER(LightsUniform, glow), QM_LAYOUT_MEMBER(LightsUniform, halo),
       QM_LAYOUT_MEMBER(LightsUniform, schedule), QM_LAYOUT_MEMBER(LightsUniform, point)});
  const auto halo = record_layout<GpuHalo>(
      "Halo", {QM_LAYOUT_MEMBER(GpuHalo, position), QM_LAYOUT_MEMBER(GpuHalo, origin),
               QM_LAYOUT_MEMBER(GpuHalo, colour), QM_LAYOUT_MEMBER(GpuHalo, size),
               QM_LAYOUT_MEMBER(GpuHalo, mask), QM_LAYOUT_MEMBER(GpuHalo, indoors),
               QM_LAYOUT_MEMBER(GpuHalo, reserved)});
  EXPECT_TRUE(qm_render::testing::layouts_match(qm_render::testing::builtin_text({"light_field"}),
                                                {lights, halo}));
}

}  // namespace
}  // namespace qm_render::lights
