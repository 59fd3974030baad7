#include "render/frame_math.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace qm_render::frame {
namespace {

TEST(FrameMath, AScaleFactorThatCannotDivideCountsAsOne) {
  struct Case {
    double given, used;
  };
  const Case cases[] = {
      {1.5, 1.5},  {2.0, 2.0}, {1e-300, 1e-300}, {0.0, 1.0},       {-0.0, 1.0},
      {-2.0, 1.0}, {NAN, 1.0}, {INFINITY, 1.0},  {-INFINITY, 1.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(usable_scale_factor(c.given), c.used) << c.given;
  }
}

}  // namespace
}  // namespace qm_render::frame
