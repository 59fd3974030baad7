#include "render/region_ground.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "render/capture/lineup.hpp"
#include "tools/cooked/characters.hpp"
#include "tools/cooked/fixtures.hpp"

namespace qm_render {
namespace {

using qm_assets::InstanceRecord;
using qm_cooked::Bytes;

// A box mesh whose bounding box runs from y0 to y1 (x and z from −0.5 to 0.5).
Bytes box_piece(float y0, float y1) {
  qm_assets::MeshData mesh = qm_cooked::box_mesh();
  mesh.bounds_min = {-0.5F, y0, -0.5F};
  mesh.bounds_max = {0.5F, y1, 0.5F};
  return qm_cooked::mesh_file(mesh);
}

InstanceRecord placed(std::uint32_t piece, std::array<float, 4> second_row = {0, 1, 0, 0},
                      std::uint32_t excluded = 0) {
  InstanceRecord record;
  record.transform = {1, 0, 0, 0, second_row[0], second_row[1], second_row[2], second_row[3],
                      0, 0, 1, 0};
  record.piece = piece;
  record.excluded = excluded;
  return record;
}

struct Parsed {
  qm_assets::CookedContainer container;
  qm_assets::ChunkAsset chunk;
};

Parsed parse(const qm_assets::ContainerParts& parts) {
  const Bytes bytes = qm_cooked::encode(parts);
  Parsed parsed{qm_cooked::parse(bytes), {}};
  auto chunk = qm_assets::ChunkAsset::parse(parsed.container);
  if (!chunk) throw std::runtime_error(chunk.error().to_string());
  parsed.chunk = *chunk;
  return parsed;
}

RegionGround ground_of(const std::optional<qm_cooked::RegionSpec>& region,
                       const qm_cooked::ChunkSpec& chunk) {
  const Parsed parsed = parse(qm_cooked::region_parts(region, chunk));
  return region_ground(parsed.container, parsed.chunk);
}

qm_cooked::ChunkSpec chunk_with(std::vector<Bytes> pieces, std::vector<InstanceRecord> instances) {
  qm_cooked::ChunkSpec chunk;
  chunk.pieces = std::move(pieces);
  chunk.instances = std::move(instances);
  return chunk;
}

TEST(RegionGround, TheGridStartsInsideTheMargin) {
  qm_assets::ContainerParts parts =
      qm_cooked::region_parts(qm_cooked::RegionSpec{.cells = 4, .border = 2}, chunk_with({}, {}));
  std::vector<float> heights(81);
  for (int row = 0; row < 9; ++row) {
    for (int column = 0; column < 9; ++column) heights[row * 9 + column] = row * 100.0F + column;
  }
  qm_cooked::set_section(parts, "HGHT", qm_cooked::records(heights));
  const Parsed parsed = parse(parts);
  const RegionGround ground = region_ground(parsed.container, parsed.chunk);
  EXPECT_EQ(ground.width, 4U);
  EXPECT_EQ(ground.flat, 0.0F);
  EXPECT_EQ(ground.heights, (std::vector<float>{202, 203, 204, 205, 302, 303, 304, 305,  //
                                                402, 403, 404, 405, 502, 503, 504, 505}));
}

TEST(RegionGround, SamplesThatAreNotFiniteReadAsZero) {
  qm_assets::ContainerParts parts =
      qm_cooked::region_parts(qm_cooked::RegionSpec{.cells = 2, .border = 0}, chunk_with({}, {}));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  qm_cooked::set_section(parts, "HGHT",
                         qm_cooked::records(std::vector<float>{1, nan, 0, inf, -inf, 0, 0, 0, 9}));
  const Parsed parsed = parse(parts);
  EXPECT_EQ(region_ground(parsed.container, parsed.chunk).heights,
            (std::vector<float>{1, 0, 0, 0}));
}

TEST(RegionGround, ABrokenRegionSectionGivesThePiecesFlatHeight) {
  qm_assets::ContainerParts parts = qm_cooked::region_parts(
      qm_cooked::RegionSpec{}, chunk_with({box_piece(1, 3)}, {placed(0, {0, 1, 0, 10})}));
  qm_cooked::set_section(parts, "HGHT", qm_cooked::records(std::vector<float>(5, 1.0F)));
  const Parsed parsed = parse(parts);
  ASSERT_TRUE(qm_assets::RegionAsset::present(parsed.container));
  EXPECT_EQ(region_ground(parsed.container, parsed.chunk),
            (RegionGround{.heights = {}, .width = 0, .flat = 12.0F}));
}

TEST(RegionGround, FlatHeightTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<Bytes> pieces;
    std::vector<InstanceRecord> instances;
    float flat;
  };
  const Case cases[] = {
      {"no instances", {box_piece(1, 3)}, {}, 0.0F},
      {"only flagged instances", {box_piece(1, 3)}, {placed(0, {0, 1, 0, 0}, 1)}, 0.0F},
      {"pieces that all fail",
       {Bytes(40, std::byte{7})},
       {placed(0), placed(qm_assets::kNoIndex)},
       0.0F},
      {"identity over a box from 1 to 3", {box_piece(1, 3)}, {placed(0)}, 2.0F},
      {"translated up by 10", {box_piece(1, 3)}, {placed(0, {0, 1, 0, 10})}, 12.0F},
      {"the second row, not the second column", {box_piece(1, 3)}, {placed(0, {0, 0, 1, 5})}, 5.0F},
      {"a flagged instance is left out",
       {box_piece(1, 3), box_piece(100, 200)},
       {placed(0), placed(1, {0, 1, 0, 0}, 7)},
       2.0F},
      {"lowest and highest over instances",
       {box_piece(1, 3), box_piece(-4, 0)},
       {placed(0), placed(1)},
       -0.5F},
      {"a NaN factor leaves those corners out",
       {box_piece(1, 3), box_piece(-4, 0)},
       {placed(0), placed(1, {0, nan, 0, 0})},
       2.0F},
      {"every corner NaN", {box_piece(1, 3)}, {placed(0, {0, nan, 0, 0})}, 0.0F},
      {"an infinite translation leaves those corners out",
       {box_piece(1, 3), box_piece(-4, 0)},
       {placed(0), placed(1, {0, 1, 0, inf})},
       2.0F},
      {"huge heights whose sum passes the float range",
       {box_piece(-0.5F, 0.5F)},
       {placed(0, {0, 1, 0, 3e38F})},
       3e38F},
      {"an infinite box", {box_piece(-inf, 2)}, {placed(0)}, 2.0F},
  };
  for (const Case& c : cases) {
    const RegionGround ground = ground_of(std::nullopt, chunk_with(c.pieces, c.instances));
    EXPECT_TRUE(ground.heights.empty()) << c.name;
    EXPECT_EQ(ground.width, 0U) << c.name;
    EXPECT_EQ(ground.flat, c.flat) << c.name;
    EXPECT_TRUE(std::isfinite(ground.flat)) << c.name;
  }
}

// The characters fixture's slope: the floor it draws lies on the ground its heights give, the
// ground characters are stood on, at every vertex and at every quad's centre (where the
// floor's triangles meet the blend of four samples only if each quad is flat).
TEST(RegionGround, TheSlopeFixturesFloorLiesOnItsGround) {
  const Bytes bytes = qm_cooked::slope_region_file();
  const qm_assets::CookedContainer container = qm_cooked::parse(bytes);
  auto chunk = qm_assets::ChunkAsset::parse(container);
  ASSERT_TRUE(chunk) << chunk.error().to_string();
  const RegionGround ground = region_ground(container, *chunk);
  ASSERT_EQ(ground.width, 3U);
  const capture::LineupGround lineup{.heights = ground.heights, .side = ground.width};
  const InstanceRecord& floor = chunk->instances[0];
  ASSERT_EQ(floor.transform, (std::array<float, 12>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}));
  auto mesh = qm_assets::MeshAsset::parse(*chunk->piece(floor.piece));
  ASSERT_TRUE(mesh) << mesh.error().to_string();
  ASSERT_EQ(mesh->positions.size(), 17U * 17U);
  float highest = 0;
  for (std::size_t i = 0; i < mesh->positions.size(); ++i) {
    const auto [x, y, z] = mesh->positions[i].xyz;
    EXPECT_NEAR(y, capture::lineup_ground_height(lineup, x, z), 1e-6F) << x << ", " << z;
    highest = std::max(highest, y);
    if (x >= 16 || z >= 16) continue;
    // The quad from (x, z): its triangles share the diagonal from (x, z + 1) to (x + 1, z).
    const float diagonal = 0.5F * (mesh->positions[i + 17].xyz[1] + mesh->positions[i + 1].xyz[1]);
    EXPECT_NEAR(diagonal, capture::lineup_ground_height(lineup, x + 0.5F, z + 0.5F), 1e-6F)
        << x << ", " << z;
  }
  EXPECT_FLOAT_EQ(highest, 0.6F);
}

}  // namespace
}  // namespace qm_render
