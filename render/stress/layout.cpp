/*
 * Computes the stress scene's per-box values and its camera without touching the GPU. Each box
 * index is hashed under a fixed key into a 16-bit value scaled to [0, 1], which sets its half
 * extents and hue. grid_columns gives the grid side, and box i stands at column i mod columns and
 * row i / columns, centred on the origin. scene_size then feeds the orbit's radius, height and far
 * plane, and projection times look_at becomes the camera record that the direct form uploads.
 */
#include "render/stress/layout.hpp"

#include <algorithm>
#include <cmath>

#include "render/stress/box.hpp"

namespace qm_render::stress {

namespace {

// v minus its truncation, so for v of zero or more this is the fractional part; box_colour uses it
// to wrap shifted hues back into [0, 1), e.g. 0.8 + 0.33 = 1.13 gives 0.13.
float frac(float v) { return v - std::trunc(v); }

// 0.15 + 0.45 u spans [0.15, 0.6]: a hash of 0 gives 0.15 and one of 65535 gives 0.6.
float half_extent(std::uint32_t index, std::uint32_t key) {
  return 0.15f + 0.45f * unit_hash(index, key);
}

// Clamped first, so out-of-range linear input encodes as 0 or 1; below 0.0031308 the curve is the
// linear segment, above it the 1/2.4 power.
float encode_srgb(float c) {
  c = std::clamp(c, 0.0f, 1.0f);
  return c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
}

// Rounds to the nearest of 0 to 255, e.g. 0.5 gives 127.5 and rounds to 128.
std::uint32_t channel_byte(float encoded) {
  return static_cast<std::uint32_t>(std::clamp(std::round(encoded * 255.0f), 0.0f, 255.0f));
}

// The orbit's radius and height for a scene of size s.
float orbit_radius(float size) { return 1.4f * size + 4.0f; }
// For size 15 the orbit has radius 25 and height 15.
float orbit_height(float size) { return 0.8f * size + 3.0f; }

// The cotangent of half of a 0.9-radian vertical field of view.
constexpr float kYScale = 2.0701573f;
constexpr float kNear = 0.1f;

}  // namespace

// Unsigned multiplication wraps, so every input is defined; the key is XORed in after the index is
// spread, then xor-shift and multiply rounds mix high bits down before only the low 16 bits are
// kept.
std::uint32_t raw_hash(std::uint32_t index, std::uint32_t key) {
  const std::uint32_t m = index * 0x9E3779B9u;
  std::uint32_t x = m ^ key;
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  return x & 0xFFFFu;
}

// Dividing by 65535 rather than 65536 makes 0xFFFF map to exactly 1.
float unit_hash(std::uint32_t index, std::uint32_t key) {
  return static_cast<float>(raw_hash(index, key)) / 65535.0f;
}

std::array<float, 3> half_extents(std::uint32_t index) {
  return {half_extent(index, kHalfExtentXKey), half_extent(index, kHalfExtentYKey),
          half_extent(index, kHalfExtentZKey)};
}

float hue(std::uint32_t index) { return unit_hash(index, kHueKey); }

// The three channels are the hue and the hue shifted by 0.33 and 0.66, each wrapped and scaled
// into [0.2, 0.9]; hue 0.5 gives 0.55, 0.781 and 0.312.
std::array<float, 4> box_colour(std::uint32_t index) {
  const float o = hue(index);
  return {0.2f + 0.7f * o, 0.2f + 0.7f * frac(o + 0.33f), 0.2f + 0.7f * frac(o + 0.66f), 1.0f};
}

// For 10 draws the root guess is 3; 2 squared is 4, below 10, so nothing is removed, and 9 < 10
// raises it to 4.
std::uint64_t grid_columns(std::uint64_t draws) {
  // The root's floating-point guess, then corrected by whole steps either way: the same side
  // as counting up from 1, without up to 2^32 steps.
  auto c = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(draws)));
  while (c > 1 && (c - 1) * (c - 1) >= draws) --c;
  while (c * c < draws) ++c;
  // For 0 draws both loops leave c at 0, so the floor of 1 is what keeps the grid from being
  // empty.
  return std::max<std::uint64_t>(c, 1);
}

// With 4 columns half is 1.5, and index 5 (column 1, row 1) lands at x = z = -0.75.
std::array<float, 3> box_centre(std::uint64_t index, std::uint64_t columns) {
  const float half = static_cast<float>(columns - 1) * 0.5f;
  const auto column = static_cast<float>(index % columns);
  const auto row = static_cast<float>(index / columns);
  return {(column - half) * kSpacing, 0.0f, (row - half) * kSpacing};
}

float scene_size(std::uint64_t columns) { return static_cast<float>(columns) * kSpacing * 0.5f; }

// The input's alpha is ignored; the packed alpha is always 255.
std::uint32_t srgb_tint(const std::array<float, 4>& linear) {
  return channel_byte(encode_srgb(linear[0])) | channel_byte(encode_srgb(linear[1])) << 8 |
         channel_byte(encode_srgb(linear[2])) << 16 | 255u << 24;
}

GpuMaterial box_material() {
  return GpuMaterial{.base_colour = {1, 1, 1, 1},
                     .reference_colour = {0, 0, 0},
                     .map_mean = 0,
                     .emissive = {0, 0, 0},
                     .alpha_cutoff = 0.5f,
                     .flags = 0,
                     .alpha_mode = 0,
                     .base_texture = NO_TEXTURE,
                     .sampler_bits = 0,
                     .metallic = 0,
                     .roughness = 0.6f,
                     .terrain_set = 0,
                     .tint_key = 0};
}

// The rows are an affine transform with no rotation or scale and the translation in the last
// column; the box's size lives in the mesh, not in the instance.
GpuInstance box_instance(std::uint32_t index, std::uint64_t columns, std::uint32_t mesh,
                         std::uint32_t material_base) {
  const auto c = box_centre(index, columns);
  return GpuInstance{
      .rows = {{{1, 0, 0, c[0]}, {0, 1, 0, 0}, {0, 0, 1, c[2]}}},
      .mesh = mesh,
      .material_base = material_base,
      .tint = srgb_tint(box_colour(index)),
      .flags = instance_flags::TINTED | instance_flags::CASTS_SHADOW,
      .origin = 0,
      .reach = UNBOUNDED_REACH,
      .sway = 0,
      .motion = 0,
  };
}

ViewSpec indirect_orbit(float size, Instant start) {
  const float radius = orbit_radius(size);
  return ViewSpec{.start = start,
                  .distance = radius,
                  .height = orbit_height(size),
                  .period = kOrbitPeriodSeconds,
                  .far = std::max(10.0f * size, 4.0f * radius),
                  .centre = {0, 0, 0}};
}

ObjectRecord object_record(std::uint32_t index, std::uint64_t columns) {
  const auto c = box_centre(index, columns);
  return ObjectRecord{.offset = {c[0], 0, c[2], 0}, .colour = box_colour(index)};
}

// At view z = -0.1 the depth row gives depth × (far - 0.1) / 0.1 = 1, and at z = -far it gives 0;
// far must exceed kNear for depth to be finite and positive.
math::Mat4 projection(std::uint32_t width, std::uint32_t height, float far) {
  // A zero width would give an aspect of 0 and an infinite x scale; both sides are floored.
  const float aspect = static_cast<float>(std::max<std::uint32_t>(width, 1)) /
                       static_cast<float>(std::max<std::uint32_t>(height, 1));
  const float x_scale = kYScale / aspect;
  const float depth = kNear / (far - kNear);
  return {x_scale, 0,       0,           0,   //
          0,       kYScale, 0,           0,   //
          0,       0,       depth,       -1,  //
          0,       0,       far * depth, 0};
}

// The far plane is 4 radius from the spec and is raised to 10 s afterwards only when a pose is
// given.
CameraView orbit_view(float size, Instant start, const std::optional<ViewPose>& pose, Instant now) {
  const float radius = orbit_radius(size);
  const ViewSpec orbit{.start = start,
                       .distance = radius,
                       .height = orbit_height(size),
                       .period = kOrbitPeriodSeconds,
                       .far = 4.0f * radius,
                       .centre = {0, 0, 0}};
  CameraView view = views::orbit(orbit, pose, now);
  if (pose) view.far = 10.0f * size;
  // The stress scene marks nothing.
  view.anchor.reset();
  return view;
}

// The look-at takes +y as up; the light's w of 0 marks it as a direction.
CameraRecord camera_record(const CameraView& view, std::uint32_t width, std::uint32_t height) {
  const math::Mat4 look = math::look_at(view.eye, view.target, {0, 1, 0});
  return CameraRecord{.view_proj = math::mat4_mul(projection(width, height, view.far), look),
                      .light = {kBoxLight[0], kBoxLight[1], kBoxLight[2], 0}};
}

}  // namespace qm_render::stress
