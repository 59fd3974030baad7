/*
 * Turns a mesh container into a MeshAsset of zero-copy views, refusing any file whose tables
 * disagree, and writes the same layout back from a MeshData. `parse` reads the header and every
 * section, then hands the result to `validate`, which uses `check_indices` for its costliest test.
 * The octahedral normal pair maps a direction to the packed 32-bit word stored in the "NRM "
 * stream and back. `mesh::encode` fills a MeshHeader from the data's sizes and passes the sections
 * to `CookedContainer::encode`.
 */
#include "assets/mesh.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "base/bytes.hpp"

namespace qm_assets {

// Reads index i as little-endian from byte 2*i or 4*i; any width other than 2 is read as 4 bytes,
// so this relies on `parse` having refused other widths.
std::uint32_t IndexView::operator[](std::size_t i) const {
  return width_ == 2 ? qm::load_le<std::uint16_t>(bytes_.subspan(2 * i, 2).data())
                     : qm::load_le<std::uint32_t>(bytes_.subspan(4 * i, 4).data());
}

// Each QM_TRY returns the first failure unchanged, so a file is refused at the earliest section
// that fails; the cross-table checks run only once every view exists.
AssetResult<MeshAsset> MeshAsset::parse(const CookedContainer& container) {
  QM_TRY(expect_kind(container, AssetKind::Mesh));
  const auto head = QM_TRY(header_section(container, "MESH", MeshHeader::kSize, "mesh header"));
  MeshAsset mesh;
  mesh.header = RecordLayout<MeshHeader>::load(head.data());
  const std::uint32_t flags = mesh.header.stream_flags;

  const auto index_bytes = QM_TRY(container.section("IDX "));
  const std::uint32_t width = mesh.header.index_width;
  // Tested before the casts so the element type below, and IndexView's division by the width, only
  // ever see 2 or 4.
  if (width != 2 && width != 4) return asset_fail(fmt::format("{}-byte indices", width));
  // The view checks of the record views, for an element type chosen by the header.
  if (width == 2) {
    QM_TRY(cast_records<std::uint16_t>(index_bytes, "indices"));
  } else {
    QM_TRY(cast_records<std::uint32_t>(index_bytes, "indices"));
  }
  // The view keeps a span into the container's bytes, not a copy, so the mesh must not outlive the
  // container.
  mesh.indices = IndexView(width, index_bytes);

  mesh.positions = QM_TRY(section_records<Position>(container, "POS ", "positions"));
  mesh.normals = QM_TRY(section_records<OctNormal>(container, "NRM ", "normals"));
  // An optional stream must be present exactly when its header flag is set; the half-float UV flag
  // is not looked at here.
  mesh.tangents =
      QM_TRY(stream<PackedTangent>(container, flags, "TAN ", kStreamTangents, "tangents"));
  mesh.uvs = QM_TRY(stream<PackedUv>(container, flags, "UV0 ", kStreamUvs, "UVs"));
  mesh.colours = QM_TRY(stream<PackedColour>(container, flags, "COL ", kStreamColours, "colours"));
  mesh.weights = QM_TRY(stream<VertexWeights>(container, flags, "WGT ", kStreamWeights, "weights"));
  mesh.submeshes = QM_TRY(section_records<SubmeshMaterial>(container, "SUBM", "submeshes"));
  mesh.levels = QM_TRY(section_records<LevelRecord>(container, "LODS", "levels"));
  mesh.draw_ranges = QM_TRY(section_records<DrawRange>(container, "DRAW", "draw ranges"));
  mesh.materials = QM_TRY(section_records<MeshMaterialRecord>(container, "MATL", "materials"));
  const auto strings_bytes = QM_TRY(container.section("STR "));
  mesh.strings = QM_TRY(StringTable::parse(strings_bytes));
  QM_TRY(validate(mesh));
  return mesh;
}

// An empty or reversed range holds no index, so it is never reported as bad.
bool MeshAsset::check_indices(const IndexView& indices, std::size_t begin, std::size_t end,
                              std::uint32_t vertex_count) {
  // This pass dominates a mesh's parse. The scans keep one running value per lane of a fixed
  // row, which the compiler turns into vector code at -O2 without a reduction per row (a
  // plain loop stays scalar there); the rows' tail is scanned one index at a time. Baseline
  // x86-64 (SSE2) has an unsigned 16-bit maximum but no unsigned 32-bit compare, hence the
  // sign flip that maps unsigned order onto signed order for 32-bit indices.
  if (begin >= end) return false;
  const std::byte* p = indices.bytes().data();
  std::size_t i = begin;
  if (indices.width() == 2) {
    // With more than 65535 vertices, even 0xFFFF is a valid vertex (say 70000 vertices), so a
    // 16-bit array cannot be out of range.
    if (vertex_count > 0xFFFF) return false;  // no 16-bit index can reach it
    constexpr std::size_t kLanes = 16;
    std::array<std::uint16_t, kLanes> lanes{};
    // Tested as `end - i` rather than `i + kLanes <= end`, so the sum cannot wrap; only whole rows
    // of 16 go through the lanes.
    for (; end - i >= kLanes; i += kLanes) {
      for (std::size_t j = 0; j < kLanes; ++j) {
        lanes[j] = std::max(lanes[j], qm::load_le<std::uint16_t>(p + 2 * (i + j)));
      }
    }
    std::uint16_t top = 0;
    for (; i < end; ++i) top = std::max(top, qm::load_le<std::uint16_t>(p + 2 * i));
    for (const std::uint16_t lane : lanes) top = std::max(top, lane);
    // The lanes start at zero, so with zero vertices any index at all, even 0, reports the range
    // as bad.
    return top >= vertex_count;
  }
  // XOR with the top bit maps unsigned 0 to INT32_MIN and 0xFFFFFFFF to INT32_MAX, keeping order;
  // for 3 vertices the limit is INT32_MIN + 3, and index 0xFFFFFFFF becomes INT32_MAX, which is at
  // or over it.
  const auto limit = static_cast<std::int32_t>(vertex_count ^ 0x80000000u);
  const auto at_or_over = [&](std::size_t k) -> std::uint32_t {
    return static_cast<std::int32_t>(qm::load_le<std::uint32_t>(p + 4 * k) ^ 0x80000000u) >= limit;
  };
  constexpr std::size_t kLanes = 8;
  std::array<std::uint32_t, kLanes> lanes{};
  for (; end - i >= kLanes; i += kLanes) {
    // Each lane ORs in the comparison's 0 or 1, so a lane stays nonzero once any of its indices
    // has failed.
    for (std::size_t j = 0; j < kLanes; ++j) lanes[j] |= at_or_over(i + j);
  }
  std::uint32_t bad = 0;
  for (; i < end; ++i) bad |= at_or_over(i);
  for (const std::uint32_t lane : lanes) bad |= lane;
  return bad != 0;
}

AssetResult<void> MeshAsset::validate(const MeshAsset& mesh) {
  const MeshHeader& h = mesh.header;
  const std::size_t v = h.vertex_count;
  if (mesh.positions.size() != v) return asset_fail("the positions don't match the vertex count");
  // An absent optional stream gives no count and is skipped below; normals are required and always
  // counted.
  const auto stream_count = [](const auto& s) -> std::optional<std::size_t> {
    return s ? std::optional<std::size_t>(s->size()) : std::nullopt;
  };
  const std::pair<std::optional<std::size_t>, std::string_view> streams[] = {
      {mesh.normals.size(), "normals"},        {stream_count(mesh.tangents), "tangents"},
      {stream_count(mesh.uvs), "UVs"},         {stream_count(mesh.colours), "colours"},
      {stream_count(mesh.weights), "weights"},
  };
  for (const auto& [count, label] : streams) {
    if (count && *count != v)
      return asset_fail(fmt::format("the {} don't match the vertex count", label));
  }
  // Refused first, so a mesh with no levels reports this rather than a table mismatch.
  if (h.level_count == 0) return asset_fail("a mesh without levels");
  // Widened to 64 bits: 70000 submeshes at 70000 levels give 4.9e9 ranges, which would wrap in 32
  // bits.
  const std::uint64_t ranges = std::uint64_t{h.submesh_count} * h.level_count;
  if (mesh.indices.size() != h.index_count || mesh.submeshes.size() != h.submesh_count ||
      mesh.levels.size() != h.level_count || mesh.materials.size() != h.material_count ||
      mesh.draw_ranges.size() != ranges) {
    return asset_fail("the mesh's tables don't match its header");
  }
  for (const SubmeshMaterial material : mesh.submeshes) {
    if (material >= h.material_count) return asset_fail("a submesh names a missing material");
  }
  for (const DrawRange range : mesh.draw_ranges) {
    // Summed in 64 bits so first 0xFFFFFFFF with count 2 cannot wrap to 1; a range may end exactly
    // at index_count.
    if (std::uint64_t{range.first} + range.count > h.index_count) {
      return asset_fail("a draw range runs past the indices");
    }
  }
  // The whole index array is checked, including indices that no draw range covers.
  if (check_indices(mesh.indices, 0, mesh.indices.size(), h.vertex_count)) {
    return asset_fail("an index names a missing vertex");
  }
  for (const MeshMaterialRecord& material : mesh.materials) {
    for (const std::uint32_t index : material.string_indices()) {
      // Each of the seven string indices of every material must pass `none_or_valid`.
      if (!mesh.strings.none_or_valid(index))
        return asset_fail("a material names a missing string");
    }
  }
  return {};
}

std::uint32_t encode_octahedral_normal(float x, float y, float z) {
  // Divides by the L1 length to put the point on the octahedron |p|+|q|+|z| = 1; the zero vector
  // has no direction and packs as 0.
  const float l1 = std::fabs(x) + std::fabs(y) + std::fabs(z);
  if (l1 == 0.0f) return 0;
  float p = x / l1;
  float q = y / l1;
  // The lower half is folded over the diagonals: (0, 0, -1) gives p = q = 1 and packs as
  // 0x7FFF7FFF.
  if (z < 0.0f) {
    const auto sign = [](float s) { return s < 0.0f ? -1.0f : 1.0f; };
    const float np = (1.0f - std::fabs(q)) * sign(p);
    const float nq = (1.0f - std::fabs(p)) * sign(q);
    p = np;
    q = nq;
  }
  // std::round takes halves away from zero; a NaN input would make lround undefined, so it
  // is clamped to 0 first.
  const auto snorm = [](float s) -> std::uint16_t {
    if (std::isnan(s)) s = 0.0f;
    const float c = std::clamp(s, -1.0f, 1.0f);
    // The clamp keeps the product within ±32767, so the int16 cast always fits; the uint16 cast
    // keeps its two's-complement bits, so -32767 is stored as 0x8001.
    const auto i = static_cast<std::int16_t>(std::round(c * 32767.0f));
    return static_cast<std::uint16_t>(i);
  };
  return std::uint32_t{snorm(q)} << 16 | snorm(p);
}

std::array<float, 3> decode_octahedral_normal(std::uint32_t packed) {
  const auto unpack = [](std::uint16_t bits) {
    // The clamp matters for 0x8000, whose -32768 / 32767 would fall just below -1.
    return std::clamp(static_cast<float>(static_cast<std::int16_t>(bits)) / 32767.0f, -1.0f, 1.0f);
  };
  float x = unpack(static_cast<std::uint16_t>(packed & 0xFFFF));
  float y = unpack(static_cast<std::uint16_t>(packed >> 16));
  // Inverts the fold: z comes from the L1 constraint, and where it is negative x and y move toward
  // zero by -z; word 0 decodes to (0, 0, 1).
  float z = 1.0f - std::fabs(x) - std::fabs(y);
  const float t = std::max(-z, 0.0f);
  x += x >= 0.0f ? -t : t;
  y += y >= 0.0f ? -t : t;
  const float len = std::sqrt(x * x + y * y + z * z);
  return {x / len, y / len, z / len};
}

namespace mesh {

AssetResult<std::vector<std::byte>> encode(const MeshData& data,
                                           const std::array<std::byte, 32>& header_bytes) {
  MeshHeader h;
  const auto count32 = [](std::size_t n) -> AssetResult<std::uint32_t> {
    // Exactly 0xFFFFFFFF entries still pass; one more is refused.
    if (n > 0xFFFFFFFFu) return asset_fail("a mesh table must hold fewer than 2^32 entries");
    return static_cast<std::uint32_t>(n);
  };
  const std::size_t index_count =
      std::visit([](const auto& list) { return list.size(); }, data.indices);
  h.vertex_count = QM_TRY(count32(data.positions.size()));
  h.index_count = QM_TRY(count32(index_count));
  // The width follows the variant's alternative, not the values held, so a 32-bit list of small
  // indices stays 4 bytes wide.
  h.index_width = std::holds_alternative<std::vector<std::uint16_t>>(data.indices) ? 2 : 4;
  // The half-float flag is set only alongside UVs, so it never appears without the UV stream.
  h.stream_flags = (data.tangents ? kStreamTangents : 0) | (data.uvs ? kStreamUvs : 0) |
                   (data.uvs && data.uvs_half_float ? kStreamUvsHalf : 0) |
                   (data.colours ? kStreamColours : 0) | (data.weights ? kStreamWeights : 0);
  h.submesh_count = QM_TRY(count32(data.submesh_materials.size()));
  h.level_count = QM_TRY(count32(data.levels.size()));
  h.material_count = QM_TRY(count32(data.materials.size()));
  h.bounds_min = data.bounds_min;
  h.bounding_radius = data.bounding_radius;
  h.bounds_max = data.bounds_max;

  ContainerParts parts;
  parts.kind = AssetKind::Mesh;
  parts.header_bytes = header_bytes;
  parts.sections.emplace_back("MESH", encode_records<MeshHeader>({&h, 1}));
  parts.sections.emplace_back("POS ", encode_records(std::span(data.positions)));
  parts.sections.emplace_back("NRM ", encode_records(std::span(data.normals)));
  // Absent optional streams write no section, which is what `MeshAsset::stream` requires when the
  // flag is clear.
  if (data.tangents) parts.sections.emplace_back("TAN ", encode_records(std::span(*data.tangents)));
  if (data.uvs) parts.sections.emplace_back("UV0 ", encode_records(std::span(*data.uvs)));
  if (data.colours) parts.sections.emplace_back("COL ", encode_records(std::span(*data.colours)));
  if (data.weights) parts.sections.emplace_back("WGT ", encode_records(std::span(*data.weights)));
  parts.sections.emplace_back(
      "IDX ",
      std::visit([](const auto& list) { return encode_records(std::span(list)); }, data.indices));
  parts.sections.emplace_back("SUBM", encode_records(std::span(data.submesh_materials)));
  parts.sections.emplace_back("LODS", encode_records(std::span(data.levels)));
  parts.sections.emplace_back("DRAW", encode_records(std::span(data.draw_ranges)));
  parts.sections.emplace_back("MATL", encode_records(std::span(data.materials)));
  // The string table's own encoding can fail; that failure is returned instead of a container.
  parts.sections.emplace_back("STR ", QM_TRY(StringTable::encode(data.strings)));
  return CookedContainer::encode(parts);
}

}  // namespace mesh
}  // namespace qm_assets
