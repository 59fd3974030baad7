#pragma once
// The descriptor of one streamed space: its cell grid, its two names and where a visit starts.
// The renderer's Space scene carries one whole; the space picker lists them.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "render/lights/lighting.hpp"
#include "render/modes.hpp"

namespace qm_render {

namespace lights {
struct SeaChart;  // render/lights/water_cpu.hpp
}  // namespace lights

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

// Where a visit begins: a world point (x, z) with the storey.
struct SpaceStart {
  double x = 0;
  double y = 0;
  std::int64_t level = 0;

  bool operator==(const SpaceStart&) const = default;
};

// A streamed space. `grid` bounds the camera rig in world units (width, depth); `regions` is
// the grid the world streams, whose wrap flag every builder sets alike with `grid.wraps`.
struct Space {
  SpaceGrid grid{};
  std::string name{};   // the short name (the picker's first column); shown and hashed
  std::string title{};  // the display title (its second column)
  // A declared starting point (x, z) in world units; none starts at the area's centre.
  std::optional<std::array<double, 2>> start{};
  std::int64_t level = 0;
  bool whole = false;  // one cooked asset, loaded entirely (no reach)
  std::string key{};   // the name part of its region keys; a whole space's asset name
  RegionGrid regions{};
  std::shared_ptr<const lights::SeaChart> sea{};  // a grid space's sea; none without one
  // Copied into the lighting input.
  std::optional<float> view_distance{};
  float day_length = 60.0f;  // minutes of real time per day
  float daylight = 0.7f;     // share of the day between sunrise and sunset
  SpaceGround environment = SpaceGround::PlanetaryFlat;
  lighting::SkyKind sky = lighting::SkyKind::Atmospheric;

  // The declared point, or the centre (columns × 0.5 − 0.5, rows × 0.5 − 0.5), with the level.
  SpaceStart start_point() const;

  bool operator==(const Space&) const = default;
};

}  // namespace qm_render
