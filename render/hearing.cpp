#include "render/hearing.hpp"

#include <algorithm>
#include <cmath>

#include "base/log.hpp"
#include "render/streaming/probe.hpp"

namespace qm_render::hearing {
namespace {

constexpr std::string_view kHearingTarget = "qm_render::hearing";

GroundPoint raised(const GroundPoint& g) { return {g[0], g[1] + 1.0F, g[2]}; }

void region_sources(const GatherInput& in, std::vector<SoundEntry>& sounds) {
  const auto& viewer = in.frame.viewer;
  for (const NearSource& near : in.world.cells_near(viewer[0], viewer[1], kSourceReach)) {
    if (!near.source) continue;
    const auto ground = in.world.ground_height(near.position[0], near.position[1]);
    if (!ground) continue;
    sounds.push_back(SoundEntry{.sound = near.source->sound,
                                .id = near.id,
                                .position = raised(*ground),
                                .params = {near.source->radius, near.source->second, 1.0F},
                                .flag = near.source->flag});
  }
}

void vehicle_sounds(const GatherInput& in, std::vector<SoundEntry>& sounds) {
  for (const VehicleRecord& vehicle : in.vehicles) {
    if (!vehicle.sound) continue;
    const auto ground = in.world.ground_height(vehicle.x, vehicle.z);
    if (!ground) continue;
    sounds.push_back(SoundEntry{.sound = vehicle.sound,
                                .id = vehicle.sound_id,
                                .position = raised(*ground),
                                .params = {kVehicleRadius, vehicle.values[1], vehicle.values[0]},
                                .flag = 0});
  }
}

void nearby_entities(const GatherInput& in, std::vector<NearbyEntity>& nearby) {
  const auto& viewer = in.frame.viewer;
  for (const EntityRecord& entity : in.entities) {
    if (!(entity.weights[0] > 0)) continue;
    if (!(std::hypot(entity.x - viewer[0], entity.z - viewer[1]) <= kNearbyDistance)) continue;
    if (auto probed = streaming::probe_at(in.world, entity)) nearby.push_back(*probed);
  }
}

}  // namespace

std::array<float, 4> orientation(const Vec3f& eye, const Vec3f& target) {
  constexpr std::array<float, 4> kIdentity{0, 0, 0, 1};
  const double dx = static_cast<double>(target[0]) - eye[0];
  const double dy = static_cast<double>(target[1]) - eye[1];
  const double dz = static_cast<double>(target[2]) - eye[2];
  const double length = std::sqrt(dx * dx + dy * dy + dz * dz);
  const double f[3] = {dx / length, dy / length, dz / length};
  if (!std::isfinite(f[0]) || !std::isfinite(f[1]) || !std::isfinite(f[2])) return kIdentity;
  const double flat = std::sqrt(f[0] * f[0] + f[2] * f[2]);
  if (flat < 1e-4) return kIdentity;  // looking straight up or down: no heading
  const double r[3] = {-f[2] / flat, 0.0, f[0] / flat};
  // up = right × forward
  const double u[3] = {r[1] * f[2] - r[2] * f[1], r[2] * f[0] - r[0] * f[2],
                       r[0] * f[1] - r[1] * f[0]};
  // m(row, column) of the matrix with columns right, up, −forward.
  const double m00 = r[0], m10 = r[1], m20 = r[2];
  const double m01 = u[0], m11 = u[1], m21 = u[2];
  const double m02 = -f[0], m12 = -f[1], m22 = -f[2];
  const double trace = m00 + m11 + m22;
  double x = 0, y = 0, z = 0, w = 0;
  if (trace >= m00 && trace >= m11 && trace >= m22) {
    const double s = std::sqrt(trace + 1.0) * 2.0;
    w = 0.25 * s;
    x = (m21 - m12) / s;
    y = (m02 - m20) / s;
    z = (m10 - m01) / s;
  } else if (m00 >= m11 && m00 >= m22) {
    const double s = std::sqrt(1.0 + m00 - m11 - m22) * 2.0;
    w = (m21 - m12) / s;
    x = 0.25 * s;
    y = (m01 + m10) / s;
    z = (m02 + m20) / s;
  } else if (m11 >= m22) {
    const double s = std::sqrt(1.0 + m11 - m00 - m22) * 2.0;
    w = (m02 - m20) / s;
    x = (m01 + m10) / s;
    y = 0.25 * s;
    z = (m12 + m21) / s;
  } else {
    const double s = std::sqrt(1.0 + m22 - m00 - m11) * 2.0;
    w = (m10 - m01) / s;
    x = (m02 + m20) / s;
    y = (m12 + m21) / s;
    z = 0.25 * s;
  }
  const double norm = std::sqrt(x * x + y * y + z * z + w * w);
  return {static_cast<float>(x / norm), static_cast<float>(y / norm), static_cast<float>(z / norm),
          static_cast<float>(w / norm)};
}

void gather(Hearing& hearing, Instant now, const GatherInput& input) {
  if (!hearing.sink) return;
  if (hearing.last && now - *hearing.last < kInterval) return;
  hearing.last = now;
  const auto t0 = std::chrono::steady_clock::now();

  HearingSnapshot snapshot;
  snapshot.place =
      input.world.probe(input.frame.viewer_cell_x, input.frame.viewer_cell_y, input.frame.level)
          .value_or(CellRecord{});
  region_sources(input, snapshot.sounds);
  vehicle_sounds(input, snapshot.sounds);
  nearby_entities(input, snapshot.nearby);
  snapshot.orientation = orientation(input.eye, input.target);
  snapshot.listener = input.target;
  snapshot.night = input.night;
  snapshot.covered = !input.world.open_sky();
  snapshot.sky = input.sky;
  send(hearing, std::move(snapshot));

  hearing.total += std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - t0);
  ++hearing.gathers;
}

void send(Hearing& hearing, std::optional<HearingSnapshot> snapshot) {
  if (!hearing.sink) return;
  if (hearing.sink->receive(std::move(snapshot))) return;
  QM_WARN(kHearingTarget, "hearing stopped listening; the scene's sound is no longer gathered");
  hearing.sink.reset();
}

void stop(Hearing& hearing) {
  if (!hearing.last) return;
  hearing.last.reset();
  send(hearing, std::nullopt);
}

void clock(Hearing& hearing, std::optional<float> recording_script_time) {
  if (hearing.sink && recording_script_time) {
    hearing.sink->clock(static_cast<double>(*recording_script_time));
  }
}

void frame(Hearing& hearing, Instant now, const GatherInput* input,
           std::span<const QueuedSound> sounds) {
  if (input != nullptr) {
    gather(hearing, now, *input);
  } else {
    stop(hearing);
  }
  for (const QueuedSound& sound : sounds) {
    if (!hearing.sink) return;
    std::optional<std::array<float, 3>> position;
    if (input != nullptr && sound.tile) {
      const auto ground = input->world.ground_height(static_cast<double>((*sound.tile)[0]),
                                                     static_cast<double>((*sound.tile)[1]));
      if (ground) position = raised(*ground);
    }
    hearing.sink->play(sound.name, position);
  }
}

void log_report(const Hearing& hearing) {
  const Duration mean = hearing.total / std::max<std::uint32_t>(hearing.gathers, 1);
  QM_INFO("qm_render::renderer", "hearing on the render thread", {"gathers", hearing.gathers},
          {"mean_us", std::chrono::duration<double, std::micro>(mean).count()});
}

}  // namespace qm_render::hearing
