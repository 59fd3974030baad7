#pragma once
// Cooked meshes: one shared vertex array in separate streams, one index array, submeshes each
// drawn with one material, and levels of detail that reuse the vertices with other index
// ranges. The reader refuses any file whose tables disagree, so the renderer can upload the
// arrays without further checks; the encoder writes the same layout from an owned MeshData.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "assets/container.hpp"
#include "assets/records.hpp"
#include "assets/strings.hpp"

namespace qm_assets {

// Stream flags of the mesh header.
inline constexpr std::uint32_t kStreamTangents = 1;
inline constexpr std::uint32_t kStreamUvs = 2;
inline constexpr std::uint32_t kStreamUvsHalf = 4;  // UVs are half floats, else unorm16
inline constexpr std::uint32_t kStreamColours = 8;
inline constexpr std::uint32_t kStreamWeights = 16;

struct MeshHeader {
  std::uint32_t vertex_count = 0;
  std::uint32_t index_count = 0;
  std::uint32_t index_width = 0;  // bytes per index: 2 or 4
  std::uint32_t stream_flags = 0;
  std::uint32_t submesh_count = 0;
  std::uint32_t level_count = 0;
  std::uint32_t material_count = 0;
  std::uint32_t reserved_28 = 0;
  std::array<float, 3> bounds_min{};
  float bounding_radius = 0;  // about the centre of the bounds
  std::array<float, 3> bounds_max{};
  std::uint32_t reserved_60 = 0;

  static constexpr std::size_t kSize = 64, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.vertex_count), v(s.index_count), v(s.index_width), v(s.stream_flags), v(s.submesh_count);
    v(s.level_count), v(s.material_count), v(s.reserved_28), v(s.bounds_min), v(s.bounding_radius);
    v(s.bounds_max), v(s.reserved_60);
  }
};

struct Position {
  std::array<float, 3> xyz{};
  static constexpr std::size_t kSize = 12, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.xyz);
  }
};

// A unit normal as two snorm16 values of its octahedral mapping: x in the low half, y in the high.
struct OctNormal {
  std::uint32_t packed = 0;
  static constexpr std::size_t kSize = 4, kAlign = 2;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.packed);
  }
};

struct PackedTangent {
  std::array<std::uint16_t, 4> values{};
  static constexpr std::size_t kSize = 8, kAlign = 2;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.values);
  }
};

struct PackedUv {
  std::uint16_t u = 0, v = 0;
  static constexpr std::size_t kSize = 4, kAlign = 2;
  template <class S, class V>
  static constexpr void fields(S& s, V&& f) {
    f(s.u), f(s.v);
  }
};

struct PackedColour {
  std::array<std::uint16_t, 4> rgba{};  // unorm16
  static constexpr std::size_t kSize = 8, kAlign = 2;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.rgba);
  }
};

// One unorm8 weight per terrain layer slot of the owning chunk.
struct VertexWeights {
  std::array<std::uint8_t, 12> weights{};
  static constexpr std::size_t kSize = 12, kAlign = 1;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.weights);
  }
};

using SubmeshMaterial = std::uint32_t;  // the material index of a submesh
using LevelRecord = float;              // a level's error; level 0 is the most detailed

struct DrawRange {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  static constexpr std::size_t kSize = 8, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.first), v(s.count);
  }
};

// Texture wrap modes and filter of a material slot.
inline constexpr std::uint8_t kWrapClamp = 1;
inline constexpr std::uint8_t kWrapMirror = 2;     // anything else repeats
inline constexpr std::uint8_t kFilterNearest = 1;  // anything else is linear

struct TextureSlot {
  std::uint32_t texture = kNoString;  // texture asset name
  std::uint8_t unused = 0;
  std::uint8_t wrap_u = 0;
  std::uint8_t wrap_v = 0;
  std::uint8_t filter = 0;
  std::uint32_t carried = 2;
  static constexpr std::size_t kSize = 12, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.texture), v(s.unused), v(s.wrap_u), v(s.wrap_v), v(s.filter), v(s.carried);
  }
};

inline constexpr std::uint32_t kAlphaOpaque = 0;
inline constexpr std::uint32_t kAlphaMask = 1;
inline constexpr std::uint32_t kAlphaBlend = 2;

struct MeshMaterialRecord {
  std::array<float, 4> base_colour{1, 1, 1, 1};
  std::array<float, 3> emissive{};
  float metallic = 0;
  float roughness = 1;
  float alpha_cutoff = 0.5f;
  float carried_40 = 1;
  float carried_44 = 1;
  std::array<float, 3> reference_colour{};
  float map_mean = 0;
  std::uint32_t alpha_mode = kAlphaOpaque;
  std::uint32_t flags = 0;  // 2 unlit, 4 glow, 16 reference colour, 32 map mean, 64 flat shading
  std::uint32_t name = kNoString;
  std::uint32_t name_2 = kNoString;
  std::array<TextureSlot, 5> slots{};  // slot 0 is the base colour texture
  std::uint32_t carried_140 = 0;

  static constexpr std::size_t kSize = 144, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.base_colour), v(s.emissive), v(s.metallic), v(s.roughness), v(s.alpha_cutoff),
        v(s.carried_40);
    v(s.carried_44), v(s.reference_colour), v(s.map_mean), v(s.alpha_mode), v(s.flags), v(s.name);
    v(s.name_2), v(s.slots), v(s.carried_140);
  }
  // The seven string indices the reader proves, in file order.
  std::array<std::uint32_t, 7> string_indices() const {
    return {name,
            name_2,
            slots[0].texture,
            slots[1].texture,
            slots[2].texture,
            slots[3].texture,
            slots[4].texture};
  }
};

// The index array, 2 or 4 bytes per index by the header's width.
class IndexView {
 public:
  IndexView() = default;
  IndexView(std::uint32_t width, std::span<const std::byte> bytes) : width_(width), bytes_(bytes) {}
  std::uint32_t width() const { return width_; }
  std::size_t size() const { return width_ == 0 ? 0 : bytes_.size() / width_; }
  std::uint32_t operator[](std::size_t i) const;
  std::span<const std::byte> bytes() const { return bytes_; }

 private:
  std::uint32_t width_ = 0;
  std::span<const std::byte> bytes_{};
};

// A parsed mesh: the header and zero-copy views into the container, valid while it lives.
struct MeshAsset {
  MeshHeader header{};
  IndexView indices{};
  Records<Position> positions{};
  Records<OctNormal> normals{};
  std::optional<Records<PackedTangent>> tangents{};
  std::optional<Records<PackedUv>> uvs{};
  std::optional<Records<PackedColour>> colours{};
  std::optional<Records<VertexWeights>> weights{};
  Records<SubmeshMaterial> submeshes{};
  Records<LevelRecord> levels{};
  Records<DrawRange> draw_ranges{};  // level-major: record l * S + s is submesh s at level l
  Records<MeshMaterialRecord> materials{};
  StringTable strings{};

  static AssetResult<MeshAsset> parse(const CookedContainer& container);
  // One optional stream: its presence must match `flag` in `flags` ("the {label} don't match
  // the header"); when present it is viewed as records of R.
  template <class R>
  static AssetResult<std::optional<Records<R>>> stream(const CookedContainer& container,
                                                       std::uint32_t flags, SectionTag tag,
                                                       std::uint32_t flag, std::string_view label);
  // The cross-checks between the tables and the header; parse runs them last.
  static AssetResult<void> validate(const MeshAsset& mesh);
  // True when some index in [begin, end) of `indices` is at or above `vertex_count`.
  static bool check_indices(const IndexView& indices, std::size_t begin, std::size_t end,
                            std::uint32_t vertex_count);
};

// The octahedral normal word of (x, y, z).
std::uint32_t encode_octahedral_normal(float x, float y, float z);
// The unit normal of an octahedral normal word.
std::array<float, 3> decode_octahedral_normal(std::uint32_t packed);

// An owned mesh, the writable counterpart of MeshAsset.
struct MeshData {
  std::variant<std::vector<std::uint16_t>, std::vector<std::uint32_t>> indices{};
  std::vector<Position> positions{};
  std::vector<OctNormal> normals{};
  std::vector<SubmeshMaterial> submesh_materials{};
  std::vector<LevelRecord> levels{};
  std::vector<DrawRange> draw_ranges{};
  std::vector<MeshMaterialRecord> materials{};
  std::vector<std::string> strings{};
  std::optional<std::vector<PackedTangent>> tangents{};
  std::optional<std::vector<PackedUv>> uvs{};
  std::optional<std::vector<PackedColour>> colours{};
  std::optional<std::vector<VertexWeights>> weights{};
  std::array<float, 3> bounds_min{};
  std::array<float, 3> bounds_max{};
  float bounding_radius = 0;
  bool uvs_half_float = false;
};

namespace mesh {
// The bytes of a mesh container for `data`. The data is not checked (a MeshData whose counts
// disagree gives a file that MeshAsset::parse refuses); only the 32-bit limits of the file are.
AssetResult<std::vector<std::byte>> encode(const MeshData& data,
                                           const std::array<std::byte, 32>& header_bytes = {});
}  // namespace mesh

// ---------------------------------------------------------------------------------------------

template <class R>
AssetResult<std::optional<Records<R>>> MeshAsset::stream(const CookedContainer& container,
                                                         std::uint32_t flags, SectionTag tag,
                                                         std::uint32_t flag,
                                                         std::string_view label) {
  const auto bytes = container.find(tag);
  if (bytes.has_value() != ((flags & flag) != 0)) {
    return asset_fail("the " + std::string(label) + " don't match the header");
  }
  if (!bytes) return std::optional<Records<R>>();
  auto view = cast_records<R>(*bytes, label);
  if (!view) return std::unexpected(std::move(view).error());
  return std::optional<Records<R>>(*view);
}

}  // namespace qm_assets
