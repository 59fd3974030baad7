#include "render/capture/lineup.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qm_render::capture {
namespace {

const float kInf = std::numeric_limits<float>::infinity();

TEST(CaptureLineup, GroundHeight) {
  // h(i, j) = i + 10 j on a 3 × 3 grid, row j holding the samples of z = j.
  const float heights[] = {0, 1, 2, 10, 11, 12, 20, 21, 22};
  const LineupGround ground{.heights = heights, .side = 3, .height = 99};
  struct Case {
    float x, z, y;
  };
  const Case cases[] = {
      {0, 0, 0},     {1, 1, 11},    {0.5F, 0.5F, 5.5F}, {1.25F, 0, 1.25F},
      {0, 1.5F, 15}, {-5, 1, 10},   {10, 10, 22},       {2.5F, 0, 2},
      {1, -0.5F, 1}, {kInf, 1, 12}, {-kInf, -kInf, 0},  {1e30F, 2, 22},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(lineup_ground_height(ground, c.x, c.z), c.y) << c.x << ", " << c.z;
  }
  EXPECT_EQ(lineup_ground_height({.heights = {}, .side = 0, .height = 4.5F}, 3, 7), 4.5F);
}

TEST(CaptureLineup, Placement) {
  const float heights[] = {1, 1, 1, 1};
  const LineupGround ground{.heights = heights, .side = 2, .height = 0};
  LineupCell cell;
  cell.at = {3, -2};
  const Placement straight = lineup_cell_placement(cell, ground);
  EXPECT_EQ(straight, (Placement{1, 0, 0, 3, 0, 1, 0, 1, 0, 0, 1, -2}));
  // A height of its own wins over the ground.
  cell.height = 7;
  EXPECT_EQ(lineup_cell_placement(cell, ground)[7], 7.0F);
  // Yaw 90 turns +z to +x.
  cell.yaw = 90;
  const Placement turned = lineup_cell_placement(cell, ground);
  EXPECT_NEAR(turned[2], 1.0F, 1e-6F);   // x of the +z column
  EXPECT_NEAR(turned[10], 0.0F, 1e-6F);  // z of the +z column
  EXPECT_NEAR(turned[8], -1.0F, 1e-6F);  // z of the +x column
}

TEST(CaptureLineup, LevelAndOpacity) {
  LineupCell cell;
  EXPECT_EQ(lineup_view_level(cell, std::nullopt), 0U);
  EXPECT_EQ(lineup_view_level(cell, 2), 2U);
  cell.level = 0;
  EXPECT_EQ(lineup_view_level(cell, 2), 0U);  // the cell's own level wins, even 0 over 2
  cell.level = 3;
  EXPECT_EQ(lineup_view_level(cell, std::nullopt), 3U);  // not capped here
  struct Case {
    float given, used;
  };
  for (const Case c : {Case{2.5F, 1}, Case{-1, 0}, Case{0.25F, 0.25F}, Case{std::nanf(""), 0}}) {
    cell.opacity = c.given;
    EXPECT_EQ(lineup_opacity(cell), c.used) << c.given;
  }
}

}  // namespace
}  // namespace qm_render::capture
