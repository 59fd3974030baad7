/*
 * Turns host vehicle records into per-frame ground fits, seat frames, lamp lights and placed body,
 * wheel and hub items. VehicleTables::update samples the ground under each vehicle's contact
 * points, fits a plane and smooths it against last frame's fit. It then builds right, up and
 * forward axes from heading and slope, and places either one mesh or a body with steered, rolling
 * wheels and hubs. Per-vehicle state is keyed by name and rebuilt each frame into fresh tables, so
 * a vehicle missing from a frame loses its fit, wheel angles and seat. The geometry works in
 * double and narrows to float only for rows and lights.
 */
#include "render/characters/vehicles_cpu.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <utility>

#include <fmt/format.h>

#include "render/math.hpp"

namespace qm_render::vehicles {
namespace {

using math::kTwoPi;

double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }

DVec3 add(const DVec3& a, const DVec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
using math::cross;
using math::dot;
using math::scaled;
DVec3 normalised(const DVec3& a) { return scaled(a, 1.0 / std::sqrt(dot(a, a))); }

bool finite_dvec3(const DVec3& a) {
  return std::isfinite(a[0]) && std::isfinite(a[1]) && std::isfinite(a[2]);
}

bool finite_fit(const GroundFit& fit) {
  return std::isfinite(fit.a) && std::isfinite(fit.across) && std::isfinite(fit.along);
}

DVec3 column(const Rows3x4d& m, std::size_t c) { return {m[0][c], m[1][c], m[2][c]}; }

// Rows of a linear part (row-major 3 × 3) and a translation.
Rows3x4d affine(const std::array<DVec3, 3>& linear, const DVec3& t) {
  Rows3x4d m{};
  for (std::size_t r = 0; r < 3; ++r) {
    m[r] = {linear[r][0], linear[r][1], linear[r][2], t[r]};
  }
  return m;
}

// The affine map about a fixed point: p ↦ centre + L (p − centre).
Rows3x4d affine_about(const std::array<DVec3, 3>& linear, const DVec3& centre) {
  DVec3 t{};
  // The translation is t = centre − L·centre, which keeps centre fixed; the identity about any
  // centre gives t = 0.
  for (std::size_t r = 0; r < 3; ++r) t[r] = centre[r] - dot(linear[r], centre);
  return affine(linear, t);
}

scene::Rows narrowed(const Rows3x4d& m) {
  scene::Rows out{};
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 4; ++c) out[r][c] = static_cast<float>(m[r][c]);
  }
  return out;
}

math::Vec3 narrowed(const DVec3& v) {
  return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
}

const std::string& text(const SharedText& t) {
  static const std::string empty;
  return t ? *t : empty;
}

const SharedText& shared_or_empty(const SharedText& t) {
  // A null pointer becomes one shared empty string, so placed items never carry a null key or
  // name.
  static const SharedText empty = std::make_shared<const std::string>();
  return t ? t : empty;
}

// names holds 2n entries: "name#0" to "name#(n−1)" for wheels and "name#n" to "name#(2n−1)" for
// hubs, so a four-wheeled "van" gets van#0 to van#7. The model counts as cooked only when there is
// a manifest and the body and every wheel mesh are in it. Hubs are flagged one by one, so a
// missing hub mesh drops only that hub.
WheelState fresh_state(const VehicleRecord& v, const InstanceSink& sink) {
  const VehicleModel& model = *v.model;
  const std::size_t n = model.wheels.size();
  WheelState state;
  state.angles.assign(n, 0.0);
  state.names.reserve(2 * n);
  for (std::size_t j = 0; j < 2 * n; ++j) {
    state.names.push_back(
        std::make_shared<const std::string>(fmt::format("{}#{}", text(v.name), j)));
  }
  state.hubs.reserve(n);
  bool cooked = sink.has_manifest() && sink.cooked(text(model.body));
  for (const WheelModel& wheel : model.wheels) {
    state.hubs.push_back(wheel.hub_mesh && sink.cooked(*wheel.hub_mesh));
    cooked = cooked && sink.cooked(text(wheel.mesh));
  }
  state.cooked = cooked;
  state.last = {v.x, v.z};
  state.curvature = v.curvature;
  state.model = v.model;
  return state;
}

}  // namespace

// ---- Geometry ----

std::array<double, 2> smoothing(double dt) {
  // These are exponential blend weights for ground and steering. They are 0 when dt is 0, so
  // nothing moves; about 0.63 (1 − e⁻¹) when dt equals the time constant; and they approach 1 for
  // long gaps.
  return {1.0 - std::exp(-dt / kGroundSeconds), 1.0 - std::exp(-dt / kSteerSeconds)};
}

Axes axes_of(double heading, const GroundFit& fit) {
  const double c = std::cos(heading);
  const double s = std::sin(heading);
  // up is the normal of height = a + across·r + along·f, with r along (cos h, 0, sin h) and f
  // along (sin h, 0, −cos h), matching how contacts are sampled. Forward is the level heading
  // tilted by along and made orthogonal to up. Heading 0 on flat ground gives right (1,0,0), up
  // (0,1,0) and forward (0,0,−1).
  const DVec3 up =
      normalised({-(c * fit.across + s * fit.along), 1.0, c * fit.along - s * fit.across});
  const DVec3 t{s, fit.along, -c};
  const DVec3 forward = normalised(add(t, scaled(up, -dot(t, up))));
  return Axes{.right = cross(forward, up), .up = up, .forward = forward};
}

Rows3x4d body_transform(const Axes& axes, double yaw, double a) {
  const double cy = std::cos(yaw);
  const double sy = std::sin(yaw);
  const DVec3 x = add(scaled(axes.right, cy), scaled(axes.forward, -sy));
  const DVec3 g = add(scaled(axes.right, sy), scaled(axes.forward, cy));
  Rows3x4d m{};
  // The columns are the yawed right, up, and the negated yawed forward, so the model's +x, +y and
  // −z follow them; only the y translation is set, to the fit height a.
  for (std::size_t r = 0; r < 3; ++r) m[r] = {x[r], axes.up[r], -g[r], r == 1 ? a : 0.0};
  return m;
}

double steering_angle(const WheelModel& wheel, double k, double wheelbase) {
  if (!wheel.steers) return 0.0;
  // The wheel angle is atan2(k·(b + wheelbase/2), 1 − k·a). With k = 0.1, b = 1, wheelbase 2 and a
  // = 0 that is atan2(0.2, 1) ≈ 0.197 rad; k = 0 gives 0.
  return std::atan2(k * (wheel.b + wheelbase / 2.0), 1.0 - k * wheel.a);
}

Rows3x4d steer_transform(const WheelModel& wheel, double theta) {
  const double c = std::cos(theta);
  const double s = std::sin(theta);
  // Steering turns about y through the hub's origin when a hub mesh exists, and otherwise through
  // the wheel's rest origin.
  const DVec3 pivot = wheel.hub_mesh ? column(wheel.hub, 3) : column(wheel.rest, 3);
  return affine_about({DVec3{c, 0, -s}, DVec3{0, 1, 0}, DVec3{s, 0, c}}, pivot);
}

Rows3x4d spin_transform(const WheelModel& wheel, double angle, double yaw) {
  const DVec3 axle = column(wheel.rest, 0);
  const double length = std::sqrt(dot(axle, axle));
  const DVec3 centre = column(wheel.rest, 3);
  // A wheel modelled without an axle direction has nothing to turn about.
  if (!(length > 0) || !std::isfinite(length)) {
    return affine_about({DVec3{1, 0, 0}, DVec3{0, 1, 0}, DVec3{0, 0, 1}}, centre);
  }
  const DVec3 u = scaled(axle, 1.0 / length);
  // The motion frame's right is (cos ψ, 0, −sin ψ) in model space.
  const double phi = u[0] * std::cos(yaw) < u[2] * std::sin(yaw) ? angle : -angle;
  const double c = std::cos(phi);
  const double s = std::sin(phi);
  const double k = 1.0 - c;
  // This is Rodrigues' rotation by phi about the unit axis u, taken about the wheel's rest centre.
  return affine_about(
      {DVec3{c + k * u[0] * u[0], k * u[0] * u[1] - s * u[2], k * u[0] * u[2] + s * u[1]},
       DVec3{k * u[1] * u[0] + s * u[2], c + k * u[1] * u[1], k * u[1] * u[2] - s * u[0]},
       DVec3{k * u[2] * u[0] - s * u[1], k * u[2] * u[1] + s * u[0], c + k * u[2] * u[2]}},
      centre);
}

Rows3x4d compose(const Rows3x4d& a, const Rows3x4d& b) {
  Rows3x4d m{};
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 4; ++c) {
      // b is applied first, then a; a's translation is added after the linear product.
      m[r][c] = a[r][0] * b[0][c] + a[r][1] * b[1][c] + a[r][2] * b[2][c];
    }
    m[r][3] += a[r][3];
  }
  return m;
}

double roll(double angle, double step, double radius) {
  // Host data: a zero, negative or broken radius would make the angle NaN for good.
  if (!(radius > 0) || !std::isfinite(radius)) return angle;
  // The turn is arc length over radius: a 1 m step on a 0.5 m wheel turns 2 rad.
  const double turned = angle + step / radius;
  if (!std::isfinite(turned)) return angle;
  // The angle is wrapped into [0, 2π): 8 becomes about 1.72, and −0.5 becomes about 5.78.
  double wrapped = std::fmod(turned, kTwoPi);
  if (wrapped < 0) wrapped += kTwoPi;
  // −tiny + 2π rounds to 2π itself.
  if (wrapped >= kTwoPi) wrapped = 0;
  return wrapped;
}

Vec3f seat_point(const SeatFrame& frame, const std::array<double, 3>& offset) {
  // The offset is read as (right, forward, up) in the seat frame, with kSeatDropMetres taken off
  // the up part.
  const DVec3 p =
      add(add(add(frame.origin, scaled(frame.right, offset[0])), scaled(frame.forward, offset[1])),
          scaled(frame.up, offset[2] - kSeatDropMetres));
  return narrowed(p);
}

lights::point::LampLight lamp_light(const DVec3& origin, const Axes& axes,
                                    const std::array<double, 3>& offset) {
  const auto [lr, lf, lu] = offset;
  const DVec3 position =
      add(add(add(origin, scaled(axes.right, lr)), scaled(axes.forward, lf)), scaled(axes.up, lu));
  // The beam splays kLampOutDegrees outward toward the lamp's own side (a negative right offset
  // means the left side) and dips kLampDownDegrees below level. The cone holds the cosines of the
  // outer and inner angles.
  const double side = lr < 0 ? -1.0 : 1.0;
  const double out = radians(kLampOutDegrees);
  const double down = radians(kLampDownDegrees);
  const DVec3 level =
      add(scaled(axes.right, side * std::sin(out)), scaled(axes.forward, std::cos(out)));
  const DVec3 direction =
      normalised(add(scaled(level, std::cos(down)), scaled(axes.up, -std::sin(down))));
  return lights::point::LampLight{
      .cone = {static_cast<float>(std::cos(radians(kLampOuterDegrees))),
               static_cast<float>(std::cos(radians(kLampInnerDegrees)))},
      .position = narrowed(position),
      .direction = narrowed(direction),
      .range = kLampRange,
      .colour = kLampColour,
      .halo_colour = kLampHaloColour,
      .halo_size = kLampHaloSize};
}

// ---- The per-frame tables ----

std::vector<lights::point::LampLight> VehicleTables::update(std::optional<std::uint64_t> space_key,
                                                            std::span<const VehicleRecord> vehicles,
                                                            const GroundQuery& ground,
                                                            InstanceSink& sink, Instant now) {
  double dt = 0;
  // dt is the time since the previous call; the first call, or a clock that did not advance, gives
  // 0 and so no smoothing movement.
  if (last_ && now > *last_) dt = std::chrono::duration<double>(now - *last_).count();
  last_ = now;
  const auto [kg, ks] = smoothing(dt);

  // Fresh tables are filled this frame and swapped in at the end. A name absent this frame loses
  // its state, and a name repeated in one frame keeps only its last entry.
  Table<GroundFit> ground_table;
  Table<WheelState> wheel_table;
  Table<SeatFrame> seat_table;
  std::vector<lights::point::LampLight> lamps;
  items_.clear();
  std::vector<std::array<double, 3>> samples;

  const auto ground_at = [&ground](double x, double z) -> std::optional<std::array<float, 3>> {
    if (!std::isfinite(x) || !std::isfinite(z)) return std::nullopt;
    return ground.ground(x, z);
  };

  for (const VehicleRecord& v : vehicles) {
    const std::string& name = text(v.name);
    const double c = std::cos(v.heading);
    const double s = std::sin(v.heading);

    samples.clear();
    if (v.contact_points) {
      for (const auto& [r, f] : *v.contact_points) {
        // Each contact (r, f) is sampled r along the heading's right and f along its forward;
        // contacts with no ground are skipped.
        if (const auto g = ground_at(v.x + r * c + f * s, v.z + r * s - f * c)) {
          samples.push_back({r, f, static_cast<double>((*g)[1])});
        }
      }
    }
    // A plane that overflowed on the host's offsets would place the vehicle and its riders
    // at NaN for as long as it is smoothed from: such a fit counts as none.
    std::optional<GroundFit> fit;
    if (const auto plane = math::fit_plane(samples)) {
      const GroundFit made{.a = (*plane)[0], .across = (*plane)[1], .along = (*plane)[2]};
      if (finite_fit(made)) fit = made;
    }
    // Smoothing reads last frame's fit: a new fit is blended toward by kg, and with no new fit the
    // old one is held. With neither, the vehicle gets no seat, lamps or items this frame.
    const auto previous = ground_.find(name);
    if (previous != ground_.end()) {
      const GroundFit& p = previous->second;
      if (fit) {
        fit = GroundFit{.a = p.a + (fit->a - p.a) * kg,
                        .across = p.across + (fit->across - p.across) * kg,
                        .along = p.along + (fit->along - p.along) * kg};
      } else {
        fit = p;
      }
    }
    if (!fit) continue;
    ground_table.insert_or_assign(name, *fit);

    const Axes axes = axes_of(v.heading, *fit);
    // Seat and lamps need ground under the vehicle's centre; the origin takes x and z from that
    // query and its height from the smoothed fit.
    if (const auto g = ground_at(v.x, v.z)) {
      const DVec3 origin{(*g)[0], fit->a, (*g)[2]};
      seat_table.insert_or_assign(
          name,
          SeatFrame{.origin = origin, .right = axes.right, .up = axes.up, .forward = axes.forward});
      if (v.lamps_on && v.lamps) {
        for (const auto& lamp : *v.lamps) {
          const auto light = lamp_light(origin, axes, lamp);
          // A lamp the host placed nowhere would reach the light binning as NaN.
          if (finite_dvec3({light.position[0], light.position[1], light.position[2]}) &&
              finite_dvec3({light.direction[0], light.direction[1], light.direction[2]})) {
            lamps.push_back(light);
          }
        }
      }
    }

    const Rows3x4d body = body_transform(axes, v.yaw, fit->a);
    const std::array<double, 2> position{v.x, v.z};
    // Every item carries the vehicle's x, z and y, while its rows carry orientation and the fit
    // height.
    const auto place = [&](const SharedText& key, const SharedText& mesh, const Rows3x4d& rows) {
      items_.push_back(scene::PlacedItem{.key = shared_or_empty(key),
                                         .name = shared_or_empty(mesh),
                                         .position = position,
                                         .y = v.y,
                                         .rows = narrowed(rows)});
    };

    if (!v.model) {
      place(v.name, v.mesh, body);
      continue;
    }

    const VehicleModel& model = *v.model;
    const std::size_t n = model.wheels.size();
    auto stored = wheels_.find(name);
    // Names and hub flags belong to the model the state was made for.
    const bool reusable = stored != wheels_.end() && stored->second.model == v.model &&
                          stored->second.angles.size() == n;
    WheelState state;
    if (reusable) {
      state = std::move(stored->second);
      const double dx = v.x - state.last[0];
      const double dz = v.z - state.last[1];
      const double d = std::hypot(dx, dz);
      // Direction comes from the sign of speed, or, when speed is 0, from whether the move points
      // against forward (sin h, 0, −cos h).
      const bool reversing = v.speed != 0 ? v.speed < 0 : c * dz > s * dx;
      // A jump (or a position that is no number) is a teleport.
      const double step = !(d <= kTeleportMetres) ? 0.0 : reversing ? -d : d;
      // Every wheel rolls the same signed distance over its own radius.
      for (std::size_t i = 0; i < std::min(n, state.angles.size()); ++i) {
        state.angles[i] = roll(state.angles[i], step, model.wheels[i].radius);
      }
      // Curvature eases toward the host's value by ks; a non-finite blend falls back to the host
      // value.
      const double k = state.curvature + (v.curvature - state.curvature) * ks;
      state.curvature = std::isfinite(k) ? k : v.curvature;
      state.last = position;
    } else {
      state = fresh_state(v, sink);
    }

    // Only a fully cooked model is drawn in parts: each wheel as body ∘ steer ∘ spin, and each hub
    // steered but not spinning. Otherwise the single mesh gets the body rows.
    if (state.cooked) {
      place(v.name, model.body, body);
      for (std::size_t j = 0; j < n; ++j) {
        const WheelModel& wheel = model.wheels[j];
        const double theta = steering_angle(wheel, state.curvature, model.wheelbase);
        const Rows3x4d steered = compose(body, steer_transform(wheel, theta));
        place(state.names[j], wheel.mesh,
              compose(steered, spin_transform(wheel, state.angles[j], v.yaw)));
        if (wheel.hub_mesh && state.hubs[j]) place(state.names[n + j], wheel.hub_mesh, steered);
      }
    } else {
      place(v.name, v.mesh, body);
    }
    wheel_table.insert_or_assign(name, std::move(state));
  }

  // This frame's tables replace last frame's, and then the sink receives every item in one sync.
  ground_ = std::move(ground_table);
  wheels_ = std::move(wheel_table);
  seats_ = std::move(seat_table);
  sink.sync(space_key, items_);
  return lamps;
}

std::optional<Vec3f> VehicleTables::seat(std::string_view name,
                                         const std::array<double, 3>& offset) const {
  const auto found = seats_.find(name);
  // There is no seat when the vehicle had no ground at its centre, had no fit, or was absent from
  // the last update.
  if (found == seats_.end()) return std::nullopt;
  return seat_point(found->second, offset);
}

}  // namespace qm_render::vehicles
