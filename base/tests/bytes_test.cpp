#include "base/bytes.hpp"

#include <array>
#include <cstdint>

#include <gtest/gtest.h>

namespace {

TEST(Bytes, LittleEndianLoadsAtAnyAlignment) {
  const std::array<std::uint8_t, 13> raw = {0xff, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                            0x07, 0x08, 0x00, 0x00, 0x80, 0x3f};
  EXPECT_EQ(qm::load_le<std::uint16_t>(raw.data() + 1), 0x0201);
  EXPECT_EQ(qm::load_le<std::uint32_t>(raw.data() + 1), 0x04030201u);
  EXPECT_EQ(qm::load_le<std::uint64_t>(raw.data() + 1), 0x0807060504030201ull);
  EXPECT_EQ(qm::load_le<std::int8_t>(raw.data()), -1);
  EXPECT_EQ(qm::load_le<float>(raw.data() + 9), 1.0f);
}

TEST(Bytes, CheckedLoadRefusesShortAndOverflowingRanges) {
  const std::array<std::byte, 8> raw{};
  const std::span<const std::byte> bytes(raw);
  EXPECT_TRUE(qm::load_le<std::uint32_t>(bytes, 4).has_value());
  EXPECT_FALSE(qm::load_le<std::uint32_t>(bytes, 5).has_value());
  EXPECT_FALSE(qm::load_le<std::uint64_t>(bytes.first(7), 0).has_value());
  EXPECT_FALSE(qm::load_le<std::uint32_t>(bytes, SIZE_MAX - 1).has_value());
  EXPECT_TRUE(qm::range_fits(8, 0, 8));
  EXPECT_FALSE(qm::range_fits(UINT64_MAX, 2, 8));
  EXPECT_FALSE(qm::range_fits(2, UINT64_MAX, 8));
}

TEST(Bytes, StoreRoundTrips) {
  std::array<std::byte, 8> raw{};
  qm::store_le<std::uint32_t>(raw.data() + 1, 0xdeadbeef);
  EXPECT_EQ(std::to_integer<int>(raw[1]), 0xef);
  EXPECT_EQ(qm::load_le<std::uint32_t>(raw.data() + 1), 0xdeadbeefu);
  qm::store_le<double>(raw.data(), -2.5);
  EXPECT_EQ(qm::load_le<double>(raw.data()), -2.5);
}

}  // namespace
