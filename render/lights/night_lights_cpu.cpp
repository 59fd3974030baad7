#include "render/lights/night_lights_cpu.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace qm_render::lights {

namespace {

constexpr double kLeastRamp = 0.01;  // day-cycle hours

double smooth(double u) {
  const double t = std::clamp(u, 0.0, 1.0);
  return t * t * (3 - 2 * t);
}

}  // namespace

double halo_half_width(double daylight, double day_minutes) {
  return 0.5 * std::min({daylight, 5.0 / std::max(day_minutes, 1e-6), 1.0 - daylight});
}

double mask_weight(double hour, double daylight, double half_width, std::uint32_t mask) {
  const std::uint32_t m = mask & 15U;
  if (m == 0) return 0;
  if (m == 15) return 1;
  const double w = std::max(half_width, kLeastRamp);
  const double rise = (1 - daylight) / 2, set = (1 + daylight) / 2;
  const std::array<double, 4> bound{rise - half_width, rise + half_width, set - half_width,
                                    set + half_width};
  const auto set_bit = [m](std::uint32_t k) { return (m >> (k % 4)) & 1U; };
  double best = 0;
  for (std::uint32_t k = 0; k < 4; ++k) {
    // A run of set bits, read cyclically, starts where the bit before is clear.
    if (!set_bit(k) || set_bit(k + 3)) continue;
    std::uint32_t e = (k + 1) % 4;
    while (set_bit(e)) e = (e + 1) % 4;
    const double start = bound[k];
    const double end = bound[e] + (e <= k ? 1.0 : 0.0);
    for (const double h : {hour - 1, hour, hour + 1})
      best = std::max(best, smooth((h - start) / w + 0.5) * smooth((end - h) / w + 0.5));
  }
  return best;
}

std::array<float, 16> halo_schedule(double hour, double daylight, double day_minutes) {
  const double half = halo_half_width(daylight, day_minutes);
  std::array<float, 16> out{};
  for (std::uint32_t m = 0; m < 16; ++m)
    out[m] = static_cast<float>(mask_weight(hour, daylight, half, m));
  return out;
}

LightsUniform pack_lights_uniform(const LightsUniformInput& in) {
  LightsUniform u;
  u.window = {in.window_corner[0], in.window_corner[1], kWindowTiles, kWindowTiles};
  u.weights = {in.night * in.tuning.light.strength, in.tuning.fill.strength, in.storeys,
               kNormalNudge};
  u.glow = {in.tuning.emissive.night, in.tuning.halo.strength,
            kHaloBloomShare * in.tuning.bloom.threshold, 0};
  u.halo = kHaloShape;
  for (std::size_t m = 0; m < 16; ++m) u.schedule[m / 4][m % 4] = in.schedule[m];
  u.point = {static_cast<float>(in.point_lights),
             static_cast<float>(std::max<std::uint32_t>(in.face_texels, 1)), kShadowNormalTexels,
             kShadowLightTexels};
  return u;
}

NightLightSettings night_light_settings(const SceneSettings& settings) {
  const std::uint8_t byte = std::get<0>(settings.tuning);
  const LightMode mode = byte <= static_cast<std::uint8_t>(LightMode::Off)
                             ? static_cast<LightMode>(byte)
                             : LightMode::Tile;
  return {.mode = mode,
          .shadows = {.shadowed = settings.lights[0],
                      .moving = settings.lights[1],
                      .face_texels = settings.point_shadow_texels,
                      .reach = std::get<2>(settings.tuning)}};
}

GpuHalo lamp_halo(const point::LampLight& lamp) {
  return {.position = lamp.position,
          .origin = 0,
          .colour = lamp.halo_colour,
          .size = lamp.halo_size,
          .mask = 15,
          .indoors = 1,
          .reserved = {0, 0}};
}

bool same_lamps(std::span<const point::LampLight> a, std::span<const point::LampLight> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!point::same_values(a[i], b[i])) return false;
  return true;
}

}  // namespace qm_render::lights
