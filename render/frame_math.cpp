#include "render/frame_math.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "render/camera.hpp"
#include "render/lights/lighting.hpp"
#include "render/seams/scene.hpp"

namespace qm_render::frame {

double usable_scale_factor(double factor) {
  return std::isfinite(factor) && factor > 0 ? factor : 1.0;
}

// ---- Clocks ----

double camera_dt(Instant last, Instant now) {
  const double seconds = std::chrono::duration<double>(now - last).count();
  return std::clamp(seconds, 0.0, 0.25);
}

double StepClock::step(std::optional<float> recording_script_time, double dt) {
  if (!recording_script_time) return dt;
  const float advance = std::max(*recording_script_time - last_script_time_, 0.0F);
  last_script_time_ = *recording_script_time;
  return advance;
}

// ---- The day ----

double day_clock(std::optional<double> source_clock, std::optional<float> script_time,
                 double since_creation) {
  if (source_clock) return *source_clock;
  if (script_time) return *script_time;
  return since_creation;
}

double wrap_hour(double x) {
  if (!std::isfinite(x)) return 0;
  const double h = x - std::floor(x);
  // For a tiny negative x, x − floor(x) = x + 1 rounds to exactly 1.0, an hour past the end
  // of the day that the cached pair, the particles and the night weight would all take.
  return h < 1.0 ? h : 0.0;
}

DayTime day_time(const DayInputs& in) {
  if (in.source && !in.sequence_minutes) {
    return {.hour = wrap_hour(in.source->hour), .daylight = in.source->daylight};
  }
  if (in.sequence_minutes) {
    return {.hour = wrap_hour(*in.sequence_minutes / 1440.0), .daylight = in.daylight};
  }
  const double day_seconds =
      std::max(static_cast<double>(in.day_length_minutes), 1.0 / 60.0) * 60.0;
  return {.hour = wrap_hour(in.start_minutes / 1440.0 + in.clock * in.day_speed / day_seconds),
          .daylight = in.daylight};
}

bool refresh_day(SceneLighting& lighting, const DayTime& time, double clock) {
  lighting.clock = clock;
  const std::array<double, 2> pair{time.hour, time.daylight};
  if (lighting.cached == pair) return false;
  lighting.cached = pair;
  lighting.day = lighting::sample(lighting.input, time.hour, time.daylight);
  return true;
}

double night_weight(double t, double b, double noon_elevation) {
  const double c = (1.0 - b) / 2.0;
  const double e = (1.0 + b) / 2.0;
  double d = 0;
  if (t < c) {
    d = t / c * 0.25;
  } else if (t < e) {
    d = (t - c) / (e - c) * 0.5 + 0.25;
  } else {
    d = (t - e) / (1.0 - e) * 0.25 + 0.75;
  }
  // Elevation between −10° (night) and +14° (day), in radians.
  constexpr double kLow = 0.17453292519943295;
  constexpr double kBand = 0.4188790204786391;
  const double s = std::clamp(
      (std::cos((d - 0.5) * 2.0 * std::numbers::pi) * noon_elevation + kLow) / kBand, 0.0, 1.0);
  return 1.0 - s * s * (3.0 - 2.0 * s);
}

double night_weight(double hour, double daylight) {
  return night_weight(hour, daylight, lighting::SUN_PATH->noon_elevation);
}

// ---- Sky cover and bloom ----

float sky_cover_target(bool has_world, bool open_sky, SpaceGround ground) {
  return (!has_world || open_sky) && ground != SpaceGround::Void ? 1.0F : 0.0F;
}

float SkyCover::step(float target, double dt) {
  if (!cover_) {
    cover_ = target;
    return target;
  }
  const auto limit = static_cast<float>(4.0 * dt);
  *cover_ += std::clamp(target - *cover_, -limit, limit);
  return *cover_;
}

float bloom_weight(SpaceGround ground, float bloom, bool has_bloom_chain) {
  if (ground == SpaceGround::Void || !has_bloom_chain) return 0;
  const float clamped = std::isnan(bloom) ? 0.0F : std::clamp(bloom, 0.0F, 1.0F);
  return 0.03F + 0.07F * clamped;
}

// ---- Projection ----

float usable_far(float far) {
  // Also catches NaN: (far − near) would be 0, negative or NaN, and every matrix with it.
  return far > kNear ? far : 0.2F;
}

math::Mat4 projection(std::uint32_t width, std::uint32_t height, float far) {
  const float aspect = static_cast<float>(width) / static_cast<float>(height == 0 ? 1 : height);
  const float f = usable_far(far);
  const float depth = f - kNear;
  math::Mat4 m{};
  m[0] = kFocal / aspect;  // (0, 0)
  m[5] = kFocal;           // (1, 1)
  m[10] = kNear / depth;   // (2, 2): clip z = near/(far − near) z + far near/(far − near)
  m[11] = -1.0F;           // (3, 2): clip w = −z
  // (2, 3); at an infinite far, ∞/∞ would be NaN where the limit is the near distance.
  m[14] = std::isinf(f) ? kNear : f * kNear / depth;
  return m;
}

math::Mat4 view_projection(const CameraView& view, std::uint32_t width, std::uint32_t height) {
  return math::mat4_mul(projection(width, height, view.far),
                        math::look_at(view.eye, view.target, {0, 1, 0}));
}

PickView pick_view(const Camera& rig, std::uint32_t width, std::uint32_t height,
                   double scale_factor) {
  const auto eye = rig.orbit().eye();
  const math::Vec3 eye_f{static_cast<float>(eye[0]), static_cast<float>(eye[1]),
                         static_cast<float>(eye[2])};
  const math::Vec3 focus{static_cast<float>(rig.focus_x), static_cast<float>(rig.focus_height),
                         static_cast<float>(rig.focus_y)};
  const math::Mat4 view = math::look_at(eye_f, focus, {0, 1, 0});
  const double scale = usable_scale_factor(scale_factor);
  return PickView{
      .view_proj = math::mat4_mul(projection(width, height, rig.far), view),
      .focus = focus,
      .viewport = {static_cast<float>(width / scale), static_cast<float>(height / scale)},
      .view = view,
  };
}

}  // namespace qm_render::frame
