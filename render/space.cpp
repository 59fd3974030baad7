/*
 * Gives a space's starting point: its declared (x, z) with its level, or else the grid's centre
 * sample.
 */
#include "render/space.hpp"

namespace qm_render {

SpaceStart Space::start_point() const {
  if (start) {
    return {.x = (*start)[0], .y = (*start)[1], .level = level};
  }
  return {.x = static_cast<double>(grid.columns) * 0.5 - 0.5,
          .y = static_cast<double>(grid.rows) * 0.5 - 0.5,
          .level = level};
}

}  // namespace qm_render
