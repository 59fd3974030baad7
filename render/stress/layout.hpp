#pragma once
// The stress scene's arithmetic, with no GPU in it: each box's size and colour from a fixed
// hash of its index, the square grid the boxes stand on, the records the two forms upload
// (the direct form's camera and object uniforms, the indirect form's material, instances and
// orbit) and the direct form's orbit camera.

#include <array>
#include <cstdint>
#include <optional>

#include "render/math.hpp"
#include "render/records.hpp"
#include "render/views.hpp"

namespace qm_render::stress {

// The hash keys of the per-box values.
inline constexpr std::uint32_t kHalfExtentXKey = 0x85EBCA6B;
inline constexpr std::uint32_t kHalfExtentYKey = 0x0BD794D6;
inline constexpr std::uint32_t kHalfExtentZKey = 0x91C35F41;
inline constexpr std::uint32_t kHueKey = 0xA97288ED;

// Boxes stand this far apart, centre to centre, on both axes.
inline constexpr float kSpacing = 1.5f;
// The orbit: one turn in this many seconds.
inline constexpr float kOrbitPeriodSeconds = 30.0f;
// The indirect form draws at most this many distinct box meshes; box i uses mesh i mod this.
inline constexpr std::uint32_t kMaxBoxMeshes = 256;

// The low 16 bits of the mixed hash of `index` under `key`.
std::uint32_t raw_hash(std::uint32_t index, std::uint32_t key);
// raw_hash / 65535: a number in [0, 1].
float unit_hash(std::uint32_t index, std::uint32_t key);

// Half extents, each from 0.15 to 0.6.
std::array<float, 3> half_extents(std::uint32_t index);
float hue(std::uint32_t index);
// Linear RGB from the hue, alpha 1.
std::array<float, 4> box_colour(std::uint32_t index);

// The grid's side: the smallest count of at least 1 whose square holds `draws`. Counted in 64
// bits, so that every 32-bit draw count has one (65536 for 2^32 - 1).
std::uint64_t grid_columns(std::uint64_t draws);
// Box `index`'s centre on a grid of `columns` (y is 0).
std::array<float, 3> box_centre(std::uint64_t index, std::uint64_t columns);
// Half the grid's extent, s: what the camera is derived from.
float scene_size(std::uint64_t columns);

// sRGB-encoded, 8 bits a channel, packed red | green << 8 | blue << 16 | 255 << 24.
std::uint32_t srgb_tint(const std::array<float, 4>& linear);

// The indirect form's one material: white, no texture, roughness 0.6, cutoff 0.5.
GpuMaterial box_material();
// The indirect form's instance of box `index`: its grid place, its colour as a direct tint,
// tinted and casting shadows, never thinned by distance.
GpuInstance box_instance(std::uint32_t index, std::uint64_t columns, std::uint32_t mesh,
                         std::uint32_t material_base);
// The indirect form's orbit: radius 1.4 s + 4, height 0.8 s + 3, one turn in 30 s, far
// max(10 s, 4 radius), round the origin.
ViewSpec indirect_orbit(float size, Instant start);

// ---- The direct form's GPU records (uniform buffers of the program "stress") ----

struct CameraRecord {
  math::Mat4 view_proj{};
  std::array<float, 4> light{};
};
static_assert(sizeof(CameraRecord) == 80);

struct ObjectRecord {
  std::array<float, 4> offset{};  // the box centre, w 0
  std::array<float, 4> colour{};
};
static_assert(sizeof(ObjectRecord) == 32);

ObjectRecord object_record(std::uint32_t index, std::uint64_t columns);

// ---- The direct form's camera ----

// Reverse depth (1 at the near plane 0.1, 0 at `far`), a vertical field of view of 0.9 rad.
// Both sides of the target are floored at 1, so an empty target still gives finite numbers.
math::Mat4 projection(std::uint32_t width, std::uint32_t height, float far);
// The view of a scene of size `size` built at `start`: the pose's eye and target with far
// 10 s, or the orbit (radius 1.4 s + 4, height 0.8 s + 3, far 4 radius) at `now`.
CameraView orbit_view(float size, Instant start, const std::optional<ViewPose>& pose, Instant now);
// projection x look-at of the view, and the light.
CameraRecord camera_record(const CameraView& view, std::uint32_t width, std::uint32_t height);

}  // namespace qm_render::stress
