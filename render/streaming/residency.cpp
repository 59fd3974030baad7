#include "render/streaming/residency.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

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

// The cells the wanted-cell scan visits: offsets -t..t around the home cell, t one more than
// the reach in cells. Off-grid rows (and columns of a flat grid) are left out; on a planet the
// columns are taken around it, each once. Empty for a grid without cells.
struct ScanWindow {
  std::int64_t columns = 0;  // the grid's
  bool wraps = false;
  std::int64_t column_first = 0;  // may be negative on a planet
  std::int64_t column_count = 0;
  std::int64_t row_first = 0;
  std::int64_t row_count = 0;

  ScanWindow(const RegionGrid& grid, double x, double z, double reach)
      : columns(grid.columns), wraps(grid.wraps) {
    if (grid.columns == 0 || grid.rows == 0 || grid.cell == 0) return;
    const RegionCell home = space::cell_of(grid, x, z);
    const std::int64_t t = scan_radius(reach, grid.cell, std::max(grid.columns, grid.rows)) + 1;
    row_first = std::max<std::int64_t>(home.y - t, 0);
    row_count = std::min<std::int64_t>(home.y + t, std::int64_t{grid.rows} - 1) - row_first + 1;
    if (!grid.wraps) {
      column_first = std::max<std::int64_t>(home.x - t, 0);
      column_count = std::min<std::int64_t>(home.x + t, columns - 1) - column_first + 1;
    } else if (2 * t + 1 >= columns) {
      column_count = columns;
    } else {
      column_first = home.x - t;
      column_count = 2 * t + 1;
    }
  }

  // column_first lies above -columns, so one turn around the planet brings a column home.
  std::uint32_t column(std::int64_t i) const {
    std::int64_t c = column_first + i;
    if (c < 0) c += columns;
    if (wraps && c >= columns) c -= columns;
    return static_cast<std::uint32_t>(c);
  }
  std::uint32_t row(std::int64_t i) const { return static_cast<std::uint32_t>(row_first + i); }
  // At most (2^32 - 1)^2: no product wraps.
  std::uint64_t size() const {
    return static_cast<std::uint64_t>(column_count) * static_cast<std::uint64_t>(row_count);
  }

  // The cell's place in the window (column-major), or none outside it.
  std::optional<std::uint64_t> place(RegionCell cell) const {
    std::int64_t i = std::int64_t{cell.x} - column_first;
    if (wraps && i < 0) i += columns;
    if (wraps && i >= columns) i -= columns;
    const std::int64_t j = std::int64_t{cell.y} - row_first;
    if (i < 0 || i >= column_count || j < 0 || j >= row_count) return std::nullopt;
    return static_cast<std::uint64_t>(i * row_count + j);
  }
};

// Calls `visit(cell, distance, place)` for each cell of the window within reach, column by
// column; `place` is the cell's place in the window.
template <class Visit>
void scan(const ScanWindow& window, const space::GapsFrom& gaps, double reach, Visit&& visit) {
  std::array<double, 64> row_gaps_local{};
  std::vector<double> row_gaps_heap;
  double* row_gaps = row_gaps_local.data();
  if (window.row_count > static_cast<std::int64_t>(row_gaps_local.size())) {
    row_gaps_heap.resize(static_cast<std::size_t>(window.row_count));
    row_gaps = row_gaps_heap.data();
  }
  for (std::int64_t j = 0; j < window.row_count; ++j) row_gaps[j] = gaps.row(window.row(j));
  for (std::int64_t i = 0; i < window.column_count; ++i) {
    const std::uint32_t column = window.column(i);
    const double gx = gaps.column(column);
    if (!(gx <= reach)) continue;
    for (std::int64_t j = 0; j < window.row_count; ++j) {
      const double gz = row_gaps[j];
      if (!(gz <= reach)) continue;
      // hypot with a zero share is the other share exactly.
      const double distance = gx == 0 ? gz : gz == 0 ? gx : std::hypot(gx, gz);
      if (distance <= reach) {
        visit(RegionCell{column, window.row(j)}, distance,
              static_cast<std::uint64_t>(i * window.row_count + j));
      }
    }
  }
}

// Distances are never NaN (a NaN is never within reach), and cells are unique, so the order is
// total.
void sort_nearest_first(std::vector<WantedCell>& cells) {
  std::sort(cells.begin(), cells.end(), [](const WantedCell& a, const WantedCell& b) {
    if (a.distance != b.distance) return a.distance < b.distance;
    return a.cell < b.cell;
  });
}

}  // namespace

std::vector<WantedCell> wanted_cells(const RegionGrid& grid, double x, double z, double reach) {
  std::vector<WantedCell> wanted;
  const ScanWindow window(grid, x, z, reach);
  scan(window, space::GapsFrom(grid, x, z), reach,
       [&](RegionCell cell, double distance, std::uint64_t) {
         wanted.push_back({cell, distance});
       });
  sort_nearest_first(wanted);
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
  const space::GapsFrom gaps(residency.grid, x, z);
  const ScanWindow window(residency.grid, x, z, residency.load_reach);
  // The tracked cells inside the scan window, marked while the map is walked anyway, so that
  // each wanted cell is tested without a search of the map. A window too large to mark (a
  // planet-sized reach over a vast grid) searches the map instead.
  constexpr std::uint64_t kMarkedCells = std::uint64_t{1} << 20;
  const bool marked = window.size() <= kMarkedCells;
  std::array<std::uint64_t, 4> tracked_local{};
  std::vector<std::uint64_t> tracked_heap;
  std::uint64_t* tracked = tracked_local.data();
  if (marked && window.size() > 64 * tracked_local.size()) {
    tracked_heap.resize(static_cast<std::size_t>((window.size() + 63) / 64));
    tracked = tracked_heap.data();
  }

  std::uint64_t loading = 0;
  for (auto it = residency.cells.begin(); it != residency.cells.end();) {
    if (gaps.beyond(it->first, residency.keep_reach)) {
      result.forgotten.emplace_back(it->first, it->second);
      it = residency.cells.erase(it);
      continue;
    }
    loading += it->second == CellState::Loading;
    if (const auto place = window.place(it->first); marked && place) {
      tracked[*place / 64] |= std::uint64_t{1} << (*place % 64);
    }
    ++it;
  }

  residency.waiting = 0;
  std::vector<WantedCell> wanted;
  scan(window, gaps, residency.load_reach,
       [&](RegionCell cell, double distance, std::uint64_t place) {
         if (marked) {
           if ((tracked[place / 64] >> (place % 64) & 1) != 0) return;
         } else if (residency.cells.contains(cell)) {
           return;
         }
         wanted.push_back({cell, distance});
       });
  sort_nearest_first(wanted);
  for (const WantedCell& cell : wanted) {
    if (loading < residency.load_limit) {
      residency.cells.emplace(cell.cell, CellState::Loading);
      result.requests.push_back({.space = residency.space,
                                 .x = cell.cell.x,
                                 .y = cell.cell.y,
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
