#pragma once
// What a mesh uploads, as pure functions of the parsed mesh and the places its runs were given:
// indices widened to u32, draw ranges made absolute, the `GpuMesh` row and the triangles of
// level 0. `Geometry` (geometry.hpp) allocates the runs and writes these.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "assets/mesh.hpp"
#include "render/records.hpp"

namespace qm_render::scene {

// Levels of detail a mesh may have; the cull picks among at most this many.
inline constexpr std::uint32_t MAX_LEVELS = MAX_LODS;

// The error of a mesh upload.
class GeometryError {
 public:
  struct TooManyLevels {
    std::uint32_t levels = 0;
  };
  // A store cannot hold the mesh on this device; the text is the stores' own.
  struct StoreFull {
    std::string text;
  };

  std::variant<TooManyLevels, StoreFull> value;

  // "a mesh with 9 levels; at most 8 are kept", or the stores' text.
  std::string to_string() const;
};

// Where a mesh's runs went: its first vertex, index and draw range.
struct MeshPlace {
  std::uint32_t base_vertex = 0;
  std::uint32_t first_index = 0;
  std::uint32_t first_range = 0;
};

// A cooked mesh's upload.
struct MeshPlan {
  GpuMesh mesh{};
  std::vector<std::uint32_t> indices{};  // relative to `base_vertex`, widened from u16
  std::vector<GpuRange> ranges{};        // level by level, `first_index` absolute
  std::uint64_t triangles = 0;           // level 0
};

// Refuses a mesh of more than `MAX_LEVELS` levels, before anything is allocated.
std::expected<void, GeometryError> check_levels(const qm_assets::MeshAsset& mesh);
// The upload of a mesh that passed `check_levels`, placed at `place`.
MeshPlan plan_mesh(const qm_assets::MeshAsset& mesh, const MeshPlace& place,
                   std::uint32_t material_base);
// The indices as u32, whatever their width in the file.
std::vector<std::uint32_t> widen_indices(const qm_assets::IndexView& indices);

// The triangles of level 0: each of the first min(ranges, submesh_count) ranges' indices / 3.
std::uint64_t level0_triangles(std::span<const GpuRange> ranges, std::uint32_t submesh_count);

// One draw range of a merged character look, relative to its indices.
struct CookedSourceRange {
  std::uint32_t first_index = 0;
  std::uint32_t index_count = 0;
  std::uint32_t material = 0;

  bool operator==(const CookedSourceRange&) const = default;
};

// A further (depth-only) level of a merged look.
struct MergedLevel {
  float error = 0;
  std::vector<CookedSourceRange> ranges{};
};

// The levels of a merged look that are kept: level 0 and at most seven further ones.
struct MergedPlan {
  std::vector<GpuRange> ranges{};  // every kept level's ranges in order, `first_index` absolute
  std::array<float, MAX_LEVELS> lod_errors{};
  std::uint32_t levels = 0;
  std::uint32_t shadow_from = 0;  // 1 when further levels were given
};
MergedPlan plan_merged(std::span<const CookedSourceRange> level0,
                       std::span<const MergedLevel> further, std::uint32_t first_index);

}  // namespace qm_render::scene
