#pragma once
// Point-shadow faces on the CPU: the cull parameters of a shadowed light's six cube faces (its
// face set), and the per-frame face lists of the static and the moving redraws, culled with
// `cull::cpu_lists` into draws that read one shared list of `GpuDraw`s (the point-shadow draws
// store). The GPU side, which records the faces, is render/lights/point_faces.*.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "render/lights/point.hpp"
#include "render/records.hpp"
#include "render/scene/cull_cpu.hpp"
#include "render/scene/cull_params.hpp"
#include "render/scene/draws.hpp"
#include "render/scene/geometry.hpp"
#include "render/scene/store_kinds.hpp"

namespace qm_render::lights::point {

// One face set: the six faces' cull parameters, the light's position and its range.
using FaceSet = scene::cull::PointLightFaces;

// The faces' vertical field of view, π/2.
inline constexpr float kFaceFieldOfView = 1.5707964F;
// A static caster smaller than this whose sphere holds the light casts nothing from it (a
// lamp's own fitting); moving casters have no such rule.
inline constexpr float kSmallStaticCaster = 1.5F;

// The side of a face as the atlases make it: a setting of 0 counts as 1.
inline std::uint32_t effective_face_size(std::uint32_t face_texels) {
  return face_texels > 0 ? face_texels : 1;
}

// For each face `CullParams::for_camera` over its matrix from the light's position, with the
// faces' field of view, `face_size` texels high, near 0.25 m and the scene's `lod_pixels`.
std::array<CullParams, 6> face_cull_params(std::span<const Mat4, 6> matrices, const Vec3& position,
                                           std::uint32_t face_size, float lod_pixels,
                                           const scene::DrawList& list);

// One face set per light, in order: the projection from the light's range, its six matrices
// and their cull parameters, then its position and range. The size is taken as the atlases
// take it (`effective_face_size`).
std::vector<FaceSet> face_sets(std::span<const SlotRedraw> lights, std::uint32_t face_texels,
                               float lod_pixels, const scene::DrawList& list);

// A light's six face lists with the slot whose atlas layers they are drawn into.
struct SlotFaces {
  std::uint32_t slot = 0;
  scene::cull::LightFaces faces{};
};

// One frame's point-shadow work: the static redraws' faces (static casters, into the static
// atlas, cleared first), the slots whose live faces are rebuilt from their static ones, the
// moving redraws' faces (moving casters, over the rebuilt faces), and the shared draws that
// every face draw's `first_instance` points into.
struct FaceLists {
  std::vector<SlotFaces> statics;
  std::vector<SlotRefresh> refreshes;
  std::vector<SlotFaces> moving;
  std::vector<GpuDraw> draws;

  // The numbers of static redraws, refreshes and moving redraws.
  std::array<std::size_t, 3> lengths() const {
    return {statics.size(), refreshes.size(), moving.size()};
  }
};

// What the face lists are culled from.
struct FaceCasters {
  const scene::DrawList& list;
  std::span<const GpuInstance> instances;
  std::span<const std::array<float, 4>> origins;
  const scene::Geometry& geometry;
};

// The face lists of a frame's plan: its static redraws over the static batches (those before
// the first character batch) with the small-caster rule, its moving redraws over the character
// batches without it, and its refreshes as they are.
FaceLists face_lists(const ShadowPlan& plan, std::uint32_t face_texels, float lod_pixels,
                     const FaceCasters& casters);

// Writes the shared draws to the point-shadow draws store from offset 0, growing it first as
// needed. A store that cannot grow empties every face list (static faces are still cleared,
// and nothing reads past the store) and returns the store's error.
std::expected<void, scene::StoreError> write_face_draws(scene::StoreSink& stores, FaceLists& lists);

}  // namespace qm_render::lights::point
