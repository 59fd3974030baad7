#pragma once
// The day cycle: the look of a space over the day (keyframes read from the built-in day-cycle
// documents), the sampler that turns an hour into a frame's lighting, the colour grade handed
// to the tone map, and the colour and clock-time parsers.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm_render::lighting {

// A space's sky: selects its day-cycle document and the key light's twilight band.
enum class SkyKind : std::uint8_t { Atmospheric = 0, Airless = 1 };

// Display-encoded (sRGB) bytes, as the documents write them.
struct Colour {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Colour&, const Colour&) = default;
};

struct Tint {
  Colour colour{255, 255, 255};
  double strength = 0;  // also written `amount` or `cover`
  friend bool operator==(const Tint&, const Tint&) = default;
};

struct SkyLook {
  Colour horizon;
  Colour zenith;
  double sun = 0;
  double moon = 0;
  Tint glow;
  Tint cloud;  // the strength is the cloud cover
  friend bool operator==(const SkyLook&, const SkyLook&) = default;
};

struct HemisphereLook {
  Colour sky;
  Colour ground;
  double intensity = 0;
  friend bool operator==(const HemisphereLook&, const HemisphereLook&) = default;
};

struct KeyLook {
  Colour colour;
  double intensity = 0;
  friend bool operator==(const KeyLook&, const KeyLook&) = default;
};

struct FogLook {
  double scale = 0;
  friend bool operator==(const FogLook&, const FogLook&) = default;
};

// The defaults are the neutral grade.
struct GradeLook {
  double saturation = 1;
  double contrast = 1;
  double lift = 0;
  Tint shadow;
  Tint highlight;
  double vignette = 0;
  Tint haze;
  friend bool operator==(const GradeLook&, const GradeLook&) = default;
};

struct DayLook {
  SkyLook sky;
  HemisphereLook hemisphere;
  KeyLook sun;
  KeyLook night_key;
  FogLook fog;
  double exposure = 0;
  GradeLook grade;
  double stars = 0;
  friend bool operator==(const DayLook&, const DayLook&) = default;
};

struct DayKeyframe {
  double at = 0;  // fraction of the day: 0 midnight, 0.25 sunrise, 0.5 noon, 0.75 sunset
  DayLook look;

  // Every number a + (b - a) x, every colour channel the same, rounded half away from zero
  // and saturated to a byte (a NaN gives 0). x is not clamped.
  static DayLook lerp(const DayKeyframe& a, const DayKeyframe& b, double x);
};

struct EmissiveTuning {
  float day = 0;
  float night = 0;
};

struct NightTuning {
  EmissiveTuning emissive;
};

// Keyframes ascending by `at`, at least two, the first at 0 and the last at 1.
struct DayCycle {
  std::vector<DayKeyframe> keyframes;
  NightTuning night;
};

// Why a day-cycle document was refused: it did not read (the reader's message), or it read
// but its keyframes do not span the day.
struct DayCycleError {
  enum class Kind : std::uint8_t { Read, Keyframes };
  Kind kind = Kind::Read;
  std::string message;  // the reader's message (Read only)
  // "a day cycle file parses: {message}" or "a day cycle runs from a keyframe at 0 to one at 1".
  std::string to_string() const;
};

// Reads a day-cycle document (unknown keys skipped, known keys once each, colours "#rrggbb"),
// sorts its keyframes by `at` and checks that they run from 0 to 1.
std::expected<DayCycle, DayCycleError> parse_day_cycle(std::string_view text);

// The built-in day cycles, one per sky kind, each read on first use. A built-in document that
// does not read is a broken build: the access throws (a fatal error of the calling thread)
// and a later access tries again.
struct BuiltInDayCycles {
  const DayCycle& operator[](SkyKind sky) const;
};
inline constexpr BuiltInDayCycles DAY_CYCLES{};

// The built-in document text of a sky kind.
std::string_view day_cycle_text(SkyKind sky);

// The sun's fixed path.
struct SunPath {
  std::array<double, 2> base{-16.0, 22.0};  // (x, z) ground direction toward the noon sun
  double noon_elevation = 1.036747852967339;
  double night_key_azimuth = 0;  // the base direction turned by 150 degrees
};
struct SunPathAccess {
  const SunPath& operator*() const;
  const SunPath* operator->() const { return &**this; }
};
inline constexpr SunPathAccess SUN_PATH{};

// One space's lighting as the renderer holds it.
struct LightingInput {
  std::optional<float> view_distance = std::nullopt;  // metres; sets the fog distances
  float day_length = 24;  // minutes of real time per day (the renderer's clock)
  float daylight = 0.5f;  // share of the day between sunrise and sunset
  bool fixed_palette = false;
  SkyKind sky = SkyKind::Atmospheric;
  std::optional<float> fog_scale = 1.0f;               // none: no fog at all
  std::optional<float> edge_fog_reach = std::nullopt;  // metres; only with a fog scale
};

struct KeyLight {
  double intensity = 0;
  std::array<float, 3> direction{};  // unit, from the ground toward the light, y up
  Colour colour;
};

using Vec3 = std::array<float, 3>;

struct DaySample {
  DayLook look;  // blended; colours still display-encoded
  Vec3 key_direction{};
  Vec3 key_colour{};  // linear, times the key intensity
  Vec3 hemisphere_sky{};
  Vec3 hemisphere_ground{};
  Vec3 horizon{};  // linear; the fog colour
  float exposure = 1;
  float emissive = 1;
  Vec3 sun_direction{};  // toward the sun on its path, below the horizon at night
  Vec3 sun_light{};      // the way sunlight travels
  float night = 0;
  float sun_strength = 0;
  std::optional<std::pair<float, float>> fog;       // near, far: metres of view depth
  std::optional<std::pair<float, float>> edge_fog;  // metres across the ground
};

// The colour-grade part of the tone map's settings, five vec4 in this order.
struct GradeUniform {
  std::array<float, 4> curve{};
  std::array<float, 4> shadow{};
  std::array<float, 4> highlight{};
  std::array<float, 4> haze{};
  std::array<float, 4> sun{};
};
static_assert(sizeof(GradeUniform) == 80);

// The hour stretched so that sunrise lands on 0.25 and sunset on 0.75. The hour is wrapped
// into [0, 1) first: a tiny negative hour wrapped by the caller can come out as exactly 1.0.
double remap_hour(double hour, double daylight);

// The sample with the input's fog overrides.
DaySample sample(const LightingInput& input, double hour, double daylight);
// The sample without the overrides: fog from the view distance and the look, no edge fog.
DaySample sample_day_cycle(const LightingInput& input, double hour, double daylight);
// The same over a given cycle (the two functions above use the built-in one of the sky).
DaySample sample_cycle(const DayCycle& cycle, const LightingInput& input, double hour,
                       double daylight);

KeyLight key_light(const DayLook& look, double remapped_hour, SkyKind sky);
// The key light's linear colour without its intensity.
Vec3 key_light_colour(const LightingInput& input, double hour, double daylight);

// A display byte to linear light (the sRGB transfer function).
float linear(std::uint8_t c);
Vec3 linear(Colour c);

// Where the sun sits on the screen (u, v with v up) and how much it faces the camera.
std::array<float, 3> sun_screen(const Vec3& eye, const Vec3& focus, float fov_y, float aspect,
                                const Vec3& sun_direction);
// The grade uniform of a sample's grade at strength s (0 turns the grade off).
GradeUniform frame_lighting(const GradeLook& grade, const std::array<float, 3>& sun_place,
                            float aspect, float strength);

// "#rrggbb" read leniently, packed r | g << 8 | b << 16; a missing or malformed pair is 0.
std::uint32_t parse_hex_colour(std::string_view text);

// Minutes after midnight (0..1439) of a clock written H:MM or HH:MM; nothing for any other
// text (signs, spaces, three-digit fields, a seconds part, hours above 23, minutes above 59).
std::optional<std::uint32_t> parse_clock_time(std::string_view text);

}  // namespace qm_render::lighting
