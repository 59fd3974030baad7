// Which cells are wanted, requested, waiting and forgotten as the viewer moves.
#include "render/streaming/residency.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace qm_render::streaming {
namespace {

constexpr double kEndless = std::numeric_limits<double>::infinity();

std::vector<RegionCell> cells_of(const std::vector<WantedCell>& wanted) {
  std::vector<RegionCell> cells;
  for (const WantedCell& w : wanted) cells.push_back(w.cell);
  return cells;
}

std::vector<RegionCell> cells_of(const std::vector<RegionRequest>& requests) {
  std::vector<RegionCell> cells;
  for (const RegionRequest& r : requests) cells.push_back(r.cell());
  return cells;
}

Residency entered(RegionGrid grid, double load, double keep, bool whole = false) {
  Residency residency;
  residency.reset(std::make_shared<const std::string>("isle"), grid, whole, load, keep);
  return residency;
}

constexpr RegionGrid kGrid{.columns = 8, .rows = 8, .cell = 16};

struct WantedCase {
  const char* name;
  RegionGrid grid;
  double x, z, reach;
  std::vector<RegionCell> cells;  // in order
};

TEST(Residency, WantedCellsNearestFirst) {
  const WantedCase cases[] = {
      {"reach 0 inside a cell: that cell", kGrid, 20, 20, 0, {{1, 1}}},
      {"reach 0 on a shared edge: both cells", kGrid, 15.5, 20, 0, {{0, 1}, {1, 1}}},
      {"reach 0 on a corner: the four, column first",
       kGrid,
       15.5,
       15.5,
       0,
       {{0, 0}, {0, 1}, {1, 0}, {1, 1}}},
      // From the centre of (1, 1) its four neighbours lie 8 units off: column, then row.
      {"equal distances by column, then row",
       kGrid,
       23.5,
       23.5,
       8,
       {{1, 1}, {0, 1}, {1, 0}, {1, 2}, {2, 1}}},
      {"a corner of the grid keeps to the grid", kGrid, 0, 0, 16.6, {{0, 0}, {0, 1}, {1, 0}}},
      {"a small planet gives each column once",
       {.columns = 2, .rows = 1, .cell = 16, .wraps = true},
       0,
       0,
       1000,
       {{0, 0}, {1, 0}}},
      {"across the seam of a planet",
       {.columns = 8, .rows = 1, .cell = 16, .wraps = true},
       0.5,
       0,
       1,
       {{0, 0}, {7, 0}}},
      {"a NaN reach wants nothing", kGrid, 20, 20, std::nan(""), {}},
      {"a negative reach wants nothing", kGrid, 20, 20, -1, {}},
      {"no columns", {.columns = 0, .rows = 8, .cell = 16}, 0, 0, kEndless, {}},
      {"no rows", {.columns = 8, .rows = 0, .cell = 16}, 0, 0, kEndless, {}},
      {"no cell size", {.columns = 8, .rows = 8, .cell = 0}, 0, 0, kEndless, {}},
      {"no cell size on a planet",
       {.columns = 8, .rows = 8, .cell = 0, .wraps = true},
       0,
       0,
       kEndless,
       {}},
  };
  for (const WantedCase& c : cases) {
    EXPECT_EQ(cells_of(residency::wanted_cells(c.grid, c.x, c.z, c.reach)), c.cells) << c.name;
  }
}

TEST(Residency, WantedCellsCarryTheirGapsAndAnInfiniteReachWantsTheGrid) {
  const auto near = residency::wanted_cells(kGrid, 23.5, 23.5, 8);
  ASSERT_EQ(near.size(), 5u);
  EXPECT_EQ(near[0].distance, 0);
  EXPECT_EQ(near[1].distance, 8);

  const RegionGrid planet{.columns = 64, .rows = 32, .cell = 64, .wraps = true};
  const auto all = residency::wanted_cells(planet, 100, 100, kEndless);
  EXPECT_EQ(all.size(), 64u * 32u);
  for (std::size_t i = 1; i < all.size(); ++i) {
    ASSERT_TRUE(all[i - 1].distance < all[i].distance ||
                (all[i - 1].distance == all[i].distance && all[i - 1].cell < all[i].cell));
  }
}

// The scan around the home cell finds what a walk over every cell of the grid finds.
TEST(Residency, WantedCellsAreEveryCellWithinReach) {
  const RegionGrid grids[] = {kGrid,
                              {.columns = 5, .rows = 3, .cell = 10},
                              {.columns = 16, .rows = 8, .cell = 64, .wraps = true},
                              {.columns = 3, .rows = 2, .cell = 16, .wraps = true},
                              {.columns = 1, .rows = 1, .cell = 16, .wraps = true}};
  const double coordinates[] = {-300, -0.5, 0, 15.5, 47.3, 100, 1023.6, 4000};
  const double reaches[] = {0, 0.5, 16, 31.9, 100, 250, kEndless};
  for (const RegionGrid& grid : grids) {
    for (const double x : coordinates) {
      for (const double z : coordinates) {
        for (const double reach : reaches) {
          std::vector<WantedCell> every;
          for (std::uint32_t c = 0; c < grid.columns; ++c) {
            for (std::uint32_t r = 0; r < grid.rows; ++r) {
              const double gap = space::gap(grid, x, z, {c, r});
              if (gap <= reach) every.push_back({{c, r}, gap});
            }
          }
          std::stable_sort(
              every.begin(), every.end(),
              [](const WantedCell& a, const WantedCell& b) { return a.distance < b.distance; });
          ASSERT_EQ(residency::wanted_cells(grid, x, z, reach), every)
              << grid.columns << "x" << grid.rows << " at " << x << ", " << z << " reach " << reach;
        }
      }
    }
  }
}

// The plan marks tracked cells in its scan window instead of searching the map; over random
// walks it decides as the plain rule does: forget beyond the keep reach, then request the
// nearest untracked wanted cells up to the limit.
TEST(Residency, PlansFollowThePlainRuleOnRandomWalks) {
  std::mt19937 random(73);
  const RegionGrid grids[] = {{.columns = 64, .rows = 64, .cell = 64, .wraps = true},
                              {.columns = 3, .rows = 5, .cell = 16, .wraps = true},
                              {.columns = 12, .rows = 9, .cell = 16}};
  for (const RegionGrid& grid : grids) {
    const double width = static_cast<double>(grid.columns) * grid.cell;
    const double depth = static_cast<double>(grid.rows) * grid.cell;
    for (int walk = 0; walk < 20; ++walk) {
      const double load = std::uniform_real_distribution<double>(0, 3 * grid.cell)(random);
      Residency r = entered(grid, load, load + grid.cell);
      for (int step = 0; step < 30; ++step) {
        const double x = std::uniform_real_distribution<double>(-width, 2 * width)(random);
        const double z = std::uniform_real_distribution<double>(-16, depth + 16)(random);
        // Results arrive for some cells; some of them failed.
        for (auto& [cell, state] : r.cells) {
          if (state == CellState::Loading && random() % 3 == 0) {
            state = random() % 4 == 0 ? CellState::Failed : CellState::Loaded;
          }
        }
        std::map<RegionCell, CellState> expected_cells = r.cells;
        std::vector<std::pair<RegionCell, CellState>> expected_forgotten;
        std::uint64_t loading = 0;
        for (auto it = expected_cells.begin(); it != expected_cells.end();) {
          if (space::gap(grid, x, z, it->first) > r.keep_reach) {
            expected_forgotten.emplace_back(*it);
            it = expected_cells.erase(it);
          } else {
            loading += it->second == CellState::Loading;
            ++it;
          }
        }
        std::vector<RegionCell> expected_requests;
        std::uint64_t expected_waiting = 0;
        for (const WantedCell& w : residency::wanted_cells(grid, x, z, r.load_reach)) {
          if (expected_cells.contains(w.cell)) continue;
          if (loading < kLoadLimit) {
            expected_cells.emplace(w.cell, CellState::Loading);
            expected_requests.push_back(w.cell);
            ++loading;
          } else {
            ++expected_waiting;
          }
        }
        const ResidencyPlan plan = residency::plan(r, x, z);
        ASSERT_EQ(plan.forgotten, expected_forgotten);
        ASSERT_EQ(cells_of(plan.requests), expected_requests);
        ASSERT_EQ(r.waiting, expected_waiting);
        ASSERT_EQ(r.cells, expected_cells);
      }
    }
  }
}

TEST(Residency, FiveWantedCellsGiveFourRequestsAndOneWaiting) {
  Residency r = entered(kGrid, 8, 24);
  const ResidencyPlan plan = residency::plan(r, 23.5, 23.5);
  EXPECT_EQ(cells_of(plan.requests), (std::vector<RegionCell>{{1, 1}, {0, 1}, {1, 0}, {1, 2}}));
  EXPECT_TRUE(plan.forgotten.empty());
  EXPECT_EQ(r.waiting, 1u);
  EXPECT_EQ(residency::counts(r), (ResidencyCounts{.loading = 4, .waiting = 1}));
  for (const RegionRequest& request : plan.requests) {
    EXPECT_EQ(*request.space, "isle");
    EXPECT_EQ(request.generation, 1u);
  }

  // Nothing arrives: the same point asks for nothing more and still counts the one waiting.
  EXPECT_TRUE(residency::plan(r, 23.5, 23.5).requests.empty());
  EXPECT_EQ(r.waiting, 1u);
  // One arrives: the last cell is asked for.
  r.cells[{1, 1}] = CellState::Loaded;
  EXPECT_EQ(cells_of(residency::plan(r, 23.5, 23.5).requests), (std::vector<RegionCell>{{2, 1}}));
  EXPECT_EQ(r.waiting, 0u);
}

TEST(Residency, ATrackedFailedCellIsNotRequestedAgain) {
  Residency r = entered(kGrid, 0, 16);
  r.cells[{1, 1}] = CellState::Failed;
  EXPECT_TRUE(residency::plan(r, 20, 20).requests.empty());
  EXPECT_EQ(residency::counts(r), (ResidencyCounts{.failed = 1}));
}

TEST(Residency, FarCellsAreForgottenWithTheirStates) {
  Residency r = entered(kGrid, 0, 20);
  r.cells = {{{0, 0}, CellState::Loaded},
             {{1, 0}, CellState::Failed},
             {{5, 5}, CellState::Loading},
             {{6, 6}, CellState::Failed},
             {{7, 7}, CellState::Loaded}};
  const std::vector<std::pair<RegionCell, CellState>> far = {
      {{5, 5}, CellState::Loading}, {{6, 6}, CellState::Failed}, {{7, 7}, CellState::Loaded}};
  EXPECT_EQ(residency::far_cells(r, 0, 0), far);
  const ResidencyPlan plan = residency::plan(r, 0, 0);
  EXPECT_EQ(plan.forgotten, far);
  // The viewer's own cell is already tracked.
  EXPECT_TRUE(plan.requests.empty());
  EXPECT_EQ(residency::counts(r), (ResidencyCounts{.loaded = 1, .failed = 1}));
  // A forgotten cell is asked for again once it is wanted, whatever it was.
  const ResidencyPlan back = residency::plan(r, 87.5, 87.5);
  EXPECT_EQ(cells_of(back.requests), (std::vector<RegionCell>{{5, 5}}));
  EXPECT_EQ(back.forgotten.size(), 2u);
}

TEST(Residency, AWholeSpaceWantsItsOneCellAndNeverForgetsIt) {
  Residency r =
      entered({.columns = 30, .rows = 20, .cell = 64}, kEndless, kEndless, /*whole=*/true);
  EXPECT_EQ(r.grid, (RegionGrid{.columns = 1, .rows = 1, .cell = 64}));
  EXPECT_EQ(cells_of(residency::plan(r, 5000, -7000).requests), (std::vector<RegionCell>{{0, 0}}));
  r.cells[{0, 0}] = CellState::Loaded;
  for (const double far : {1e6, -1e9, 1e300}) {
    const ResidencyPlan plan = residency::plan(r, far, far);
    EXPECT_TRUE(plan.forgotten.empty() && plan.requests.empty()) << far;
  }
  EXPECT_EQ(residency::counts(r), (ResidencyCounts{.loaded = 1}));
  // Even a whole space whose grid has no cell size is its one cell.
  Residency zero = entered({}, kEndless, kEndless, /*whole=*/true);
  EXPECT_EQ(residency::plan(zero, 0, 0).requests.size(), 1u);
}

TEST(Residency, AGridWithoutCellsPlansNothing) {
  for (const RegionGrid grid : {RegionGrid{.columns = 0, .rows = 4, .cell = 16},
                                RegionGrid{.columns = 4, .rows = 0, .cell = 16},
                                RegionGrid{.columns = 4, .rows = 4, .cell = 0},
                                RegionGrid{.columns = 0, .rows = 4, .cell = 16, .wraps = true}}) {
    Residency r = entered(grid, kEndless, kEndless);
    const ResidencyPlan plan = residency::plan(r, 0, 0);
    EXPECT_TRUE(plan.requests.empty());
    EXPECT_EQ(r.waiting, 0u);
    EXPECT_TRUE(residency::wanted_cells(grid, 0, 0, kEndless).empty());
  }
}

TEST(Residency, AResetHandsBackTheCellsAndStartsANewGeneration) {
  Residency r = entered(kGrid, 8, 24);
  residency::plan(r, 23.5, 23.5);
  ASSERT_EQ(r.waiting, 1u);
  const auto before = r.cells;
  const auto handed = r.reset(std::make_shared<const std::string>("coast"),
                              {.columns = 2, .rows = 2, .cell = 32}, false, 0, 40);
  EXPECT_EQ(handed, before);
  EXPECT_TRUE(r.cells.empty());
  EXPECT_EQ(r.generation, 2u);
  EXPECT_EQ(r.waiting, 0u);
  EXPECT_EQ(*r.space, "coast");
  EXPECT_EQ(r.load_reach, 0);
  EXPECT_EQ(r.keep_reach, 40);
  const ResidencyPlan plan = residency::plan(r, 40, 40);
  ASSERT_EQ(plan.requests.size(), 1u);
  EXPECT_EQ(*plan.requests[0].space, "coast");
  EXPECT_EQ(plan.requests[0].generation, 2u);
}

}  // namespace
}  // namespace qm_render::streaming
