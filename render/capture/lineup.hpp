#pragma once
// Where and how a lineup cell stands its character: the ground height under it, its placement
// transform, its view level and its opacity. The character system applies these when it
// lines the characters up; they need no GPU and no loaded characters.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "render/capture/script.hpp"

namespace qm_render::capture {

// A lineup's ground: a square grid of heights one unit apart along x and z from 0, row by row
// (one row per whole z), or no samples and a single height.
struct LineupGround {
  std::span<const float> heights;  // side × side samples, or empty
  std::uint32_t side = 0;
  float height = 0;  // used when there are no samples
};

// The bilinear blend of the four samples around (x, z); outside the grid the edge samples
// carry on flat.
float lineup_ground_height(const LineupGround& ground, float x, float z);

// A 3×4 row-major transform: a turn of `yaw_degrees` about the vertical axis, then a move.
using Placement = std::array<float, 12>;
Placement lineup_placement(float x, float y, float z, float yaw_degrees);

// Where the cell's character stands: on the ground at `at`, or at its own `height`.
Placement lineup_cell_placement(const LineupCell& cell, const LineupGround& ground);

// The cell's own level, else the configuration's, else 0 (not capped here).
std::uint64_t lineup_view_level(const LineupCell& cell, std::optional<std::uint64_t> configured);

// The opacity limited to 0 … 1; NaN draws nothing.
float lineup_opacity(const LineupCell& cell);

}  // namespace qm_render::capture
