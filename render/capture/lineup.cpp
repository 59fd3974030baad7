/*
 * Places lineup cells in the world. A cell's height comes from its own value or from bilinear
 * sampling of a square height grid, falling back to a flat height. Position and yaw become a flat
 * 3×4 row-major transform, and the view level and opacity are resolved from the cell with defaults
 * and clamping.
 */
#include "render/capture/lineup.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "base/numeric.hpp"
#include "render/math.hpp"

namespace qm_render::capture {
namespace {

// The sample index at `cell` + `offset`, clamped to the grid; saturating, so that an
// infinite or huge coordinate lands on an edge instead of overflowing.
std::size_t grid_index(std::int64_t cell, std::int64_t offset, std::uint32_t side) {
  const std::int64_t last = static_cast<std::int64_t>(side) - 1;
  // Clamping to [-1, side] first keeps `bounded + offset` from overflowing when `cell` is
  // saturated. With side 4, cell −5 plus offset 1 gives −1 + 1 = 0, and cell 2 plus offset 1 gives
  // 3.
  const std::int64_t bounded = std::clamp<std::int64_t>(cell, -1, last + 1);
  return static_cast<std::size_t>(std::clamp<std::int64_t>(bounded + offset, 0, last));
}

}  // namespace

float lineup_ground_height(const LineupGround& ground, float x, float z) {
  const std::uint64_t side = ground.side;
  // A grid with no side, or with fewer than side² samples, means flat ground at `ground.height`.
  if (side == 0 || ground.heights.size() < side * side) {
    return ground.height;
  }
  const float floor_x = std::floor(x);
  const float floor_z = std::floor(z);
  const auto i0 = qm::saturate_cast<std::int64_t>(floor_x);
  const auto j0 = qm::saturate_cast<std::int64_t>(floor_z);
  // An infinite coordinate stands on the edge samples, as any point beyond the grid does.
  const float fx = std::isfinite(x) ? x - floor_x : 0.0F;
  const float fz = std::isfinite(z) ? z - floor_z : 0.0F;
  const auto h = [&](std::int64_t di, std::int64_t dj) {
    return ground
        .heights[grid_index(j0, dj, ground.side) * ground.side + grid_index(i0, di, ground.side)];
  };
  // At x 1.25 and z 2.5, i0 is 1, j0 is 2, fx is 0.25 and fz is 0.5, so the four samples around
  // the point are blended. Samples are stored with z selecting the row of `side` entries.
  return (1 - fz) * ((1 - fx) * h(0, 0) + fx * h(1, 0)) + fz * ((1 - fx) * h(0, 1) + fx * h(1, 1));
}

Placement lineup_placement(float x, float y, float z, float yaw_degrees) {
  constexpr float kRadiansPerDegree = std::numbers::pi_v<float> / 180.0F;
  const math::Rows3x4 rows = math::heading_transform({x, y, z}, yaw_degrees * kRadiansPerDegree);
  Placement placement{};
  for (std::size_t r = 0; r < 3; ++r) {
    // The rows are copied row by row, so element (r, c) lands at 4r + c.
    for (std::size_t c = 0; c < 4; ++c) placement[4 * r + c] = rows[r][c];
  }
  return placement;
}

Placement lineup_cell_placement(const LineupCell& cell, const LineupGround& ground) {
  // A cell's own height overrides the ground.
  const float y = cell.height ? *cell.height : lineup_ground_height(ground, cell.at[0], cell.at[1]);
  return lineup_placement(cell.at[0], y, cell.at[1], cell.yaw);
}

std::uint64_t lineup_view_level(const LineupCell& cell, std::optional<std::uint64_t> configured) {
  // The cell's level wins over the configured one, and 0 is used when neither is set.
  return cell.level.value_or(configured.value_or(0));
}

float lineup_opacity(const LineupCell& cell) {
  // A NaN opacity becomes 0, since fmax returns its other operand.
  return std::fmin(std::fmax(cell.opacity, 0.0F), 1.0F);
}

}  // namespace qm_render::capture
