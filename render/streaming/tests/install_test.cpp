// The records a region's chunk becomes on its way into the scene, without the GPU.
#include "render/streaming/install.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "assets/container.hpp"
#include "tools/cooked/fixtures.hpp"

namespace qm_render::streaming::install {
namespace {

using qm_assets::kNoIndex;
using qm_assets::kNoString;

// A chunk container kept alive beside its parsed view.
struct ParsedChunk {
  qm_assets::CookedContainer container;
  qm_assets::ChunkAsset chunk;
};

// Builds the region file from the recipe, copies it into aligned storage, then parses the
// container and the chunk from it.
ParsedChunk parse_chunk(const qm_cooked::ChunkSpec& recipe) {
  auto container = qm_assets::CookedContainer::parse(
      qm_assets::AlignedBytes::copy_from(qm_cooked::region_file(std::nullopt, recipe)));
  EXPECT_TRUE(container) << container.error().to_string();
  // The chunk is parsed from the container already stored in out, the one that lives as long as
  // the result.
  ParsedChunk out{std::move(*container), {}};
  auto chunk = qm_assets::ChunkAsset::parse(out.container);
  EXPECT_TRUE(chunk) << chunk.error().to_string();
  out.chunk = *chunk;
  return out;
}

// An identity turn moved by x; tests tell records apart by that x in rows[0][3].
qm_assets::InstanceRecord placed(std::uint32_t piece, std::uint32_t name, float x) {
  qm_assets::InstanceRecord r;
  r.transform = {1, 0, 0, x, 0, 1, 0, 0, 0, 0, 1, 0};
  r.piece = piece;
  r.name = name;
  return r;
}

// Strings: 0 the loaded model, 1 a model that failed, 2 a door's name.
qm_cooked::ChunkSpec instance_chunk() {
  qm_cooked::ChunkSpec recipe;
  recipe.header.tiles_x = 16;
  recipe.header.tiles_z = 16;
  recipe.strings = {"mesh:lamp", "mesh:broken", "door"};
  recipe.pieces = {qm_cooked::mesh_file(qm_cooked::box_mesh()),
                   qm_cooked::mesh_file(qm_cooked::box_mesh())};
  recipe.tints = {qm_assets::TintRecord{{1, 2, 3, 4, 5}}, qm_assets::TintRecord{{6, 7, 8, 9, 10}}};

  // 0: piece 0, every renderer flag, palette 1, sway 51/255, reach 3.
  auto a = placed(0, kNoString, 1);
  // The low four bits are the renderer flags and bits 8..15 hold the sway, here 51.
  a.flags = 0xF | (51U << 8);
  // With palette_base 10 in the inputs, palette 1 becomes tint 11.
  a.palette = 1;
  a.tint = 0xFF0000FF;  // a palette wins over a colour
  a.reach = 3;
  // 1: piece 1 (past the install's piece meshes): left out.
  auto b = placed(1, kNoString, 2);
  // 2: the loaded model, tinted colour.
  auto c = placed(kNoIndex, 0, 3);
  // A non-zero top byte makes the colour count, giving the TINTED flag.
  c.tint = 0x01020304;
  // 3: the failed model: left out.
  auto d = placed(kNoIndex, 1, 4);
  // 4: no piece and no name: left out.
  auto e = placed(kNoIndex, kNoString, 5);
  // 5: the loaded model again on storey 1 at unit (2, 3), a colour with alpha 0: untinted.
  auto f = placed(kNoIndex, 0, 6);
  f.tint = 0x00FFFFFF;
  f.group = 1;
  // With corner (32, 48), anchor (2, 3) is world unit (34, 51), which the inputs hide on storey 1.
  f.anchor_x = 2;
  f.anchor_z = 3;
  // 6: piece 0 on storey 2 at unit (4, 5), which the roof cut leaves shown.
  auto g = placed(0, kNoString, 7);
  g.group = 2;
  g.anchor_x = 4;
  g.anchor_z = 5;
  recipe.instances = {a, b, c, d, e, f, g};
  return recipe;
}

// Only "mesh:lamp" resolves, to mesh 40 with materials from 400; hides holds only for storey 1 at
// unit (34, 51).
InstanceInputs inputs_for(const std::vector<PieceMesh>& pieces) {
  return InstanceInputs{
      .pieces = pieces,
      .model = [](std::string_view name) -> std::optional<PieceMesh> {
        if (name == "mesh:lamp") return PieceMesh{.mesh = 40, .material_base = 400};
        return std::nullopt;
      },
      .hides = [](std::int64_t level, std::int64_t x,
                  std::int64_t z) { return level == 1 && x == 34 && z == 51; },
      .palette_base = 10,
      .origin = 7,
      .corner = {32, 48},
  };
}

TEST(InstallRecords, StepsGoTexturesTerrainModelsPiecesThenTheFinalStep) {
  // Counts passed: 2 textures, 1 model, 3 pieces; one terrain step and one final step are always
  // added, so 2 + 1 + 1 + 3 + 1 = 8 steps.
  const Step expected[] = {
      {StepKind::Texture, 0}, {StepKind::Texture, 1}, {StepKind::TerrainSet, 0},
      {StepKind::Model, 0},   {StepKind::Piece, 0},   {StepKind::Piece, 1},
      {StepKind::Piece, 2},   {StepKind::Final, 0},
  };
  for (std::uint64_t s = 0; s < std::size(expected); ++s) {
    EXPECT_EQ(step_of(s, 2, 1, 3), expected[s]) << "step " << s;
  }
  // An empty region installs in two steps.
  EXPECT_EQ(step_of(0, 0, 0, 0), (Step{StepKind::TerrainSet, 0}));
  EXPECT_EQ(step_of(1, 0, 0, 0), (Step{StepKind::Final, 0}));
}

TEST(InstallRecords, TheNearestRegionGoesFirstThenByColumnThenRow) {
  const RegionCell a{0, 0}, b{1, 0}, c{0, 1}, d{1, 1};
  struct Case {
    const char* name;
    std::vector<std::pair<RegionCell, double>> in;
    std::vector<RegionCell> out;
  };
  // Ascending distance first; ties by column, then row; infinity sorts after 1e300; an empty list
  // stays empty.
  const Case cases[] = {
      {"distance first", {{a, 10}, {d, 0}}, {d, a}},
      {"equal distances by column, then row", {{d, 4}, {c, 4}, {b, 4}, {a, 4}}, {a, c, b, d}},
      {"infinity last", {{a, std::numeric_limits<double>::infinity()}, {d, 1e300}}, {d, a}},
      {"none", {}, {}},
  };
  for (const Case& k : cases) EXPECT_EQ(install_order(k.in), k.out) << k.name;
}

TEST(InstallRecords, OriginOffsetsCountFromTheHomeCell) {
  const RegionGrid flat{.columns = 4, .rows = 4, .cell = 16};
  const RegionGrid ring{.columns = 16, .rows = 2, .cell = 16, .wraps = true};
  struct Case {
    RegionGrid grid;
    RegionCell cell;
    RegionCell home;
    std::array<float, 4> offset;
  };
  // The offset is (dx · cell, 0, dz · cell, 0) from the home cell; e.g. (3, 1) from (1, 2) is (32,
  // 0, −16, 0). On the 16-column ring dx takes the shorter way, so 15 east becomes 1 west, and
  // exactly 8, half way, goes west to −128.
  const Case cases[] = {
      {flat, {2, 2}, {2, 2}, {0, 0, 0, 0}},
      {flat, {3, 1}, {1, 2}, {32, 0, -16, 0}},
      {flat, {0, 3}, {3, 0}, {-48, 0, 48, 0}},
      {ring, {15, 0}, {0, 1}, {-16, 0, -16, 0}},  // the short way round
      {ring, {0, 0}, {15, 0}, {16, 0, 0, 0}},
      {ring, {7, 0}, {0, 0}, {112, 0, 0, 0}},
      {ring, {8, 0}, {0, 0}, {-128, 0, 0, 0}},  // half way: west
  };
  for (const Case& k : cases) {
    EXPECT_EQ(origin_offset(k.grid, k.cell, k.home), k.offset)
        << k.cell.x << "," << k.cell.y << " from " << k.home.x << "," << k.home.y;
  }
}

TEST(InstallRecords, InstancesTakeTheirMeshFlagsTintAndOrigin) {
  const ParsedChunk parsed = parse_chunk(instance_chunk());
  const std::vector<PieceMesh> pieces{{.mesh = 3, .material_base = 30}};
  const BuiltInstances built = instances(parsed.chunk, inputs_for(pieces));

  // Instances 0, 2, 5 and 6 are kept: b's piece 1 lies past the single piece mesh given, d's model
  // does not resolve and e has neither piece nor name.
  ASSERT_EQ(built.records.size(), 4U);
  const std::vector<std::optional<std::uint32_t>> positions{
      0, std::nullopt, 1, std::nullopt, std::nullopt, 2, 3};
  // built maps each chunk instance to its record index, or to none when it was left out.
  EXPECT_EQ(built.built, positions);
  // Mesh 40 is listed once although two records use it.
  EXPECT_EQ(built.shared_meshes, (std::vector<std::uint32_t>{40}));
  // The failed model has no mesh id, yet the region lists it.
  EXPECT_EQ(built.missing_models, std::vector<std::string>{"mesh:broken"});

  struct Row {
    std::uint32_t mesh, material_base, tint, flags;
    float x, sway, reach;
  };
  using namespace instance_flags;
  // First row: piece 0 gives mesh 3 and materials 30, palette 1 plus base 10 gives tint 11 with
  // PALETTE, the four low bits come through as four flags, and the sway is 51/255. Records with no
  // palette and no counting colour keep tint 0xFFFFFFFF.
  const Row rows[] = {
      {3, 30, 11, PALETTE | CASTS_SHADOW | RIPPLE | VOID | INDOORS, 1, 51.0F / 255.0F, 3},
      {40, 400, 0x01020304, TINTED, 3, 0, 0},
      {40, 400, 0xFFFFFFFF, HIDDEN, 6, 0, 0},  // storey 1 at the hidden unit (34, 51)
      {3, 30, 0xFFFFFFFF, 0, 7, 0, 0},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const GpuInstance& got = built.records[i];
    EXPECT_EQ(got.mesh, rows[i].mesh) << i;
    EXPECT_EQ(got.material_base, rows[i].material_base) << i;
    EXPECT_EQ(got.tint, rows[i].tint) << i;
    EXPECT_EQ(got.flags, rows[i].flags) << i;
    EXPECT_EQ(got.rows[0][3], rows[i].x) << i;
    EXPECT_EQ(got.sway, rows[i].sway) << i;
    EXPECT_EQ(got.reach, rows[i].reach) << i;
    EXPECT_EQ(got.origin, 7U) << i;
    EXPECT_EQ(got.motion, 0U) << i;
  }
  // Only the storey 1 and 2 instances become pending roof pieces, at corner plus anchor, with
  // their record index.
  EXPECT_EQ(built.roof_pieces,
            (std::vector<PendingRoofPiece>{{.unit_x = 34, .unit_z = 51, .level = 1, .built = 2},
                                           {.unit_x = 36, .unit_z = 53, .level = 2, .built = 3}}));
  const std::vector<std::uint32_t> handles{100, 101, 102, 103};
  // Handles are read by record index: records 2 and 3 get 102 and 103.
  EXPECT_EQ(roof_pieces(built, handles),
            (std::vector<RoofPiece>{{.unit_x = 34, .unit_z = 51, .level = 1, .handle = 102},
                                    {.unit_x = 36, .unit_z = 53, .level = 2, .handle = 103}}));
}

TEST(InstallRecords, AChunkWithoutTintsOrInstancesBuildsNothing) {
  qm_cooked::ChunkSpec recipe;
  const ParsedChunk parsed = parse_chunk(recipe);
  EXPECT_TRUE(palettes(parsed.chunk).empty());
  const BuiltInstances built = instances(parsed.chunk, inputs_for({}));
  EXPECT_TRUE(built.records.empty());
  EXPECT_TRUE(built.shared_meshes.empty());
  EXPECT_TRUE(built.missing_models.empty());
  EXPECT_TRUE(door_leaves(parsed.chunk, built, {}).empty());
}

TEST(InstallRecords, PalettesAreTheTintRecordsPadded) {
  const ParsedChunk parsed = parse_chunk(instance_chunk());
  const std::vector<GpuPalette> got = palettes(parsed.chunk);
  ASSERT_EQ(got.size(), 2U);
  // Each tint record becomes one palette: its five words, then three zero words.
  EXPECT_EQ(got[1].tints, (std::array<std::uint32_t, 5>{6, 7, 8, 9, 10}));
  EXPECT_EQ(got[1].reserved, (std::array<std::uint32_t, 3>{0, 0, 0}));
}

// Composes two affine transforms given as rows.
TransformRows compose(const TransformRows& a, const TransformRows& b) {
  TransformRows out{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) {
      // b's implied fourth row is (0, 0, 0, 1), so only column 3 starts from a's translation; the
      // sum runs in double before narrowing.
      double v = c == 3 ? a[r * 4 + 3] : 0.0;
      for (int k = 0; k < 3; ++k) v += double(a[r * 4 + k]) * b[k * 4 + c];
      out[r * 4 + c] = static_cast<float>(v);
    }
  }
  return out;
}

TEST(InstallRecords, AnAffineInverseComposesToTheIdentity) {
  const TransformRows identity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  const float c = std::cos(0.7F), s = std::sin(0.7F);
  const TransformRows cases[] = {
      identity,
      {1, 0, 0, 5, 0, 1, 0, -2, 0, 0, 1, 9},             // a move
      {c, 0, s, 3, 0, 1, 0, 1, -s, 0, c, -4},            // a turn about y, moved
      {2, 0, 0, 1, 0, 0.5F, 0, 2, 0, 0, 4, 3},           // a scale
      {1, 0.5F, 0, 0, 0, 1, 0.25F, 0, 0.125F, 0, 1, 7},  // a shear
  };
  for (const TransformRows& m : cases) {
    // affine_inverse(m) composed with m must land within 1e-5 of the identity for moves, turns,
    // scales and shears.
    const TransformRows product = compose(affine_inverse(m), m);
    for (std::size_t k = 0; k < 12; ++k) EXPECT_NEAR(product[k], identity[k], 1e-5) << k;
  }
  // Singular transforms read as the identity rows.
  const TransformRows flat{1, 0, 0, 3, 0, 0, 0, 0, 0, 0, 1, 0};
  // The zero second row makes the determinant 0.
  EXPECT_EQ(affine_inverse(flat), identity);
  const TransformRows tiny{1e-5F, 0, 0, 0, 0, 1e-5F, 0, 0, 0, 0, 1e-3F, 0};
  // Determinant 1e-5 · 1e-5 · 1e-3 = 1e-13 is also read as singular.
  EXPECT_EQ(affine_inverse(tiny), identity);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(affine_inverse({nan, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}), identity);
}

TEST(InstallRecords, DoorLeavesFollowTheirBuiltInstance) {
  qm_cooked::ChunkSpec recipe = instance_chunk();
  const float c = std::cos(0.3F), s = std::sin(0.3F);
  const TransformRows hinge{c, 0, s, 1, 0, 1, 0, 0, -s, 0, c, 2};
  // A leaf record carries the motion in kind, the amount in word 0 and the hinge rows in words
  // 1..12; name 2 is "door".
  auto leaf = [&](std::uint32_t instance, std::int32_t motion, float amount) {
    qm_assets::DoorLeafRecord r;
    r.instance = instance;
    r.name = 2;
    r.kind = std::bit_cast<std::uint32_t>(motion);
    r.words_12[0] = std::bit_cast<std::uint32_t>(amount);
    for (std::size_t k = 0; k < 12; ++k) r.words_12[1 + k] = std::bit_cast<std::uint32_t>(hinge[k]);
    return r;
  };
  // On instance 0 (ground), 1 (left out), 5 (storey 1) and 6 (storey 2).
  recipe.door_leaves = {leaf(0, 0, 90), leaf(1, 1, 2), leaf(5, 1, 1.5F), leaf(6, 2, 0)};
  const ParsedChunk parsed = parse_chunk(recipe);
  const std::vector<PieceMesh> pieces{{.mesh = 3, .material_base = 30}};
  const BuiltInstances built = instances(parsed.chunk, inputs_for(pieces));
  const std::vector<std::uint32_t> handles{100, 101, 102, 103};
  const std::vector<DoorLeaf> leaves = door_leaves(parsed.chunk, built, handles);

  // The leaf on instance 1 is dropped, since that instance was left out.
  ASSERT_EQ(leaves.size(), 3U);
  // Handles go by record, not by chunk instance: instance 0 is record 0, hence 100; instances 5
  // and 6 are records 2 and 3, hence 102 and 103.
  EXPECT_EQ(leaves[0].handle, 100U);
  EXPECT_EQ(leaves[0].motion, 0);
  EXPECT_EQ(leaves[0].amount, 90.0F);
  // A ground instance carries no roof key; storey 1 and 2 instances get one from their storey and
  // corner-plus-anchor unit.
  EXPECT_FALSE(leaves[0].roof_key);
  ASSERT_TRUE(leaves[0].name);
  EXPECT_EQ(*leaves[0].name, "door");
  EXPECT_EQ(leaves[0].transform, hinge);
  EXPECT_EQ(leaves[0].inverse, affine_inverse(hinge));
  EXPECT_EQ(leaves[0].source[3], 1.0F);  // the instance's own rows

  EXPECT_EQ(leaves[1].handle, 102U);
  EXPECT_EQ(leaves[1].roof_key, (RoofKey{.level = 1, .unit_x = 34, .unit_z = 51}));
  EXPECT_EQ(leaves[2].handle, 103U);
  EXPECT_EQ(leaves[2].motion, 2);
  EXPECT_EQ(leaves[2].roof_key, (RoofKey{.level = 2, .unit_x = 36, .unit_z = 53}));
}

TEST(InstallRecords, RoofTilesMoveToWorldUnits) {
  qm_cooked::ChunkSpec recipe;
  // Cover words are local x, z, storey and height, stored as the bits of int32 or float values.
  auto cover = [](std::int32_t x, std::int32_t z, std::int32_t level, float height) {
    return qm_assets::CoverRecord{{std::bit_cast<std::uint32_t>(x), std::bit_cast<std::uint32_t>(z),
                                   std::bit_cast<std::uint32_t>(level),
                                   std::bit_cast<std::uint32_t>(height)}};
  };
  recipe.cover = {cover(0, 0, 1, 4.5F), cover(-1, 15, 2, 7.25F)};
  const ParsedChunk parsed = parse_chunk(recipe);
  // Units are corner plus local: (0, 0) becomes (32, 48) and (−1, 15) becomes (31, 63).
  EXPECT_EQ(roof_tiles(parsed.chunk, {32, 48}),
            (std::vector<RoofTile>{{.unit_x = 32, .unit_z = 48, .level = 1, .roof_height = 4.5},
                                   {.unit_x = 31, .unit_z = 63, .level = 2, .roof_height = 7.25}}));
}

TEST(InstallRecords, LayersAndLightsAreCopiedFromTheLoadAndTheChunk) {
  qm_cooked::ChunkSpec recipe = qm_cooked::sample_chunk();
  const ParsedChunk parsed = parse_chunk(recipe);
  // A second parse of the same bytes, since the load body takes a container of its own by move.
  auto copy = qm_assets::CookedContainer::parse(
      qm_assets::AlignedBytes::copy_from(qm_cooked::region_file(std::nullopt, recipe)));
  ASSERT_TRUE(copy);
  RegionLoadBody load{.key = "region:isle-0000", .container = std::move(*copy)};
  load.ground = RegionGround{.heights = {1, 2, 3, 4}, .width = 2, .flat = 0};
  load.sounds = chunk_sounds(parsed.chunk);
  Region region;
  // Heights and their width come from load.ground, sounds from load.sounds, ambient sources and
  // drift looks from the chunk.
  copy_layers(load, parsed.chunk, region);
  EXPECT_EQ(region.height_samples, (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(region.samples_per_side, 2U);
  EXPECT_EQ(region.tile_sounds, load.sounds.tiles);
  EXPECT_EQ(region.emitters.size(), load.sounds.emitters.size());
  EXPECT_EQ(region.surface_sounds, load.sounds.surfaces);
  EXPECT_EQ(region.tile_sound_stride, load.sounds.width);
  EXPECT_EQ(region.ambient_sources.size(), recipe.ambient_sources.size());
  ASSERT_EQ(region.drift_looks.size(), recipe.drift_looks.size());
  ASSERT_FALSE(recipe.drift_looks.empty());
  EXPECT_EQ(region.drift_looks[0].look, recipe.drift_looks[0].look);

  const RegionLights lights = region_lights(parsed.chunk);
  // The light grid's size is the chunk header's tile counts.
  EXPECT_EQ(lights.width, recipe.header.tiles_x);
  EXPECT_EQ(lights.depth, recipe.header.tiles_z);
  EXPECT_EQ(lights.tables.planes, recipe.light_planes);
  EXPECT_EQ(lights.tables.sources.size(), recipe.light_sources.size());
}

}  // namespace
}  // namespace qm_render::streaming::install
