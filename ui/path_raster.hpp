#pragma once
// Coverage rasterisation of parsed path data through FreeType's outline rasteriser and
// stroker. FreeType stays inside the source file.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ui/svg_path.hpp"

namespace qm_ui {

struct PathRaster {
  double scale_x = 1;  // path units to pixels
  double scale_y = 1;
  // Stroked this many pixels wide with round caps and joins (miter limit 4); filled with
  // the non-zero rule when none.
  std::optional<double> stroke_width;
};

// Draws the path into `coverage` (width × height bytes, row by row, y downwards), keeping
// the larger coverage where something is already drawn. False when the path is beyond what
// the rasteriser takes (coordinates past ±32767 pixels, or more points than an outline
// holds); nothing is drawn then.
bool rasterise_path(std::span<const PathOp> ops, const PathRaster& how, std::uint32_t width,
                    std::uint32_t height, std::vector<std::uint8_t>& coverage);

}  // namespace qm_ui
