#include "render/views.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "render/modes.hpp"

namespace qm_render {
namespace {

using namespace std::chrono_literals;

const Instant kStart = Instant{} + 1000s;

ViewSpec spec_of(float period) {
  return ViewSpec{.start = kStart,
                  .distance = 10,
                  .height = 4,
                  .period = period,
                  .far = 900,
                  .centre = {1, 2, 3}};
}

TEST(Views, FixedLooksAtTheCentreFromTheDiagonal) {
  const CameraView view = views::fixed(spec_of(8), kStart + 2500ms);
  EXPECT_EQ(view.eye, (Vec3f{1 + 10 * 0.70710677F, 6, 3 + 10 * 0.70710677F}));
  EXPECT_EQ(view.target, (Vec3f{1, 2, 3}));
  EXPECT_EQ(view.far, 900.0F);
  EXPECT_EQ(view.anchor, (Vec3f{1, 3, 3}));
  EXPECT_EQ(view.time, 2.5F);
  EXPECT_EQ(view.lead, (std::array<std::uint64_t, 5>{}));
}

TEST(Views, OrbitTurnsOncePerPeriodFromThePlusXSide) {
  struct Case {
    std::chrono::milliseconds t;
    float x, z;  // offsets of the eye from the centre
  };
  const Case cases[] = {
      {0ms, 10, 0},     {2000ms, 0, 10}, {4000ms, -10, 0},
      {6000ms, 0, -10}, {8000ms, 10, 0}, {17000ms, 7.0710678F, 7.0710678F},
  };
  for (const Case& c : cases) {
    const CameraView view = views::orbit(spec_of(8), std::nullopt, kStart + c.t);
    EXPECT_NEAR(view.eye[0] - 1, c.x, 1e-4) << c.t.count();
    EXPECT_EQ(view.eye[1], 6.0F);
    EXPECT_NEAR(view.eye[2] - 3, c.z, 1e-4) << c.t.count();
    EXPECT_EQ(view.target, (Vec3f{1, 2, 3}));
    EXPECT_EQ(view.anchor, (Vec3f{1, 3, 3}));
    EXPECT_EQ(view.far, 900.0F);
    EXPECT_FLOAT_EQ(view.time, std::chrono::duration<float>(c.t).count());
  }
}

TEST(Views, OrbitUsesAPoseUnchanged) {
  const ViewPose pose{.eye = {5, 6, 7}, .target = {-1, -2, -3}};
  const CameraView view = views::orbit(spec_of(8), pose, kStart + 3s);
  EXPECT_EQ(view.eye, pose.eye);
  EXPECT_EQ(view.target, pose.target);
  EXPECT_EQ(view.far, 900.0F);
  EXPECT_EQ(view.anchor, (Vec3f{1, 3, 3}));
  EXPECT_EQ(view.time, 3.0F);
}

// Without a usable period the eye rests at angle 0 instead of turning NaN.
TEST(Views, OrbitWithoutAUsablePeriodRestsOnPlusX) {
  for (const float period : {0.0F, -5.0F, NAN, INFINITY, -INFINITY}) {
    const CameraView view = views::orbit(spec_of(period), std::nullopt, kStart + 1234ms);
    EXPECT_EQ(view.eye, (Vec3f{11, 6, 3})) << period;
  }
}

TEST(Modes, Texts) {
  EXPECT_EQ(text(LightMode::Tile), "tile");
  EXPECT_EQ(text(LightMode::Point), "point");
  EXPECT_EQ(text(LightMode::Off), "off");
  EXPECT_EQ(text(ShadowMode::On), "on");
  EXPECT_EQ(text(ShadowMode::Cascades), "cascades");
  EXPECT_EQ(text(ShadowMode::Off), "off");
  EXPECT_EQ(text(SpaceGround::PlanetaryFlat), "planetary-flat");
  EXPECT_EQ(text(SpaceGround::Void), "void");
  EXPECT_EQ(text(TextureTableMode::BindingArray), "binding array");
  EXPECT_EQ(text(TextureTableMode::ArrayTextures), "array textures");
  EXPECT_EQ(text(static_cast<LightMode>(7)), "?");
  EXPECT_EQ(fmt::format("{} {:>6}", ShadowMode::Cascades, LightMode::Off), "cascades    off");
}

TEST(Modes, Cycles) {
  EXPECT_EQ(next(LightMode::Tile), LightMode::Point);
  EXPECT_EQ(next(LightMode::Point), LightMode::Off);
  EXPECT_EQ(next(LightMode::Off), LightMode::Tile);
  EXPECT_EQ(next(ShadowMode::On), ShadowMode::Cascades);
  EXPECT_EQ(next(ShadowMode::Cascades), ShadowMode::Off);
  EXPECT_EQ(next(ShadowMode::Off), ShadowMode::On);
}

}  // namespace
}  // namespace qm_render
