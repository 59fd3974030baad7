// The preview scenes' arithmetic: the cooked selection's rows, its instances and ground, the
// records a region chunk becomes, and the orbits that frame both.
#include "render/scene/cooked_layout.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "render/scene/tests/parsed_mesh.hpp"
#include "tools/cooked/fixtures.hpp"

namespace qm_render::scene {
namespace {

using Cells = std::vector<std::array<float, 2>>;
// Non-finite bound values; the footprint and instance cases below expect such bounds to fall back
// to the smallest cell and still give finite rows, extent and ground.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The expected order sorts footprints largest first and keeps ties in input order. The row limit
// is the square root of the summed squared footprints. In "three rows" that is sqrt(1 + 4 + 9 + 4)
// = sqrt(18) ≈ 4.24, so 3 fills a row, 2 + 2 = 4 fit the next, and 1 starts a third. Depth is the
// sum of each row's largest cell, 3 + 2 + 1 = 6, and width is the widest row, 4.
TEST(CookedLayout, RowsFollowTheRowLimit) {
  struct Case {
    std::string name;
    std::vector<float> footprints;
    std::vector<std::uint32_t> order;
    Cells cells;
    float width, depth;
  };
  // A cell is the centre of its square in (x, z), with rows stacked away from zero. Row two of
  // "three rows" starts at depth 3, so its cells of side 2 sit at x 1 and 3, z 3 + 1 = 4. In
  // "equal sides" the limit sqrt(4) = 2 is met exactly by 1 + 1, so a row that reaches the limit
  // still takes the cell.
  const Case cases[] = {
      {"empty", {}, {}, {}, 0, 0},
      // L = sqrt(18): 3 alone, then 2 and 2, then 1.
      {"three rows",
       {1, 2, 3, 2},
       {2, 1, 3, 0},
       {{1.5f, 1.5f}, {1, 4}, {3, 4}, {0.5f, 5.5f}},
       4,
       6},
      {"one mesh", {2.5f}, {0}, {{1.25f, 1.25f}}, 2.5f, 2.5f},
      // L = sqrt(25.36) is only just above 5: the wide cell keeps its row to itself.
      {"a cell as wide as a row", {0.6f, 5}, {1, 0}, {{2.5f, 2.5f}, {0.3f, 5.3f}}, 5, 5.6f},
      // Equal sides keep their order (a tinted copy stays before its plain copy).
      {"equal sides",
       {1, 1, 1, 1},
       {0, 1, 2, 3},
       {{0.5f, 0.5f}, {1.5f, 0.5f}, {0.5f, 1.5f}, {1.5f, 1.5f}},
       2,
       2},
  };
  // cells[i] belongs to the footprint that order[i] names, so cells are checked in layout order,
  // not input order.
  for (const Case& c : cases) {
    const CookedLayout layout = lay_out_cooked(c.footprints);
    EXPECT_EQ(layout.order, c.order) << c.name;
    // ASSERT rather than EXPECT: the loop below indexes layout.cells by the expected count and
    // must not run when the sizes differ.
    ASSERT_EQ(layout.cells.size(), c.cells.size()) << c.name;
    for (std::size_t i = 0; i < c.cells.size(); ++i) {
      EXPECT_FLOAT_EQ(layout.cells[i][0], c.cells[i][0]) << c.name << " cell " << i;
      EXPECT_FLOAT_EQ(layout.cells[i][1], c.cells[i][1]) << c.name << " cell " << i;
    }
    EXPECT_FLOAT_EQ(layout.width, c.width) << c.name;
    EXPECT_FLOAT_EQ(layout.depth, c.depth) << c.name;
  }
}

// The footprint is the larger of the x and z extents plus 0.5, never below 0.6. A 2 × 2 box gives
// 2.5, and a pole 0 wide gives 0.5, raised to 0.6. Bounds with an infinite or NaN side also give
// 0.6.
TEST(CookedLayout, FootprintIsTheWiderSidePlusRoom) {
  struct Case {
    std::array<float, 3> lo, hi;
    float footprint;
  };
  // −3e38 to 3e38 is 6e38 wide, past the largest float of about 3.4e38, so the width itself comes
  // out infinite and the footprint falls to 0.6.
  const Case cases[] = {
      {{-1, -1, -1}, {1, 1, 1}, 2.5f},
      {{0, 0, 0}, {3, 9, 1}, 3.5f},     // height does not count
      {{0, 0, 0}, {0, 5, 0}, 0.6f},     // a pole still takes the smallest cell
      {{0, 0, 0}, {kInf, 1, 1}, 0.6f},  // bounds that are not finite: the smallest cell
      {{kNaN, 0, 0}, {1, 1, 1}, 0.6f},
      {{-3e38f, 0, 0}, {3e38f, 1, 1}, 0.6f},  // finite bounds whose width overflows
  };
  // The cases carry no names, so the streamed bounds identify a failing one.
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(cooked_footprint(c.lo, c.hi), c.footprint)
        << c.lo[0] << " " << c.hi[0] << " " << c.hi[1];
  }
}

// The single mesh's footprint is max(4 − 2, 11 − 10) + 0.5 = 2.5, so its cell sits at (1.25, 1.25)
// in a 2.5 × 2.5 layout, and centring the layout puts that cell on the origin.
TEST(CookedLayout, InstancesAreCentredOnTheOriginAndRestOnTheGround) {
  // One mesh: its bounds' centre lands on the origin, its lowest point on y = 0.
  const CookedPlacement one{
      .mesh = 4, .material_base = 9, .bounds_min = {2, -3, 10}, .bounds_max = {4, 1, 11}};
  // A span over the one placement, since cooked_instances takes a run of placements.
  const CookedInstances made = cooked_instances(std::span(&one, 1));
  ASSERT_EQ(made.instances.size(), 1u);
  // The rows are a 3 × 4 affine transform: identity rotation, and in the last column the shift
  // that moves the bounds' centre (x 3, z 10.5) to x = z = 0 and lifts the lowest y, −3, to 0. An
  // untinted placement gets a white tint and CASTS_SHADOW alone.
  const GpuInstance expected{
      .rows = {{{1, 0, 0, -3}, {0, 1, 0, 3}, {0, 0, 1, -10.5f}}},
      .mesh = 4,
      .material_base = 9,
      .tint = 0xFFFFFFFF,
      .flags = instance_flags::CASTS_SHADOW,
      .origin = 0,
      .reach = UNBOUNDED_REACH,
      .sway = 0,
      .motion = 0,
  };
  EXPECT_EQ(made.instances[0], expected);
  EXPECT_FLOAT_EQ(made.layout.width, 2.5f);
  // With width and depth both 2.5, extent() gives 1.25, half of that.
  EXPECT_FLOAT_EQ(made.layout.extent(), 1.25f);
}

// Two placements with the same 2 × 2 footprint. The three tint bytes land first byte lowest, with
// 0xFF alpha on top, so {0x7A, 0x9A, 0x4F} reads 0xFF4F9A7A. Only the tinted copy adds TINTED to
// CASTS_SHADOW.
TEST(CookedLayout, TintedCopyComesFirstAndCarriesItsColour) {
  const std::array<float, 3> lo{-1, 0, -1}, hi{1, 2, 1};
  const std::vector<CookedPlacement> placements = {
      {.tinted = true, .tint = {0x7A, 0x9A, 0x4F}, .mesh = 1, .bounds_min = lo, .bounds_max = hi},
      {.tinted = false, .mesh = 1, .bounds_min = lo, .bounds_max = hi},
  };
  const CookedInstances made = cooked_instances(placements);
  ASSERT_EQ(made.instances.size(), 2u);
  EXPECT_EQ(made.instances[0].tint, 0xFF4F9A7Au);
  EXPECT_EQ(made.instances[0].flags, instance_flags::TINTED | instance_flags::CASTS_SHADOW);
  EXPECT_EQ(made.instances[1].tint, 0xFFFFFFFFu);
  EXPECT_EQ(made.instances[1].flags, instance_flags::CASTS_SHADOW);
  // Consecutive cells: two sides of 2.5 pass the row limit sqrt(12.5), so the plain copy
  // starts the second row, right behind the tinted one.
  EXPECT_FLOAT_EQ(made.instances[0].rows[2][3], -1.25f);
  // The layout is 2.5 wide and 5 deep. Centring subtracts 2.5 from the cell depths 1.25 and 3.75,
  // giving z −1.25 and 1.25, and 1.25 from both x centres, giving 0.
  EXPECT_FLOAT_EQ(made.instances[1].rows[2][3], 1.25f);
  EXPECT_FLOAT_EQ(made.instances[0].rows[0][3], 0);
  EXPECT_FLOAT_EQ(made.instances[1].rows[0][3], 0);
}

// The first mesh is infinite in x and y, so its footprint falls back to 0.6. Its centring shift
// must not become inf or NaN, which would also spread to the layout extent and to the ground built
// from it.
TEST(CookedLayout, InfiniteBoundsStayFinite) {
  const std::vector<CookedPlacement> placements = {
      {.mesh = 1, .bounds_min = {-kInf, -kInf, 0}, .bounds_max = {kInf, 1, 1}},
      {.mesh = 2, .bounds_min = {0, 0, 0}, .bounds_max = {1, 1, 1}},
  };
  const CookedInstances made = cooked_instances(placements);
  for (const GpuInstance& instance : made.instances) {
    for (const auto& row : instance.rows) {
      for (float v : row) EXPECT_TRUE(std::isfinite(v)) << instance.mesh;
    }
  }
  EXPECT_TRUE(std::isfinite(made.layout.extent()));
  for (float half : cooked_ground_half_extents(made.layout.extent())) {
    EXPECT_TRUE(std::isfinite(half));
  }
}

// A box with no marked material gets no tint. A second material flagged MATERIAL_MAP_MEAN gives
// one fixed colour, and a material named "Rock.vertex-colour" gives another. The name one letter
// longer gives none, so the name must match whole, not merely start the same.
TEST(CookedLayout, TintFollowsTheMaterials) {
  qm_assets::MeshData plain = qm_cooked::box_mesh();
  qm_assets::MeshData map_mean = qm_cooked::box_mesh({.submeshes = 2});
  map_mean.materials[1].flags = MATERIAL_MAP_MEAN;
  qm_assets::MeshData rock = qm_cooked::box_mesh();
  rock.strings.push_back("Rock.vertex-colour");
  // Materials refer to their names by index into strings, so this points material 0 at the string
  // just appended.
  rock.materials[0].name = static_cast<std::uint32_t>(rock.strings.size() - 1);
  // A full copy; only the copy's last string changes, and rock keeps its own name.
  qm_assets::MeshData rock_like = rock;
  rock_like.strings.back() = "Rock.vertex-colours";

  EXPECT_EQ(cooked_tint(testing::parsed_mesh(plain).mesh), std::nullopt);
  EXPECT_EQ(cooked_tint(testing::parsed_mesh(map_mean).mesh),
            (std::array<std::uint8_t, 3>{0x7A, 0x9A, 0x4F}));
  EXPECT_EQ(cooked_tint(testing::parsed_mesh(rock).mesh),
            (std::array<std::uint8_t, 3>{0x88, 0x79, 0x69}));
  EXPECT_EQ(cooked_tint(testing::parsed_mesh(rock_like).mesh), std::nullopt);
}

// At extent 0 the ground's half extents are 4 wide and 0.1 high. The ground instance's second row
// shifts y by −0.1, and it takes the mesh and material base it is given.
TEST(CookedLayout, GroundAndOrbitOfAnEmptySelection) {
  EXPECT_EQ(cooked_ground_half_extents(0), (std::array<float, 3>{4, 0.1f, 4}));
  const GpuInstance ground = cooked_ground_instance(7, 3);
  EXPECT_EQ(ground.rows[1], (std::array<float, 4>{0, 1, 0, -0.1f}));
  EXPECT_EQ(ground.mesh, 7u);
  EXPECT_EQ(ground.material_base, 3u);
  EXPECT_EQ(ground.flags, instance_flags::CASTS_SHADOW);
  const GpuMaterial material = cooked_ground_material();
  EXPECT_EQ(material.base_colour, (std::array<float, 4>{0.254f, 0.216f, 0.168f, 1.0f}));
  EXPECT_FLOAT_EQ(material.roughness, 0.9f);
  EXPECT_EQ(material.base_texture, NO_TEXTURE);

  // An empty selection orbits at distance 4 and height 3 over a period of 60, seeing to 100. At
  // extent 10 these become 17, 10 and 220, and the start time passes straight through.
  const Instant t0{};
  EXPECT_EQ(
      cooked_view(0, t0),
      (ViewSpec{
          .start = t0, .distance = 4, .height = 3, .period = 60, .far = 100, .centre = {0, 0, 0}}));
  const ViewSpec view = cooked_view(10, t0);
  EXPECT_FLOAT_EQ(view.distance, 17);
  EXPECT_FLOAT_EQ(view.height, 10);
  EXPECT_FLOAT_EQ(view.far, 220);
}

TEST(CookedLayout, RegionOrbit) {
  const Instant t0{};
  HeightRange none;
  // An empty region keeps the eye 4 m off the vertical.
  EXPECT_EQ(
      region_view(0, 0, none, t0),
      (ViewSpec{
          .start = t0, .distance = 4, .height = 4, .period = 90, .far = 200, .centre = {0, 0, 0}}));
  // widen keeps the lowest finite min y and the highest finite max y: −1 from the first box and 5
  // from the second. The third box, with −inf, is left out.
  HeightRange heights;
  heights.widen({0, -1, 0}, {1, 1, 1});
  heights.widen({0, 0, 0}, {1, 5, 1});
  heights.widen({0, -kInf, 0}, {1, 1, 1});  // ignored
  ASSERT_TRUE(heights.range);
  EXPECT_EQ(*heights.range, (std::array<float, 2>{-1, 5}));
  // For a 16 × 8 region the centre is (16 / 2, (−1 + 5) / 2, 8 / 2) = (8, 2, 4).
  const ViewSpec view = region_view(16, 8, heights, t0);
  EXPECT_FLOAT_EQ(view.distance, 8.8f);
  EXPECT_FLOAT_EQ(view.height, 8.8f);
  EXPECT_FLOAT_EQ(view.far, 264);
  EXPECT_EQ(view.centre, (Vec3f{8, 2, 4}));
}

// Record flag bits 0 to 3 map to CASTS_SHADOW, RIPPLE, VOID and INDOORS, bits 4 to 7 are dropped,
// and bits 8 to 15 are the sway byte over 255, so 0xFF0F sets all four flags with sway 1. A
// palette index wins over a colour: palette 2 plus the base 5 gives tint 7 with PALETTE. A colour
// counts only when its alpha byte is nonzero; it then keeps its word and sets TINTED, otherwise
// the tint stays white.
TEST(CookedLayout, RegionInstanceFlagsAndTints) {
  struct Case {
    std::string name;
    std::uint32_t flags, palette, tint;
    std::uint32_t expected_tint, expected_flags;
    float sway;
  };
  using namespace instance_flags;
  const Case cases[] = {
      {"plain", 0, qm_assets::kNoIndex, 0, 0xFFFFFFFF, 0, 0},
      {"casts shadow", 1, qm_assets::kNoIndex, 0, 0xFFFFFFFF, CASTS_SHADOW, 0},
      {"ripple", 2, qm_assets::kNoIndex, 0, 0xFFFFFFFF, RIPPLE, 0},
      {"void", 4, qm_assets::kNoIndex, 0, 0xFFFFFFFF, VOID, 0},
      {"indoors", 8, qm_assets::kNoIndex, 0, 0xFFFFFFFF, INDOORS, 0},
      {"upper bits are not flags", 0xF0, qm_assets::kNoIndex, 0, 0xFFFFFFFF, 0, 0},
      {"palette over colour", 1, 2, 0xFF112233, 2 + 5, PALETTE | CASTS_SHADOW, 0},
      {"colour", 3, qm_assets::kNoIndex, 0xFF112233, 0xFF112233, TINTED | CASTS_SHADOW | RIPPLE, 0},
      {"smallest opaque colour", 0, qm_assets::kNoIndex, 0x01000000, 0x01000000, TINTED, 0},
      {"colour of alpha 0", 0, qm_assets::kNoIndex, 0x00FFFFFF, 0xFFFFFFFF, 0, 0},
      {"sway 128", 128u << 8, qm_assets::kNoIndex, 0, 0xFFFFFFFF, 0, 128.0f / 255},
      {"sway 255", 0xFF0Fu, qm_assets::kNoIndex, 0, 0xFFFFFFFF,
       CASTS_SHADOW | RIPPLE | VOID | INDOORS, 1},
  };
  for (const Case& c : cases) {
    qm_assets::InstanceRecord record;
    // Transform values 1 to 12 show the rows are copied in order, three rows of four.
    for (std::size_t i = 0; i < 12; ++i) record.transform[i] = static_cast<float>(i + 1);
    record.flags = c.flags;
    record.palette = c.palette;
    record.tint = c.tint;
    record.reach = 40;
    // After the record come mesh 6, material base 11, and 5, the base that palette indices are
    // offset by.
    const GpuInstance got = region_instance(record, 6, 11, 5);
    EXPECT_EQ(got.tint, c.expected_tint) << c.name;
    EXPECT_EQ(got.flags, c.expected_flags) << c.name;
    EXPECT_FLOAT_EQ(got.sway, c.sway) << c.name;
    EXPECT_EQ(got.rows,
              (std::array<std::array<float, 4>, 3>{{{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}}}))
        << c.name;
    EXPECT_EQ(got.mesh, 6u);
    EXPECT_EQ(got.material_base, 11u);
    EXPECT_EQ(got.reach, 40);
    EXPECT_EQ(got.origin, 0u);
    EXPECT_EQ(got.motion, 0u);
  }
}

// The sample chunk is rebuilt with an origin in its header and a texture on slot 3, then parsed
// and turned into a terrain set.
TEST(CookedLayout, RegionTerrainSetAndPalettes) {
  qm_cooked::ChunkSpec made_chunk = qm_cooked::sample_chunk();
  const std::int32_t origin[2] = {-48, 32};
  // Copies the two int32 origin values into the header's carried bytes; the set reports them as
  // floats (−48, 32, 0, 0).
  std::memcpy(made_chunk.header.carried_0.data(), origin, sizeof origin);
  made_chunk.terrain_slots[3].texture = 5;  // "sound:hum": loaded like any name
  const qm_assets::CookedContainer container =
      qm_cooked::parse(qm_cooked::region_file(std::nullopt, made_chunk));
  auto chunk = qm_assets::ChunkAsset::parse(container);
  ASSERT_TRUE(chunk) << chunk.error().to_string();

  std::vector<std::string> asked;
  // The lookup is called once per slot that names a texture, in slot order. Returning 100 plus the
  // calls so far gives 101 to the first name and 102 to the second, so each slot's index shows
  // which name it got.
  const GpuTerrainSet set = region_terrain_set(*chunk, [&](std::string_view name) {
    asked.emplace_back(name);
    return static_cast<std::uint32_t>(asked.size() + 100);
  });
  EXPECT_EQ(asked, (std::vector<std::string>{"texture:ground", "sound:hum"}));
  EXPECT_EQ(set.origin, (std::array<float, 4>{-48, 32, 0, 0}));
  EXPECT_EQ(set.slots[0], (TerrainSlot{.mean = {0.3f, 0.4f, 0.2f},
                                       .texture = 101,
                                       .scale = 0.25f,
                                       .tint = 0,
                                       .contrast = 0,
                                       .roughness = 1}));
  EXPECT_EQ(set.slots[3].texture, 102u);
  // Slots without a texture take NO_TEXTURE, scale 1, roughness 1 and a zero mean.
  for (std::uint32_t i : {1u, 2u, 4u, 11u}) {
    EXPECT_EQ(set.slots[i], (TerrainSlot{.mean = {0, 0, 0},
                                         .texture = NO_TEXTURE,
                                         .scale = 1,
                                         .tint = 0,
                                         .contrast = 0,
                                         .roughness = 1}))
        << i;
  }
  // The single palette's entries come over unchanged; unused entries and the reserved words stay
  // 0.
  ASSERT_EQ(chunk->tints.size(), 1u);
  EXPECT_EQ(region_palette(chunk->tints[0]),
            (GpuPalette{.tints = {0xFF0000FF, 0xFF00FF00, 0, 0, 0}, .reserved = {0, 0, 0}}));
}

}  // namespace
}  // namespace qm_render::scene
