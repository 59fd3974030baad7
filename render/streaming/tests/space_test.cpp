// The region grid's arithmetic and the region keys, as tables.
#include "render/streaming/space.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace qm_render::streaming {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

constexpr RegionGrid kPlain{.columns = 4, .rows = 3, .cell = 16};
constexpr RegionGrid kPlanet{.columns = 16, .rows = 8, .cell = 64, .wraps = true};

struct CellCase {
  const char* name;
  RegionGrid grid;
  double x, z;
  RegionCell cell;
};

TEST(RegionGrid, CellOfAPoint) {
  const CellCase cases[] = {
      {"the lowest edge is in column 0", kPlain, -0.5, 0, {0, 0}},
      {"just below it is clamped to column 0", kPlain, -0.6, 0, {0, 0}},
      {"the last unit of a cell", kPlain, 15.49, 15.49, {0, 0}},
      {"the next cell starts half a unit below 16", kPlain, 15.5, 15.5, {1, 1}},
      {"beyond the grid: the edge cell", kPlain, 1e30, -1e30, {3, 0}},
      {"an infinite point: the edge cell", kPlain, kInf, kInf, {3, 2}},
      {"a NaN point: cell 0", kPlain, kNaN, kNaN, {0, 0}},
      {"around the planet: 1023.6 + 0.5 wraps to 0.1", kPlanet, 1023.6, 0, {0, 0}},
      {"just west of the seam: the last column", kPlanet, -0.6, 0, {15, 0}},
      {"two planets east", kPlanet, 2048 + 64 + 3, 70, {1, 1}},
      {"z never wraps", kPlanet, 0, 1e6, {0, 7}},
      {"no columns", {.columns = 0, .rows = 3, .cell = 16}, 40, 40, {0, 0}},
      {"no rows", {.columns = 4, .rows = 0, .cell = 16}, 40, 40, {0, 0}},
      {"no cell size", {.columns = 4, .rows = 3, .cell = 0}, 40, 40, {0, 0}},
      {"no cell size on a planet",
       {.columns = 4, .rows = 3, .cell = 0, .wraps = true},
       40,
       40,
       {0, 0}},
  };
  for (const CellCase& c : cases) {
    EXPECT_EQ(space::cell_of(c.grid, c.x, c.z), c.cell) << c.name;
  }
}

struct GapCase {
  const char* name;
  RegionGrid grid;
  double x, z;
  RegionCell cell;
  double gap;
};

TEST(RegionGrid, GapFromAPointToACell) {
  const GapCase cases[] = {
      {"inside", kPlain, 20, 5, {1, 0}, 0},
      {"on the low edge", kPlain, 15.5, 5, {1, 0}, 0},
      {"on the high edge", kPlain, 31.5, 5, {1, 0}, 0},
      {"west of it", kPlain, 10.5, 5, {1, 0}, 5},
      {"diagonally off a corner", kPlain, 12.5, 19.5, {1, 0}, 5},  // (3, 4)
      {"a flat grid does not wrap", kPlain, -16.5, 0, {3, 0}, 64},
      {"the nearest copy around the planet", kPlanet, 1023, 0, {0, 0}, 0.5},
      {"the copy a planet west", kPlanet, -1.5, 0, {15, 0}, 0},
      {"z does not wrap on a planet", kPlanet, 0, 511.5 + 10, {0, 7}, 10},
      {"no columns", {.columns = 0, .rows = 3, .cell = 16}, 0, 0, {0, 0}, kInf},
      {"no rows", {.columns = 4, .rows = 0, .cell = 16}, 0, 0, {0, 0}, kInf},
      {"no cell size", {.columns = 4, .rows = 3, .cell = 0}, 0, 0, {0, 0}, kInf},
      {"no cell size on a planet",
       {.columns = 4, .rows = 3, .cell = 0, .wraps = true},
       0,
       0,
       {0, 0},
       kInf},
  };
  for (const GapCase& c : cases) {
    EXPECT_DOUBLE_EQ(space::gap(c.grid, c.x, c.z, c.cell), c.gap) << c.name;
  }
}

// The scans' shortcut decides exactly as the distance does, on the edges too.
TEST(RegionGrid, ScansDecideAsTheGapDoes) {
  // (12.5, 11.5) lies 3 and 4 units off cell (1, 1): 5 away, on either side of the reaches
  // next to 5.
  const double reaches[] = {
      0,  0.5, std::nextafter(5.0, 0.0), 5, std::nextafter(5.0, 6.0), 8, 16, 64.5, 1000, kInf,
      -1, kNaN};
  const double coordinates[] = {-40, -0.5, 0, 7.5, 11.5, 12.5, 15.5, 23.5, 1023.6, 5000, kNaN};
  for (const RegionGrid& grid : {kPlain, kPlanet, RegionGrid{.columns = 4, .rows = 3, .cell = 0}}) {
    for (const double x : coordinates) {
      for (const double z : coordinates) {
        const space::GapsFrom gaps(grid, x, z);
        for (std::uint32_t c = 0; c < grid.columns; ++c) {
          for (std::uint32_t r = 0; r < grid.rows; ++r) {
            const double gap = space::gap(grid, x, z, {c, r});
            ASSERT_EQ(gaps.cell({c, r}), gap);
            for (const double reach : reaches) {
              ASSERT_EQ(gaps.beyond({c, r}, reach), gap > reach)
                  << x << " " << z << " " << c << " " << r << " " << reach;
            }
          }
        }
      }
    }
  }
}

TEST(RegionGrid, CellsOrderByColumnThenRowAndPackRowHigh) {
  EXPECT_LT((RegionCell{1, 9}), (RegionCell{2, 0}));
  EXPECT_LT((RegionCell{1, 2}), (RegionCell{1, 3}));
  EXPECT_EQ((RegionCell{3, 12}).packed(), (std::uint64_t{12} << 32) | 3);
}

struct KeyCase {
  const char* space;
  bool whole;
  RegionCell cell;
  const char* key;
  bool parses_back;
};

TEST(RegionName, KeysOfCells) {
  const KeyCase cases[] = {
      {"coast", false, {3, 12}, "region:coast-0312", true},
      {"isle", false, {0, 0}, "region:isle-0000", true},
      {"isle", false, {99, 99}, "region:isle-9999", true},
      // Three digits: the key is written but no longer reads back as a grid name.
      {"isle", false, {100, 2}, "region:isle-10002", false},
      {"isle", false, {2, 100}, "region:isle-02100", false},
      {"space:whole", true, {0, 0}, "space:whole", true},
  };
  for (const KeyCase& c : cases) {
    EXPECT_EQ(space::region_key(c.space, c.whole, c.cell), c.key) << c.key;
    const auto parsed = space::parse_region_name(c.space, c.whole, c.key);
    EXPECT_EQ(parsed, c.parses_back ? std::optional(c.cell) : std::nullopt) << c.key;
  }
}

struct NameCase {
  const char* key;
  std::optional<RegionCell> cell;
};

TEST(RegionName, ParsesExactlyTwoDigitsEach) {
  const NameCase cases[] = {
      {"region:isle-0312", RegionCell{3, 12}},
      {"region:isle-+3+4", RegionCell{3, 4}},
      {"region:isle-+312", RegionCell{3, 12}},
      {"region:isle-312", std::nullopt},
      {"region:isle-00312", std::nullopt},
      {"region:other-0312", std::nullopt},
      {"region:isles-0312", std::nullopt},
      {"region:isle0312", std::nullopt},
      {"region:isle_0312", std::nullopt},
      {"isle-0312", std::nullopt},
      {"region:isle-3+12", std::nullopt},
      {"region:isle-++12", std::nullopt},
      {"region:isle--312", std::nullopt},
      {"region:isle-03 2", std::nullopt},
      {"region:isle-0x12", std::nullopt},
      {"region:isle-\xd9\xa3\xd9\xa3", std::nullopt},  // Arabic-Indic digits are no digits
      {"", std::nullopt},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(space::parse_region_name("isle", false, c.key), c.cell) << c.key;
  }
  // A whole space's only name is its own.
  EXPECT_EQ(space::parse_region_name("space:isle", true, "space:isle"), RegionCell{});
  EXPECT_EQ(space::parse_region_name("space:isle", true, "region:space:isle-0000"), std::nullopt);
  EXPECT_EQ(space::parse_region_name("space:isle", true, "space:isle2"), std::nullopt);
}

}  // namespace
}  // namespace qm_render::streaming
