#pragma once
// The night lights' CPU side that needs no device: the halo record and the lights uniform the
// shaders read, the halos' schedule over the phases of the day, the uniform's packing, and the
// lamps' halos and comparison.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "render/lights/night_tuning.hpp"
#include "render/lights/point.hpp"
#include "render/modes.hpp"
#include "render/settings.hpp"

namespace qm_render::lights {

// One halo quad (WGSL `Halo`), 48 bytes.
struct GpuHalo {
  std::array<float, 3> position{};  // relative to its origin slot
  std::uint32_t origin = 0;         // index into the scene's origins store
  std::array<float, 3> colour{};    // linear, times intensity
  float size = 0;                   // side of the quad, metres
  std::uint32_t mask = 0;           // phases it shines in; the low 4 bits count
  std::uint32_t indoors = 0;        // 1: always at full weight
  std::array<std::uint32_t, 2> reserved{};

  bool operator==(const GpuHalo&) const = default;
};
static_assert(std::is_trivially_copyable_v<GpuHalo> && std::is_standard_layout_v<GpuHalo>);
static_assert(sizeof(GpuHalo) == 48);
static_assert(offsetof(GpuHalo, origin) == 12);
static_assert(offsetof(GpuHalo, colour) == 16);
static_assert(offsetof(GpuHalo, size) == 28);
static_assert(offsetof(GpuHalo, mask) == 32);
static_assert(offsetof(GpuHalo, indoors) == 36);
static_assert(offsetof(GpuHalo, reserved) == 40);

// The tile light map last uploaded: its window tile and storey count.
struct UploadedMap {
  std::int64_t window_x = 0;
  std::int64_t window_z = 0;
  std::uint64_t storeys = 0;

  bool operator==(const UploadedMap&) const = default;
};

// The lights uniform (WGSL `Lights`), 144 bytes of vec4.
struct LightsUniform {
  std::array<float, 4> window{};   // window corner x, z in the scene frame; 128, 128
  std::array<float, 4> weights{};  // night weight, fill weight, storeys held, normal nudge
  std::array<float, 4> glow{};     // glow multiple, halo strength, brightest halo, 0
  std::array<float, 4> halo{};     // least lift, lift per metre, fade-in depths
  std::array<std::array<float, 4>, 4> schedule{};  // mask m at [m / 4][m % 4]
  std::array<float, 4> point{};  // lights written, face side, shadow offsets (texels)

  bool operator==(const LightsUniform&) const = default;
};
static_assert(std::is_trivially_copyable_v<LightsUniform> &&
              std::is_standard_layout_v<LightsUniform>);
static_assert(sizeof(LightsUniform) == 144);
static_assert(offsetof(LightsUniform, weights) == 16);
static_assert(offsetof(LightsUniform, glow) == 32);
static_assert(offsetof(LightsUniform, halo) == 48);
static_assert(offsetof(LightsUniform, schedule) == 64);
static_assert(offsetof(LightsUniform, point) == 128);

inline constexpr float kWindowTiles = 128;
// Tiles a surface normal nudges the tile a surface reads.
inline constexpr float kNormalNudge = 0.35F;
// Halos: least lift toward the camera (m), lift per metre of size, and the view depths (m)
// over which they fade in.
inline constexpr std::array<float, 4> kHaloShape{0.15F, 0.5F, 1.5F, 5.0F};
// The shadow tap's offsets along the normal and toward the light, in texels.
inline constexpr float kShadowNormalTexels = 1.5F;
inline constexpr float kShadowLightTexels = 1.0F;
// Halos stay this share of the bloom threshold below it.
inline constexpr float kHaloBloomShare = 0.9F;

// ---------------------------------------------------------------------------------------------
// Schedule

// Half of a phase change: 0.5 × min(b, 5 / max(D, 1e-6), 1 - b) for daylight share b and a day
// of D real minutes, so at most 2.5 real minutes, never more than half the day or the night.
double halo_half_width(double daylight, double day_minutes);

// The weight at day-cycle hour `hour` of phase mask `mask` (its low 4 bits: dawn, day, dusk,
// night), with phase changes of half-width `half_width` round the sunrise and sunset of
// daylight share `daylight`: 0 outside the mask's phases, 1 inside, a smoothstep of width
// max(half_width, 0.01) across each boundary. The particles' schedule uses it with their own
// half-width.
double mask_weight(double hour, double daylight, double half_width, std::uint32_t mask);

// The 16 masks' weights, mask m at m.
std::array<float, 16> halo_schedule(double hour, double daylight, double day_minutes);

// ---------------------------------------------------------------------------------------------
// Uniform

struct LightsUniformInput {
  std::array<float, 2> window_corner{};
  float night = 0;  // the day sample's night factor
  const NightTuning& tuning;
  float storeys = 0;  // of the uploaded map in tile mode, else 0
  std::array<float, 16> schedule{};
  std::uint32_t point_lights = 0;  // lights written
  std::uint32_t face_texels = 1;   // the atlases' side, at least 1
};
LightsUniform pack_lights_uniform(const LightsUniformInput& in);

// ---------------------------------------------------------------------------------------------
// Settings

// What the scene hands `NightLights::create`: the light mode from the tuning's first byte
// (0 tile, 1 point, 2 off; any other value is the default, tile), and the point-shadow block
// from `lights` (shadowed, moving), the tuning's reach and `point_shadow_texels`. The tuning's
// second byte is not read.
struct NightLightSettings {
  LightMode mode = LightMode::Tile;
  point::PointShadowSettings shadows{};

  bool operator==(const NightLightSettings&) const = default;
};
NightLightSettings night_light_settings(const SceneSettings& settings);

// ---------------------------------------------------------------------------------------------
// Lamps

// A lamp's halo: at its position in the scene frame (origin slot 0), its halo colour and size,
// shining in every phase at full weight.
GpuHalo lamp_halo(const point::LampLight& lamp);

// The same number of lamps, each with the same 16 values (a NaN is never the same).
bool same_lamps(std::span<const point::LampLight> a, std::span<const point::LampLight> b);

}  // namespace qm_render::lights
