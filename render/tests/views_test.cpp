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

// The words are laid out by name: focus x and y, focus z and reach scale, the corner's three
// doubles, and the shift's x and z in the trail, each pair low half first.
TEST(WorldFrameView, PacksItsFieldsIntoTheLeadAndTrailWords) {
  const WorldFrame frame{.focus = {1.5F, 0.0F, -2.25F},
                         .reach_scale = 1.75F,
                         .home_corner = {32.0, 0.0, 48.0},
                         .origin_shift = {-32.0F, -0.0F}};
  CameraView view = views::fixed(spec_of(4), kStart);
  const CameraView before = view;
  world_frame::pack(frame, view);
  EXPECT_EQ(view.lead[0], 0x3FC00000ULL);
  EXPECT_EQ(view.lead[1], 0x3FE00000'C0100000ULL);
  EXPECT_EQ(view.lead[2], 0x4040000000000000ULL);
  EXPECT_EQ(view.lead[3], 0ULL);
  EXPECT_EQ(view.lead[4], 0x4048000000000000ULL);
  EXPECT_EQ(view.trail, 0x80000000'C2000000ULL);
  // Nothing else of the view is touched.
  CameraView rest = view;
  rest.lead = before.lead;
  rest.trail = before.trail;
  EXPECT_EQ(rest, before);

  const WorldFrame back = world_frame::read(view);
  EXPECT_EQ(back, frame);
  EXPECT_TRUE(std::signbit(back.origin_shift[1]));
}

TEST(WorldFrameView, AViewWithoutTheWorldsWordsReadsAsTheOrigin) {
  const CameraView view = views::orbit(spec_of(4), std::nullopt, kStart);
  EXPECT_EQ(world_frame::read(view), WorldFrame{});
  EXPECT_EQ(world_frame::read(view).home_corner, (std::array<double, 3>{0, 0, 0}));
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
