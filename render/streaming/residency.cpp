#include "render/streaming/residency.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace qm_render::streaming {

std::map<RegionCell, CellState> Residency::reset(SharedText space_name, RegionGrid space_grid,
                                                 bool whole, double load, double keep) {
  space = std::move(space_name);
  grid = whole ? RegionGrid{.columns = 1, .rows = 1, .cell = std::max(space_grid.cell, 1u)}
               : space_grid;
  load_reach = load;
  keep_reach = keep;
  generation += 1;
  waiting = 0;
  return std::exchange(cells, {});
}

namespace residency {

namespace {

// min(ceil(reach / cell), most), as an integer: NaN gives 0, a negative reach 0.
std::int64_t scan_radius(double reach, std::uint32_t cell, std::uint32_t most) {
  const double t = std::ceil(reach / cell);
  if (!(t > 0)) return 0;
  return t >= most ? std::int64_t{most} : static_cast<std::int64_t>(t);
}

}  // namespace

std::vector<WantedCell> wanted_cells(const RegionGrid& grid, double x, double z, double reach) {
  std::vector<WantedCell> wanted;
  if (grid.columns == 0 || grid.rows == 0 || grid.cell == 0) return wanted;
  const RegionCell home = space::cell_of(grid, x, z);
  const std::int64_t t = scan_radius(reach, grid.cell, std::max(grid.columns, grid.rows)) + 1;
  const std::int64_t columns = grid.columns, rows = grid.rows;

  // The scan covers offsets -t..t around the home cell. Off-grid rows (and columns of a flat
  // grid) are skipped; on a planet the columns are taken around it, each once.
  const std::int64_t row_first = std::max<std::int64_t>(home.y - t, 0);
  const std::int64_t row_last = std::min<std::int64_t>(home.y + t, rows - 1);
  std::int64_t column_first = 0, column_count = 0;
  if (!grid.wraps) {
    column_first = std::max<std::int64_t>(home.x - t, 0);
    column_count = std::min<std::int64_t>(home.x + t, columns - 1) - column_first + 1;
  } else if (2 * t + 1 >= columns) {
    column_count = columns;
  } else {
    column_first = home.x - t;
    column_count = 2 * t + 1;
  }
  const space::GapsFrom gaps(grid, x, z);
  std::array<double, 64> row_gaps_local{};
  std::vector<double> row_gaps_heap;
  const auto row_count = static_cast<std::size_t>(row_last - row_first + 1);
  double* row_gaps = row_gaps_local.data();
  if (row_count > row_gaps_local.size()) {
    row_gaps_heap.resize(row_count);
    row_gaps = row_gaps_heap.data();
  }
  for (std::size_t r = 0; r < row_count; ++r) {
    row_gaps[r] = gaps.row(static_cast<std::uint32_t>(row_first + static_cast<std::int64_t>(r)));
  }
  for (std::int64_t i = 0; i < column_count; ++i) {
    std::int64_t column = column_first + i;
    if (grid.wraps) column = ((column % columns) + columns) % columns;
    const double gx = gaps.column(static_cast<std::uint32_t>(column));
    if (!(gx <= reach)) continue;
    for (std::size_t r = 0; r < row_count; ++r) {
      const double gz = row_gaps[r];
      if (!(gz <= reach)) continue;
      // hypot with a zero share is the other share exactly.
      const double distance = gx == 0 ? gz : gz == 0 ? gx : std::hypot(gx, gz);
      if (distance <= reach) {
        wanted.push_back({{static_cast<std::uint32_t>(column),
                           static_cast<std::uint32_t>(row_first + static_cast<std::int64_t>(r))},
                          distance});
      }
    }
  }
  // Distances are never NaN here (a NaN fails the test above), and cells are unique, so this
  // order is total.
  std::sort(wanted.begin(), wanted.end(), [](const WantedCell& a, const WantedCell& b) {
    if (a.distance != b.distance) return a.distance < b.distance;
    return a.cell < b.cell;
  });
  return wanted;
}

std::vector<std::pair<RegionCell, CellState>> far_cells(const Residency& residency, double x,
                                                        double z) {
  std::vector<std::pair<RegionCell, CellState>> far;
  const space::GapsFrom gaps(residency.grid, x, z);
  for (const auto& [cell, state] : residency.cells) {
    if (gaps.beyond(cell, residency.keep_reach)) far.emplace_back(cell, state);
  }
  return far;
}

ResidencyPlan plan(Residency& residency, double x, double z) {
  ResidencyPlan result;
  std::uint64_t loading = 0;
  const space::GapsFrom gaps(residency.grid, x, z);
  for (auto it = residency.cells.begin(); it != residency.cells.end();) {
    if (gaps.beyond(it->first, residency.keep_reach)) {
      result.forgotten.emplace_back(it->first, it->second);
      it = residency.cells.erase(it);
    } else {
      loading += it->second == CellState::Loading;
      ++it;
    }
  }
  residency.waiting = 0;
  for (const WantedCell& wanted : wanted_cells(residency.grid, x, z, residency.load_reach)) {
    if (residency.cells.contains(wanted.cell)) continue;
    if (loading < residency.load_limit) {
      residency.cells.emplace(wanted.cell, CellState::Loading);
      result.requests.push_back({.space = residency.space,
                                 .x = wanted.cell.x,
                                 .y = wanted.cell.y,
                                 .generation = residency.generation});
      ++loading;
    } else {
      ++residency.waiting;
    }
  }
  return result;
}

ResidencyCounts counts(const Residency& residency) {
  ResidencyCounts c{.waiting = residency.waiting};
  for (const auto& [cell, state] : residency.cells) {
    switch (state) {
      case CellState::Loading: ++c.loading; break;
      case CellState::Loaded: ++c.loaded; break;
      case CellState::Failed: ++c.failed; break;
    }
  }
  return c;
}

}  // namespace residency

}  // namespace qm_render::streaming
