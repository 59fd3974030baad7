#pragma once
// The vehicles' geometry and per-frame tables: each reported vehicle is seated on a smoothed
// plane fitted to the ground under its contact points, its body turned to that plane, its
// wheels rolled and steered, its lamps turned into lights and its seat frame kept for riders.
// The world is reached through two narrow interfaces (a ground query and the placed-instance
// sync), so all of this runs without a device.
//
// Everything is computed in f64 and narrowed to f32 only where instance transforms, seat
// points and lamp lights are written. Render thread only.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "render/lights/point.hpp"
#include "render/scene/item_sync.hpp"
#include "render/seams/entities.hpp"
#include "render/views.hpp"

namespace qm_render::vehicles {

using DVec3 = std::array<double, 3>;

// A displacement longer than this between two updates is a teleport: the wheels don't roll.
inline constexpr double kTeleportMetres = 2.0;
// Smoothing time constants of the ground plane and of the steering curvature.
inline constexpr double kGroundSeconds = 0.15;
inline constexpr double kSteerSeconds = 0.2;
// A seat offset's height is measured from this far above the seat frame's origin.
inline constexpr double kSeatDropMetres = 0.45;
// Headlamps are turned this far outwards and down.
inline constexpr double kLampOutDegrees = 5.0;
inline constexpr double kLampDownDegrees = 9.0;
inline constexpr double kLampOuterDegrees = 14.0;
inline constexpr double kLampInnerDegrees = 6.0;
inline constexpr float kLampRange = 18.0f;
inline constexpr std::array<float, 3> kLampColour{260.0f, 223.6f, 176.8f};
inline constexpr std::array<float, 3> kLampHaloColour{1.0f, 0.9f, 0.75f};
inline constexpr float kLampHaloSize = 0.55f;

// The ground under a vehicle as y = a + across × right + along × forward (vehicle space).
struct GroundFit {
  double a = 0;
  double across = 0;
  double along = 0;

  bool operator==(const GroundFit&) const = default;
};

// A vehicle's wheels between updates; made for one model and kept while the vehicle stays
// listed with that model.
struct WheelState {
  std::vector<double> angles{};                 // spin per wheel, radians in [0, 2π)
  std::vector<SharedText> names{};              // "{vehicle}#{j}": wheel j at j, its hub at n + j
  std::vector<bool> hubs{};                     // the wheel's hub is drawn
  std::array<double, 2> last{};                 // the position (x, z) of the last update
  double curvature = 0;                         // smoothed
  bool cooked = false;                          // the body and every wheel mesh are cooked
  std::shared_ptr<const VehicleModel> model{};  // what the state was made for
};

// Where riders sit: an origin on the ground and the body's axes, in render space.
struct SeatFrame {
  DVec3 origin{};
  DVec3 right{};
  DVec3 up{};
  DVec3 forward{};

  bool operator==(const SeatFrame&) const = default;
};

// A vehicle's axes on its ground plane.
struct Axes {
  DVec3 right{};
  DVec3 up{};
  DVec3 forward{};
};

// ---- Geometry ----

// The smoothing factors (ground, steering) for `dt` seconds: 1 − exp(−dt / τ).
std::array<double, 2> smoothing(double dt);
// The axes of a vehicle of heading `heading` on the plane `fit`.
Axes axes_of(double heading, const GroundFit& fit);
// The body transform: the axes turned by `yaw` about up, lifted to height `a`.
Rows3x4d body_transform(const Axes& axes, double yaw, double a);
// The wheel's steering angle for the smoothed curvature `k`; 0 for a wheel that doesn't steer.
double steering_angle(const WheelModel& wheel, double k, double wheelbase);
// The steering turn about the pivot (the hub's translation with a hub mesh, else the centre).
Rows3x4d steer_transform(const WheelModel& wheel, double theta);
// The spin of a wheel by `angle` about its axle through its centre, signed so that the wheel
// rolls forward; the identity for an axle of no direction.
Rows3x4d spin_transform(const WheelModel& wheel, double angle, double yaw);
// a × b of two affine transforms.
Rows3x4d compose(const Rows3x4d& a, const Rows3x4d& b);
// An angle rolled by `step` metres on a wheel of `radius`, in [0, 2π). A radius that is not
// a finite positive length, or a roll that is not finite, leaves the angle as it is.
double roll(double angle, double step, double radius);
// The seat point of an offset (right, forward, up) on a seat frame.
Vec3f seat_point(const SeatFrame& frame, const std::array<double, 3>& offset);
// The light of the lamp at `offset` (right, forward, up) on a vehicle with these axes.
lights::point::LampLight lamp_light(const DVec3& origin, const Axes& axes,
                                    const std::array<double, 3>& offset);

// ---- The world, as the vehicles see it ----

class GroundQuery {
 public:
  virtual ~GroundQuery() = default;
  // The render-space point (x, height, z) on the ground at world (x, z); none when no ground
  // is resident there.
  virtual std::optional<std::array<float, 3>> ground(double x, double z) const = 0;
};

class InstanceSink {
 public:
  virtual ~InstanceSink() = default;
  // Whether there is a cooked manifest at all, and whether it lists `mesh`.
  virtual bool has_manifest() const = 0;
  virtual bool cooked(std::string_view mesh) const = 0;
  // Brings the scene's vehicle instances in line with `items` in the space `space_key`.
  virtual void sync(std::optional<std::uint64_t> space_key,
                    std::span<const scene::PlacedItem> items) = 0;
};

// ---- The per-frame tables ----

class VehicleTables {
 public:
  // One update: smooths, places and rolls every listed vehicle, hands the instances to
  // `sink` and gives the lamp lights. `now` gives the time step (0 on the first update and
  // when the clock went back).
  std::vector<lights::point::LampLight> update(std::optional<std::uint64_t> space_key,
                                               std::span<const VehicleRecord> vehicles,
                                               const GroundQuery& ground, InstanceSink& sink,
                                               Instant now);
  // The seat point on vehicle `name` from the last update; none without its seat frame.
  std::optional<Vec3f> seat(std::string_view name, const std::array<double, 3>& offset) const;

  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class T>
  using Table = std::unordered_map<std::string, T, NameHash, std::equal_to<>>;

  const Table<GroundFit>& ground() const { return ground_; }
  const Table<WheelState>& wheels() const { return wheels_; }
  const Table<SeatFrame>& seats() const { return seats_; }
  // The instances handed to the sink by the last update.
  const std::vector<scene::PlacedItem>& instances() const { return items_; }

 private:
  std::optional<Instant> last_{};
  Table<GroundFit> ground_{};
  Table<WheelState> wheels_{};
  Table<SeatFrame> seats_{};
  std::vector<scene::PlacedItem> items_{};
};

}  // namespace qm_render::vehicles
