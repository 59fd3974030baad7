#include "render/scene/geometry.hpp"

#include <algorithm>

#include "base/assert.hpp"

namespace qm_render::scene {
namespace {

// The stores a vertex run is written to, with their bytes per vertex.
constexpr std::array<StoreKind, 5> kVertexStores = {StoreKind::Positions, StoreKind::Normals,
                                                    StoreKind::Uvs, StoreKind::Colours,
                                                    StoreKind::TerrainWeights};

std::uint64_t element_bytes(StoreKind kind) { return store_info(kind).element; }

std::span<const std::byte> bytes_of(const auto& records) {
  return records ? records->bytes() : std::span<const std::byte>();
}

GeometryError store_full(const StoreError& error) {
  return GeometryError{GeometryError::StoreFull{error.to_string()}};
}

}  // namespace

Geometry::Geometry(bool doubled) : doubled_(doubled) {}

const MeshRow* Geometry::row(std::uint32_t id) const {
  return id < rows_.size() && rows_[id] ? &*rows_[id] : nullptr;
}

std::uint64_t Geometry::vertex_capacity() const {
  return std::uint64_t{VERTEX_GRANULE} * vertices_.capacity();
}

void Geometry::limit(const StoreSink& stores) {
  std::uint64_t vertex_granules = UINT64_MAX;
  for (StoreKind kind : kVertexStores)
    vertex_granules =
        std::min(vertex_granules, stores.max_bytes(kind) / (element_bytes(kind) * VERTEX_GRANULE));
  vertices_.set_max_capacity(vertex_granules);
  indices_.set_max_capacity(stores.max_bytes(StoreKind::Indices) / (4 * INDEX_GRANULE));
  ranges_.set_max_capacity(stores.max_bytes(StoreKind::DrawRanges) / sizeof(GpuRange));
}

GeometryError Geometry::refused(const AllocationError& error, std::span<const StoreKind> kinds,
                                StoreSink& stores) const {
  if (error.past_element_range()) return store_full(StoreError{error});
  // The first store the grown capacity would not fit.
  for (StoreKind kind : kinds) {
    const std::uint64_t bytes = error.needed * error.granule * element_bytes(kind);
    if (bytes > stores.max_bytes(kind)) return store_full(stores.refuse(kind, bytes));
  }
  return store_full(StoreError{error});
}

std::expected<std::uint32_t, GeometryError> Geometry::add_row(MeshRow row, StoreSink& stores) {
  const bool reuse = !free_ids_.empty();
  const std::uint32_t id = reuse ? free_ids_.back() : static_cast<std::uint32_t>(rows_.size());
  const std::uint64_t rows = reuse ? rows_.size() : rows_.size() + 1;
  if (auto grown = stores.ensure(StoreKind::Meshes, rows * sizeof(GpuMesh)); !grown)
    return std::unexpected(store_full(grown.error()));
  if (reuse)
    free_ids_.pop_back();
  else
    rows_.emplace_back();
  stores.write_records(StoreKind::Meshes, id, std::span(&row.mesh, 1));
  triangles_ += level0_triangles(row.ranges, row.mesh.submesh_count);
  rows_[id] = std::move(row);
  return id;
}

std::expected<std::uint32_t, GeometryError> Geometry::insert(const qm_assets::MeshAsset& mesh,
                                                             std::uint32_t material_base,
                                                             StoreSink& stores) {
  if (auto levels = check_levels(mesh); !levels) return std::unexpected(levels.error());
  limit(stores);
  const qm_assets::MeshHeader& h = mesh.header;
  // Every run, or none: a refusal gives back what was taken.
  const auto vertex_run = vertices_.allocate(h.vertex_count);
  if (!vertex_run) return std::unexpected(refused(vertex_run.error(), kVertexStores, stores));
  const auto index_run = indices_.allocate(h.index_count);
  if (!index_run) {
    vertices_.free(*vertex_run);
    return std::unexpected(refused(index_run.error(), std::array{StoreKind::Indices}, stores));
  }
  const auto range_run = ranges_.allocate(static_cast<std::uint32_t>(mesh.draw_ranges.size()));
  const auto give_back = [&] {
    vertices_.free(*vertex_run);
    indices_.free(*index_run);
    if (range_run) ranges_.free(*range_run);
  };
  if (!range_run) {
    give_back();
    return std::unexpected(refused(range_run.error(), std::array{StoreKind::DrawRanges}, stores));
  }

  MeshPlan plan =
      plan_mesh(mesh, {vertex_run->first, index_run->first, range_run->first}, material_base);
  // Each store present is sized to the allocator's whole capacity before anything is written.
  struct Stream {
    StoreKind kind;
    bool present;
    std::span<const std::byte> bytes;
  };
  const Stream streams[] = {
      {StoreKind::Uvs, mesh.uvs.has_value(), bytes_of(mesh.uvs)},
      {StoreKind::Colours, mesh.colours.has_value(), bytes_of(mesh.colours)},
      {StoreKind::TerrainWeights, mesh.weights.has_value(), bytes_of(mesh.weights)},
      {StoreKind::Positions, true, mesh.positions.bytes()},
      {StoreKind::Normals, true, mesh.normals.bytes()},
  };
  const std::pair<StoreKind, std::uint64_t> sizes[] = {
      {StoreKind::Uvs, mesh.uvs ? vertex_capacity() * 4 : 0},
      {StoreKind::Colours, mesh.colours ? vertex_capacity() * 8 : 0},
      {StoreKind::TerrainWeights, mesh.weights ? vertex_capacity() * 12 : 0},
      {StoreKind::Positions, vertex_capacity() * 12},
      {StoreKind::Normals, vertex_capacity() * 4},
      {StoreKind::Indices, std::uint64_t{INDEX_GRANULE} * indices_.capacity() * 4},
      {StoreKind::DrawRanges, std::uint64_t{ranges_.capacity()} * sizeof(GpuRange)},
  };
  for (const auto& [kind, bytes] : sizes) {
    if (auto grown = stores.ensure(kind, bytes); !grown) {
      give_back();
      return std::unexpected(store_full(grown.error()));
    }
  }
  MeshRow row{.ranges = plan.ranges,
              .mesh = plan.mesh,
              .vertices = *vertex_run,
              .owns_runs = true,
              .indices = *index_run,
              .range_run = *range_run};
  auto id = add_row(std::move(row), stores);
  if (!id) {
    give_back();
    return std::unexpected(id.error());
  }
  for (const Stream& s : streams) {
    if (s.present && !s.bytes.empty())
      stores.write(s.kind, std::uint64_t{vertex_run->first} * element_bytes(s.kind), s.bytes);
  }
  if (!plan.indices.empty())
    stores.write_records(StoreKind::Indices, index_run->first,
                         std::span<const std::uint32_t>(plan.indices));
  if (!plan.ranges.empty())
    stores.write_records(StoreKind::DrawRanges, range_run->first,
                         std::span<const GpuRange>(plan.ranges));
  return id;
}

void Geometry::reserve(std::span<const qm_assets::MeshAsset> meshes, StoreSink& stores) {
  if (meshes.empty()) return;
  limit(stores);
  std::uint64_t vertex_granules = 0, index_granules = 0, range_count = 0;
  bool uvs = false, colours = false, weights = false;
  for (const qm_assets::MeshAsset& mesh : meshes) {
    vertex_granules +=
        (std::uint64_t{mesh.header.vertex_count} + VERTEX_GRANULE - 1) / VERTEX_GRANULE;
    index_granules += (std::uint64_t{mesh.header.index_count} + INDEX_GRANULE - 1) / INDEX_GRANULE;
    range_count += mesh.draw_ranges.size();
    uvs = uvs || mesh.uvs.has_value();
    colours = colours || mesh.colours.has_value();
    weights = weights || mesh.weights.has_value();
  }
  // All or nothing: a set past any allocator's limit (even before its free runs count) is
  // left to the inserts, which refuse the mesh that does not fit.
  const auto fits = [](const RangeAllocator& allocator, std::uint64_t granules) {
    return granules * allocator.granule() <= UINT32_MAX &&
           granules <= allocator.max_capacity() - allocator.capacity();
  };
  if (!fits(vertices_, vertex_granules) || !fits(indices_, index_granules) ||
      !fits(ranges_, range_count)) {
    return;
  }
  // One run as long as the set, given straight back: the allocator grows once, and each mesh
  // then takes its run in place, where it would have after the doublings.
  const auto make_room = [](RangeAllocator& allocator, std::uint64_t granules) {
    if (granules == 0) return;
    const auto run = allocator.allocate(static_cast<std::uint32_t>(granules * allocator.granule()));
    if (run) allocator.free(*run);
  };
  make_room(vertices_, vertex_granules);
  make_room(indices_, index_granules);
  make_room(ranges_, range_count);
  // The allocators stay within what the stores can hold, so these growths are not refused.
  const std::pair<StoreKind, std::uint64_t> sizes[] = {
      {StoreKind::Uvs, uvs ? vertex_capacity() * 4 : 0},
      {StoreKind::Colours, colours ? vertex_capacity() * 8 : 0},
      {StoreKind::TerrainWeights, weights ? vertex_capacity() * 12 : 0},
      {StoreKind::Positions, vertex_capacity() * 12},
      {StoreKind::Normals, vertex_capacity() * 4},
      {StoreKind::Indices, std::uint64_t{INDEX_GRANULE} * indices_.capacity() * 4},
      {StoreKind::DrawRanges, std::uint64_t{ranges_.capacity()} * sizeof(GpuRange)},
      {StoreKind::Meshes, (rows_.size() + meshes.size()) * sizeof(GpuMesh)},
  };
  for (const auto& [kind, bytes] : sizes) {
    if (bytes > 0 && bytes <= stores.max_bytes(kind)) (void)stores.ensure(kind, bytes);
  }
  rows_.reserve(rows_.size() + meshes.size());
}

std::expected<MergedRun, GeometryError> Geometry::insert_merged(
    std::span<const std::uint32_t> indices, std::span<const CookedSourceRange> level0,
    std::span<const MergedLevel> further, StoreSink& stores) {
  limit(stores);
  if (indices.size() > UINT32_MAX)
    return std::unexpected(store_full(stores.refuse(StoreKind::Indices, indices.size_bytes())));
  const auto index_run = indices_.allocate(static_cast<std::uint32_t>(indices.size()));
  if (!index_run)
    return std::unexpected(refused(index_run.error(), std::array{StoreKind::Indices}, stores));
  MergedPlan plan = plan_merged(level0, further, index_run->first);
  const auto range_run = ranges_.allocate(static_cast<std::uint32_t>(plan.ranges.size()));
  if (!range_run) {
    indices_.free(*index_run);
    return std::unexpected(refused(range_run.error(), std::array{StoreKind::DrawRanges}, stores));
  }
  for (const auto& [kind, bytes] :
       {std::pair{StoreKind::Indices, std::uint64_t{INDEX_GRANULE} * indices_.capacity() * 4},
        std::pair{StoreKind::DrawRanges, std::uint64_t{ranges_.capacity()} * sizeof(GpuRange)}}) {
    if (auto grown = stores.ensure(kind, bytes); !grown) {
      indices_.free(*index_run);
      ranges_.free(*range_run);
      return std::unexpected(store_full(grown.error()));
    }
  }
  if (!indices.empty()) stores.write_records(StoreKind::Indices, index_run->first, indices);
  if (!plan.ranges.empty())
    stores.write_records(StoreKind::DrawRanges, range_run->first,
                         std::span<const GpuRange>(plan.ranges));
  return MergedRun{.ranges = std::move(plan.ranges),
                   .indices = *index_run,
                   .range_run = *range_run,
                   .lod_errors = plan.lod_errors,
                   .levels = plan.levels,
                   .shadow_from = plan.shadow_from};
}

std::expected<std::uint32_t, GeometryError> Geometry::reserve_run(
    const MergedRun& run, std::span<const std::array<std::uint16_t, 4>> colours,
    std::span<const std::uint32_t> materials, std::uint32_t vertex_count,
    const std::array<float, 4>& sphere, std::uint32_t material_base, StoreSink& stores) {
  QM_ASSERT(run.levels > 0, "a merged run of {} levels", run.levels);
  QM_ASSERT(colours.empty() || colours.size() == vertex_count,
            "{} colours for a run of {} vertices", colours.size(), vertex_count);
  QM_ASSERT(materials.empty() || materials.size() == vertex_count,
            "{} material numbers for a run of {} vertices", materials.size(), vertex_count);
  limit(stores);
  // Under motion the run's halves take turns holding this and last frame's positions.
  const std::uint64_t taken = std::uint64_t{vertex_count} << (doubled_ ? 1 : 0);
  constexpr std::array kStores = {StoreKind::Positions, StoreKind::Normals, StoreKind::Colours,
                                  StoreKind::Uvs};
  if (taken > UINT32_MAX)
    return std::unexpected(store_full(stores.refuse(StoreKind::Positions, taken * 12)));
  const auto vertex_run = vertices_.allocate(static_cast<std::uint32_t>(taken));
  if (!vertex_run) return std::unexpected(refused(vertex_run.error(), kStores, stores));
  for (StoreKind kind : kStores) {
    if (auto grown = stores.ensure(kind, vertex_capacity() * element_bytes(kind)); !grown) {
      vertices_.free(*vertex_run);
      return std::unexpected(store_full(grown.error()));
    }
  }
  MeshRow row;
  row.ranges = run.ranges;
  row.mesh = GpuMesh{.sphere = sphere,
                     .base_vertex = vertex_run->first,
                     .first_range = run.range_run.first,
                     .lod_count = run.levels,
                     .submesh_count = static_cast<std::uint32_t>(run.ranges.size() / run.levels),
                     .flags = MESH_COLOURS | MESH_MATERIALS | (doubled_ ? MESH_PREVIOUS : 0),
                     .vertex_count = vertex_count,
                     .material_base = material_base,
                     .shadow_from = run.shadow_from,
                     .lod_errors = run.lod_errors};
  row.vertices = *vertex_run;
  row.owns_runs = false;
  auto id = add_row(std::move(row), stores);
  if (!id) {
    vertices_.free(*vertex_run);
    return std::unexpected(id.error());
  }
  if (vertex_count > 0 && !colours.empty())
    stores.write_records(StoreKind::Colours, vertex_run->first, colours);
  if (!materials.empty()) stores.write_records(StoreKind::Uvs, vertex_run->first, materials);
  return id;
}

void Geometry::remove(std::uint32_t id) {
  if (id >= rows_.size() || !rows_[id]) return;
  const MeshRow& row = *rows_[id];
  triangles_ -= level0_triangles(row.ranges, row.mesh.submesh_count);
  vertices_.free(row.vertices);
  if (row.owns_runs) {
    indices_.free(row.indices);
    ranges_.free(row.range_run);
  }
  rows_[id].reset();
  free_ids_.push_back(id);
}

void Geometry::remove_merged(const MergedRun& run) {
  indices_.free(run.indices);
  ranges_.free(run.range_run);
}

// ---------------------------------------------------------------------------------------------

namespace geometry {

std::expected<CookedMesh, CookedError> add_cooked_mesh(
    Geometry& geometry, Materials& materials, StoreSink& stores, const qm_assets::MeshAsset& mesh,
    std::string_view name, std::uint32_t terrain_set, TextureNames& textures) {
  const auto failed = [&](GeometryError error) {
    return std::unexpected(CookedError{CookedError::Mesh{std::string(name), std::move(error)}});
  };
  std::vector<GpuMaterial> converted = convert_materials(mesh, textures);
  for (GpuMaterial& m : converted)
    if ((m.flags & MATERIAL_TERRAIN) != 0) m.terrain_set = terrain_set;
  const auto inserted = materials.insert(converted, stores);
  if (!inserted)
    return failed(GeometryError{GeometryError::StoreFull{inserted.error().to_string()}});
  const auto id = geometry.insert(mesh, inserted->first, stores);
  if (!id) {
    materials.free(*inserted);
    return failed(id.error());
  }
  return CookedMesh{.id = *id, .material_base = inserted->first, .materials = *inserted};
}

}  // namespace geometry

}  // namespace qm_render::scene
