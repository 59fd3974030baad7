#pragma once
// The scene's meshes: every mesh's vertices, indices and draw ranges sub-allocated in the
// shared stores, its `GpuRange` records and its `GpuMesh` row, under a mesh id that instances
// name. Cooked meshes come in through `geometry::add_cooked_mesh`; characters upload a merged
// look's indices and ranges once (`insert_merged`) and give each character its own vertex run
// over them (`reserve_run`), which the skinning pass fills every frame.
//
// Geometry writes through a `StoreSink` and keeps its allocators within what the stores can
// hold on the device, so a mesh too large for them is refused whole, with every run it took
// given back.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "assets/mesh.hpp"
#include "render/records.hpp"
#include "render/scene/alloc.hpp"
#include "render/scene/geometry_plan.hpp"
#include "render/scene/material_conversion.hpp"
#include "render/scene/store_kinds.hpp"
#include "render/scene/tables.hpp"
#include "render/settings.hpp"

namespace qm_render::scene {

inline constexpr std::uint32_t VERTEX_GRANULE = 256;
inline constexpr std::uint32_t INDEX_GRANULE = 1024;

// One occupied mesh id.
struct MeshRow {
  std::vector<GpuRange> ranges{};  // what was written to `DrawRanges`, in range order
  GpuMesh mesh{};                  // what was written to `Meshes`
  Allocation vertices{};
  // False for a character's row, whose index and range runs belong to a shared merged run.
  bool owns_runs = false;
  Allocation indices{};
  Allocation range_run{};
};

// A merged character look's indices and ranges, kept by the characters.
struct MergedRun {
  std::vector<GpuRange> ranges{};
  Allocation indices{};
  Allocation range_run{};
  std::array<float, MAX_LEVELS> lod_errors{};
  std::uint32_t levels = 0;       // 1 to 8
  std::uint32_t shadow_from = 0;  // 1 when it has depth-only levels
};

class Geometry {
 public:
  // `doubled`: the scene writes motion vectors, and every character vertex run is doubled.
  explicit Geometry(bool doubled);

  // Uploads a cooked mesh and gives its mesh id; refuses more than 8 levels before anything
  // is allocated, and a mesh the stores cannot hold with everything given back.
  std::expected<std::uint32_t, GeometryError> insert(const qm_assets::MeshAsset& mesh,
                                                     std::uint32_t material_base,
                                                     StoreSink& stores);
  // Makes room for `meshes` before they are inserted one at a time: the run allocators and
  // their stores grow once to hold them all, rather than doubling mesh by mesh (each doubling
  // a new buffer, a copy of the old one and a cleared tail). Reserves nothing when the set
  // does not fit the stores: its inserts then refuse the mesh that does not fit, as before.
  void reserve(std::span<const qm_assets::MeshAsset> meshes, StoreSink& stores);
  // Uploads a merged look's indices (relative to its vertices) and its ranges: level 0, then
  // at most seven depth-only levels (the rest are dropped).
  std::expected<MergedRun, GeometryError> insert_merged(std::span<const std::uint32_t> indices,
                                                        std::span<const CookedSourceRange> level0,
                                                        std::span<const MergedLevel> further,
                                                        StoreSink& stores);
  // A character's own vertex run over `run` (two halves under motion): writes its colours
  // (unorm16 RGBA) and per-vertex material numbers and gives its mesh id.
  std::expected<std::uint32_t, GeometryError> reserve_run(
      const MergedRun& run, std::span<const std::array<std::uint16_t, 4>> colours,
      std::span<const std::uint32_t> materials, std::uint32_t vertex_count,
      const std::array<float, 4>& sphere, std::uint32_t material_base, StoreSink& stores);
  // Frees a row: its vertex run, and its index and range runs when it owns them. An id past
  // the rows or vacant is skipped. The `GpuMesh` stays in the store until the id is reused.
  void remove(std::uint32_t id);
  // Frees a merged look's index and range runs, once no character's row draws it.
  void remove_merged(const MergedRun& run);

  // The triangles of level 0 of every occupied row.
  std::uint64_t triangles() const { return triangles_; }
  bool doubled() const { return doubled_; }
  // The row of `id`, or null when it is past the rows or vacant.
  const MeshRow* row(std::uint32_t id) const;
  std::size_t row_count() const { return rows_.size(); }
  const RangeAllocator& vertex_allocator() const { return vertices_; }
  const RangeAllocator& index_allocator() const { return indices_; }
  const RangeAllocator& range_allocator() const { return ranges_; }

 private:
  // Caps the allocators at what the stores hold on the device.
  void limit(const StoreSink& stores);
  // A refused allocation as the error of the store it would overflow.
  GeometryError refused(const AllocationError& error, std::span<const StoreKind> kinds,
                        StoreSink& stores) const;
  // Takes a mesh id and writes the row; fails (taking nothing) when `Meshes` cannot grow.
  std::expected<std::uint32_t, GeometryError> add_row(MeshRow row, StoreSink& stores);
  std::uint64_t vertex_capacity() const;

  RangeAllocator vertices_{VERTEX_GRANULE};
  RangeAllocator indices_{INDEX_GRANULE};
  RangeAllocator ranges_{1};
  std::vector<std::optional<MeshRow>> rows_;
  std::vector<std::uint32_t> free_ids_;  // most recently freed last
  std::uint64_t triangles_ = 0;
  bool doubled_ = false;
};

namespace geometry {

// A cooked mesh in the scene.
struct CookedMesh {
  std::uint32_t id = 0;
  std::uint32_t material_base = 0;
  Allocation materials{};
};

// Converts the mesh's materials (terrain materials get `terrain_set`), inserts them and the
// mesh. A failure is `CookedError::Mesh` with `name`; the materials are given back.
std::expected<CookedMesh, CookedError> add_cooked_mesh(
    Geometry& geometry, Materials& materials, StoreSink& stores, const qm_assets::MeshAsset& mesh,
    std::string_view name, std::uint32_t terrain_set, TextureNames& textures);

}  // namespace geometry

}  // namespace qm_render::scene
