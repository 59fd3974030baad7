#include "render/camera.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "base/numeric.hpp"
#include "render/seams/world.hpp"

namespace qm_render {
namespace {

constexpr double kFarPitch = 0.7597627548757708;  // atan(0.95)
// 27 × hypot(1, 0.95)
const double kFarDistance = 27.0 * std::hypot(1.0, 0.95);

struct Preset {
  double pitch_min, distance_min, distance_max, height_offset, pitch, distance;
};
constexpr Preset kClose{0.0, 2.5, 7.0, 0.95, 0.18, 4.4};
Preset far_preset() { return {0.384, 9.0, 40.0, 0.0, kFarPitch, kFarDistance}; }

// A grid side as a signed count; 0 counts as 1 so that wrapping and clamping stay defined.
std::int64_t side(std::uint64_t n) {
  return static_cast<std::int64_t>(
      std::clamp<std::uint64_t>(n, 1, std::numeric_limits<std::int64_t>::max()));
}

std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::min()
                 : std::numeric_limits<std::int64_t>::max();
  }
  return sum;
}

int sign(double v) { return (v > 0) - (v < 0); }

double clamp_pitch(double pitch, double pitch_min) {
  return std::min(std::max(pitch, pitch_min), Camera::kPitchMax);
}

}  // namespace

std::array<std::int64_t, 2> rig_cell(const SpaceGrid& grid, double x, double z) {
  std::int64_t column = qm::saturate_cast<std::int64_t>(std::round(x));
  if (!grid.wraps) column = std::clamp<std::int64_t>(column, 0, side(grid.columns) - 1);
  const std::int64_t row = std::clamp<std::int64_t>(qm::saturate_cast<std::int64_t>(std::round(z)),
                                                    0, side(grid.rows) - 1);
  return {column, row};
}

Camera Camera::start(const SpaceGrid& grid, std::int64_t cell_x, std::int64_t cell_y,
                     std::int64_t level, double ground, float far) {
  const Preset p = far_preset();
  Camera rig;
  rig.columns = grid.columns;
  rig.rows = grid.rows;
  rig.wraps = grid.wraps;
  rig.yaw = rig.target_yaw = std::numbers::pi / 4;
  rig.pitch = rig.target_pitch = p.pitch;
  rig.distance = rig.target_distance = p.distance;
  rig.pitch_min = p.pitch_min;
  rig.distance_min = p.distance_min;
  rig.distance_max = p.distance_max;
  rig.height_offset = p.height_offset;
  rig.cell_x = cell_x;
  rig.cell_y = cell_y;
  rig.level = level;
  rig.focus_x = static_cast<double>(cell_x);
  rig.focus_height = ground;
  rig.focus_y = static_cast<double>(cell_y);
  rig.far = far;
  rig.preset = false;
  return rig;
}

void Camera::apply_input(const qm_engine::CameraInput& input) {
  using qm_engine::CameraInput;
  if (const auto* key = input.get_if<CameraInput::Key>()) {
    const auto direction = static_cast<CameraDirection>(key->direction);
    switch (direction) {
      case CameraDirection::Forward:
      case CameraDirection::Back:
      case CameraDirection::Left:
      case CameraDirection::Right: held[key->direction] = key->pressed; break;
      case CameraDirection::TurnLeft:
      case CameraDirection::TurnRight:
      case CameraDirection::TiltUp:
      case CameraDirection::TiltDown: held[key->direction - 2] = key->pressed; break;
      case CameraDirection::LevelUp:
        if (key->pressed) level = std::min<std::int64_t>(level + 1, 3);
        break;
      case CameraDirection::LevelDown:
        if (key->pressed) level = std::max<std::int64_t>(level - 1, 0);
        break;
    }
  } else if (const auto* drag = input.get_if<CameraInput::Drag>()) {
    target_yaw += -0.006 * drag->dx;
    target_pitch = clamp_pitch(target_pitch + 0.006 * drag->dy, pitch_min);
  } else if (const auto* zoom = input.get_if<CameraInput::Zoom>()) {
    target_distance =
        std::min(std::max(target_distance + 0.045 * zoom->amount, distance_min), distance_max);
  } else {
    held.fill(false);
  }
}

void Camera::update(double dt, bool steer, const World* world) {
  const auto on = [&](Held h) { return held[h] ? 1 : 0; };
  if (steer) {
    target_yaw += (on(kTurnRight) - on(kTurnLeft)) * 1.6 * dt;
    target_pitch = clamp_pitch(target_pitch + (on(kTiltUp) - on(kTiltDown)) * dt, pitch_min);
  }
  const double k = 1.0 - std::exp(-14.0 * dt);
  yaw += k * (target_yaw - yaw);
  pitch += k * (target_pitch - pitch);
  distance += k * (target_distance - distance);

  const std::int64_t cols = side(columns);
  const std::int64_t rows_n = side(rows);
  if (focus_override) {
    step_timer = 0;
  } else {
    // Forward snaps to the grid axis nearest the view direction, away from the eye.
    const double s = std::sin(yaw);
    const double c = std::cos(yaw);
    int a = 0;
    int b = 0;
    if (std::abs(s) > std::abs(c)) {
      a = -sign(s);
    } else {
      b = -sign(c);
    }
    const int f = on(kForward) - on(kBack);
    const int r = on(kRight) - on(kLeft);
    const std::int64_t dx = a * f - b * r;
    const std::int64_t dy = b * f + a * r;
    if (dx == 0 && dy == 0) {
      step_timer = 0;
    } else {
      step_timer -= dt;
      if (step_timer <= 0) {
        step_timer = kStepSeconds;
        const std::int64_t x = add_saturating(cell_x, dx);
        if (wraps) {
          const std::int64_t wrapped = ((x % cols) + cols) % cols;
          // Shifting the smoothed focus with the wrap keeps it from sweeping across the world.
          focus_x += static_cast<double>(wrapped) - static_cast<double>(x);
          cell_x = wrapped;
        } else {
          cell_x = std::clamp<std::int64_t>(x, 0, cols - 1);
        }
        cell_y = std::clamp<std::int64_t>(add_saturating(cell_y, dy), 0, rows_n - 1);
      }
    }
  }

  std::optional<float> ground;
  if (world != nullptr) {
    const GroundSample sample = world->ground_sample(cell_x, cell_y, level);
    if (sample.found) ground = sample.height;
  }

  double target_x = static_cast<double>(cell_x);
  double target_y = static_cast<double>(cell_y);
  if (focus_override) {
    target_x = (*focus_override)[0];
    target_y = (*focus_override)[1];
    if (wraps) {
      const auto width = static_cast<double>(cols);
      focus_x += std::round((target_x - focus_x) / width) * width;
    }
  }
  focus_x += k * (target_x - focus_x);
  focus_y += k * (target_y - focus_y);
  const double target_height = ground ? height_offset + *ground : focus_height;
  focus_height += k * (target_height - focus_height);
}

capture::OrbitCamera Camera::orbit() const {
  return {
      .yaw = yaw, .pitch = pitch, .distance = distance, .centre = {focus_x, focus_height, focus_y}};
}

CameraView Camera::view() const {
  const auto eye = orbit().eye();
  return CameraView{
      .eye = {static_cast<float>(eye[0]), static_cast<float>(eye[1]), static_cast<float>(eye[2])},
      .target = {static_cast<float>(focus_x), static_cast<float>(focus_height),
                 static_cast<float>(focus_y)},
      .far = far,
      .anchor = std::nullopt,
      .time = 0,
  };
}

void Camera::set_focus(double x, double y, std::int64_t new_level) {
  // A NaN or infinite point would round to cell 0 yet stay in the override, and the smoothed
  // focus would be NaN for the rest of the run.
  if (!std::isfinite(x) || !std::isfinite(y)) return;
  const std::int64_t cols = side(columns);
  if (wraps) {
    x = std::fmod(x, static_cast<double>(cols));
    if (x < 0) x += static_cast<double>(cols);
  }
  focus_override = std::array<double, 2>{x, y};
  const auto cell = rig_cell({.columns = columns, .rows = rows, .wraps = wraps}, x, y);
  cell_x = cell[0];
  cell_y = cell[1];
  level = new_level;
}

void Camera::set_preset(bool close) {
  if (close == preset) return;
  const Preset p = close ? kClose : far_preset();
  pitch_min = p.pitch_min;
  distance_min = p.distance_min;
  distance_max = p.distance_max;
  height_offset = p.height_offset;
  target_pitch = p.pitch;
  target_distance = p.distance;
  preset = close;
}

void Camera::turn_to(double wanted) {
  if (!std::isfinite(wanted)) return;
  constexpr double kTurn = 2 * std::numbers::pi;
  double d = std::fmod(wanted - target_yaw + std::numbers::pi, kTurn);
  if (d < 0) d += kTurn;
  target_yaw += d - std::numbers::pi;
}

}  // namespace qm_render
