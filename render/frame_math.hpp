#pragma once
// The arithmetic the frame does inline between its calls into the scene, the world and the
// views: the window's scale factor, the frame's clocks, the hour of the day, the night
// weight, the sky cover, the bloom weight, the projection and the pick view.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "render/math.hpp"
#include "render/modes.hpp"
#include "render/views.hpp"

namespace qm_render {
class Camera;
struct SceneLighting;
}  // namespace qm_render

namespace qm_render::frame {

// The window's scale factor as the UI, scripted pointer positions, the pick view and the
// labels divide by it: a factor that is not finite or not above 0 counts as 1.
double usable_scale_factor(double factor);

// ---- Clocks ----

// The camera's dt: seconds since the last frame, capped at 0.25 so that a stalled frame does
// not throw the rig far (and never below 0).
double camera_dt(Instant last, Instant now);

// The world's step time: in a recording step the script's advance since the last recording
// step (never below 0), else the camera's dt.
class StepClock {
 public:
  double step(std::optional<float> recording_script_time, double dt);

 private:
  float last_script_time_ = 0;
};

// ---- The day ----

// The clock the day cycle runs on: a source's time-of-day clock, else the script time in a
// frame with a script step, else the seconds since the renderer was created.
double day_clock(std::optional<double> source_clock, std::optional<float> script_time,
                 double since_creation);

struct DayTime {
  double hour = 0;      // fraction of the day in [0, 1)
  double daylight = 0;  // share of the day between sunrise and sunset

  bool operator==(const DayTime&) const = default;
};

struct DayInputs {
  std::optional<DayTime> source{};           // the live-entity source's time of day
  std::optional<double> sequence_minutes{};  // the shot sequence's time of day
  double start_minutes = 0;
  double day_speed = 0;
  double clock = 0;               // day_clock's seconds
  float day_length_minutes = 24;  // the scene's lighting input
  float daylight = 0.5F;          // the scene's lighting input
};

// An hour wrapped into [0, 1): x − floor(x), with the 1.0 that a tiny negative x rounds to
// taken as 0, and a value that is not finite as 0.
double wrap_hour(double x);

// The hour and daylight share of the frame: the sequence's time of day (minutes / 1440), else
// the source's, else start_minutes / 1440 + clock × day_speed / (day length in seconds, at
// least one), each wrapped into [0, 1).
DayTime day_time(const DayInputs& in);

// Caches the pair and re-samples the scene's day when (hour, daylight) differs from the
// cached pair; sets the scene's clock. Gives whether it sampled.
bool refresh_day(SceneLighting& lighting, const DayTime& time, double clock);

// 1 by night, 0 by day: the smoothstep of the key light's elevation between −10° and +14°
// over the hour remapped so that sunrise and sunset fall on 0.25 and 0.75.
double night_weight(double hour, double daylight, double noon_elevation);
double night_weight(double hour, double daylight);  // under the sun's own path

// ---- Sky cover and bloom ----

// 1 under open sky (or with no world) on ground that is not void, else 0.
float sky_cover_target(bool has_world, bool open_sky, SpaceGround ground);

// The sky cover eases toward its target by at most 4 per second of the camera's dt; the first
// frame takes the target at once.
class SkyCover {
 public:
  float step(float target, double dt);
  std::optional<float> value() const { return cover_; }

 private:
  std::optional<float> cover_{};
};

// 0 on void ground or without a bloom chain, else 0.03 + 0.07 × the day's bloom value
// clamped to [0, 1] (a NaN value counts as 0).
float bloom_weight(SpaceGround ground, float bloom, bool has_bloom_chain);

// ---- Projection ----

// 1 / tan 20°: the 40-degree vertical field of view.
inline constexpr float kFocal = 2.7474775F;
inline constexpr float kFovY = 0.6981317F;
inline constexpr float kNear = 0.1F;

// A far distance the projection can divide by: one not beyond the near plane, or NaN,
// becomes 0.2 m; any other (+infinity included) stays. The scene's far distance for depth
// linearisation is this same value.
float usable_far(float far);

// The frame's projection: aspect width / height (a height of 0 counts as 1), near 0.1, the
// view's far distance through usable_far, depth reversed (near maps to 1, far to 0). An
// infinite far gives the formula's limit: an infinite far plane.
math::Mat4 projection(std::uint32_t width, std::uint32_t height, float far);
// The projection times the view's look-at (up +y).
math::Mat4 view_projection(const CameraView& view, std::uint32_t width, std::uint32_t height);

// What input dispatch hands the live-entity source: the rig's view-projection, its focus and
// the viewport in logical pixels; and the view matrix its camera operation receives.
struct PickView {
  math::Mat4 view_proj = math::kIdentity;
  math::Vec3 focus{};
  std::array<float, 2> viewport{};  // render size divided by the scale factor
  math::Mat4 view = math::kIdentity;

  bool operator==(const PickView&) const = default;
};

// The rig's pick view: its eye (the orbit's), looking at its smoothed focus.
PickView pick_view(const Camera& rig, std::uint32_t width, std::uint32_t height,
                   double scale_factor);

}  // namespace qm_render::frame
