#pragma once
// The arithmetic of a streamed space's region grid, which every streaming step shares: the cell
// under a world point, the distance from a point to a cell, and the cooked asset name of a
// cell's region (its key) with the parser that reads a key back.
//
// The arithmetic is total: a grid with zero columns, rows or cell has no cells, so no point is
// near one (the gap is +inf) and the cell of any point is (0, 0). Pure functions; any thread.

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "render/seams/entities.hpp"
#include "render/space.hpp"

namespace qm_render::streaming {

// A cell of the grid: column x, row y. Ordered by column, then row.
struct RegionCell {
  std::uint32_t x = 0;
  std::uint32_t y = 0;

  auto operator<=>(const RegionCell&) const = default;
  // y << 32 | x, the form the world keeps its home cell in.
  std::uint64_t packed() const { return std::uint64_t{y} << 32 | x; }
};

// What a region load job is asked for: the space's name, the cell, and the tracker's generation
// when it was asked (results of an earlier space entry are told apart by it).
struct RegionRequest {
  SharedText space{};
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t generation = 0;

  RegionCell cell() const { return {x, y}; }
};

namespace space {

// The cell under world point (x, z). On a wrapping grid x is taken around the planet first;
// outside the grid a point lands in the nearest edge cell (a NaN coordinate in cell 0).
RegionCell cell_of(const RegionGrid& grid, double x, double z);

// The distance from world point (x, z) to the cell's rectangle; 0 inside it. On a wrapping
// grid the nearest of the cell's copies around the planet counts.
double gap(const RegionGrid& grid, double x, double z, RegionCell cell);

// The gaps from one point, for scans over many cells: the point is taken around the planet
// once, and a column's or a row's share of the gap is found apart from the other's.
class GapsFrom {
 public:
  GapsFrom(const RegionGrid& grid, double x, double z);

  // Along x to the column's span (the nearest copy on a planet), along z to the row's.
  // Inline, like `beyond`: a plan calls them for every tracked and scanned cell each frame.
  double column(std::uint32_t c) const {
    if (size_ == 0) return kNoCells;
    const double low = c * size_ - 0.5;
    if (width_ == 0) return axis_gap(x_, low, size_);
    const double here = axis_gap(x_, low, size_);
    const double west = axis_gap(x_, low - width_, size_);
    const double east = axis_gap(x_, low + width_, size_);
    return std::min(here, std::min(west, east));
  }
  double row(std::uint32_t r) const {
    return size_ == 0 ? kNoCells : axis_gap(z_, r * size_ - 0.5, size_);
  }
  // gap(grid, x, z, cell).
  double cell(RegionCell cell) const;
  // gap(grid, x, z, cell) > reach, mostly without the square root.
  bool beyond(RegionCell cell, double reach) const {
    const double gx = column(cell.x), gz = row(cell.y);
    // The distance lies between the larger share and the sum of both, and is the other share
    // when one is 0.
    if (gx > reach || gz > reach) return true;
    if (gx == 0 || gz == 0 || gx + gz <= reach) return false;
    // Both shares lie in (0, reach]. Squares decide where their rounding (a few parts in
    // 10^16) cannot; within 10^-12 of the reach the root does.
    if (reach < 1e150 && gx > 1e-150 && gz > 1e-150) {
      const double squares = gx * gx + gz * gz, reach_squared = reach * reach;
      if (squares < reach_squared * (1 - 1e-12)) return false;
      if (squares > reach_squared * (1 + 1e-12)) return true;
    }
    return std::hypot(gx, gz) > reach;
  }

 private:
  static constexpr double kNoCells = std::numeric_limits<double>::infinity();

  // The distance from v to [low, low + size) along one axis; a NaN v counts as inside, as a
  // maximum that ignores a NaN operand gives.
  static double axis_gap(double v, double low, double size) {
    const double below = low - v, above = v - (low + size);
    const double larger = below > above ? below : above;
    return larger > 0 ? larger : 0;
  }

  double size_ = 0;   // the cell's edge; 0 for a grid without cells
  double width_ = 0;  // the planet's circumference; 0 on a flat grid
  double x_ = 0;      // taken around the planet on a wrapping grid
  double z_ = 0;
};

// The cooked asset name of a cell's region: "region:{name}-{x:02}{y:02}" on a grid space, the
// space's own asset name on a whole space. Columns or rows of 100 and more write three digits,
// and such a key does not parse back.
std::string region_key(std::string_view name, bool whole, RegionCell cell);

// The cell whose key `key` is, on the space of asset name `name`: on a whole space the name
// itself is cell (0, 0); on a grid space exactly two digits each for column and row (a "+" in
// place of a digit is read as nothing). The cell is not checked against the grid's size.
//
// Keys of columns or rows of 100 and more give none, so a recook of such a region goes
// unnoticed by whoever maps recooked names back to cells.
std::optional<RegionCell> parse_region_name(std::string_view name, bool whole,
                                            std::string_view key);

}  // namespace space

}  // namespace qm_render::streaming
