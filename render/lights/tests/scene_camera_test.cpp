// The camera record of the draw preparation counts from the view's scene origin.
#include <gtest/gtest.h>

#include "render/lights/scene_draws_cpu.hpp"

namespace qm_render::lights {
namespace {

TEST(SceneCamera, TheRecordTakesTheViewsSceneOrigin) {
  struct Case {
    const char* name;
    std::optional<std::array<double, 3>> corner;  // none: a view the world did not make
    math::DVec3 origin;
  };
  const Case cases[] = {
      {"a preview view", std::nullopt, {0, 0, 0}},
      {"the world's home cell at the origin", std::array<double, 3>{0, 0, 0}, {0, 0, 0}},
      {"a streamed world's home corner", std::array<double, 3>{32, 0, 48}, {32, 0, 48}},
  };
  for (const Case& c : cases) {
    CameraView view{.eye = {1, 2, 3}, .target = {4, 5, 6}, .far = 300, .time = 7};
    if (c.corner) world_frame::pack({.focus = {4, 0, 6}, .home_corner = *c.corner}, view);
    const SceneCamera camera = scene_camera(view);
    EXPECT_EQ(camera.origin, c.origin) << c.name;
    EXPECT_EQ(camera.eye, view.eye) << c.name;
    EXPECT_EQ(camera.target, view.target) << c.name;
    EXPECT_EQ(camera.wind_clock, 7.0F) << c.name;
    EXPECT_EQ(scene_camera(view, c.origin).origin, camera.origin) << c.name;
  }
}

}  // namespace
}  // namespace qm_render::lights
