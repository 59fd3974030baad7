/*
 * Builds camera views from a scene's view settings: a fixed diagonal view, and an orbit that a
 * scripted pose can replace. It also stores the streamed world's frame of reference in a view's
 * lead and trail words and reads it back. Both views take their time as seconds since `spec.start`
 * and their anchor as the centre raised by 1. `read` undoes `pack` exactly: the floats travel as
 * bit patterns, two to a word, and each home-corner double fills a word.
 */
#include "render/views.hpp"

#include <bit>
#include <cmath>

namespace qm_render::views {
namespace {

// Taking `now` as an argument keeps a view's time fixed by its arguments, with no clock read
// inside.
double seconds_since(Instant start, Instant now) {
  return std::chrono::duration<double>(now - start).count();
}

Vec3f anchor_of(const Vec3f& centre) { return {centre[0], centre[1] + 1.0F, centre[2]}; }

}  // namespace

CameraView fixed(const ViewSpec& spec, Instant now) {
  // Equal x and z offsets put the eye `distance` away horizontally; for example, d = 10 gives
  // (7.07, h, 7.07).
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
  // A pose replaces only eye and target; far, anchor and time still come from the spec.
  if (pose) {
    view.eye = pose->eye;
    view.target = pose->target;
    return view;
  }
  // Dividing by a zero, negative or NaN period would put a NaN eye in every frame.
  float angle = 0;
  if (std::isfinite(spec.period) && spec.period > 0) {
    // Keeping only the fractional turn keeps the float angle small as t grows; t = 25 with period
    // 10 gives 0.5 turn, so angle π and eye x = centre x − d.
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

namespace qm_render::world_frame {
namespace {

// Two f32 in one word: the first in the low half.
std::uint64_t pair_word(float low, float high) {
  // Bit casts keep every float bit, NaN and −0 included, so `read` returns the same values.
  return std::uint64_t{std::bit_cast<std::uint32_t>(low)} |
         std::uint64_t{std::bit_cast<std::uint32_t>(high)} << 32;
}
float low_of(std::uint64_t word) { return std::bit_cast<float>(static_cast<std::uint32_t>(word)); }
float high_of(std::uint64_t word) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(word >> 32));
}

}  // namespace

void pack(const WorldFrame& frame, CameraView& view) {
  view.lead[0] = pair_word(frame.focus[0], frame.focus[1]);
  view.lead[1] = pair_word(frame.focus[2], frame.reach_scale);
  for (std::size_t i = 0; i < 3; ++i)
    view.lead[2 + i] = std::bit_cast<std::uint64_t>(frame.home_corner[i]);
  view.trail = pair_word(frame.origin_shift[0], frame.origin_shift[1]);
}

WorldFrame read(const CameraView& view) {
  WorldFrame frame;
  frame.focus = {low_of(view.lead[0]), high_of(view.lead[0]), low_of(view.lead[1])};
  frame.reach_scale = high_of(view.lead[1]);
  for (std::size_t i = 0; i < 3; ++i)
    frame.home_corner[i] = std::bit_cast<double>(view.lead[2 + i]);
  frame.origin_shift = {low_of(view.trail), high_of(view.trail)};
  return frame;
}

}  // namespace qm_render::world_frame
