#pragma once
// Scenes for the cull's tests: meshes, materials, instances and origins in stores (the GPU's or
// the in-memory stand-in), their draw list, and view matrices.

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "render/frame_math.hpp"
#include "render/math.hpp"
#include "render/scene/draws.hpp"
#include "render/scene/geometry.hpp"
#include "render/scene/instances.hpp"
#include "render/scene/tables.hpp"
#include "render/scene/tests/parsed_mesh.hpp"
#include "tools/cooked/fixtures.hpp"

namespace qm_render::testing {

struct CullWorld {
  scene::Geometry geometry{false};
  scene::Materials materials;
  scene::Instances instances;
  std::vector<std::array<float, 4>> origins{{0, 0, 0, 0}};
  scene::DrawList list;
  std::vector<ParsedMesh> meshes;  // kept: the geometry's rows were made from them

  // A mesh of `submeshes` submeshes whose level l has the errors and index counts given
  // (counts[l][s]); its bounds are a cube of `half` around the origin.
  std::uint32_t add_mesh(scene::StoreSink& stores, std::uint32_t submeshes,
                         const std::vector<float>& errors,
                         const std::vector<std::vector<std::uint32_t>>& counts, float half = 0.5f) {
    qm_assets::MeshData m = qm_cooked::box_mesh({.half_size = half, .submeshes = submeshes});
    m.draw_ranges.clear();
    std::uint32_t total = 0;
    for (const auto& level : counts)
      for (std::uint32_t c : level) {
        m.draw_ranges.push_back({total, c});
        total += c;
      }
    m.indices = std::vector<std::uint32_t>(total, 0);
    m.levels = errors;
    meshes.push_back(parsed_mesh(m));
    return geometry.insert(meshes.back().mesh, 0, stores).value();
  }

  // A character-like mesh over a merged run whose levels past the first are depth-only
  // (`shadow_from` 1).
  std::uint32_t add_merged(scene::StoreSink& stores, std::uint32_t submeshes,
                           const std::vector<float>& errors, std::uint32_t indices_per_range,
                           float radius) {
    std::vector<scene::CookedSourceRange> level0;
    for (std::uint32_t s = 0; s < submeshes; ++s)
      level0.push_back({s * indices_per_range, indices_per_range, s});
    std::vector<scene::MergedLevel> further;
    for (std::size_t l = 1; l < errors.size(); ++l) further.push_back({errors[l], level0});
    const std::vector<std::uint32_t> indices(std::size_t{submeshes} * indices_per_range, 0);
    const auto run = geometry.insert_merged(indices, level0, further, stores).value();
    return geometry.reserve_run(run, {}, {}, 3, {0, 0, 0, radius}, 0, stores).value();
  }

  std::uint32_t add_materials(scene::StoreSink& stores, const std::vector<GpuMaterial>& list_) {
    return materials.insert(list_, stores).value().first;
  }

  void refresh() {
    list = scene::DrawList::refresh(instances.records(), geometry, materials.mirror());
  }
};

inline GpuInstance placed(std::uint32_t mesh, std::uint32_t material_base,
                          const std::array<float, 3>& at, std::uint32_t flags = 0,
                          float scale = 1.0f) {
  GpuInstance r;
  r.rows = {{{scale, 0, 0, at[0]}, {0, scale, 0, at[1]}, {0, 0, scale, at[2]}}};
  r.mesh = mesh;
  r.material_base = material_base;
  r.flags = flags;
  r.reach = UNBOUNDED_REACH;
  return r;
}

// A camera at `eye` looking at `target`, 40 degrees, near 0.1, far 1000, square target.
inline CullCamera camera_at(const std::array<float, 3>& eye, const std::array<float, 3>& target,
                            std::uint32_t height = 256) {
  CullCamera c;
  c.view_proj = math::mat4_mul(frame::projection(height, height, 1000.0f),
                               math::look_at(eye, target, {0, 1, 0}));
  c.eye = eye;
  c.height = height;
  return c;
}

// An orthographic view of a box `half` wide and `depth` deep looking from `eye` to `target`.
inline std::array<float, 16> ortho_view_proj(const std::array<float, 3>& eye,
                                             const std::array<float, 3>& target, float half,
                                             float depth) {
  math::Mat4 ortho{};
  ortho[0] = 1 / half;
  ortho[5] = 1 / half;
  ortho[10] = 1 / depth;  // eye-space z from -depth to 0 maps to 0 .. 1
  ortho[14] = 1;
  ortho[15] = 1;
  return math::mat4_mul(ortho, math::look_at(eye, target, {0, 1, 0}));
}

}  // namespace qm_render::testing
