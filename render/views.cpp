#include "render/views.hpp"

#include <cmath>

namespace qm_render::views {
namespace {

double seconds_since(Instant start, Instant now) {
  return std::chrono::duration<double>(now - start).count();
}

Vec3f anchor_of(const Vec3f& centre) { return {centre[0], centre[1] + 1.0F, centre[2]}; }

}  // namespace

CameraView fixed(const ViewSpec& spec, Instant now) {
  constexpr float kDiagonal = 0.70710677F;
  const auto& c = spec.centre;
  return CameraView{
      .eye = {c[0] + spec.distance * kDiagonal, c[1] + spec.height,
              c[2] + spec.distance * kDiagonal},
      .target = c,
      .far = spec.far,
      .anchor = anchor_of(c),
      .time = static_cast<float>(seconds_since(spec.start, now)),
  };
}

CameraView orbit(const ViewSpec& spec, const std::optional<ViewPose>& pose, Instant now) {
  const double t = seconds_since(spec.start, now);
  CameraView view{
      .far = spec.far,
      .anchor = anchor_of(spec.centre),
      .time = static_cast<float>(t),
  };
  if (pose) {
    view.eye = pose->eye;
    view.target = pose->target;
    return view;
  }
  // Dividing by a zero, negative or NaN period would put a NaN eye in every frame.
  float angle = 0;
  if (std::isfinite(spec.period) && spec.period > 0) {
    const double turns = t / spec.period;
    angle = static_cast<float>(turns - std::trunc(turns)) * 6.2831855F;
  }
  const auto& c = spec.centre;
  view.eye = {c[0] + spec.distance * std::cos(angle), c[1] + spec.height,
              c[2] + spec.distance * std::sin(angle)};
  view.target = c;
  return view;
}

}  // namespace qm_render::views
