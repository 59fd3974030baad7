#pragma once
// The descriptor of one streamed space: its cell grid, its two names and where a visit starts.
// The renderer's Space scene carries one whole; the space picker lists them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace qm_render {

// Cells per side; x wraps around on a wrapping space (a planet's ring).
struct SpaceGrid {
  std::uint64_t columns = 1;
  std::uint64_t rows = 1;
  bool wraps = false;

  bool operator==(const SpaceGrid&) const = default;
};

// The region grid of a streamed space: columns × rows square cells of `cell` world units each.
// Cell (c, r) covers x in [c·cell − 0.5, (c + 1)·cell − 0.5) and z likewise, since world units
// are sample centres. On a wrapping space (a planet) x wraps after columns × cell units; z never
// wraps. Separate from SpaceGrid, whose columns and rows bound the camera rig in world units.
struct RegionGrid {
  std::uint32_t columns = 0;
  std::uint32_t rows = 0;
  std::uint32_t cell = 0;  // edge length in world units
  bool wraps = false;

  bool operator==(const RegionGrid&) const = default;
};

// A point of the grid in cell units, with the storey.
struct SpaceStart {
  double x = 0;
  double y = 0;
  std::int64_t level = 0;

  bool operator==(const SpaceStart&) const = default;
};

struct Space {
  SpaceGrid grid{};
  std::string name{};   // the short name (the picker's first column)
  std::string title{};  // the display title (its second column)
  // A declared starting point (x, y); none starts at the grid's centre.
  std::optional<std::array<double, 2>> start{};
  std::int64_t level = 0;

  // The declared point, or the centre (columns × 0.5 − 0.5, rows × 0.5 − 0.5), with the level.
  SpaceStart start_point() const;

  bool operator==(const Space&) const = default;
};

}  // namespace qm_render
