#include "render/scene/geometry_plan.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace qm_render::scene {

std::string GeometryError::to_string() const {
  if (const auto* many = std::get_if<TooManyLevels>(&value))
    return fmt::format("a mesh with {} levels; at most {} are kept", many->levels, MAX_LEVELS);
  return std::get<StoreFull>(value).text;
}

std::expected<void, GeometryError> check_levels(const qm_assets::MeshAsset& mesh) {
  if (mesh.header.level_count > MAX_LEVELS)
    return std::unexpected(GeometryError{GeometryError::TooManyLevels{mesh.header.level_count}});
  return {};
}

std::vector<std::uint32_t> widen_indices(const qm_assets::IndexView& indices) {
  std::vector<std::uint32_t> out(indices.size());
  if (out.empty()) return out;
  const std::span<const std::byte> bytes = indices.bytes();
  if (indices.width() == 4) {
    std::memcpy(out.data(), bytes.data(), out.size() * 4);  // little-endian, as the GPU reads
  } else {
    // Rows of a fixed length, so that -O2's cheap vectoriser widens them a row at a time.
    constexpr std::size_t kRow = 16;
    const std::size_t whole = out.size() / kRow * kRow;
    for (std::size_t row = 0; row < whole; row += kRow) {
      std::uint16_t narrow[kRow];
      std::memcpy(narrow, bytes.data() + 2 * row, sizeof narrow);
      for (std::size_t i = 0; i < kRow; ++i) out[row + i] = narrow[i];
    }
    for (std::size_t i = whole; i < out.size(); ++i) {
      std::uint16_t narrow;
      std::memcpy(&narrow, bytes.data() + 2 * i, sizeof narrow);
      out[i] = narrow;
    }
  }
  return out;
}

std::uint64_t level0_triangles(std::span<const GpuRange> ranges, std::uint32_t submesh_count) {
  std::uint64_t triangles = 0;
  const std::size_t level0 = std::min<std::size_t>(ranges.size(), submesh_count);
  for (std::size_t i = 0; i < level0; ++i) triangles += ranges[i].index_count / 3;
  return triangles;
}

MeshPlan plan_mesh(const qm_assets::MeshAsset& mesh, const MeshPlace& place,
                   std::uint32_t material_base) {
  const qm_assets::MeshHeader& h = mesh.header;
  MeshPlan plan;
  plan.indices = widen_indices(mesh.indices);
  const std::size_t submeshes = mesh.submeshes.size();
  plan.ranges.reserve(mesh.draw_ranges.size());
  std::size_t n = 0;
  for (const qm_assets::DrawRange range : mesh.draw_ranges) {
    plan.ranges.push_back(GpuRange{.first_index = range.first + place.first_index,
                                   .index_count = range.count,
                                   .material = mesh.submeshes[n % submeshes],
                                   .reserved = 0});
    ++n;
  }
  std::uint32_t flags = 0;
  if (mesh.uvs) {
    flags |= MESH_UVS;
    if ((h.stream_flags & qm_assets::kStreamUvsHalf) != 0) flags |= MESH_UV_F16;
  }
  if (mesh.colours) flags |= MESH_COLOURS;
  if (mesh.weights) flags |= MESH_WEIGHTS;
  GpuMesh& m = plan.mesh;
  for (std::size_t axis = 0; axis < 3; ++axis)
    m.sphere[axis] = (h.bounds_min[axis] + h.bounds_max[axis]) / 2;
  m.sphere[3] = h.bounding_radius;
  m.base_vertex = place.base_vertex;
  m.first_range = place.first_range;
  m.lod_count = h.level_count;
  m.submesh_count = static_cast<std::uint32_t>(submeshes);
  m.flags = flags;
  m.vertex_count = h.vertex_count;
  m.material_base = material_base;
  m.shadow_from = 0;
  for (std::size_t l = 0; l < mesh.levels.size() && l < MAX_LEVELS; ++l)
    m.lod_errors[l] = mesh.levels[l];
  plan.triangles = level0_triangles(plan.ranges, m.submesh_count);
  return plan;
}

MergedPlan plan_merged(std::span<const CookedSourceRange> level0,
                       std::span<const MergedLevel> further, std::uint32_t first_index) {
  MergedPlan plan;
  const auto take = [&](std::span<const CookedSourceRange> ranges, float error) {
    plan.lod_errors[plan.levels++] = error;
    for (const CookedSourceRange& r : ranges)
      plan.ranges.push_back(GpuRange{.first_index = r.first_index + first_index,
                                     .index_count = r.index_count,
                                     .material = r.material,
                                     .reserved = 0});
  };
  take(level0, 0.0f);
  for (const MergedLevel& level : further) {
    if (plan.levels == MAX_LEVELS) break;
    take(level.ranges, level.error);
  }
  plan.shadow_from = further.empty() ? 0 : 1;
  return plan;
}

}  // namespace qm_render::scene
