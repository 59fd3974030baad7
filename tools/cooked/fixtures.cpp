#include "tools/cooked/fixtures.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/bytes.hpp"

namespace qm_cooked {

using namespace qm_assets;

namespace {

template <class T>
T must(AssetResult<T> r, std::string_view what) {
  if (!r) throw std::runtime_error(fmt::format("{}: {}", what, r.error().to_string()));
  return std::move(*r);
}

void append(Bytes& out, std::span<const std::byte> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

Bytes text_bytes(std::string_view text) {
  const auto* p = reinterpret_cast<const std::byte*>(text.data());
  return Bytes(p, p + text.size());
}

}  // namespace

Bytes encode(const ContainerParts& parts) {
  return must(CookedContainer::encode(parts), "encoding a container");
}

CookedContainer parse(std::span<const std::byte> bytes) {
  return must(CookedContainer::parse(AlignedBytes::copy_from(bytes)), "parsing a fixture");
}

void set_section(ContainerParts& parts, SectionTag tag, std::optional<Bytes> bytes) {
  auto it = std::find_if(parts.sections.begin(), parts.sections.end(),
                         [&](const auto& s) { return s.first == tag; });
  if (it == parts.sections.end()) {
    if (bytes) parts.sections.emplace_back(tag, std::move(*bytes));
  } else if (bytes) {
    it->second = std::move(*bytes);
  } else {
    parts.sections.erase(it);
  }
}

Bytes section_of(const ContainerParts& parts, SectionTag tag) {
  for (const auto& [t, bytes] : parts.sections) {
    if (t == tag) return bytes;
  }
  throw std::runtime_error("no " + tag.to_text() + " section in the fixture");
}

Bytes strings(const std::vector<std::string>& texts) {
  return must(StringTable::encode(texts), "a string table");
}

// ---------------------------------------------------------------------------------------------
// Meshes

MeshData box_mesh(const BoxOptions& options) {
  MeshData mesh;
  const float s = options.half_size;
  // One face per axis direction: normal, then two edge directions spanning it.
  const std::array<std::array<float, 3>, 6> normals = {
      {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}}};
  std::vector<std::uint32_t> indices;
  for (std::size_t f = 0; f < 6; ++f) {
    const auto n = normals[f];
    // Two axes perpendicular to the normal.
    std::array<float, 3> a{}, b{};
    const std::size_t axis = f / 2;
    a[(axis + 1) % 3] = 1;
    b[(axis + 2) % 3] = 1;
    const auto base = static_cast<std::uint32_t>(mesh.positions.size());
    for (int corner = 0; corner < 4; ++corner) {
      const float u = (corner == 1 || corner == 2) ? 1.0f : -1.0f;
      const float v = (corner >= 2) ? 1.0f : -1.0f;
      Position p;
      for (int k = 0; k < 3; ++k) p.xyz[k] = s * (n[k] + u * a[k] + v * b[k]);
      mesh.positions.push_back(p);
      mesh.normals.push_back({encode_octahedral_normal(n[0], n[1], n[2])});
    }
    // Corners run counter-clockwise round a, b, whose cross product is the positive axis:
    // faces looking down the negative axis take them the other way round, so that every face
    // winds counter-clockwise seen from outside.
    const bool negative = f % 2 == 1;
    const std::array<std::uint32_t, 6> order = negative
                                                   ? std::array<std::uint32_t, 6>{0, 2, 1, 0, 3, 2}
                                                   : std::array<std::uint32_t, 6>{0, 1, 2, 0, 2, 3};
    for (std::uint32_t i : order) indices.push_back(base + i);
  }
  if (options.wide_indices) {
    mesh.indices = indices;
  } else {
    mesh.indices = std::vector<std::uint16_t>(indices.begin(), indices.end());
  }
  const std::size_t vertices = mesh.positions.size();
  if (options.tangents)
    mesh.tangents =
        std::vector<PackedTangent>(vertices, PackedTangent{{65535, 32767, 32767, 65535}});
  if (options.uvs) {
    mesh.uvs.emplace();
    for (std::size_t i = 0; i < vertices; ++i) {
      const bool u1 = i % 4 == 1 || i % 4 == 2, v1 = i % 4 >= 2;
      // 0x3C00 is 1.0 as a half float; 65535 is 1.0 as unorm16.
      const std::uint16_t one = options.uvs_half_float ? 0x3C00 : 65535;
      mesh.uvs->push_back(
          {static_cast<std::uint16_t>(u1 ? one : 0), static_cast<std::uint16_t>(v1 ? one : 0)});
    }
    mesh.uvs_half_float = options.uvs_half_float;
  }
  if (options.colours)
    mesh.colours = std::vector<PackedColour>(vertices, PackedColour{{65535, 32768, 0, 65535}});
  if (options.weights) {
    VertexWeights w;
    w.weights[0] = 255;
    mesh.weights = std::vector<VertexWeights>(vertices, w);
  }

  const std::uint32_t submeshes = std::clamp<std::uint32_t>(options.submeshes, 1, 6);
  const std::uint32_t levels = std::max<std::uint32_t>(options.levels, 1);
  if (!options.texture.empty()) mesh.strings.push_back(options.texture);
  for (std::uint32_t sm = 0; sm < submeshes; ++sm) {
    mesh.strings.push_back(fmt::format("box-{}", sm));
    MeshMaterialRecord m;
    m.base_colour = {0.2f * static_cast<float>(sm + 1), 0.5f, 0.5f, 1.0f};
    m.name = static_cast<std::uint32_t>(mesh.strings.size() - 1);
    if (!options.texture.empty()) m.slots[0].texture = 0;
    mesh.materials.push_back(m);
    mesh.submesh_materials.push_back(sm);
  }
  // Faces split into `submeshes` runs; every level draws them all.
  for (std::uint32_t level = 0; level < levels; ++level) {
    mesh.levels.push_back(0.01f * static_cast<float>(level));
    for (std::uint32_t sm = 0; sm < submeshes; ++sm) {
      const std::uint32_t first_face = sm * 6 / submeshes, end_face = (sm + 1) * 6 / submeshes;
      mesh.draw_ranges.push_back({first_face * 6, (end_face - first_face) * 6});
    }
  }
  mesh.bounds_min = {-s, -s, -s};
  mesh.bounds_max = {s, s, s};
  mesh.bounding_radius = s * std::sqrt(3.0f);
  return mesh;
}

MeshData grid_mesh(std::uint32_t quads, bool wide_indices) {
  MeshData mesh;
  const std::uint32_t side = quads + 1;
  const std::uint32_t up = encode_octahedral_normal(0, 1, 0);
  for (std::uint32_t z = 0; z < side; ++z) {
    for (std::uint32_t x = 0; x < side; ++x) {
      mesh.positions.push_back({{static_cast<float>(x), 0.0f, static_cast<float>(z)}});
      mesh.normals.push_back({up});
    }
  }
  std::vector<std::uint32_t> indices;
  indices.reserve(std::size_t{quads} * quads * 6);
  for (std::uint32_t z = 0; z < quads; ++z) {
    for (std::uint32_t x = 0; x < quads; ++x) {
      const std::uint32_t i = z * side + x;
      for (std::uint32_t k : {i, i + side, i + 1, i + 1, i + side, i + side + 1})
        indices.push_back(k);
    }
  }
  mesh.uvs = std::vector<PackedUv>(mesh.positions.size());
  mesh.tangents = std::vector<PackedTangent>(mesh.positions.size());
  const auto count = static_cast<std::uint32_t>(indices.size());
  if (wide_indices) {
    mesh.indices = std::move(indices);
  } else {
    mesh.indices = std::vector<std::uint16_t>(indices.begin(), indices.end());
  }
  mesh.strings = {"grid"};
  MeshMaterialRecord m;
  m.name = 0;
  mesh.materials = {m};
  mesh.submesh_materials = {0};
  mesh.levels = {0.0f, 0.5f};
  mesh.draw_ranges = {{0, count}, {0, count / 2 / 3 * 3}};
  mesh.bounds_max = {static_cast<float>(quads), 0.0f, static_cast<float>(quads)};
  mesh.bounding_radius = static_cast<float>(quads) * 0.7072f;
  return mesh;
}

Bytes mesh_file(const MeshData& data) { return must(mesh::encode(data), "encoding a mesh"); }

ContainerParts mesh_parts(const MeshData& data) {
  // Taken apart again from the encoder's own output, so tests break exactly what it writes.
  const CookedContainer container = parse(mesh_file(data));
  ContainerParts parts;
  parts.kind = AssetKind::Mesh;
  parts.header_bytes = container.header().header_bytes;
  for (const SectionEntry& e : container.entries()) {
    const auto bytes = container.bytes().subspan(e.offset, e.size);
    parts.sections.emplace_back(e.tag, Bytes(bytes.begin(), bytes.end()));
  }
  return parts;
}

// ---------------------------------------------------------------------------------------------
// Regions and chunks

RegionSpec sample_region(std::uint32_t cells, std::uint32_t border) {
  return RegionSpec{.cells = cells, .border = border, .height = 1.5f, .strings = {"grass", "rock"}};
}

ChunkSpec sample_chunk() {
  ChunkSpec c;
  c.header.tiles_x = 3;
  c.header.tiles_z = 2;
  const std::uint64_t tiles = c.header.tile_count();
  c.strings = {"texture:ground", "mesh:lamp", "sound:wind", "sound:steps", "door-a", "sound:hum"};
  c.terrain_slots[0].texture = 0;
  c.terrain_slots[0].scale = 0.25f;
  c.terrain_slots[0].mean_colour = {0.3f, 0.4f, 0.2f};

  c.pieces.push_back(mesh_file(box_mesh()));
  c.pieces.push_back(mesh_file(
      box_mesh({.half_size = 0.25f, .uvs = true, .colours = true, .submeshes = 2, .levels = 2})));
  c.piece_padding = 4;

  InstanceRecord a;
  a.transform[3] = 1.0f;
  a.piece = 0;
  a.palette = 0;
  a.reach = 40.0f;
  InstanceRecord b;
  b.piece = 1;
  b.tint = 0xFF3366CC;
  b.flags = 1 | (128u << 8);
  b.group = 1;
  b.anchor_x = 2;
  InstanceRecord by_name;
  by_name.piece = kNoIndex;
  by_name.name = 1;
  c.instances = {a, b, by_name};
  c.tints = {TintRecord{{0xFF0000FF, 0xFF00FF00, 0, 0, 0}}};
  c.cover = {CoverRecord{{1, 2, 3, 4}}};
  c.tile_sounds.assign(tiles, TileSoundRecord{});
  c.tile_sounds[0].sounds = {3, kNoString};
  c.surface_sounds = {SurfaceSoundRecord{{0, 0, 0}, kNoString}, SurfaceSoundRecord{{1, 0, 0}, 3}};
  c.emitters = {EmitterRecord{{0, 0, 0}, 5, {}}};
  c.water_vertices = {{{0, 0, 0}, 1, {0, 0.2f, 0.4f, 0.8f}, 0, 0},
                      {{1, 0, 0}, 1, {0, 0.2f, 0.4f, 0.8f}, 0, 0},
                      {{1, 0, 1}, 1, {0, 0.2f, 0.4f, 0.8f}, 0, 0},
                      {{0, 0, 1}, 1, {0, 0.2f, 0.4f, 0.8f}, 0, 0}};
  c.water_indices = {0, 1, 2, 0, 2, 3};
  c.header.min_water_indices = 6;

  c.light_planes = {0, 7};
  c.light_elevations.assign(tiles * 2, 0.0f);
  for (std::size_t i = tiles; i < tiles * 2; ++i)
    c.light_elevations[i] = -500.0f;  // plane 7 only over tile 0
  c.light_elevations[tiles] = 3.0f;
  c.light_cover.assign(tiles * 2 + 3, std::byte{0x80});
  c.light_edges = {LightEdgeRecord{{1, 2, 3, 4}}};
  LightSourceRecord source;
  source.tile_x = 1;
  source.plane = 7;
  source.flag = 1;
  source.value_28 = 2.0f;
  c.light_sources = {source};
  c.light_fittings = {LightFittingRecord{.tile_x = 2, .tile_z = 1, .plane = 0, .word_12 = 9}};
  HaloRecord halo;
  halo.position = {1.5f, 2.0f, 0.5f};
  halo.plane = 7;
  halo.tile_x = 1;
  c.halos = {halo};
  c.ambient_sources = {AmbientSourceRecord{}};
  c.drift_looks.assign(tiles, DriftLookRecord{{1, 2, 3, 4}});
  c.door_leaves = {DoorLeafRecord{.instance = 1, .name = 4, .kind = 2, .words_12 = {}}};
  return c;
}

ChunkSpec large_chunk(std::uint32_t tiles, std::uint32_t pieces, std::uint32_t piece_quads,
                      std::uint32_t instances) {
  ChunkSpec c;
  c.header.tiles_x = tiles;
  c.header.tiles_z = tiles;
  const std::uint64_t t = c.header.tile_count();
  c.strings = {"texture:ground", "sound:wind"};
  for (std::uint32_t p = 0; p < pieces; ++p)
    c.pieces.push_back(mesh_file(grid_mesh(piece_quads, false)));
  c.tints = {TintRecord{}};
  for (std::uint32_t i = 0; i < instances; ++i) {
    InstanceRecord r;
    r.piece = pieces == 0 ? kNoIndex : i % pieces;
    r.name = pieces == 0 ? 0 : kNoString;
    r.palette = 0;
    r.transform[3] = static_cast<float>(i % tiles);
    r.transform[11] = static_cast<float>(i / tiles % tiles);
    c.instances.push_back(r);
  }
  c.tile_sounds.assign(t, TileSoundRecord{{1, kNoString}, 0});
  c.drift_looks.assign(t, DriftLookRecord{});
  c.light_planes = {0};
  c.light_elevations.assign(t, 0.0f);
  c.light_cover.assign(t, std::byte{0});
  return c;
}

ContainerParts region_parts(const std::optional<RegionSpec>& region, const ChunkSpec& c) {
  ContainerParts parts;
  parts.kind = AssetKind::Region;
  auto& s = parts.sections;
  if (region) {
    RegionHeader h;
    h.cells = region->cells;
    h.border = region->border;
    h.samples = region->cells + 2 * region->border + 1;
    const std::size_t samples = std::size_t{h.samples} * h.samples;
    const std::size_t cells = std::size_t{h.cells} * h.cells;
    s.emplace_back("REGN", encode_records<RegionHeader>({&h, 1}));
    if (!region->heights.empty() && region->heights.size() != samples) {
      throw std::runtime_error(
          fmt::format("a region of {} samples per side needs {} heights, not {}", h.samples,
                      samples, region->heights.size()));
    }
    s.emplace_back("HGHT",
                   records(region->heights.empty() ? std::vector<float>(samples, region->height)
                                                   : region->heights));
    Bytes tiles(cells);
    for (std::size_t i = 0; i < cells; ++i) tiles[i] = std::byte(i % 3);
    s.emplace_back("TILE", tiles);
    std::vector<std::uint32_t> blocked((cells + 31) / 32);
    if (!blocked.empty()) blocked[0] = 1;  // the corner cell
    s.emplace_back("BLCK", records(blocked));
    s.emplace_back("SHOR", records(std::vector<std::uint32_t>(samples, 0)));
    s.emplace_back("STR ", strings(region->strings));
  }
  s.emplace_back("CHNK", encode_records<ChunkHeader>({&c.header, 1}));
  s.emplace_back("TSLT", records(c.terrain_slots));
  Bytes piec(c.piece_padding);
  std::vector<PieceEntry> table;
  for (const Bytes& piece : c.pieces) {
    table.push_back(
        {static_cast<std::uint32_t>(piec.size()), static_cast<std::uint32_t>(piece.size())});
    append(piec, piece);
  }
  s.emplace_back("PTAB", records(table));
  s.emplace_back("PIEC", std::move(piec));
  s.emplace_back("INST", records(c.instances));
  s.emplace_back("TNTS", records(c.tints));
  s.emplace_back("CSTR", strings(c.strings));
  s.emplace_back("COVR", records(c.cover));
  s.emplace_back("TSND", records(c.tile_sounds));
  s.emplace_back("SSND", records(c.surface_sounds));
  s.emplace_back("ESND", records(c.emitters));
  s.emplace_back("WATV", records(c.water_vertices));
  s.emplace_back("WATI", records(c.water_indices));
  s.emplace_back("LPLN", records(c.light_planes));
  s.emplace_back("LELV", records(c.light_elevations));
  s.emplace_back("LCOV", c.light_cover);
  s.emplace_back("LEDG", records(c.light_edges));
  s.emplace_back("LSRC", records(c.light_sources));
  s.emplace_back("LFIT", records(c.light_fittings));
  s.emplace_back("HALO", records(c.halos));
  s.emplace_back("AMBS", records(c.ambient_sources));
  s.emplace_back("DRFT", records(c.drift_looks));
  s.emplace_back("LEAF", records(c.door_leaves));
  return parts;
}

Bytes region_file(const std::optional<RegionSpec>& region, const ChunkSpec& chunk) {
  return encode(region_parts(region, chunk));
}

// ---------------------------------------------------------------------------------------------
// Textures and fonts

namespace {

// Writes bit fields least significant bit first, as the BC formats lay them out.
class BitWriter {
 public:
  explicit BitWriter(std::size_t bytes) : out_(bytes) {}
  void put(std::uint32_t value, int bits) {
    for (int i = 0; i < bits; ++i, ++pos_) {
      if ((value >> i) & 1u) out_[pos_ / 8] |= std::byte(1u << (pos_ % 8));
    }
  }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
  std::size_t pos_ = 0;
};

}  // namespace

Bytes bc7_block(std::array<std::uint8_t, 4> rgba) {
  // Mode 6: 7-bit endpoints plus one p-bit per endpoint give the full 8 bits, so both endpoints
  // equal the colour and every index is 0.
  BitWriter w(16);
  w.put(1u << 6, 7);
  for (int channel = 0; channel < 4; ++channel) {
    w.put(rgba[channel] >> 1, 7);
    w.put(rgba[channel] >> 1, 7);
  }
  // One p-bit per endpoint; the low bits of the channels can differ, so take red's.
  w.put(rgba[0] & 1u, 1);
  w.put(rgba[0] & 1u, 1);
  return w.take();
}

Bytes bc4_block(std::uint8_t red) {
  Bytes out(8);
  out[0] = std::byte(red);
  out[1] = std::byte(red);
  return out;
}

Bytes bc5_block(std::uint8_t red, std::uint8_t green) {
  Bytes out = bc4_block(red);
  append(out, bc4_block(green));
  return out;
}

namespace {

constexpr std::array<std::uint8_t, 12> kKtx2Identifier = {0xAB, 0x4B, 0x54, 0x58, 0x20, 0x32,
                                                          0x30, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A};

// A basic data format descriptor for the block-compressed formats the textures use.
Bytes data_format_descriptor(std::uint32_t vk_format) {
  // Colour models of the Khronos Data Format Specification: BC4 131, BC5 132, BC7 134.
  std::uint8_t model = 134;
  std::uint32_t samples = 1, sample_bits = 127, block_bytes = 16;
  if (vk_format == 139) {
    model = 131;
    sample_bits = 63;
    block_bytes = 8;
  } else if (vk_format == 141) {
    model = 132;
    samples = 2;
    sample_bits = 63;
  }
  const std::uint32_t block_size = 24 + 16 * samples;
  Bytes out(4 + block_size);
  std::byte* p = out.data();
  qm::store_le<std::uint32_t>(p, static_cast<std::uint32_t>(out.size()));
  qm::store_le<std::uint32_t>(p + 4, 0);                      // vendor 0, type 0 (basic)
  qm::store_le<std::uint32_t>(p + 8, 2u | block_size << 16);  // version 2
  p[12] = std::byte(model);
  p[13] = std::byte(1);                         // BT.709 primaries
  p[14] = std::byte(vk_format == 146 ? 2 : 1);  // sRGB or linear transfer
  p[16] = std::byte(3);                         // 4 x 4 texel blocks
  p[17] = std::byte(3);
  p[20] = std::byte(block_bytes);
  for (std::uint32_t s = 0; s < samples; ++s) {
    std::byte* sample = p + 28 + 16 * s;
    qm::store_le<std::uint16_t>(sample, static_cast<std::uint16_t>(64 * s));
    sample[2] = std::byte(sample_bits);
    sample[3] = std::byte(s);  // channel: red, then green
    qm::store_le<std::uint32_t>(sample + 12, 0xFFFFFFFF);
  }
  return out;
}

}  // namespace

Bytes ktx2_file(const Ktx2Spec& recipe) {
  const std::size_t entries = std::max<std::size_t>(recipe.levels.size(), 1);
  const Bytes dfd =
      recipe.data_format_descriptor ? data_format_descriptor(recipe.vk_format) : Bytes{};
  Bytes out(80 + 24 * entries);
  const std::size_t dfd_offset = out.size();
  append(out, dfd);
  std::vector<std::uint64_t> offsets(recipe.levels.size());
  // Smallest level first, each on a 16-byte boundary (a multiple of every block size).
  for (std::size_t i = recipe.levels.size(); i-- > 0;) {
    out.resize((out.size() + 15) / 16 * 16);
    offsets[i] = out.size();
    append(out, recipe.levels[i]);
  }
  std::byte* p = out.data();
  std::memcpy(p, kKtx2Identifier.data(), kKtx2Identifier.size());
  qm::store_le<std::uint32_t>(p + 12, recipe.vk_format);
  qm::store_le<std::uint32_t>(p + 16, 1);  // typeSize of block-compressed formats
  qm::store_le<std::uint32_t>(p + 20, recipe.width);
  qm::store_le<std::uint32_t>(p + 24, recipe.height);
  qm::store_le<std::uint32_t>(p + 36, recipe.face_count);
  qm::store_le<std::uint32_t>(p + 40, recipe.level_count);
  qm::store_le<std::uint32_t>(p + 44, recipe.supercompression);
  qm::store_le<std::uint32_t>(p + 48, dfd.empty() ? 0 : static_cast<std::uint32_t>(dfd_offset));
  qm::store_le<std::uint32_t>(p + 52, static_cast<std::uint32_t>(dfd.size()));
  for (std::size_t i = 0; i < recipe.levels.size(); ++i) {
    std::byte* e = p + 80 + 24 * i;
    qm::store_le<std::uint64_t>(e, offsets[i]);
    qm::store_le<std::uint64_t>(e + 8, recipe.levels[i].size());
    qm::store_le<std::uint64_t>(e + 16, recipe.levels[i].size());
  }
  return out;
}

Ktx2Spec texture_ktx2(const TextureSpec& recipe) {
  const auto format = static_cast<TextureFormat>(recipe.format);
  Ktx2Spec k{.vk_format = vk_format_of(format),
             .width = recipe.width,
             .height = recipe.height,
             .level_count = recipe.levels};
  for (std::uint32_t i = 0; i < recipe.levels; ++i) {
    const std::uint32_t w = std::max<std::uint32_t>(recipe.width >> i, 1),
                        h = std::max<std::uint32_t>(recipe.height >> i, 1);
    const std::size_t blocks = std::size_t{(w + 3) / 4} * ((h + 3) / 4);
    const auto shade = static_cast<std::uint8_t>(255 - 20 * i);
    Bytes block = format == TextureFormat::Bc4   ? bc4_block(shade)
                  : format == TextureFormat::Bc5 ? bc5_block(shade, 128)
                                                 : bc7_block({shade, 64, 32, 255});
    Bytes level;
    for (std::size_t b = 0; b < blocks; ++b) append(level, block);
    k.levels.push_back(std::move(level));
  }
  return k;
}

ContainerParts texture_parts(const TextureSpec& recipe) {
  TextureHeader h{.format = recipe.format,
                  .role = recipe.role,
                  .width = recipe.width,
                  .height = recipe.height,
                  .level_count = recipe.levels,
                  .carried = recipe.carried};
  ContainerParts parts;
  parts.kind = AssetKind::Texture;
  parts.sections.emplace_back("TEX ", encode_records<TextureHeader>({&h, 1}));
  parts.sections.emplace_back("KTX2", ktx2_file(texture_ktx2(recipe)));
  return parts;
}

Bytes texture_file(const TextureSpec& recipe) { return encode(texture_parts(recipe)); }

ContainerParts font_parts(std::string_view licence, std::span<const std::byte> font) {
  ContainerParts parts;
  parts.kind = AssetKind::Font;
  parts.sections.emplace_back("LICE", text_bytes(licence));
  parts.sections.emplace_back("TTF ", Bytes(font.begin(), font.end()));
  return parts;
}

Bytes font_file(std::string_view licence, std::span<const std::byte> font) {
  return encode(font_parts(licence, font));
}

// ---------------------------------------------------------------------------------------------
// Cooked folders

namespace {

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::string hyphenated(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == ':' || c == '/' || c == '\\') c = '-';
  }
  return out;
}

// FNV-1a: the manifest's hash is opaque text compared only for equality.
std::string hash_of(std::span<const std::byte> bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const std::byte b : bytes) h = (h ^ std::to_integer<std::uint64_t>(b)) * 0x100000001b3ull;
  return fmt::format("{:016x}", h);
}

}  // namespace

std::string cooked_file_of(const CookedAsset& asset) {
  return asset.file.empty() ? hyphenated(asset.name) + ".qmc" : asset.file;
}

void write_cooked_file(const std::filesystem::path& path, std::span<const std::byte> bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::path partial = path;
  partial += ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) throw std::runtime_error("writing " + partial.string());
  }
  std::filesystem::rename(partial, path);
}

std::string manifest_json(const CookedFolder& folder) {
  // The revision goes first so that it lies within the manifest's first 128 bytes, where a
  // cheap revision check looks for it.
  std::string out = "{";
  if (folder.revision) out += "\"revision\": " + json_string(*folder.revision) + ", ";
  out += fmt::format("\"format\": {}, \"assets\": {{", folder.format);
  bool first = true;
  for (const CookedAsset& asset : folder.assets) {
    out += first ? "\n" : ",\n";
    first = false;
    out += fmt::format("  {}: {{\"kind\": {}, \"file\": {}, \"hash\": {}, \"size\": {}}}",
                       json_string(asset.name), json_string(asset.kind),
                       json_string(cooked_file_of(asset)), json_string(hash_of(asset.bytes)),
                       asset.bytes.size());
  }
  out += "\n}}\n";
  return out;
}

std::vector<std::string> write_cooked_folder(const std::filesystem::path& dir,
                                             const CookedFolder& folder) {
  std::vector<std::string> files;
  for (const CookedAsset& asset : folder.assets) {
    files.push_back(cooked_file_of(asset));
    write_cooked_file(dir / files.back(), asset.bytes);
  }
  write_cooked_file(dir / "manifest.json", text_bytes(manifest_json(folder)));
  for (const CookedSelectionSpec& selection : folder.selections) {
    std::string name = selection.file_name;
    if (name.empty()) {
      const auto colon = selection.area.rfind(':');
      name = hyphenated(colon == std::string::npos ? selection.area
                                                   : selection.area.substr(colon + 1)) +
             ".json";
    }
    std::string text = "{\"area\": " + json_string(selection.area) + ", \"assets\": [";
    for (std::size_t i = 0; i < selection.assets.size(); ++i) {
      text += (i ? ", " : "") + json_string(selection.assets[i]);
    }
    text += "]}\n";
    write_cooked_file(dir / "selections" / name, text_bytes(text));
  }
  return files;
}

CookedFolder sample_cooked_folder() {
  const std::array<std::byte, 4> font_magic = {std::byte{0}, std::byte{1}, std::byte{0},
                                               std::byte{0}};
  ChunkSpec chunk = sample_chunk();
  CookedFolder folder;
  folder.revision = "r1";
  folder.assets.push_back({.name = "mesh:lamp",
                           .kind = "mesh",
                           .bytes = mesh_file(box_mesh({.texture = "texture:ground"}))});
  folder.assets.push_back(
      {.name = "texture:ground",
       .kind = "texture",
       .bytes = texture_file({.format = 1, .role = 1, .width = 16, .height = 8, .levels = 5})});
  folder.assets.push_back(
      {.name = "font:test", .kind = "font", .bytes = font_file("Test licence\n", font_magic)});
  folder.assets.push_back(
      {.name = "region:0_0", .kind = "region", .bytes = region_file(sample_region(), chunk)});
  std::vector<std::string> names;
  for (const CookedAsset& a : folder.assets) names.push_back(a.name);
  folder.selections.push_back({.area = "world:test", .assets = names});
  return folder;
}

namespace {

constexpr std::uint32_t kYardTiles = 16;

qm_assets::MeshData yard_box() {
  MeshData box = box_mesh({.half_size = 1.0f});
  for (MeshMaterialRecord& m : box.materials) m.base_colour = {0.8f, 0.55f, 0.3f, 1.0f};
  return box;
}

}  // namespace

MeshData yard_floor() {
  MeshData ground = grid_mesh(kYardTiles, false);
  ground.materials[0].base_colour = {0.3f, 0.42f, 0.22f, 1.0f};
  return ground;
}

ChunkSpec yard_chunk() {
  ChunkSpec c;
  c.header.tiles_x = kYardTiles;
  c.header.tiles_z = kYardTiles;
  const std::uint64_t t = c.header.tile_count();
  c.pieces.push_back(mesh_file(yard_floor()));
  c.pieces.push_back(mesh_file(yard_box()));
  InstanceRecord floor;
  floor.piece = 0;
  floor.reach = 100.0f;
  InstanceRecord box;
  box.piece = 1;
  box.reach = 100.0f;
  box.flags = 1;  // casts shadows
  box.transform[3] = kYardTiles / 2.0f;
  box.transform[7] = 1.0f;
  box.transform[11] = kYardTiles / 2.0f;
  c.instances = {floor, box};
  c.light_planes = {0};
  c.light_elevations.assign(t, 0.0f);
  c.light_cover.assign(t, std::byte{0});
  return c;
}

CookedFolder sample_tool_folder() {
  CookedFolder folder = sample_cooked_folder();
  folder.assets.push_back({.name = "region:yard",
                           .kind = "region",
                           .bytes = region_file(sample_region(16), yard_chunk())});
  folder.assets.push_back(
      {.name = "mesh:yard-box", .kind = "mesh", .bytes = mesh_file(yard_box())});
  folder.selections.push_back({.area = "world:yard", .assets = {"mesh:yard-box"}});
  return folder;
}

}  // namespace qm_cooked
