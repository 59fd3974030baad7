#pragma once
// The parameters of one cull (the uniform `Params` of the "cull" program), the view a camera
// cull is made from, and the normalising of frustum planes. A wire format like the GPU
// records: every field 32 bits, little-endian, at a fixed offset.

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "render/records.hpp"

namespace qm_render {

namespace scene {
class DrawList;
}

using Plane = std::array<float, 4>;  // p inside when dot(xyz, p) + w >= 0
using Planes = std::array<Plane, 6>;

// The camera a view is culled for.
struct CullCamera {
  std::array<float, 16> view_proj{};  // column-major
  std::array<float, 4> focus{};       // xyz the distance bands' point, w the reach scale
  std::array<float, 3> eye{};
  float fov_y = 0.6981317f;  // radians
  std::uint32_t height = 0;  // of the target, in pixels
  float near = 0.1f;
};

// One cull's parameters, 464 bytes.
struct CullParams {
  Planes planes{};             // xyz unit length
  std::array<float, 4> eye{};  // w the pixels a metre spans at a metre
  float lod_pixels = 0;        // the largest projected error allowed
  std::uint32_t candidate_count = 0;
  float near = 0;                                        // the smallest distance of the pick
  std::uint32_t batch_mask = 0;                          // bit b: batch b is drawn
  std::array<std::uint32_t, MAX_BATCHES> batch_start{};  // each batch's first args slot
  std::uint32_t output_base = 0;                         // in args records
  std::uint32_t counts_base = 0;                         // in u32
  std::uint32_t instance_flags = 0;                      // flags a candidate needs
  std::uint32_t orthographic = 0;                        // 1 for a shadow cascade
  std::array<float, 4> focus{};                          // the bands' point; w the reach scale
  std::array<std::uint32_t, MAX_BATCHES> key_start{};    // each batch's first draw key
  std::uint32_t key_count = 0;
  std::uint32_t batch_count = 0;
  std::uint32_t visible_base = 0;    // in `GpuDraw` records
  std::uint32_t draw_slots = 0;      // the args slots of all batches
  std::array<float, 4> range{};      // xyz a point, w a distance (0 or less: any distance)
  std::uint32_t candidate_base = 0;  // candidates before it are skipped
  std::array<std::uint32_t, 3> padding{};

  // The camera's view: every batch but the blended ones (culled on the CPU).
  static CullParams for_camera(const CullCamera& camera, float lod_pixels,
                               const scene::DrawList& list);
  // A sun-shadow cascade's static batches (orthographic, shadow casters only), into cascade
  // `cascade`'s regions of the shadow stores, thinned by the camera's `focus`.
  static CullParams for_cascade(const std::array<float, 16>& view_proj, float pixels_per_metre,
                                float lod_pixels, const scene::DrawList& list,
                                std::uint32_t cascade, const std::array<float, 4>& focus);
  // The cascade's casters: the character batches within `range`.
  static CullParams for_casters(const std::array<float, 16>& view_proj, float pixels_per_metre,
                                float lod_pixels, const scene::DrawList& list,
                                std::uint32_t cascade, const std::array<float, 4>& range);
};
static_assert(std::is_trivially_copyable_v<CullParams> && std::is_standard_layout_v<CullParams>);
static_assert(sizeof(CullParams) == 464);
static_assert(offsetof(CullParams, planes) == 0);
static_assert(offsetof(CullParams, eye) == 96);
static_assert(offsetof(CullParams, lod_pixels) == 112);
static_assert(offsetof(CullParams, candidate_count) == 116);
static_assert(offsetof(CullParams, near) == 120);
static_assert(offsetof(CullParams, batch_mask) == 124);
static_assert(offsetof(CullParams, batch_start) == 128);
static_assert(offsetof(CullParams, output_base) == 256);
static_assert(offsetof(CullParams, counts_base) == 260);
static_assert(offsetof(CullParams, instance_flags) == 264);
static_assert(offsetof(CullParams, orthographic) == 268);
static_assert(offsetof(CullParams, focus) == 272);
static_assert(offsetof(CullParams, key_start) == 288);
static_assert(offsetof(CullParams, key_count) == 416);
static_assert(offsetof(CullParams, batch_count) == 420);
static_assert(offsetof(CullParams, visible_base) == 424);
static_assert(offsetof(CullParams, draw_slots) == 428);
static_assert(offsetof(CullParams, range) == 432);
static_assert(offsetof(CullParams, candidate_base) == 448);
static_assert(offsetof(CullParams, padding) == 452);

// The counts block's words.
inline constexpr std::size_t COUNT_VISIBLE = 32;
inline constexpr std::size_t COUNT_DRAWS = 33;
inline constexpr std::size_t COUNT_TRIANGLES = 34;
inline constexpr std::size_t COUNT_LODS = 36;
inline constexpr std::size_t COUNT_WORDS = 44;

namespace scene::cull {

// Each plane divided by the length of its xyz; a plane of zero length is left as it is.
Planes planes(const Planes& planes);

}  // namespace scene::cull

}  // namespace qm_render
