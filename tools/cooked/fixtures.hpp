#pragma once
// Test fixtures: valid cooked containers of every kind the asset readers know, small enough to
// build in a test, and whole cooked folders (containers, "manifest.json", area selections) for
// tests that load by asset name. Every builder gives either the finished file's bytes or the
// ContainerParts, so a test can break one section and encode the rest unchanged.
//
// Test-only: a fixture that cannot be built is a bug in the test, so builders throw
// std::runtime_error instead of returning errors.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assets/chunk.hpp"
#include "assets/container.hpp"
#include "assets/mesh.hpp"
#include "assets/texture.hpp"

namespace qm_cooked {

using Bytes = std::vector<std::byte>;

// The container's file bytes, and the same parsed from a fresh aligned buffer.
Bytes encode(const qm_assets::ContainerParts& parts);
qm_assets::CookedContainer parse(std::span<const std::byte> bytes);
// Replaces (or, with no bytes, removes) the first section with `tag`; appends when absent.
void set_section(qm_assets::ContainerParts& parts, qm_assets::SectionTag tag,
                 std::optional<Bytes> bytes);
Bytes section_of(const qm_assets::ContainerParts& parts, qm_assets::SectionTag tag);

// Record sections.
template <class R>
Bytes records(const std::vector<R>& list) {
  return qm_assets::encode_records(std::span<const R>(list));
}
Bytes strings(const std::vector<std::string>& texts);

// ---------------------------------------------------------------------------------------------
// Meshes

struct BoxOptions {
  float half_size = 0.5f;
  bool wide_indices = false;  // 4-byte indices
  bool tangents = false;
  bool uvs = false;
  bool uvs_half_float = false;
  bool colours = false;
  bool weights = false;
  std::uint32_t submeshes = 1;  // the box's 6 faces split into this many runs (1 to 6)
  std::uint32_t levels = 1;     // every level draws the whole box
  std::string texture{};        // base colour texture asset name of every material, if any
};
// A box of 24 vertices and 36 indices with one material per submesh; every face winds
// counter-clockwise seen from outside.
qm_assets::MeshData box_mesh(const BoxOptions& options = {});
// A flat grid of `quads` x `quads` quads (for large meshes in benchmarks).
qm_assets::MeshData grid_mesh(std::uint32_t quads, bool wide_indices = true);
Bytes mesh_file(const qm_assets::MeshData& data);
qm_assets::ContainerParts mesh_parts(const qm_assets::MeshData& data);

// ---------------------------------------------------------------------------------------------
// Regions and chunks

struct RegionSpec {
  std::uint32_t cells = 4;
  std::uint32_t border = 1;
  float height = 0.0f;  // every sample, unless `heights` gives them one by one
  std::vector<std::string> strings{"ground"};
  // S x S samples (S = cells + 2 border + 1) row by row, for sloped ground; empty: `height`.
  std::vector<float> heights{};
};

struct ChunkSpec {
  qm_assets::ChunkHeader header{.tiles_x = 2, .tiles_z = 2};
  std::vector<std::string> strings{};
  std::vector<qm_assets::TerrainSlotRecord> terrain_slots =
      std::vector<qm_assets::TerrainSlotRecord>(12);
  std::vector<Bytes> pieces{};      // each a whole container (a mesh)
  std::uint32_t piece_padding = 0;  // bytes before the first piece in PIEC
  std::vector<qm_assets::InstanceRecord> instances{};
  std::vector<qm_assets::TintRecord> tints{};
  std::vector<qm_assets::CoverRecord> cover{};
  std::vector<qm_assets::TileSoundRecord> tile_sounds{};
  std::vector<qm_assets::SurfaceSoundRecord> surface_sounds{};
  std::vector<qm_assets::EmitterRecord> emitters{};
  std::vector<qm_assets::WaterVertexRecord> water_vertices{};
  std::vector<std::uint32_t> water_indices{};
  std::vector<std::int32_t> light_planes{};
  std::vector<float> light_elevations{};
  Bytes light_cover{};
  std::vector<qm_assets::LightEdgeRecord> light_edges{};
  std::vector<qm_assets::LightSourceRecord> light_sources{};
  std::vector<qm_assets::LightFittingRecord> light_fittings{};
  std::vector<qm_assets::HaloRecord> halos{};
  std::vector<qm_assets::AmbientSourceRecord> ambient_sources{};
  std::vector<qm_assets::DriftLookRecord> drift_looks{};
  std::vector<qm_assets::DoorLeafRecord> door_leaves{};
};

// A region part of the given size with flat heights.
RegionSpec sample_region(std::uint32_t cells = 4, std::uint32_t border = 1);
// A chunk that uses every table: two box pieces (the second unaligned inside PIEC), instances
// of both pieces and of a mesh by name, a tint palette, a door leaf, tile, surface and emitter
// sounds, a water quad, two light planes with sources, fittings, edges and a halo, ambient
// sources, drift looks and a textured terrain slot.
ChunkSpec sample_chunk();
// A chunk of `tiles` x `tiles` with `instances` instances of `pieces` grid pieces (benchmarks).
ChunkSpec large_chunk(std::uint32_t tiles, std::uint32_t pieces, std::uint32_t piece_quads,
                      std::uint32_t instances);
// A region container: the region part (when given) and the chunk part.
qm_assets::ContainerParts region_parts(const std::optional<RegionSpec>& region,
                                       const ChunkSpec& chunk);
Bytes region_file(const std::optional<RegionSpec>& region, const ChunkSpec& chunk);

// ---------------------------------------------------------------------------------------------
// Textures and fonts

// Hand-made 4 x 4 blocks of one colour: BC7 mode 6, BC5 (two BC4 halves), BC4.
Bytes bc7_block(std::array<std::uint8_t, 4> rgba);
Bytes bc5_block(std::uint8_t red, std::uint8_t green);
Bytes bc4_block(std::uint8_t red);

struct Ktx2Spec {
  std::uint32_t vk_format = 146;
  std::uint32_t width = 4;
  std::uint32_t height = 4;
  std::uint32_t level_count = 1;
  std::uint32_t face_count = 1;
  std::uint32_t supercompression = 0;
  std::vector<Bytes> levels{};  // level 0 first; the file stores them smallest first
  bool data_format_descriptor = true;
};
Bytes ktx2_file(const Ktx2Spec& recipe);

struct TextureSpec {
  std::uint32_t format = 1;
  std::uint32_t role = 1;
  std::uint32_t width = 16;
  std::uint32_t height = 16;
  std::uint32_t levels = 1;
  std::array<std::uint32_t, 3> carried{};
};
// The matching KTX2 description with every level filled with one-colour blocks.
Ktx2Spec texture_ktx2(const TextureSpec& recipe);
qm_assets::ContainerParts texture_parts(const TextureSpec& recipe);
Bytes texture_file(const TextureSpec& recipe);

qm_assets::ContainerParts font_parts(std::string_view licence, std::span<const std::byte> font);
Bytes font_file(std::string_view licence, std::span<const std::byte> font);

// ---------------------------------------------------------------------------------------------
// Cooked folders

struct CookedAsset {
  std::string name{};  // "mesh:box"
  std::string kind{};  // "mesh"
  Bytes bytes{};
  std::string file{};  // relative path; derived from the name when empty
};

struct CookedSelectionSpec {
  std::string area{};  // "world:ring"
  std::vector<std::string> assets{};
  std::string file_name{};  // under "selections"; derived from the area's short name when empty
};

struct CookedFolder {
  std::vector<CookedAsset> assets{};
  std::vector<CookedSelectionSpec> selections{};
  std::optional<std::string> revision{};
  std::uint32_t format = 3;
};

// A box mesh, a texture, a font, a region with its chunk and two pieces, one selection naming
// them all ("world:test") and a revision.
CookedFolder sample_cooked_folder();
// A yard of 16 x 16 tiles: piece 0 a 16 x 16 m ground grid from (0, 0) to (16, 16) (the mesh
// `yard_floor`), piece 1 a 2 m box standing at the yard's centre and casting shadows.
ChunkSpec yard_chunk();
qm_assets::MeshData yard_floor();
// What `qm-cooked-fixture sample` writes: the sample folder, plus the yard as "region:yard", its
// box as "mesh:yard-box" and a selection "world:yard" naming the box.
CookedFolder sample_tool_folder();
// Writes the containers, "manifest.json" and the selections into `dir` (created as needed).
// Gives the relative file of every asset in `folder.assets` order.
std::vector<std::string> write_cooked_folder(const std::filesystem::path& dir,
                                             const CookedFolder& folder);
// The text of the manifest that write_cooked_folder writes.
std::string manifest_json(const CookedFolder& folder);
// The relative file an asset is written to.
std::string cooked_file_of(const CookedAsset& asset);
// Writes one file the way the folder writer does: beside it, then renamed over it.
void write_cooked_file(const std::filesystem::path& path, std::span<const std::byte> bytes);

}  // namespace qm_cooked
