#include "render/lights/sky_cpu.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "render/frame_math.hpp"
#include "render/lights/mulberry32.hpp"
#include "render/math.hpp"
#include "render/views.hpp"

namespace qm_render::lights {
namespace {

constexpr math::Vec3 kUp{0, 1, 0};
// tan 20°, from the projection's own focal length, so that the dome's rays meet the edges of
// the frustum the scene is drawn with.
constexpr float kSkyTanHalfFov = 1.0F / frame::kFocal;

using math::cross;
using math::scaled;
using math::with_w;

// World coordinates to the origin's frame: the difference in f64, then narrowed.
math::Vec3 relative(const math::DVec3& world, const math::DVec3& origin) {
  return {static_cast<float>(world[0] - origin[0]), static_cast<float>(world[1] - origin[1]),
          static_cast<float>(world[2] - origin[2])};
}

math::DVec3 in_world(const math::Vec3& relative, const math::DVec3& origin) {
  return {static_cast<double>(relative[0]) + origin[0],
          static_cast<double>(relative[1]) + origin[1],
          static_cast<double>(relative[2]) + origin[2]};
}

math::Mat4 view_projection(const math::Vec3& eye, const math::Vec3& target, float far,
                           const std::array<std::uint32_t, 2>& viewport) {
  return frame::view_projection(CameraView{.eye = eye, .target = target, .far = far}, viewport[0],
                                viewport[1]);
}

}  // namespace

ViewFrame view_frame(const SceneCamera& camera, std::array<float, 2> jitter,
                     std::array<std::uint32_t, 2> viewport) {
  ViewFrame v;
  v.viewport = {std::max(viewport[0], 1U), std::max(viewport[1], 1U)};
  const auto width = static_cast<float>(v.viewport[0]);
  const auto height = static_cast<float>(v.viewport[1]);
  v.aspect = width / height;
  v.forward = math::look_forward(camera.eye, camera.target);
  v.unjittered = view_projection(camera.eye, camera.target, camera.far, v.viewport);
  // Pixels (y down) to clip units (y up); adding j × w to clip x and y moves every point by
  // the same fraction of a pixel after the divide.
  v.clip_jitter = {2.0F * jitter[0] / width, -2.0F * jitter[1] / height};
  v.view_proj = v.unjittered;
  for (std::size_t column = 0; column < 4; ++column) {
    float* c = &v.view_proj[4 * column];
    c[0] += v.clip_jitter[0] * c[3];
    c[1] += v.clip_jitter[1] * c[3];
  }
  return v;
}

FramePack pack_frame(const SceneCamera& camera, std::array<float, 2> jitter,
                     std::array<std::uint32_t, 2> viewport, const lighting::DaySample& day,
                     const PreviousCamera& previous, bool motion_vectors) {
  FramePack p;
  p.view = view_frame(camera, jitter, viewport);
  const ViewFrame& v = p.view;
  Frame& f = p.frame;
  f.view_proj = v.view_proj;
  f.eye = with_w(camera.eye, 1);
  f.forward = with_w(v.forward, 0);
  f.sun_direction = with_w(day.key_direction, day.emissive);
  f.sun = with_w(day.key_colour, 0);
  f.sky = with_w(day.hemisphere_sky, 0);
  f.ground = with_w(day.hemisphere_ground, 0);
  f.fog_colour = with_w(day.horizon, 0);
  const float edge = day.edge_fog ? 1.0F : 0.0F;
  if (day.fog) {
    // The fog distances count from the target, so the framed subject stays clear of it.
    const math::Vec3 d{camera.target[0] - camera.eye[0], camera.target[1] - camera.eye[1],
                       camera.target[2] - camera.eye[2]};
    const float distance = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    f.fog = {day.fog->first + distance, day.fog->second + distance, 1, edge};
  } else {
    f.fog = {0, 1, 0, edge};
  }
  f.wind = {camera.wind_clock, 1, camera.wind_tile[0], camera.wind_tile[1]};
  if (camera.canopy) f.canopy = with_w(*camera.canopy, 1);
  if (day.edge_fog) {
    f.edge = {camera.target[0], camera.target[2], day.edge_fog->first, day.edge_fog->second};
  }

  // Last frame's camera, brought into this frame's origin in f64 so that a move of the
  // origin does not show as motion. A new aspect is a cut: the history would not line up.
  const bool lines_up = previous.known && previous.aspect == v.aspect;
  const math::Mat4 last =
      lines_up ? view_projection(relative(previous.eye, camera.origin),
                                 relative(previous.target, camera.origin), previous.far, v.viewport)
               : v.unjittered;
  f.previous = last;
  f.jitter = {v.clip_jitter[0], v.clip_jitter[1], 2.0F / static_cast<float>(v.viewport[0]),
              2.0F / static_cast<float>(v.viewport[1])};
  f.motion = {previous.known ? previous.wind_clock : camera.wind_clock,
              motion_vectors ? 1.0F : 0.0F, 0, 0};

  p.taa =
      TaaView{.inverse = math::mat4_inverse(v.unjittered), .previous = last, .lines_up = lines_up};
  p.previous = PreviousCamera{.known = true,
                              .eye = in_world(camera.eye, camera.origin),
                              .target = in_world(camera.target, camera.origin),
                              .far = camera.far,
                              .aspect = v.aspect,
                              .wind_clock = camera.wind_clock};
  return p;
}

float cloud_drift(double clock) {
  double drift = std::fmod(clock * 0.006, 256.0);
  if (drift < 0) drift += 256.0;
  return static_cast<float>(drift);
}

SkyUniform pack_sky(const ViewFrame& view, const lighting::DaySample& day, bool airless,
                    double clock) {
  SkyUniform s;
  s.view_proj = view.view_proj;
  s.forward = with_w(view.forward, 0);
  // The same guard as the view's: a camera looking straight up or down keeps a right vector.
  const math::Vec3 right = math::look_right(view.forward, kUp);
  const math::Vec3 up = cross(right, view.forward);
  s.right = with_w(scaled(right, kSkyTanHalfFov * view.aspect),
                   2.0F / static_cast<float>(view.viewport[0]));
  s.up = with_w(scaled(up, kSkyTanHalfFov), 2.0F / static_cast<float>(view.viewport[1]));
  const lighting::SkyLook& look = day.look.sky;
  // The day sample has no moon of its own: the sun's opposite stands above the horizon at
  // night.
  s.sun = with_w(day.sun_direction, static_cast<float>(look.sun));
  s.moon = with_w(day.sun_light, static_cast<float>(look.moon));
  s.horizon = with_w(lighting::linear(look.horizon), airless ? 1.0F : 0.0F);
  s.zenith = with_w(lighting::linear(look.zenith), cloud_drift(clock));
  s.glow = with_w(lighting::linear(look.glow.colour), static_cast<float>(look.glow.strength));
  s.cloud = with_w(lighting::linear(look.cloud.colour), static_cast<float>(look.cloud.strength));
  // Stars keep their size in pixels up to 900 rows and grow with taller frames.
  const float pixels = std::max(static_cast<float>(view.viewport[1]) / 900.0F, 1.0F);
  s.stars = {static_cast<float>(day.look.stars), pixels, 0, 0};
  return s;
}

std::array<Star, kStarCount> star_field() {
  std::array<Star, kStarCount> stars{};
  std::uint32_t state = kStarSeed;
  for (Star& star : stars) {
    const double u1 = mulberry32(state);
    const double u2 = mulberry32(state);
    const double u3 = mulberry32(state);
    const double u4 = mulberry32(state);
    // Squaring crowds the stars toward the horizon; none lies below 0.03.
    const double y = 0.03 + 0.97 * u1 * u1;
    const double w = std::sqrt(1.0 - y * y);
    const double azimuth = 2.0 * std::numbers::pi * u2;
    star.direction = {static_cast<float>(std::cos(azimuth) * w), static_cast<float>(y),
                      static_cast<float>(std::sin(azimuth) * w)};
    const double h = 0.62 + 0.38 * u3;
    star.size = u3 > 0.97 ? 4.2F : u3 > 0.86 ? 3.0F : 2.0F;
    const std::array<double, 3> tint = u4 > 0.85 ? std::array<double, 3>{h, 0.88 * h, 0.7 * h}
                                                 : std::array<double, 3>{0.86 * h, 0.92 * h, h};
    star.tint = {static_cast<float>(tint[0]), static_cast<float>(tint[1]),
                 static_cast<float>(tint[2])};
  }
  return stars;
}

}  // namespace qm_render::lights
