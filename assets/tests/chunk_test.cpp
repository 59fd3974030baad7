/*
 * Tests the region and chunk parts of a cooked region file. Fixtures build a region spec, a chunk
 * spec or both, and encode them into one container. RegionAsset::parse and ChunkAsset::parse then
 * read the container back, and each part can be present or absent on its own. Table tests compare
 * the parser's error text with the expected message, where an empty string means the file must
 * parse. Together they cover array sizes derived from the header, cross-checks between tables, and
 * which broken section is reported first. Piece tests check that mesh containers embedded in PIEC
 * come out 16-byte aligned: pieces on the grid share the region's buffer, and the others are
 * copied. Light tests cover cutting the cover grid in an owned copy and tile counts too large for
 * 64-bit products.
 */
#include "assets/chunk.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assets/light.hpp"
#include "assets/mesh.hpp"
#include "base/bytes.hpp"
#include "tools/cooked/fixtures.hpp"

namespace {

using namespace qm_assets;
using qm_cooked::Bytes;
using qm_cooked::ChunkSpec;
using qm_cooked::RegionSpec;

// Encodes the parts, parses them as the given asset type and returns "" on success or the error
// text, so one helper serves both region and chunk tables.
template <class Asset>
std::string message_of(const ContainerParts& parts) {
  const CookedContainer c = qm_cooked::parse(qm_cooked::encode(parts));
  auto asset = Asset::parse(c);
  return asset ? std::string() : asset.error().to_string();
}

// ---------------------------------------------------------------------------------------------
// Region part

TEST(RegionAsset, ArraySizesFollowTheCellCount) {
  // The sample count is cells + 2 × border + 1, so 4 cells with border 1 give 7 and 33 with border
  // 2 give 38. Blocked words are cells² / 32 rounded up: 16 tiles need 1 word, 1024 need 32, 1089
  // need 35, and 0 cells need none.
  const struct {
    std::uint32_t cells, border;
    std::size_t samples, blocked_words;
  } cases[] = {{4, 1, 7, 1}, {32, 0, 33, 32}, {33, 2, 38, 35}, {0, 0, 1, 0}};
  for (const auto& c : cases) {
    const auto container = qm_cooked::parse(
        qm_cooked::region_file(qm_cooked::sample_region(c.cells, c.border), ChunkSpec{}));
    ASSERT_TRUE(RegionAsset::present(container));
    auto region = RegionAsset::parse(container);
    ASSERT_TRUE(region) << region.error().to_string();
    EXPECT_EQ(region->header.samples, c.samples);
    EXPECT_EQ(region->heights.size(), c.samples * c.samples);
    EXPECT_EQ(region->shore.size(), c.samples * c.samples);
    EXPECT_EQ(region->tiles.size(), std::size_t{c.cells} * c.cells);
    EXPECT_EQ(region->blocked.size(), c.blocked_words) << c.cells;
    // 1.5 and "rock" are the values the sample region fixture writes.
    EXPECT_EQ(region->heights[0], 1.5f);
    EXPECT_EQ(region->strings.get(1), "rock");
  }
}

TEST(RegionAsset, RefusesBrokenRegions) {
  using qm_cooked::set_section;
  // Returns an editor that overwrites one little-endian 32-bit word of the REGN header at the
  // given byte offset.
  const auto header_word = [](std::size_t offset, std::uint32_t value) {
    return [=](ContainerParts& p) {
      Bytes h = qm_cooked::section_of(p, "REGN");
      qm::store_le<std::uint32_t>(h.data() + offset, value);
      set_section(p, "REGN", h);
    };
  };
  const struct {
    const char* name;
    std::function<void(ContainerParts&)> edit;
    std::string message;
  } cases[] = {
      {"valid", [](ContainerParts&) {}, ""},
      {"wrong kind", [](ContainerParts& p) { p.kind = AssetKind::Mesh; },
       "a mesh file, not a region"},
      {"no header", [](ContainerParts& p) { set_section(p, "REGN", std::nullopt); },
       "no REGN section"},
      {"long header", [](ContainerParts& p) { set_section(p, "REGN", Bytes(52)); },
       "region header: 52 bytes"},
      {"version 2 before any array",
       [&](ContainerParts& p) {
         // Version 2 is written into the header word at offset 44 while HGHT is also removed. The
         // expected message shows the version is checked before any array section is looked up.
         header_word(44, 2)(p);
         set_section(p, "HGHT", std::nullopt);
       },
       "region record version 2, not 3; cook it again"},
      {"no heights", [](ContainerParts& p) { set_section(p, "HGHT", std::nullopt); },
       "no HGHT section"},
      {"partial heights", [](ContainerParts& p) { set_section(p, "HGHT", Bytes(10)); },
       "heights: not a whole number of records"},
      {"no tiles", [](ContainerParts& p) { set_section(p, "TILE", std::nullopt); },
       "no TILE section"},
      {"partial blocked", [](ContainerParts& p) { set_section(p, "BLCK", Bytes(3)); },
       "blocked: not a whole number of records"},
      {"partial shore", [](ContainerParts& p) { set_section(p, "SHOR", Bytes(5)); },
       "shore: not a whole number of records"},
      {"no strings", [](ContainerParts& p) { set_section(p, "STR ", std::nullopt); },
       "no STR section"},
      {"samples not C + 2h + 1", header_word(24, 8), "the region's arrays don't match its size"},
      {"one tile short", [](ContainerParts& p) { set_section(p, "TILE", Bytes(15)); },
       "the region's arrays don't match its size"},
      {"heights short", [](ContainerParts& p) { set_section(p, "HGHT", Bytes(4 * 48)); },
       "the region's arrays don't match its size"},
      {"shore long", [](ContainerParts& p) { set_section(p, "SHOR", Bytes(4 * 50)); },
       "the region's arrays don't match its size"},
      {"blocked words", [](ContainerParts& p) { set_section(p, "BLCK", Bytes(8)); },
       "the region's arrays don't match its size"},
      {"huge cell count", header_word(16, 0xFFFFFFFF), "the region's arrays don't match its size"},
  };
  // Built once and copied into each row, so every edit starts from the same valid region.
  const ContainerParts base = qm_cooked::region_parts(qm_cooked::sample_region(4, 1), ChunkSpec{});
  for (const auto& c : cases) {
    ContainerParts parts = base;
    c.edit(parts);
    EXPECT_EQ(message_of<RegionAsset>(parts), c.message) << c.name;
  }
}

TEST(RegionAsset, AbsentWithoutGround) {
  // A file with a chunk but no region: the region is reported absent and its parse fails, while
  // the chunk still parses on its own.
  const auto container =
      qm_cooked::parse(qm_cooked::region_file(std::nullopt, qm_cooked::sample_chunk()));
  EXPECT_FALSE(RegionAsset::present(container));
  EXPECT_EQ(RegionAsset::parse(container).error().to_string(), "no REGN section");
  EXPECT_TRUE(ChunkAsset::parse(container));
}

// ---------------------------------------------------------------------------------------------
// Chunk part

TEST(ChunkAsset, ReadsEveryTableOfTheSampleChunk) {
  const ChunkSpec recipe = qm_cooked::sample_chunk();
  const auto container =
      qm_cooked::parse(qm_cooked::region_file(qm_cooked::sample_region(), recipe));
  auto chunk = ChunkAsset::parse(container);
  ASSERT_TRUE(chunk) << chunk.error().to_string();
  // The sample chunk has 6 tiles and 12 terrain slots.
  EXPECT_EQ(chunk->header.tile_count(), 6u);
  EXPECT_EQ(chunk->terrain_slots.size(), 12u);
  EXPECT_EQ(chunk->strings.get(chunk->terrain_slots[0].texture), "texture:ground");
  EXPECT_EQ(chunk->instances.size(), 3u);
  EXPECT_EQ(chunk->instances[1].tint, 0xFF3366CCu);
  // Bits 8 to 15 of the instance flags hold 128 in the sample.
  EXPECT_EQ(chunk->instances[1].flags >> 8 & 0xFF, 128u);
  EXPECT_EQ(chunk->strings.get(chunk->instances[2].name), "mesh:lamp");
  EXPECT_EQ(chunk->tints[0].tints[1], 0xFF00FF00u);
  EXPECT_EQ(chunk->strings.get(chunk->emitters[0].sound), "sound:hum");
  EXPECT_EQ(chunk->water_indices.size(), 6u);
  EXPECT_EQ(chunk->water_vertices[2].position[2], 1.0f);
  EXPECT_EQ(chunk->strings.get(chunk->door_leaves[0].name), "door-a");
  EXPECT_EQ(chunk->drift_looks[5].look[3], 4);
  EXPECT_EQ(chunk->lights.planes.size(), 2u);
  EXPECT_EQ(chunk->lights.sources[0].value_28, 2.0f);
  EXPECT_EQ(chunk->lights.halos[0].plane, 7);

  // Pieces come out as aligned containers of their own, also the one PIEC doesn't align.
  ASSERT_EQ(chunk->pieces.size(), 2u);
  // Piece 1 is deliberately off the 16-byte grid, yet the loop below still gets an aligned
  // container for it.
  EXPECT_NE(chunk->pieces[1].offset % 16, 0u);
  for (std::uint32_t i = 0; i < 2; ++i) {
    auto piece = chunk->piece(i);
    ASSERT_TRUE(piece) << piece.error().to_string();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(piece->bytes().data()) % 16, 0u);
    auto mesh = MeshAsset::parse(*piece);
    ASSERT_TRUE(mesh) << mesh.error().to_string();
    // Each piece's bytes are exactly those the recipe wrote, and each parses as a mesh.
    EXPECT_EQ(Bytes(piece->bytes().begin(), piece->bytes().end()), recipe.pieces[i]);
  }
  // An index past the piece table yields an error, not a container.
  auto past = chunk->piece(2);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().to_string(), "no piece 2");
}

// A piece on the 16-byte grid shares the region's buffer (PIEC itself starts on it); one off it
// is copied. A shared piece keeps the bytes alive after the region and its chunk are gone.
TEST(ChunkAsset, PiecesOnTheGridShareTheRegionBuffer) {
  // Padding that is a multiple of 16 keeps every piece on the grid, because the mesh files are
  // whole 16-byte units; 4 and 12 push the pieces off it.
  for (const std::uint32_t padding : {0u, 4u, 12u, 16u, 32u}) {
    SCOPED_TRACE(padding);
    ChunkSpec recipe = qm_cooked::sample_chunk();
    recipe.piece_padding = padding;
    // Declared outside the block, so the pieces outlive the container and chunk they came from.
    std::vector<CookedContainer> pieces;
    {
      const CookedContainer container =
          qm_cooked::parse(qm_cooked::region_file(std::nullopt, recipe));
      auto chunk = ChunkAsset::parse(container);
      ASSERT_TRUE(chunk) << chunk.error().to_string();
      ASSERT_EQ(chunk->buffer, container.buffer());
      for (std::uint32_t i = 0; i < recipe.pieces.size(); ++i) {
        auto piece = chunk->piece(i);
        ASSERT_TRUE(piece) << piece.error().to_string();
        const bool on_grid = chunk->pieces[i].offset % 16 == 0;
        EXPECT_EQ(on_grid, padding % 16 == 0) << "the mesh files are whole 16-byte units";
        EXPECT_EQ(piece->buffer() == container.buffer(), on_grid) << "piece " << i;
        // A shared piece points into the container's own bytes, while a copied one lies outside
        // them.
        const auto bytes = container.bytes();
        const bool inside = piece->bytes().data() >= bytes.data() &&
                            piece->bytes().data() < bytes.data() + bytes.size();
        EXPECT_EQ(inside, on_grid) << "piece " << i;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(piece->bytes().data()) % 16, 0u);
        pieces.push_back(std::move(*piece));
      }
    }
    for (std::uint32_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(Bytes(pieces[i].bytes().begin(), pieces[i].bytes().end()), recipe.pieces[i]);
      auto mesh = MeshAsset::parse(pieces[i]);
      EXPECT_TRUE(mesh) << mesh.error().to_string();
    }
  }
}

// A chunk put together by hand holds no buffer: its pieces are copies.
TEST(ChunkAsset, PiecesOfAChunkWithoutBufferAreCopied) {
  // With padding 0 the pieces would be on the grid and shared; clearing the buffer below forces a
  // copy instead.
  ChunkSpec recipe = qm_cooked::sample_chunk();
  recipe.piece_padding = 0;
  const CookedContainer container = qm_cooked::parse(qm_cooked::region_file(std::nullopt, recipe));
  auto chunk = ChunkAsset::parse(container);
  ASSERT_TRUE(chunk);
  chunk->buffer = nullptr;
  auto piece = chunk->piece(0);
  ASSERT_TRUE(piece) << piece.error().to_string();
  EXPECT_NE(piece->buffer(), container.buffer());
  EXPECT_EQ(Bytes(piece->bytes().begin(), piece->bytes().end()), recipe.pieces[0]);
}

TEST(ChunkAsset, PieceThatIsNotAContainer) {
  ChunkSpec recipe = qm_cooked::sample_chunk();
  // The chunk still parses with these bytes. The bytes are refused only when the piece itself is
  // opened as a container.
  recipe.pieces[0] = Bytes(64, std::byte{'z'});
  const auto container = qm_cooked::parse(qm_cooked::region_file(std::nullopt, recipe));
  auto chunk = ChunkAsset::parse(container);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->piece(0).error().to_string(), "not a cooked asset");
}

// One cross-check row: an edit to the chunk recipe and the expected error text, where "" means the
// chunk must parse.
struct ChunkCase {
  const char* name;
  std::function<void(ChunkSpec&)> edit;
  std::string message;
};

TEST(ChunkAsset, CrossChecks) {
  // Every failed cross-check reports this same text, so rows differ only by their edit.
  const std::string disagree = "the chunk's tables don't agree";
  // The sample expects exactly 12 terrain slots, so 11 and 13 are both refused. Name index 6 is
  // refused throughout, so it lies past the sample's strings. An instance with no piece (kNoIndex)
  // is accepted whatever its names. Water needs at least min_water_indices indices, each below the
  // vertex count. Door kinds 0 and 3 differ: 0 is accepted, 3 refused. With the 6 tiles and 2
  // planes, the cover must hold at least 12 bytes: 11 fails and exactly 12 passes.
  const std::vector<ChunkCase> cases = {
      {"valid", [](ChunkSpec&) {}, ""},
      {"11 terrain slots", [](ChunkSpec& c) { c.terrain_slots.resize(11); }, disagree},
      {"13 terrain slots", [](ChunkSpec& c) { c.terrain_slots.resize(13); }, disagree},
      {"slot names a missing string", [](ChunkSpec& c) { c.terrain_slots[11].texture = 6; },
       disagree},
      {"instance name", [](ChunkSpec& c) { c.instances[0].name = 6; }, disagree},
      {"instance second name", [](ChunkSpec& c) { c.instances[0].name_2 = 6; }, disagree},
      {"instance piece past the table", [](ChunkSpec& c) { c.instances[0].piece = 2; }, disagree},
      {"instance without a piece, any name", [](ChunkSpec& c) { c.instances[0].piece = kNoIndex; },
       ""},
      {"instance palette", [](ChunkSpec& c) { c.instances[0].palette = 1; }, disagree},
      {"one tile sound for six tiles", [](ChunkSpec& c) { c.tile_sounds.resize(1); }, disagree},
      {"no tile sounds, no drift",
       [](ChunkSpec& c) { c.tile_sounds.clear(), c.drift_looks.clear(); }, ""},
      {"tile sound name", [](ChunkSpec& c) { c.tile_sounds[5].sounds[1] = 6; }, disagree},
      {"surface sound without a name", [](ChunkSpec& c) { c.surface_sounds[0].sound = kNoString; },
       ""},
      {"surface sound name", [](ChunkSpec& c) { c.surface_sounds[0].sound = 6; }, disagree},
      {"emitter without a name", [](ChunkSpec& c) { c.emitters[0].sound = kNoString; }, disagree},
      {"too few water indices", [](ChunkSpec& c) { c.header.min_water_indices = 7; }, disagree},
      {"no water, none asked",
       [](ChunkSpec& c) { c.water_indices.clear(), c.header.min_water_indices = 0; }, ""},
      {"water index past the vertices", [](ChunkSpec& c) { c.water_indices[5] = 4; }, disagree},
      {"five drift looks", [](ChunkSpec& c) { c.drift_looks.resize(5); }, disagree},
      {"door leaf instance", [](ChunkSpec& c) { c.door_leaves[0].instance = 3; }, disagree},
      {"door leaf without a name", [](ChunkSpec& c) { c.door_leaves[0].name = kNoString; },
       disagree},
      {"door leaf kind 3", [](ChunkSpec& c) { c.door_leaves[0].kind = 3; }, disagree},
      {"door leaf kind 0", [](ChunkSpec& c) { c.door_leaves[0].kind = 0; }, ""},
      {"version 7", [](ChunkSpec& c) { c.header.version = 7; },
       "chunk version 7, not 8; cook it again"},
      {"P = 0 with stray cover",
       [](ChunkSpec& c) { c.light_planes.clear(), c.light_elevations.clear(); }, ""},
      {"an elevation short", [](ChunkSpec& c) { c.light_elevations.pop_back(); },
       "the chunk's light grids don't fit it"},
      {"cover short", [](ChunkSpec& c) { c.light_cover.resize(11); },
       "the chunk's light grids don't fit it"},
      {"cover exact", [](ChunkSpec& c) { c.light_cover.resize(12); }, ""},
  };
  // Each row edits a fresh sample and encodes it as a chunk-only region file.
  for (const ChunkCase& c : cases) {
    ChunkSpec recipe = qm_cooked::sample_chunk();
    c.edit(recipe);
    EXPECT_EQ(message_of<ChunkAsset>(qm_cooked::region_parts(std::nullopt, recipe)), c.message)
        << c.name;
  }
}

TEST(ChunkAsset, PieceRangesMustLieInsideThePieceBytes) {
  ContainerParts parts = qm_cooked::region_parts(std::nullopt, qm_cooked::sample_chunk());
  // The length of the piece bytes bounds every piece table entry.
  const std::uint32_t piec =
      static_cast<std::uint32_t>(qm_cooked::section_of(parts, "PIEC").size());
  const struct {
    std::uint32_t offset, length;
    bool valid;
  } cases[] = {{0, piec, true}, {piec, 0, true}, {1, piec, false}, {0xFFFFFFFF, 2, false}};
  for (const auto& c : cases) {
    // Only the first entry changes; the second stays an empty range at 0.
    qm_cooked::set_section(
        parts, "PTAB", qm_cooked::records(std::vector<PieceEntry>{{c.offset, c.length}, {0, 0}}));
    const std::string message = message_of<ChunkAsset>(parts);
    EXPECT_EQ(message.empty(), c.valid) << c.offset << "+" << c.length << ": " << message;
  }
}

TEST(ChunkAsset, SectionsAreTakenInOrder) {
  using qm_cooked::set_section;
  const struct {
    const char* name;
    std::function<void(ContainerParts&)> edit;
    std::string message;
  } cases[] = {
      {"wrong kind", [](ContainerParts& p) { p.kind = AssetKind::Font; },
       "a font file, not a region"},
      {"no chunk header", [](ContainerParts& p) { set_section(p, "CHNK", std::nullopt); },
       "no CHNK section"},
      {"short chunk header", [](ContainerParts& p) { set_section(p, "CHNK", Bytes(16)); },
       "chunk header: 16 bytes"},
      {"partial slots", [](ContainerParts& p) { set_section(p, "TSLT", Bytes(33)); },
       "terrain slots: not a whole number of records"},
      {"no PIEC", [](ContainerParts& p) { set_section(p, "PIEC", std::nullopt); },
       "no PIEC section"},
      {"partial instances", [](ContainerParts& p) { set_section(p, "INST", Bytes(93)); },
       "instances: not a whole number of records"},
      {"broken chunk strings", [](ContainerParts& p) { set_section(p, "CSTR", Bytes(1)); },
       "the string table is cut short"},
      {"no CSTR, STR unused", [](ContainerParts& p) { set_section(p, "CSTR", std::nullopt); },
       "no CSTR section"},
      {"partial emitters", [](ContainerParts& p) { set_section(p, "ESND", Bytes(31)); },
       "emitters: not a whole number of records"},
      {"partial water", [](ContainerParts& p) { set_section(p, "WATV", Bytes(41)); },
       "water: not a whole number of records"},
      {"no light planes", [](ContainerParts& p) { set_section(p, "LPLN", std::nullopt); },
       "no LPLN section"},
      {"partial elevation", [](ContainerParts& p) { set_section(p, "LELV", Bytes(3)); },
       "light elevation: not a whole number of records"},
      {"no cover", [](ContainerParts& p) { set_section(p, "LCOV", std::nullopt); },
       "no LCOV section"},
      {"50-byte halos", [](ContainerParts& p) { set_section(p, "HALO", Bytes(50)); },
       "halos: not a whole number of records"},
      {"empty halos", [](ContainerParts& p) { set_section(p, "HALO", Bytes{}); }, ""},
      {"partial ambient", [](ContainerParts& p) { set_section(p, "AMBS", Bytes(47)); },
       "ambient sources: not a whole number of records"},
      {"no LEAF", [](ContainerParts& p) { set_section(p, "LEAF", std::nullopt); },
       "no LEAF section"},
      // The light tables come after the water sections, so a broken water table wins.
      {"water before lights",
       [](ContainerParts& p) {
         set_section(p, "WATI", Bytes(2));
         set_section(p, "LPLN", std::nullopt);
       },
       "water indices: not a whole number of records"},
  };
  // Built once and copied into each row so every case breaks only one thing.
  const ContainerParts base = qm_cooked::region_parts(std::nullopt, qm_cooked::sample_chunk());
  for (const auto& c : cases) {
    ContainerParts parts = base;
    c.edit(parts);
    EXPECT_EQ(message_of<ChunkAsset>(parts), c.message) << c.name;
  }
}

TEST(ChunkLights, OwnedCopyCutsTheCoverToTheGrid) {
  ChunkSpec recipe = qm_cooked::sample_chunk();  // T = 6, P = 2, 15 cover bytes
  // 13 cover bytes, all 0x80 except the last, which is 0x7F.
  recipe.light_cover.assign(13, std::byte{0x80});
  recipe.light_cover[12] = std::byte{0x7F};
  const auto container = qm_cooked::parse(qm_cooked::region_file(std::nullopt, recipe));
  auto chunk = ChunkAsset::parse(container);
  ASSERT_TRUE(chunk) << chunk.error().to_string();
  // The owned copy keeps only tiles × planes = 6 × 2 = 12 cover bytes. The check on cover[11]
  // shows that the trailing 0x7F was dropped rather than kept.
  const OwnedChunkLights owned = chunk->lights.to_owned(chunk->header.tile_count());
  EXPECT_EQ(owned.cover.size(), 12u);
  EXPECT_EQ(owned.cover[11], 0x80);
  EXPECT_EQ(owned.planes, recipe.light_planes);
  EXPECT_EQ(owned.elevations, recipe.light_elevations);
  ASSERT_EQ(owned.sources.size(), 1u);
  EXPECT_EQ(owned.sources[0].plane, 7);
  EXPECT_EQ(owned.fittings[0].word_12, 9u);
  EXPECT_EQ(owned.halos[0].position[0], 1.5f);
  EXPECT_EQ(owned.edges[0].words[3], 4u);
}

TEST(ChunkLights, TileCountsPast32BitsDoNotWrap) {
  const auto container =
      qm_cooked::parse(qm_cooked::region_file(std::nullopt, qm_cooked::sample_chunk()));
  // 2 planes x 2^63 tiles wraps to 0 in 64 bits; it must not match an empty grid.
  ContainerParts parts = qm_cooked::region_parts(std::nullopt, qm_cooked::sample_chunk());
  // An empty elevation section would match a grid whose size product had wrapped to 0.
  qm_cooked::set_section(parts, "LELV", Bytes{});
  const auto empty_grid = qm_cooked::parse(qm_cooked::encode(parts));
  // With 2^63 tiles the grid cannot fit, and the parse must say so instead of accepting the empty
  // section.
  auto lights = ChunkLights::parse(empty_grid, std::uint64_t{1} << 63);
  ASSERT_FALSE(lights);
  EXPECT_EQ(lights.error().to_string(), "the chunk's light grids don't fit it");
  // The same lights parse with the sample's real tile count of 6.
  EXPECT_TRUE(ChunkLights::parse(container, 6));
}

}  // namespace
