#include "render/lights/mulberry32.hpp"

#include <array>
#include <cstdint>

#include <gtest/gtest.h>

namespace qm_render::lights {
namespace {

struct Seeded {
  std::uint32_t seed;
  std::array<std::uint32_t, 3> draws;  // the first three results, times 2^32
};

// From the generator's widely used JavaScript form, run separately.
constexpr std::array<Seeded, 4> kSeeded{{
    {0, {1144304738U, 1416247U, 958946056U}},
    {154, {2249395125U, 3981865194U, 1076441703U}},
    {7, {50271532U, 266108690U, 4195786334U}},
    {0xFFFFFFFFU, {3850105811U, 813802916U, 3073704848U}},
}};

TEST(Mulberry32, FirstDrawsOfKnownSeeds) {
  for (const auto& row : kSeeded) {
    std::uint32_t state = row.seed;
    for (std::uint32_t expected : row.draws) {
      EXPECT_EQ(mulberry32(state), expected / 4294967296.0) << "seed " << row.seed;
    }
    EXPECT_EQ(state, row.seed + 3U * 0x6D2B79F5U) << "each draw advances the state once";
  }
}

TEST(Mulberry32, DrawsStayBelowOne) {
  // The largest mixed result is 2^32 - 1, which a double holds exactly: no draw rounds to 1.
  constexpr double kLargest = 4294967295.0 / 4294967296.0;
  static_assert(kLargest < 1.0);
  std::uint32_t state = 11;
  for (int i = 0; i < 10000; ++i) {
    double value = mulberry32(state);
    ASSERT_GE(value, 0.0);
    ASSERT_LT(value, 1.0);
  }
}

// Usable in constant expressions, so that fixed tables can be made at compile time.
static_assert([] {
  std::uint32_t state = 154;
  return mulberry32(state) == 2249395125U / 4294967296.0;
}());

}  // namespace
}  // namespace qm_render::lights
