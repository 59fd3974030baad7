/*
 * Turns a clock hour into the lighting of a frame. remap_hour stretches the day so daylight fills
 * the remapped span 0.25 to 0.75, look_at_hour blends the two keyframes round that point, and
 * key_light and sample_cycle derive sun, key light, hemisphere, fog, exposure, night and emissive
 * values from it, with the fixed palette as an early return. sample then applies the input's fog
 * overrides. The sun path comes from the SunPath built once in SunPathAccess::operator*. The rest
 * are frame helpers: sun_screen places the sun on screen, frame_lighting packs the colour grade,
 * and two parsers read hex colours and clock times.
 */
#include "render/lights/lighting.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "base/numeric.hpp"
#include "render/math.hpp"

namespace qm_render::lighting {

namespace {

using math::kTwoPi;
constexpr double kTenDegrees = 0.17453292519943295;
constexpr double kTwentyFourDegrees = 0.4188790204786391;
constexpr double kSixtyTwoDegrees = 1.0821041362364843;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

double lerp_number(double a, double b, double x) { return a + (b - a) * x; }

// The saturating conversion keeps a NaN (from a NaN keyframe value or blend factor) from
// reaching an undefined float-to-integer conversion.
std::uint8_t lerp_channel(std::uint8_t a, std::uint8_t b, double x) {
  // Example: a = 0, b = 255, x = 0.5 gives 127.5, which rounds to 128; the clamps hold any x
  // outside [0, 1] to the channel range.
  double v = static_cast<double>(a) + (static_cast<double>(b) - a) * x;
  v = std::clamp(v, 0.0, 255.0);
  v = std::clamp(std::round(v), 0.0, 255.0);
  return qm::saturate_cast<std::uint8_t>(v);
}

Colour lerp_colour(Colour a, Colour b, double x) {
  return {lerp_channel(a.r, b.r, x), lerp_channel(a.g, b.g, x), lerp_channel(a.b, b.b, x)};
}

Tint lerp_tint(const Tint& a, const Tint& b, double x) {
  return {lerp_colour(a.colour, b.colour, x), lerp_number(a.strength, b.strength, x)};
}

using math::scaled;

// Azimuth of the noon direction turned by theta, in the ground plane.
double sun_azimuth(double theta) {
  // Rotates the sun path's 2D base direction by theta and normalises it; theta = 0, noon, returns
  // the azimuth of base itself.
  const SunPath& path = *SUN_PATH;
  const double bx = path.base[0], bz = path.base[1];
  const double len = std::hypot(bx, bz);
  const double x = (std::cos(theta) * bx - std::sin(theta) * bz) / len;
  const double z = (std::cos(theta) * bz + std::sin(theta) * bx) / len;
  return std::atan2(z, x);
}

// Unit vector with y up: elevation 0 lies in the ground plane and a negative one points below it.
Vec3 direction(double azimuth, double elevation) {
  return {static_cast<float>(std::cos(azimuth) * std::cos(elevation)),
          static_cast<float>(std::sin(elevation)),
          static_cast<float>(std::sin(azimuth) * std::cos(elevation))};
}

double smoothstep01(double q) { return q * q * (3.0 - 2.0 * q); }

// The blended look at remapped hour m (bracketing and blending of the keyframes).
DayLook look_at_hour(const DayCycle& cycle, double m) {
  // Needs at least two keyframes with rising at values. Example on the atmospheric cycle: t = 0.3
  // stops at morning (0.33), pairs it with sunrise (0.25) and blends with x = 0.05 / 0.08 = 0.625.
  const auto& kf = cycle.keyframes;
  const double t = std::clamp(m, 0.0, 1.0);
  const std::size_t n = kf.size();
  std::size_t i = 0;
  while (i < n && !(kf[i].at >= t)) ++i;
  // Clamping i to 1..n-1 always yields an adjacent pair, even for t outside the keyframes' span;
  // the built-in documents span 0 to 1, so there x stays in [0, 1].
  if (i == n) i = n - 1;
  if (i == 0) i = 1;
  const DayKeyframe& a = kf[i - 1];
  const DayKeyframe& b = kf[i];
  // Equal at values give the earlier keyframe unblended instead of dividing by zero.
  const double x = a.at == b.at ? 0.0 : (t - a.at) / (b.at - a.at);
  return DayKeyframe::lerp(a, b, x);
}

// The fixed palette's colours and key direction ((-1, 5.2, 1.4) normalised).
constexpr Colour kFixedKey{0xf1, 0xed, 0xe4};
constexpr Colour kFixedSky{0xae, 0xbd, 0xc9};
constexpr Colour kFixedGround{0x2a, 0x26, 0x22};
constexpr Colour kFixedHorizon{0x07, 0x0a, 0x0d};
constexpr Vec3 kFixedKeyDirection{-0.18257418f, 0.94938576f, 0.25560385f};

}  // namespace

// Numbers are not clamped, while colour channels are rounded and held to 0..255; x = 0 returns a's
// look and x = 1 b's.
DayLook DayKeyframe::lerp(const DayKeyframe& a, const DayKeyframe& b, double x) {
  const DayLook& p = a.look;
  const DayLook& q = b.look;
  DayLook r;
  r.sky.horizon = lerp_colour(p.sky.horizon, q.sky.horizon, x);
  r.sky.zenith = lerp_colour(p.sky.zenith, q.sky.zenith, x);
  r.sky.sun = lerp_number(p.sky.sun, q.sky.sun, x);
  r.sky.moon = lerp_number(p.sky.moon, q.sky.moon, x);
  r.sky.glow = lerp_tint(p.sky.glow, q.sky.glow, x);
  r.sky.cloud = lerp_tint(p.sky.cloud, q.sky.cloud, x);
  r.hemisphere.sky = lerp_colour(p.hemisphere.sky, q.hemisphere.sky, x);
  r.hemisphere.ground = lerp_colour(p.hemisphere.ground, q.hemisphere.ground, x);
  r.hemisphere.intensity = lerp_number(p.hemisphere.intensity, q.hemisphere.intensity, x);
  r.sun.colour = lerp_colour(p.sun.colour, q.sun.colour, x);
  r.sun.intensity = lerp_number(p.sun.intensity, q.sun.intensity, x);
  r.night_key.colour = lerp_colour(p.night_key.colour, q.night_key.colour, x);
  r.night_key.intensity = lerp_number(p.night_key.intensity, q.night_key.intensity, x);
  r.fog.scale = lerp_number(p.fog.scale, q.fog.scale, x);
  r.exposure = lerp_number(p.exposure, q.exposure, x);
  r.grade.saturation = lerp_number(p.grade.saturation, q.grade.saturation, x);
  r.grade.contrast = lerp_number(p.grade.contrast, q.grade.contrast, x);
  r.grade.lift = lerp_number(p.grade.lift, q.grade.lift, x);
  r.grade.shadow = lerp_tint(p.grade.shadow, q.grade.shadow, x);
  r.grade.highlight = lerp_tint(p.grade.highlight, q.grade.highlight, x);
  r.grade.vignette = lerp_number(p.grade.vignette, q.grade.vignette, x);
  r.grade.haze = lerp_tint(p.grade.haze, q.grade.haze, x);
  r.stars = lerp_number(p.stars, q.stars, x);
  return r;
}

const SunPath& SunPathAccess::operator*() const {
  // The static local is initialised once, on first use, even when several threads reach it.
  static const SunPath path = [] {
    SunPath p;
    const double len = std::hypot(p.base[0], p.base[1]);
    p.night_key_azimuth = std::atan2(-27.052558883257653 / len, 2.856406460551021 / len);
    return p;
  }();
  return path;
}

// Daylight, a share of the day centred on 0.5, fills [0.25, 0.75) and each night half fills a
// quarter. Example, daylight 0.6: r = 0.2, u = 0.8, so h = 0.1 gives 0.125, h = 0.5 gives 0.5 and
// h = 0.9 gives 0.875. Daylight 0.5 leaves hours unchanged.
double remap_hour(double hour, double daylight) {
  double h = hour - std::floor(hour);
  if (h >= 1.0) h = 0.0;  // hour - floor(hour) rounds up to 1.0 for tiny negative hours
  const double r = (1.0 - daylight) * 0.5;
  const double u = (1.0 + daylight) * 0.5;
  // With daylight 1 the first branch is empty and h < 1 never reaches the last; with daylight 0
  // the middle is empty and the result jumps from 0.25 to 0.75 at h = 0.5.
  if (h < r) return h / r * 0.25;
  if (h < u) return (h - r) / (u - r) * 0.5 + 0.25;
  return (h - u) / (1.0 - u) * 0.25 + 0.75;
}

// Decodes an sRGB byte with the standard piecewise curve: 0 gives 0 and 255 gives 1.
float linear(std::uint8_t c) {
  // All 256 answers, made once: every frame decodes a dozen sky colours, and a power each
  // would cost more than the rest of packing the frame's uniforms.
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (std::size_t i = 0; i < t.size(); ++i) {
      const float v = static_cast<float>(i) / 255.0f;
      t[i] = v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
    }
    return t;
  }();
  return table[c];
}

Vec3 linear(Colour c) { return {linear(c.r), linear(c.g), linear(c.b)}; }

// c * noon_elevation is the sun's elevation, zero a quarter turn from noon. s runs from 0 to 1 as
// that elevation crosses a window, and azimuth, elevation, colour and intensity all move from the
// night key's towards the sun's by s.
KeyLight key_light(const DayLook& look, double m, SkyKind sky) {
  const SunPath& path = *SUN_PATH;
  const double theta = (m - 0.5) * kTwoPi;
  const double c = std::cos(theta);
  const double a = sun_azimuth(theta);
  const double n = path.night_key_azimuth;
  // Signed angle from night key to sun wrapped into (-π, π], so the swing takes the short way
  // round.
  const double delta = std::atan2(std::sin(a - n), std::cos(a - n));
  const bool airless = sky == SkyKind::Airless;
  const double offset = airless ? 0.008726646259971648 : kTenDegrees;
  const double width = airless ? 0.026179938779914945 : kTwentyFourDegrees;
  // Atmospheric example: at 2° elevation q = (2 + 10) / 24 = 0.5 and s = 0.5, so the key sits
  // halfway round in azimuth at 62° + (10° - 62°) * 0.5 = 36°. The window spans -10° to 14° here;
  // for Airless its width is far smaller, so the swap is quicker.
  const double q = std::clamp((c * path.noon_elevation + offset) / width, 0.0, 1.0);
  const double s = smoothstep01(q);
  // The sun end never drops below ten degrees, so even at s = 1 the key does not graze the ground.
  const double e = std::max(c * path.noon_elevation, kTenDegrees);
  const double azimuth = n + delta * s;
  const double elevation = kSixtyTwoDegrees + (e - kSixtyTwoDegrees) * s;
  KeyLight k;
  k.direction = direction(azimuth, elevation);
  k.colour = lerp_colour(look.night_key.colour, look.sun.colour, s);
  k.intensity = look.night_key.intensity + (look.sun.intensity - look.night_key.intensity) * s;
  return k;
}

DaySample sample_cycle(const DayCycle& cycle, const LightingInput& input, double hour,
                       double daylight) {
  const double m = remap_hour(hour, daylight);
  DaySample s;
  s.look = look_at_hour(cycle, m);

  // Same angle as key_light: e is noon_elevation at m = 0.5, zero at 0.25 and 0.75, and negative
  // through the night.
  const double theta = (m - 0.5) * kTwoPi;
  const double noon = SUN_PATH->noon_elevation;
  const double a = sun_azimuth(theta);
  const double e = std::cos(theta) * noon;
  s.sun_direction = direction(a, e);
  // sun_light points the other way, along the light's travel.
  s.sun_light = scaled(s.sun_direction, -1.0f);

  const EmissiveTuning& em = cycle.night.emissive;
  const std::optional<float> vd = input.view_distance;
  if (input.fixed_palette) {
    // Example: view distance 20 gives fog from 2 to 26; with none, 2 to 14.
    s.fog = vd ? std::pair{2.0f, std::max(1.2f * *vd, 12.0f) + 2.0f} : std::pair{2.0f, 14.0f};
    s.key_direction = kFixedKeyDirection;
    s.key_colour = scaled(linear(kFixedKey), 2.6f);
    s.hemisphere_sky = scaled(linear(kFixedSky), 1.5f);
    s.hemisphere_ground = scaled(linear(kFixedGround), 1.5f);
    s.horizon = linear(kFixedHorizon);
    s.exposure = 1.0f;
    s.emissive = em.night;
    s.night = 0.0f;
    s.sun_strength = 0.0f;
    return s;
  }

  const KeyLight k = key_light(s.look, m, input.sky);
  const auto fog_scale = static_cast<float>(s.look.fog.scale);
  // Example: view distance 40 gives max(10, 16) = 16 and max(30, 48) = 48, which a fog scale of
  // 0.85 turns into 13.6 and 40.8.
  const auto [near, far] =
      vd ? std::pair{std::max(0.25f * *vd, 16.0f), std::max(0.75f * *vd, 48.0f)}
         : std::pair{20.0f, 58.0f};
  s.fog = std::pair{near * fog_scale, far * fog_scale};
  s.key_direction = k.direction;
  s.key_colour = scaled(linear(k.colour), static_cast<float>(k.intensity));
  const auto hemi = static_cast<float>(s.look.hemisphere.intensity);
  s.hemisphere_sky = scaled(linear(s.look.hemisphere.sky), hemi);
  s.hemisphere_ground = scaled(linear(s.look.hemisphere.ground), hemi);
  s.horizon = linear(s.look.sky.horizon);
  s.exposure = static_cast<float>(s.look.exposure);
  // Night uses the atmospheric window for every sky kind. At e = 0, q ≈ 0.417 and night ≈ 0.624,
  // so with the built-in emissive values 0.4 and 2.2 the factor is 0.4 + 1.8 * 0.624 ≈ 1.52.
  const double q = std::clamp((e + kTenDegrees) / kTwentyFourDegrees, 0.0, 1.0);
  const double night = 1.0 - smoothstep01(q);
  s.night = static_cast<float>(night);
  s.emissive = static_cast<float>(em.day + (static_cast<double>(em.night) - em.day) * night);
  // Sun intensity 3 or more counts as full strength, then faded out by night.
  s.sun_strength = static_cast<float>(std::min(s.look.sun.intensity / 3.0, 1.0) * (1.0 - night));
  return s;
}

DaySample sample_day_cycle(const LightingInput& input, double hour, double daylight) {
  return sample_cycle(DAY_CYCLES[input.sky], input, hour, daylight);
}

// Without fog_scale the result has no fog at all; with it, fog distances are scaled and edge fog
// runs from 70% to 95% of edge_fog_reach when that is given.
DaySample sample(const LightingInput& input, double hour, double daylight) {
  DaySample s = sample_day_cycle(input, hour, daylight);
  if (input.fog_scale && s.fog) {
    const float f = *input.fog_scale;
    s.fog = std::pair{s.fog->first * f, s.fog->second * f};
    if (input.edge_fog_reach) {
      const float r = *input.edge_fog_reach;
      s.edge_fog = std::pair{0.7f * r, 0.95f * r};
    }
  } else if (!input.fog_scale) {
    s.fog.reset();
    s.edge_fog.reset();
  }
  return s;
}

// Same key colour as sample, without the intensity factor; the fixed palette's key colour also
// comes back unscaled.
Vec3 key_light_colour(const LightingInput& input, double hour, double daylight) {
  if (input.fixed_palette) return linear(kFixedKey);
  const double m = remap_hour(hour, daylight);
  const DayLook look = look_at_hour(DAY_CYCLES[input.sky], m);
  return linear(key_light(look, m, input.sky).colour);
}

// Gives the sun's screen position in [0, 1], y growing upward, and a weight that fades as the sun
// leaves the view direction; c is the cosine only for a unit sun vector.
std::array<float, 3> sun_screen(const Vec3& eye, const Vec3& focus, float fov_y, float aspect,
                                const Vec3& sun) {
  Vec3 f{focus[0] - eye[0], focus[1] - eye[1], focus[2] - eye[2]};
  const float flen = std::sqrt(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
  f = {f[0] / flen, f[1] / flen, f[2] / flen};
  const float c = sun[0] * f[0] + sun[1] * f[1] + sun[2] * f[2];
  // Smoothstep of the cosine: weight 0 at c ≤ 0.05 and 1 at c ≥ 0.45.
  const float q = std::clamp((c - 0.05f) / 0.4f, 0.0f, 1.0f);
  const float weight = q * q * (3.0f - 2.0f * q);
  // Also taken for a NaN weight; the sun is put at top centre with weight 0.
  if (!(weight > 0.0f)) return {0.5f, 1.0f, 0.0f};
  const float rlen = std::sqrt(f[2] * f[2] + f[0] * f[0]);
  const Vec3 right{-f[2] / rlen, 0.0f, f[0] / rlen};
  // up = right x f
  const Vec3 up{right[1] * f[2] - right[2] * f[1], right[2] * f[0] - right[0] * f[2],
                right[0] * f[1] - right[1] * f[0]};
  const float t = std::tan(fov_y * 0.5f);
  const float sr = sun[0] * right[0] + sun[1] * right[1] + sun[2] * right[2];
  const float su = sun[0] * up[0] + sun[1] * up[1] + sun[2] * up[2];
  // Dividing by c and by tan(fov_y / 2), and by aspect for x, maps the view's edges to 0 and 1; a
  // sun straight ahead gives (0.5, 0.5, 1).
  return {0.5f + 0.5f * sr / (t * aspect * c), 0.5f + 0.5f * su / (t * c), weight};
}

// s scales the grade from neutral at 0 to the look's values at 1; colours go out as sRGB bytes
// over 255, not linearised.
GradeUniform frame_lighting(const GradeLook& g, const std::array<float, 3>& sun_place, float aspect,
                            float s) {
  const auto f = [](double v) { return static_cast<float>(v); };
  const auto rgb = [](Colour c, float w) {
    return std::array<float, 4>{c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, w};
  };
  GradeUniform u;
  // Example: saturation 0.86 at s = 0.5 becomes 1 + 0.5 * (0.86 - 1) = 0.93.
  u.curve = {1.0f + s * (f(g.saturation) - 1.0f), 1.0f + s * (f(g.contrast) - 1.0f), s * f(g.lift),
             s * f(g.vignette)};
  u.shadow = rgb(g.shadow.colour, s * f(g.shadow.strength));
  u.highlight = rgb(g.highlight.colour, s * f(g.highlight.strength));
  // Haze also fades with the sun's screen weight, so it vanishes when the sun is out of view.
  u.haze = rgb(g.haze.colour, s * f(g.haze.strength) * sun_place[2]);
  const bool neutral = g.saturation == 1 && g.contrast == 1 && g.lift == 0 &&
                       g.shadow.strength == 0 && g.highlight.strength == 0 && g.vignette == 0 &&
                       g.haze.strength == 0;
  // neutral reads the look's own values, so a neutral look clears the flag whatever s is, and s =
  // 0 clears it for any look.
  const bool acts = s > 0.0f && !neutral;
  u.sun = {sun_place[0], sun_place[1], aspect, acts ? 1.0f : 0.0f};
  return u;
}

// Reads "#rrggbb" into 0xbbggrr, red in the low byte: "#ff8000" gives 0x0080ff. The first
// character is not checked, a missing or bad pair reads as 0, and a pair opening with '+' yields
// its second digit alone.
std::uint32_t parse_hex_colour(std::string_view text) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  const auto channel = [&](std::size_t start) -> std::uint32_t {
    if (text.size() < start + 2) return 0;
    const char c0 = text[start], c1 = text[start + 1];
    const int d1 = digit(c1);
    if (d1 < 0) return 0;
    if (c0 == '+') return static_cast<std::uint32_t>(d1);
    const int d0 = digit(c0);
    if (d0 < 0) return 0;
    return static_cast<std::uint32_t>(d0 * 16 + d1);
  };
  return channel(1) | channel(3) << 8 | channel(5) << 16;
}

// Reads "H:MM" or "HH:MM" as minutes since midnight: "7:05" gives 425 and "23:59" gives 1439,
// while "24:00", "7:5" and any other form give nullopt.
std::optional<std::uint32_t> parse_clock_time(std::string_view text) {
  if (text.size() != 4 && text.size() != 5) return std::nullopt;
  const std::size_t colon = text.size() - 3;
  if (text[colon] != ':') return std::nullopt;
  std::uint32_t hours = 0;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    hours = hours * 10 + static_cast<std::uint32_t>(text[i] - '0');
  }
  if (!is_digit(text[colon + 1]) || !is_digit(text[colon + 2])) return std::nullopt;
  const auto minutes = static_cast<std::uint32_t>(text[colon + 1] - '0') * 10 +
                       static_cast<std::uint32_t>(text[colon + 2] - '0');
  if (hours > 23 || minutes > 59) return std::nullopt;
  return hours * 60 + minutes;
}

}  // namespace qm_render::lighting
