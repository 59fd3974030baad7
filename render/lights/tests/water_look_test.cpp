#include "render/lights/water_look.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace qm_render::water_look {
namespace {

struct Texel {
  std::uint32_t column, row;
  std::uint8_t first, second;
};

TEST(WaterLook, WavesOfSeedSeven) {
  const std::array<Wave, 7> set = wave_set(7);
  EXPECT_EQ(set[0].kx, 1.0);
  EXPECT_EQ(set[0].ky, -3.0);
  EXPECT_NEAR(set[0].amplitude, std::pow(10.0, -0.7), 1e-12);
  EXPECT_NEAR(set[0].amplitude, 0.19953, 1e-5);
  for (const Wave& w : set) {
    EXPECT_EQ(w.kx, std::floor(w.kx));  // whole: the tile repeats
    EXPECT_EQ(w.ky, std::floor(w.ky));
    EXPECT_GE(w.phase, 0.0);
    EXPECT_LT(w.phase, 2 * std::numbers::pi);
  }

  const std::vector<std::uint8_t> bytes = waves(256, 7);
  ASSERT_EQ(bytes.size(), 256u * 256u * 4u);
  const Texel worked[] = {{0, 0, 89, 111}, {1, 0, 81, 109}, {3, 5, 61, 85}};
  for (const Texel& t : worked) {
    SCOPED_TRACE(::testing::Message() << "texel " << t.column << ", " << t.row);
    const std::size_t i = (std::size_t{t.row} * 256 + t.column) * 4;
    EXPECT_EQ(bytes[i], t.first);
    EXPECT_EQ(bytes[i + 1], t.second);
  }
  bool full_range = false;
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    ASSERT_EQ(bytes[i + 2], 0) << "texel " << i / 4;
    ASSERT_EQ(bytes[i + 3], 255) << "texel " << i / 4;
    for (int c = 0; c < 2; ++c) full_range |= bytes[i + c] == 0 || bytes[i + c] == 255;
  }
  EXPECT_TRUE(full_range) << "the steepest slope reaches the end of the byte range";
  EXPECT_EQ(waves(256, 7), bytes);
  EXPECT_NE(waves(256, 8), bytes);
}

TEST(WaterLook, CellsOfSeedEleven) {
  const std::vector<FeaturePoint> points = feature_points(6, 11);
  ASSERT_EQ(points.size(), 36u);
  EXPECT_NEAR(points[0][0], 0.508111, 1e-6);
  EXPECT_NEAR(points[0][1], 0.520962, 1e-6);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const double column = static_cast<double>(i % 6), row = static_cast<double>(i / 6);
    EXPECT_GE(points[i][0], column + 0.15);
    EXPECT_LE(points[i][0], column + 0.85);
    EXPECT_GE(points[i][1], row + 0.15);
    EXPECT_LE(points[i][1], row + 0.85);
  }

  const std::vector<std::uint8_t> bytes = cells(256, 6, 11);
  ASSERT_EQ(bytes.size(), 256u * 256u);
  const Texel worked[] = {{0, 0, 149, 0}, {128, 128, 6, 0}, {255, 255, 209, 0}};
  for (const Texel& t : worked) {
    EXPECT_EQ(bytes[std::size_t{t.row} * 256 + t.column], t.first)
        << "texel " << t.column << ", " << t.row;
  }
  EXPECT_EQ(cells(256, 6, 11), bytes);
}

// The largest step between neighbouring texels across the tile's edges, and inside it.
struct Steps {
  int edge = 0, inside = 0;
};
Steps neighbour_steps(const std::vector<std::uint8_t>& bytes, std::size_t side,
                      std::size_t channels) {
  Steps steps;
  const auto at = [&](std::size_t x, std::size_t y, std::size_t c) {
    return int{bytes[(y * side + x) * channels + c]};
  };
  for (std::size_t c = 0; c < channels; ++c) {
    for (std::size_t a = 0; a < side; ++a) {
      for (std::size_t b = 0; b < side; ++b) {
        const std::size_t next = (b + 1) % side;
        const int step = std::max(std::abs(at(b, a, c) - at(next, a, c)),
                                  std::abs(at(a, b, c) - at(a, next, c)));
        (next == 0 ? steps.edge : steps.inside) =
            std::max(next == 0 ? steps.edge : steps.inside, step);
      }
    }
  }
  return steps;
}

TEST(WaterLook, BothTilesRepeatWithoutASeam) {
  const Steps wave_steps = neighbour_steps(waves(256, 7), 256, 4);
  EXPECT_GT(wave_steps.edge, 0);
  EXPECT_LE(wave_steps.edge, wave_steps.inside);
  const Steps cell_steps = neighbour_steps(cells(256, 6, 11), 256, 1);
  EXPECT_GT(cell_steps.edge, 0);
  EXPECT_LE(cell_steps.edge, cell_steps.inside);
}

TEST(WaterLook, RidgeBetweenAndAtPoints) {
  // Two cells across; the points' tiled copies matter near the tile's edges.
  const std::vector<FeaturePoint> points{{0.75, 0.5}, {1.25, 0.5}, {0.5, 1.5}, {1.5, 1.75}};
  // Exactly between the first two points; between the first and the copy of the second one
  // tile to the left (at -0.75); and the same place through the wrap.
  EXPECT_EQ(ridge(points, 2, 1.0, 0.5), 255);
  EXPECT_EQ(ridge(points, 2, 0.0, 0.5), 255);
  EXPECT_EQ(ridge(points, 2, 2.0, 0.5), 255);
  // At a point: F1 is 0 and F2 the distance to the nearest other point (0.5 here).
  EXPECT_EQ(ridge(points, 2, 0.75, 0.5), std::lround(std::exp(-9 * 0.5) * 255));
  EXPECT_EQ(ridge(points, 2, 0.75, 0.5), 3);
  // With one cell, a point's neighbours are its own copies, one tile away.
  const std::vector<FeaturePoint> one{{0.5, 0.5}};
  EXPECT_EQ(ridge(one, 1, 0.5, 0.9), std::lround(std::exp(-9 * (0.6 - 0.4)) * 255));
  // Sample positions outside the tile see the same pattern.
  EXPECT_EQ(ridge(points, 2, 0.7 + 2, 0.3 - 4), ridge(points, 2, 0.7, 0.3));
}

TEST(WaterLook, BadSizesAreOurOwnMistakes) {
  EXPECT_DEATH((void)cells(256, 0, 11), "internal error: .*not 0");
  const std::vector<std::uint8_t> short_base(10);
  EXPECT_DEATH((void)mip_chain(short_base, 4, 1), "internal error: .*holds 16 bytes, not 10");
}

TEST(WaterLook, MipChainSides) {
  const std::vector<std::uint8_t> base(256 * 256 * 4, 7);
  const auto chain = mip_chain(base, 256, 4);
  ASSERT_EQ(chain.size(), 9u);
  for (std::size_t k = 0; k < chain.size(); ++k) {
    const std::size_t side = 256 >> k;
    EXPECT_EQ(chain[k].size(), side * side * 4) << "level " << k;
  }
  EXPECT_EQ(chain[8], (std::vector<std::uint8_t>{7, 7, 7, 7}));

  const std::vector<std::uint8_t> one{1, 2, 3, 4};
  EXPECT_EQ(mip_chain(one, 1, 4), (std::vector<std::vector<std::uint8_t>>{one}));

  // Side 3: only the top-left 2 × 2 reaches the 1 × 1 level.
  const std::vector<std::uint8_t> three{10,  20,  250,  //
                                        30,  40,  250,  //
                                        250, 250, 250};
  EXPECT_EQ(mip_chain(three, 3, 1), (std::vector<std::vector<std::uint8_t>>{three, {25}}));
  // Side 5: 2 × 2, then 1 × 1; the last row and column drop out at each odd side.
  std::vector<std::uint8_t> five(25, 200);
  for (std::size_t y = 0; y < 4; ++y) {
    for (std::size_t x = 0; x < 4; ++x) five[y * 5 + x] = static_cast<std::uint8_t>(y * 4 + x);
  }
  const auto five_chain = mip_chain(five, 5, 1);
  ASSERT_EQ(five_chain.size(), 3u);
  EXPECT_EQ(five_chain[1], (std::vector<std::uint8_t>{3, 5, 11, 13}));
  EXPECT_EQ(five_chain[2], (std::vector<std::uint8_t>{8}));
}

TEST(WaterLook, MipRoundingPerChannel) {
  struct Case {
    std::array<std::uint8_t, 4> block;  // the four texels' value
    std::uint8_t average;
  };
  const Case cases[] = {{{0, 0, 0, 1}, 0},           {{0, 0, 0, 2}, 1},
                        {{0, 0, 1, 1}, 1},           {{1, 1, 1, 2}, 1},
                        {{1, 2, 2, 2}, 2},           {{1, 2, 3, 4}, 3},
                        {{255, 255, 255, 254}, 255}, {{255, 255, 254, 254}, 255},
                        {{255, 254, 254, 254}, 254}, {{255, 255, 255, 255}, 255}};
  // Each case in its own channel of a 2 × 2 texture with 10 bytes a texel, so channels that
  // mix would show.
  constexpr std::size_t kChannels = std::size(cases);
  std::vector<std::uint8_t> base(4 * kChannels);
  for (std::size_t c = 0; c < kChannels; ++c) {
    for (std::size_t t = 0; t < 4; ++t) base[t * kChannels + c] = cases[c].block[t];
  }
  const auto chain = mip_chain(base, 2, kChannels);
  ASSERT_EQ(chain.size(), 2u);
  for (std::size_t c = 0; c < kChannels; ++c) {
    EXPECT_EQ(chain[1][c], cases[c].average) << "channel " << c;
  }
}

}  // namespace
}  // namespace qm_render::water_look
