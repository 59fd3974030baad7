#include "base/numeric.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class To>
struct Case {
  double in;
  To out;
};

TEST(SaturateCast, ToInt32) {
  constexpr Case<std::int32_t> cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {1.9, 1},
      {-1.9, -1},
      {kNaN, 0},
      {-kNaN, 0},
      {kInf, INT32_MAX},
      {-kInf, INT32_MIN},
      {2147483647.0, INT32_MAX},
      {2147483647.9, INT32_MAX},
      {2147483648.0, INT32_MAX},
      {-2147483648.0, INT32_MIN},
      {-2147483649.0, INT32_MIN},
      {1e300, INT32_MAX},
      {2147483646.5, 2147483646},
  };
  for (const auto& c : cases) EXPECT_EQ(qm::saturate_cast<std::int32_t>(c.in), c.out) << c.in;
}

TEST(SaturateCast, ToUnsignedAndWide) {
  EXPECT_EQ(qm::saturate_cast<std::uint8_t>(-3.5), 0);
  EXPECT_EQ(qm::saturate_cast<std::uint8_t>(255.9), 255);
  EXPECT_EQ(qm::saturate_cast<std::uint8_t>(256.0), 255);
  EXPECT_EQ(qm::saturate_cast<std::uint8_t>(kNaN), 0);
  EXPECT_EQ(qm::saturate_cast<std::uint32_t>(-kInf), 0u);
  EXPECT_EQ(qm::saturate_cast<std::uint32_t>(4294967295.0), UINT32_MAX);
  // 2^63 and 2^64 are where a float's rounding of the bound matters.
  EXPECT_EQ(qm::saturate_cast<std::int64_t>(9223372036854775808.0), INT64_MAX);
  EXPECT_EQ(qm::saturate_cast<std::int64_t>(-9223372036854775808.0), INT64_MIN);
  EXPECT_EQ(qm::saturate_cast<std::int64_t>(9223372036854774784.0), 9223372036854774784LL);
  EXPECT_EQ(qm::saturate_cast<std::uint64_t>(18446744073709551616.0), UINT64_MAX);
  EXPECT_EQ(qm::saturate_cast<std::int32_t>(2147483648.0f), INT32_MAX);
  EXPECT_EQ(qm::saturate_cast<std::int32_t>(-2147483648.0f), INT32_MIN);
  EXPECT_EQ(qm::saturate_cast<std::int16_t>(std::numeric_limits<float>::quiet_NaN()), 0);
  static_assert(qm::saturate_cast<int>(3.99) == 3);
}

TEST(SaturateCast, FloorTo) {
  EXPECT_EQ(qm::floor_to<int>(-0.5), -1);
  EXPECT_EQ(qm::floor_to<int>(2.999), 2);
  EXPECT_EQ(qm::floor_to<int>(kNaN), 0);
  EXPECT_EQ(qm::floor_to<int>(-kInf), INT32_MIN);
}

}  // namespace
