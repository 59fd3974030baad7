#include "render/frame_math.hpp"

#include <cmath>

namespace qm_render::frame {

double usable_scale_factor(double factor) {
  return std::isfinite(factor) && factor > 0 ? factor : 1.0;
}

}  // namespace qm_render::frame
