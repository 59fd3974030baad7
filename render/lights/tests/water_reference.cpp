#include "render/lights/tests/water_reference.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qm_render::lights::test_support {
namespace {

// The shader's constants.
constexpr float kRoughness = 0.09F;
constexpr float kWaveStrength = 0.22F;
constexpr float kGlintStrength = 0.6F;
constexpr float kRefract = 0.025F;
constexpr float kReflectMin = 0.3F;
constexpr float kDeepAt = 3.0F;
constexpr Vec3 kAbsorb{1.7F, 0.6F, 0.45F};
constexpr float kSky = -1000.0F;
constexpr int kTraceSteps = 12;
constexpr float kReactive = 0.25F;
constexpr float kHazeRise = 0.1F;
constexpr float kPi = std::numbers::pi_v<float>;

Vec3 add(Vec3 a, Vec3 b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec3 sub(Vec3 a, Vec3 b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 mul(Vec3 a, float s) { return {a[0] * s, a[1] * s, a[2] * s}; }
Vec3 mul(Vec3 a, Vec3 b) { return {a[0] * b[0], a[1] * b[1], a[2] * b[2]}; }
float dot(Vec3 a, Vec3 b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
float length(Vec3 a) { return std::sqrt(dot(a, a)); }
Vec3 normalize(Vec3 a) { return mul(a, 1.0F / length(a)); }
Vec3 cross(Vec3 a, Vec3 b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
Vec3 mix(Vec3 a, Vec3 b, float t) { return add(a, mul(sub(b, a), t)); }
float mix(float a, float b, float t) { return a + (b - a) * t; }
Vec3 xyz(const Vec4& v) { return {v[0], v[1], v[2]}; }
Vec3 reflect(Vec3 i, Vec3 n) { return sub(i, mul(n, 2.0F * dot(n, i))); }

float smoothstep(float e0, float e1, float x) {
  const float t = std::clamp((x - e0) / (e1 - e0), 0.0F, 1.0F);
  return t * t * (3.0F - 2.0F * t);
}

Vec4 transform(const math::Mat4& m, Vec3 p) {
  Vec4 out{};
  for (std::size_t r = 0; r < 4; ++r)
    out[r] = m[r] * p[0] + m[4 + r] * p[1] + m[8 + r] * p[2] + m[12 + r];
  return out;
}

float glint(Vec3 n, Vec3 v, Vec3 l) {
  const Vec3 h = normalize(add(l, v));
  const float n_dot_l = std::clamp(dot(n, l), 0.0F, 1.0F);
  const float n_dot_v = std::clamp(dot(n, v), 0.0F, 1.0F);
  const float n_dot_h = std::clamp(dot(n, h), 0.0F, 1.0F);
  const float v_dot_h = std::clamp(dot(v, h), 0.0F, 1.0F);
  const float a2 = kRoughness * kRoughness * kRoughness * kRoughness;
  const float fresnel = 0.04F + 0.96F * std::pow(1.0F - v_dot_h, 5.0F);
  const float gv = n_dot_l * std::sqrt(a2 + (1.0F - a2) * n_dot_v * n_dot_v);
  const float gl = n_dot_v * std::sqrt(a2 + (1.0F - a2) * n_dot_l * n_dot_l);
  const float visibility = 0.5F / std::max(gv + gl, 1e-6F);
  const float d = n_dot_h * n_dot_h * (a2 - 1.0F) + 1.0F;
  return fresnel * visibility * a2 / (kPi * d * d);
}

Vec3 sun_halo(const WaterUniform& u, Vec3 ray) {
  const Vec3 s = xyz(u.halo);
  const float toward = std::max(dot(ray, s), 0.0F);
  const Vec3 glow = xyz(u.glow);
  const Vec3 tint = mix(Vec3{1.0F, 0.96F, 0.84F}, add(mul(glow, 1.4F), Vec3{0.3F, 0.3F, 0.3F}),
                        std::exp(-std::max(s[1], 0.0F) * 6.0F) * 0.3F);
  return mul(tint, (std::pow(toward, 40.0F) * 0.5F + std::pow(toward, 6.0F) * 0.12F) * u.halo[3] *
                       smoothstep(-0.01F, kHazeRise, ray[1]));
}

Vec3 scene_uv(const WaterUniform& u, Vec3 world) {
  const Vec4 clip = transform(u.view_proj, world);
  return {clip[0] / clip[3] * 0.5F + 0.5F, clip[1] / clip[3] * -0.5F + 0.5F, clip[3]};
}

void near_threshold(float& margin, float value, float threshold) {
  margin = std::min(margin, std::abs(value - threshold));
}

Vec4 trace_reflection(const WaterUniform& u, const CopyImage& copy, Vec3 origin, Vec3 ray,
                      FragmentOut& out) {
  float stride = 0.5F;
  float t = stride;
  for (int step = 0; step < kTraceSteps; ++step) {
    const Vec3 at = add(origin, mul(ray, t));
    const Vec3 uv = scene_uv(u, at);
    near_threshold(out.margin, uv[2], 0.1F);
    for (int i = 0; i < 2; ++i) {
      near_threshold(out.margin, uv[i], 0.0F);
      near_threshold(out.margin, uv[i], 1.0F);
    }
    if (uv[2] < 0.1F || uv[0] < 0 || uv[1] < 0 || uv[0] > 1 || uv[1] > 1) break;
    const Vec4 seen = copy.sample(uv[0], uv[1], out.mixed);
    const Vec3 toward = sub(at, xyz(u.eye));
    const float reach = length(toward);
    const float down = toward[1] / reach;
    near_threshold(out.margin, down, -0.02F);
    if (down < -0.02F && seen[3] > kSky + 1.0F) {
      const float behind = reach - (seen[3] - u.eye[1]) / down;
      near_threshold(out.margin, behind, 0.0F);
      near_threshold(out.margin, behind, 2.0F * stride + 0.4F);
      if (behind > 0.0F && behind < 2.0F * stride + 0.4F) {
        auto edge = [](float x) { return smoothstep(0, 0.12F, x) * smoothstep(0, 0.12F, 1 - x); };
        return {seen[0], seen[1], seen[2],
                edge(uv[0]) * edge(uv[1]) * (1.0F - smoothstep(18.0F, 30.0F, t))};
      }
    }
    t += stride;
    stride *= 1.3F;
  }
  return {};
}

}  // namespace

Vec4 CopyImage::sample(float u, float v, bool& mixed) const {
  const float x = u * static_cast<float>(width) - 0.5F;
  const float y = v * static_cast<float>(height) - 0.5F;
  const float x0 = std::floor(x), y0 = std::floor(y);
  const float fx = x - x0, fy = y - y0;
  auto texel = [&](float tx, float ty) {
    const auto cx = static_cast<std::uint32_t>(std::clamp(tx, 0.0F, width - 1.0F));
    const auto cy = static_cast<std::uint32_t>(std::clamp(ty, 0.0F, height - 1.0F));
    const testing::Rgba& t = texels[std::size_t{cy} * width + cx];
    return Vec4{t.r, t.g, t.b, t.a};
  };
  const Vec4 a = texel(x0, y0), b = texel(x0 + 1, y0), c = texel(x0, y0 + 1),
             d = texel(x0 + 1, y0 + 1);
  if (a != b || a != c || a != d) mixed = true;
  Vec4 out{};
  for (std::size_t i = 0; i < 4; ++i) out[i] = mix(mix(a[i], b[i], fx), mix(c[i], d[i], fx), fy);
  return out;
}

float straight_height(const WaterUniform& u, const CopyImage& copy, std::array<float, 2> position) {
  bool mixed = false;
  return copy.sample(position[0] * u.clock[2], position[1] * u.clock[3], mixed)[3];
}

FragmentOut shade(const WaterUniform& u, const CopyImage& copy, const FragmentIn& in,
                  std::uint8_t wave_byte) {
  FragmentOut out;
  const Vec3 world = in.world;
  const std::uint32_t kind = std::min(in.kind, 3U);

  // 1. Flat images: both wave samples give the same slope, and the caustics are dark.
  const float half = static_cast<float>(wave_byte) / 255.0F - 0.5F;
  const std::array<float, 2> slope{half + 0.7F * half, half + 0.7F * half};
  const float flatness = smoothstep(0.6F, 0.9F, normalize(cross(in.world_dy, in.world_dx))[1]);

  // 2.
  const Vec3 to_eye = normalize(sub(xyz(u.eye), world));
  const float steep = std::max(to_eye[1], 0.1F);

  // 3.
  const float uv_x = in.position[0] * u.clock[2];
  const float uv_y = in.position[1] * u.clock[3];
  const Vec4 straight = copy.sample(uv_x, uv_y, out.mixed);
  const float level = world[1];
  const float bend = kRefract * smoothstep(0.0F, 1.5F, level - straight[3]);
  const Vec4 bent = copy.sample(uv_x + slope[0] * bend, uv_y + slope[1] * bend, out.mixed);
  const Vec4 under = bent[3] < level ? bent : straight;
  const float bed_depth = std::max(level - under[3], 0.0F);
  const float through = bed_depth / steep;
  const Vec3 bed = xyz(under);  // caustic 0
  out.bed_depth = bed_depth;

  // 4. The copy's height one pixel on in each direction.
  const float straight_x = straight_height(u, copy, {in.position[0] + 1, in.position[1]});
  const float straight_y = straight_height(u, copy, {in.position[0], in.position[1] + 1});
  const float rise_x = std::abs(straight_x - straight[3]) /
                       std::max(std::hypot(in.world_dx[0], in.world_dx[2]), 1e-4F);
  const float rise_y = std::abs(straight_y - straight[3]) /
                       std::max(std::hypot(in.world_dy[0], in.world_dy[2]), 1e-4F);
  const float to_shore = bed_depth / std::max(std::max(rise_x, rise_y), 1e-3F);

  // 6. (5, the ring's discard, is not evaluated here.)
  float foam = flatness * smoothstep(0.0F, 0.03F, bed_depth) *
               (1.0F - smoothstep(0.05F, 0.13F, bed_depth)) *
               (1.0F - smoothstep(0.5F, 1.5F, to_shore));
  if (kind == 0) foam = 0;
  out.foam = foam;

  // 7.
  Vec3 albedo = mix(xyz(u.shallow[kind]), xyz(u.deep[kind]), smoothstep(0, kDeepAt, bed_depth));
  albedo = mul(mix(albedo, xyz(u.foam), foam), mix(u.night[0], 1.0F, foam));

  // 8.
  const Vec3 wave_normal = normalize({-slope[0], 1.0F / kWaveStrength, -slope[1]});
  const Vec3 glint_normal = normalize({-slope[0], 1.0F / kGlintStrength, -slope[1]});
  const Vec3 key = xyz(u.sun_direction);
  const float n_dot_l = std::max(dot(glint_normal, key), 0.0F);
  const Vec3 body = mul(mul(albedo, add(xyz(u.sky), mul(xyz(u.sun), n_dot_l))), 1.0F / kPi);
  const Vec3 specular = mul(xyz(u.sun), n_dot_l * glint(glint_normal, to_eye, key));

  // 9.
  const float facing = std::clamp(dot(wave_normal, to_eye), 0.0F, 1.0F);
  const float shore = smoothstep(0.0F, 0.1F, bed_depth) * (1.0F - foam);
  const float fresnel =
      (kReflectMin + (1.0F - kReflectMin) * std::pow(1.0F - facing, 4.0F)) * shore;
  const Vec3 mirror = reflect(mul(to_eye, -1.0F), normalize(mix(Vec3{0, 1, 0}, wave_normal, 0.6F)));
  const float up = smoothstep(0.0F, 0.7F, mirror[1]) * (1.0F - u.horizon[3]);
  Vec3 reflection =
      mul(add(mix(xyz(u.horizon), xyz(u.zenith), up), sun_halo(u, mirror)), u.night[1]);
  if (u.zenith[3] > 0.5F) {
    const Vec4 hit = trace_reflection(u, copy, world, mirror, out);
    out.hit = hit[3];
    reflection = mix(reflection, xyz(hit), hit[3]);
  }

  // 10.
  Vec3 clarity{};
  for (std::size_t i = 0; i < 3; ++i) clarity[i] = std::exp(-through * kAbsorb[i]) * (1.0F - foam);
  Vec3 colour{};
  for (std::size_t i = 0; i < 3; ++i) {
    const float seen = bed[i] * clarity[i] + body[i] * (1.0F - clarity[i]);
    colour[i] = mix(seen, reflection[i], fresnel);
  }
  colour = add(mul(colour, u.night[2]), mul(specular, shore * u.night[3]));

  // 11.
  const float depth = dot(sub(world, xyz(u.eye)), xyz(u.forward));
  const float fogged = smoothstep(u.fog[0], u.fog[1], depth) * u.fog[2];
  const float alpha = smoothstep(0.15F, 0.5F, in.cover);

  // 12.
  const Vec4 previous = transform(u.previous, world);
  const float ndc_x = in.position[0] * u.jitter[2] - 1.0F - u.jitter[0];
  const float ndc_y = 1.0F - in.position[1] * u.jitter[3] - u.jitter[1];
  const float w = std::max(previous[3], 1e-4F);

  // 13.
  const Vec3 fogged_colour = mix(colour, xyz(u.fog_colour), fogged);
  out.colour = {fogged_colour[0], fogged_colour[1], fogged_colour[2], mix(alpha, 1.0F, fogged)};
  out.motion = {(ndc_x - previous[0] / w) * 0.5F, (ndc_y - previous[1] / w) * -0.5F, kReactive, 1};
  return out;
}

}  // namespace qm_render::lights::test_support
