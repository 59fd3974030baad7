#pragma once
// The particle pass's CPU side: the fixed instance records the vertex stage moves, the day
// schedule and night factor the ambient simulation is fed, the simulation's input built from
// what the world gives, and the 1,616-byte "particles" uniform packed from the camera, the day
// and the simulation's frame. Everything here is pure; `Particles` (particles.hpp) owns the
// GPU side and calls these once a frame.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "render/lights/lighting.hpp"
#include "render/math.hpp"
#include "render/particles/ambient.hpp"
#include "render/views.hpp"

namespace qm_render::particles {

// ---------------------------------------------------------------------------------------------
// Instances

// One sprite's per-instance vertex attributes (locations 0, 1 and 2 of the particle programs).
struct ParticleInstance {
  std::array<float, 3> offset{};  // 0 to 1: where in its volume or source it starts
  float index = 0;                // its place within its kind, from 0
  std::array<float, 4> look{};    // 0 to 1: size, lifetime phase, tint, lag
};
static_assert(std::is_standard_layout_v<ParticleInstance>);
static_assert(sizeof(ParticleInstance) == 32);
static_assert(offsetof(ParticleInstance, index) == 12);
static_assert(offsetof(ParticleInstance, look) == 16);

// A kind of sprite: its range of the instance buffer, the seed its records are drawn from,
// its pipeline's label and vertex entry point.
struct ParticleKind {
  std::string_view label;
  std::string_view vertex_entry;
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  std::uint32_t seed = 0;
};

// In buffer order.
inline constexpr std::array<ParticleKind, 4> kKinds = {{
    {"drift", "vs_drift", 0, 600, 240},
    {"plume", "vs_plume", 600, 384, 241},
    {"sparks", "vs_sparks", 984, 192, 242},
    {"moths", "vs_moths", 1176, 96, 243},
}};
inline constexpr std::uint32_t kInstanceCount = 1272;
static_assert(kKinds[3].first + kKinds[3].count == kInstanceCount);

// Every kind's records in buffer order: per record seven Mulberry32 draws from the kind's
// seed, the first three its offset and the last four its look.
std::vector<ParticleInstance> instances();

// ---------------------------------------------------------------------------------------------
// The day

// How much `hour` lies inside the day segments of `mask` (bit 0 dawn, 1 day, 2 dusk, 3
// night) for a daylight share `daylight`, with ramps of width `width` across sunrise and
// sunset: the night lights' mask weight at half that width.
float schedule_weight(double hour, double daylight, double width, std::uint32_t mask);

// The 16 masks' weights, mask m at m, with ramps of 5 / max(day length in minutes, 1).
std::array<float, 16> schedule(double hour, double daylight, double day_minutes);

// 0 by day to 1 by night: 0 under a fixed palette (void ground), else the frame's night
// weight of the hour.
float night_factor(const lighting::LightingInput& lighting, double hour, double daylight);

// What the particles take from the time of day. It stays the same while the hour, the
// daylight share and the lighting input do, so a caller may keep it from frame to frame.
struct DayTerms {
  std::array<float, 16> schedule{};  // by phase mask
  float night = 0;
  math::Vec3 key_light{};  // linear

  bool operator==(const DayTerms&) const = default;
};
DayTerms day_terms(const lighting::LightingInput& lighting, double hour, double daylight);

// ---------------------------------------------------------------------------------------------
// The simulation's input

// The world unit a coordinate lies in: rounded half away from zero and saturated; NaN is 0.
// Inline: a frame asks it twice, and a call into another file's code costs more than it.
inline std::int64_t unit_of(double v) {
  if (std::isnan(v)) return 0;
  // Every double within a half of ±2^63 is a whole number, so these bounds saturate exactly
  // where the rounded value would leave the range.
  if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  // Rounded in place rather than through the library's round, which a frame calls twice: the
  // truncated value and the remainder are both exact, so a half is seen as a half.
  const auto whole = static_cast<std::int64_t>(v);
  const double rest = v - static_cast<double>(whole);
  if (rest >= 0.5) return whole + 1;
  if (rest <= -0.5) return whole - 1;
  return whole;
}

// Sorts the world's sources by identity; equal identities keep their order. The order that
// `SourceOrder` reaches frame after frame, sorted from scratch.
void sort_sources(std::vector<AmbientSource>& sources);

// Sorts each frame's sources into the order `sort_sources` gives, starting from the order it
// found last time: a world hands its sources over in much the same order frame after frame,
// so the keys laid out in last frame's order are already sorted and the sort is one pass
// without mispredicted branches. Equal identities keep their handed order whatever order the
// keys start in.
class SourceOrder {
 public:
  // `sorted` becomes `handed` sorted by identity; each record is copied once.
  void sort(std::span<const AmbientSource> handed, std::vector<AmbientSource>& sorted);

 private:
  struct Key {
    std::uint64_t high = 0;  // region x, region y
    std::uint64_t low = 0;   // index, then the handed position
    std::uint32_t from() const { return static_cast<std::uint32_t>(low); }
    bool operator<(const Key& o) const { return high < o.high || (high == o.high && low < o.low); }
  };
  std::vector<Key> keys_;  // the last call's, sorted
};

// The dust tint in a resident region's per-unit word: its bytes from the lowest up as red,
// green, blue and alpha.
std::array<std::uint8_t, 4> tint_bytes(std::uint32_t word);

// What the frame knows that the simulation needs, beside the sorted sources.
struct AmbientContext {
  std::array<double, 2> viewer_world{};  // x and z
  std::array<float, 3> viewer{};         // in the scene frame
  double clock = 0;                      // render clock, seconds
  const DayTerms& day;
  const lighting::LightingInput& lighting;
  std::uint8_t level = 0;
  std::optional<std::uint32_t> unit_word{};  // the word under the viewer; none off the regions
  std::uint8_t roof_byte = 255;              // 255: no roof set
};

// The simulation's input over `sorted` (which it refers to).
AmbientInput ambient_input(const AmbientContext& context, std::span<const AmbientSource> sorted);

// ---------------------------------------------------------------------------------------------
// The uniform

// WGSL `Particles` of the particle programs.
struct ParticleUniform {
  math::Mat4 view_proj{};          // jittered
  std::array<float, 4> camera{};   // 2 / width, 2 / height, pixels a metre spans at 1 m, clock
  std::array<float, 4> depth{};    // near, far, soft edge in metres, 0
  std::array<float, 4> centre{};   // the viewer in the scene, the dust's opacity
  std::array<float, 4> wrapped{};  // the viewer's world position wrapped into the drift volume
  std::array<float, 4> wind{};     // displacement (x, z), bend (x, z)
  std::array<float, 4> light{};    // the key light's linear colour
  std::array<float, 4> drift_tint{};
  std::array<float, 4> drawn{};    // drift, plume, sparks, moths
  std::array<float, 4> opacity{};  // drift, plume, sparks, moths
  std::array<AmbientSlot, kPlumeSlots> plume{};
  std::array<AmbientSlot, kSparkSlots> sparks{};
  std::array<std::array<float, 4>, kMothSlots> moths{};  // each moth slot's first vector
};
static_assert(std::is_standard_layout_v<ParticleUniform>);
static_assert(sizeof(ParticleUniform) == 1616);
static_assert(offsetof(ParticleUniform, camera) == 64);
static_assert(offsetof(ParticleUniform, depth) == 80);
static_assert(offsetof(ParticleUniform, centre) == 96);
static_assert(offsetof(ParticleUniform, wrapped) == 112);
static_assert(offsetof(ParticleUniform, wind) == 128);
static_assert(offsetof(ParticleUniform, light) == 144);
static_assert(offsetof(ParticleUniform, drift_tint) == 160);
static_assert(offsetof(ParticleUniform, drawn) == 176);
static_assert(offsetof(ParticleUniform, opacity) == 192);
static_assert(offsetof(ParticleUniform, plume) == 208);
static_assert(offsetof(ParticleUniform, sparks) == 720);
static_assert(offsetof(ParticleUniform, moths) == 1232);

inline constexpr float kSoftEdge = 0.5F;      // metres over which a sprite fades into the scene
inline constexpr float kDriftOpacity = 0.7F;  // the dust's, also in `centre.w`
inline constexpr std::array<double, 3> kDriftSpan = {40.0, 14.0, 40.0};  // the drift volume

// The frame's unjittered view-projection with the TAA jitter (render pixels, x right, y down)
// added to every column: x by 2 x_j / width and y by −2 y_j / height, each times the column's
// w. A side of 0 counts as 1.
math::Mat4 jittered_view_projection(const CameraView& view, std::uint32_t width,
                                    std::uint32_t height, std::array<float, 2> jitter);

// `v` mod `span`, never negative (and below `span`); a value that is not finite gives 0.
double wrap(double v, double span);

struct UniformInput {
  const CameraView& view;
  std::uint32_t width = 1;  // the render size; a side of 0 counts as 1
  std::uint32_t height = 1;
  std::array<float, 2> jitter{};
  double clock = 0;                      // render clock, seconds
  std::array<double, 3> viewer_world{};  // for the drift volume's wrap
  math::Vec3 key_light{};                // linear
  const AmbientFrame& frame;
};

ParticleUniform pack_uniform(const UniformInput& in);

// `pack_uniform` in two halves, for a caller that keeps the uniform between frames.
// What follows the camera, the render size, the jitter, the viewer and the key light:
// view_proj, camera.xyz, depth, centre, wrapped and light.
void pack_view_terms(const UniformInput& in, ParticleUniform& u);
// What follows the clock and the simulation: camera.w, wind, drift_tint, drawn, opacity and
// the slots.
void pack_frame_terms(const UniformInput& in, ParticleUniform& u);
// `pack_frame_terms` without the slots, which begin at kSlotsOffset.
void pack_frame_head(const UniformInput& in, ParticleUniform& u);
inline constexpr std::size_t kSlotsOffset = offsetof(ParticleUniform, plume);
// The 16-byte rows `pack_frame_head` writes, in order: camera, wind, drift_tint, drawn and
// opacity.
inline constexpr std::array<std::size_t, 5> kFrameHeadRows = {
    offsetof(ParticleUniform, camera) / 16, offsetof(ParticleUniform, wind) / 16,
    offsetof(ParticleUniform, drift_tint) / 16, offsetof(ParticleUniform, drawn) / 16,
    offsetof(ParticleUniform, opacity) / 16};

// What `pack_view_terms` reads; while it stands the view terms do.
struct ViewTermsKey {
  math::Vec3 eye{};
  math::Vec3 target{};
  float far = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::array<float, 2> jitter{};
  std::array<double, 3> viewer_world{};
  math::Vec3 key_light{};

  bool operator==(const ViewTermsKey&) const = default;
};
ViewTermsKey view_terms_key(const UniformInput& in);

// The bytes from the first to the last 16-byte row in which `a` and `b` differ: (offset,
// size); size 0 when they are the same. Only the first `bytes` (whole rows) are compared.
std::pair<std::size_t, std::size_t> changed_rows(const ParticleUniform& a, const ParticleUniform& b,
                                                 std::size_t bytes = sizeof(ParticleUniform));
// Whether the 16-byte rows at byte `at` of `a` and `b` differ. Bytes, not floats: a NaN that
// stands is no change, and −0 against 0 is one. Compared as pairs of words, which the compiler
// keeps inline.
inline bool row_differs(const ParticleUniform& a, const ParticleUniform& b, std::size_t at) {
  std::uint64_t x[2];
  std::uint64_t y[2];
  std::memcpy(x, reinterpret_cast<const std::byte*>(&a) + at, sizeof(x));
  std::memcpy(y, reinterpret_cast<const std::byte*>(&b) + at, sizeof(y));
  return ((x[0] ^ y[0]) | (x[1] ^ y[1])) != 0;
}
// `changed_rows` over only `rows` (indices of 16-byte rows, ascending), for a caller that knows the
// other rows agree; a row past the end counts as the same. Inline, as the frame's few rows
// cost less than a call into another file's code.
inline std::pair<std::size_t, std::size_t> changed_rows_among(const ParticleUniform& a,
                                                              const ParticleUniform& b,
                                                              std::span<const std::size_t> rows) {
  std::size_t first = 0;
  std::size_t end = 0;
  for (const std::size_t row : rows) {
    const std::size_t at = row * 16;
    if (at + 16 > sizeof(ParticleUniform) || !row_differs(a, b, at)) continue;
    if (end == 0) first = at;
    end = at + 16;
  }
  return {first, end - first};
}

}  // namespace qm_render::particles
