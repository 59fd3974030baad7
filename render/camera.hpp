#pragma once
// The camera rig of a streamed world: the player steps its focus from cell to cell with the
// keyboard, turns and tilts it with a drag or the arrow keys, zooms with the wheel, and the
// rig eases its smoothed values toward the targets every frame.
//
// The grid comes from a space record, which may come from outside: a side of 0 counts as 1
// wherever the rig wraps or clamps by it.

#include <array>
#include <cstdint>
#include <optional>

#include "engine/messages/messages.hpp"
#include "render/capture/script_input.hpp"
#include "render/space.hpp"
#include "render/views.hpp"

namespace qm_render {

class World;

// Camera key directions, as input translation sends them.
enum class CameraDirection : std::uint8_t {
  Forward = 0,
  Back = 1,
  Left = 2,
  Right = 3,
  LevelUp = 4,
  LevelDown = 5,
  TurnLeft = 6,
  TurnRight = 7,
  TiltUp = 8,
  TiltDown = 9,
};

// The cell the rig focuses for world point (x, z): each coordinate rounded to the nearest
// integer (halves away from zero, NaN to 0, saturating at the i64 range), the column clamped
// to the grid's columns unless the grid wraps, the row to its rows. A side of 0 counts as 1.
std::array<std::int64_t, 2> rig_cell(const SpaceGrid& grid, double x, double z);

class Camera {
 public:
  // The held flags, in this order.
  enum Held : std::uint8_t {
    kForward,
    kBack,
    kLeft,
    kRight,
    kTurnLeft,
    kTurnRight,
    kTiltUp,
    kTiltDown
  };

  static constexpr double kPitchMax = 1.35;
  static constexpr double kStepSeconds = 0.125;

  // A new rig on the far preset, looking at cell (x, y) on `level` whose ground stands at
  // `ground`: yaw π/4, pitch atan(0.95), distance 27 × hypot(1, 0.95), nothing held.
  static Camera start(const SpaceGrid& grid, std::int64_t cell_x, std::int64_t cell_y,
                      std::int64_t level, double ground, float far);

  void apply_input(const qm_engine::CameraInput& input);
  // One frame: turning keys (when `steer`), smoothing with k = 1 − exp(−14 dt), keyboard
  // steps (without a focus override) and the focus height over the world's ground.
  void update(double dt, bool steer, const World* world);
  CameraView view() const;
  // Follows the point (x, y) on `level`; keyboard steps stop while it is set. A coordinate
  // that is not finite changes nothing.
  void set_focus(double x, double y, std::int64_t level);
  // The close or the far preset's limits and targets; nothing when it is already in force.
  void set_preset(bool close);
  // Turns the target yaw the short way round to `yaw`; a yaw that is not finite changes
  // nothing.
  void turn_to(double yaw);

  // The smoothed orbit (yaw, pitch, distance, focus) the eye is made from.
  capture::OrbitCamera orbit() const;

  // ---- State, in the rig's order ----
  std::optional<std::array<double, 2>> focus_override{};
  std::array<bool, 8> held{};
  std::uint64_t columns = 1;
  std::uint64_t rows = 1;
  bool wraps = false;
  double yaw = 0, pitch = 0, distance = 0;                       // smoothed
  double target_yaw = 0, target_pitch = 0, target_distance = 0;  // targets
  double pitch_min = 0, distance_min = 0, distance_max = 0;
  double height_offset = 0;  // above the ground under the focus
  std::int64_t cell_x = 0, cell_y = 0;
  std::int64_t level = 0;                             // 0 to 3
  double focus_x = 0, focus_height = 0, focus_y = 0;  // smoothed focus
  double step_timer = 0;
  float far = 0;
  bool preset = false;  // true for the close preset

  bool operator==(const Camera&) const = default;
};

}  // namespace qm_render
