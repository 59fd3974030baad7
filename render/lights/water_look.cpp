#include "render/lights/water_look.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>

#include "base/assert.hpp"
#include "base/numeric.hpp"
#include "render/lights/mulberry32.hpp"
#include "render/math.hpp"

namespace qm_render::water_look {
namespace {

using math::kTwoPi;
// Rounded to the nearest byte, halves up; a NaN gives 0.
std::uint8_t round_to_byte(double v) {
  return static_cast<std::uint8_t>(
      std::clamp(qm::floor_to<std::int32_t>(v + 0.5), std::int32_t{0}, std::int32_t{255}));
}

}  // namespace

std::array<Wave, 7> wave_set(std::uint32_t seed) {
  std::uint32_t state = seed;
  std::array<Wave, 7> list{};
  for (Wave& w : list) {
    // Within 81° either side of the x axis, 2 to 14 cycles across.
    const double a = (lights::mulberry32(state) - 0.5) * 0.9 * std::numbers::pi;
    const double d = 2.0 + 12.0 * lights::mulberry32(state);
    w.kx = std::floor(d * std::cos(a) + 0.5);
    w.ky = std::floor(d * std::sin(a) + 0.5);
    // Longer waves are taller, as on real water.
    w.amplitude = w.kx == 0 && w.ky == 0 ? 1.0 : std::pow(w.kx * w.kx + w.ky * w.ky, -0.7);
    w.phase = kTwoPi * lights::mulberry32(state);
  }
  return list;
}

std::vector<std::uint8_t> waves(std::uint32_t side, std::uint32_t seed) {
  const std::array<Wave, 7> list = wave_set(seed);
  const std::size_t texels = std::size_t{side} * side;
  const double size = static_cast<double>(side);
  // Row by row, and wave by wave within a row: the row's cosines are independent of each
  // other, and its sums stay in the cache.
  std::vector<double> slopes(texels * 2);
  for (std::uint32_t y = 0; y < side; ++y) {
    double* row = slopes.data() + std::size_t{y} * side * 2;
    std::fill(row, row + std::size_t{side} * 2, 0.0);
    for (const Wave& w : list) {
      const double ax = w.kx * w.amplitude;
      const double ay = w.ky * w.amplitude;
      for (std::uint32_t x = 0; x < side; ++x) {
        const double c = std::cos(kTwoPi * (w.kx * x + w.ky * y) / size + w.phase);
        row[2 * x] += ax * c;
        row[2 * x + 1] += ay * c;
      }
    }
  }
  double m = 0;
  for (const double s : slopes) m = std::max(m, std::abs(s));

  std::vector<std::uint8_t> out(texels * 4);
  for (std::size_t i = 0; i < texels; ++i) {
    out[4 * i] = round_to_byte(slopes[2 * i] / m * 127.5 + 127.5);
    out[4 * i + 1] = round_to_byte(slopes[2 * i + 1] / m * 127.5 + 127.5);
    out[4 * i + 2] = 0;
    out[4 * i + 3] = 255;
  }
  return out;
}

std::vector<FeaturePoint> feature_points(std::uint32_t cells, std::uint32_t seed) {
  std::uint32_t state = seed;
  std::vector<FeaturePoint> points(std::size_t{cells} * cells);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const double column = static_cast<double>(i % cells);
    const double row = static_cast<double>(i / cells);
    points[i][0] = column + 0.15 + 0.7 * lights::mulberry32(state);
    points[i][1] = row + 0.15 + 0.7 * lights::mulberry32(state);
  }
  return points;
}

namespace {

// Along one axis, the three cells around a sample position: wrapped into the tile, and the
// whole tiles the wrap removed (by which the wrapped cell's point must move).
struct Around {
  double at = 0;  // the sample position
  std::array<std::int64_t, 3> cell{};
  std::array<double, 3> shift{};
};

Around cells_around(double v, std::int64_t c) {
  Around a{.at = v};
  const std::int64_t home = qm::floor_to<std::int64_t>(v);
  // Positions inside the tile, the texels' own, need no division.
  const std::int64_t wrapped = home >= 0 && home < c ? home : ((home % c) + c) % c;
  const double tiles = static_cast<double>(home) - static_cast<double>(wrapped);
  for (std::size_t i = 0; i < 3; ++i) {
    a.cell[i] = wrapped + static_cast<std::int64_t>(i) - 1;
    a.shift[i] = tiles;
  }
  if (a.cell[0] < 0) a.cell[0] += c, a.shift[0] -= static_cast<double>(c);
  if (a.cell[2] >= c) a.cell[2] -= c, a.shift[2] += static_cast<double>(c);
  return a;
}

std::uint8_t ridge_around(std::span<const FeaturePoint> points, std::int64_t c, const Around& x,
                          const Around& y) {
  // Squared distances: the square root is monotonic, so only the two nearest need one.
  double f1 = std::numeric_limits<double>::infinity();
  double f2 = f1;
  for (std::size_t j = 0; j < 3; ++j) {
    const FeaturePoint* row = points.data() + y.cell[j] * c;
    for (std::size_t i = 0; i < 3; ++i) {
      const FeaturePoint& p = row[x.cell[i]];
      const double dx = p[0] + x.shift[i] - x.at;
      const double dy = p[1] + y.shift[j] - y.at;
      const double d = dx * dx + dy * dy;
      // A nearer point moves the nearest to second place; without branches, which the
      // texels would mispredict.
      f2 = std::min(f2, std::max(f1, d));
      f1 = std::min(f1, d);
    }
  }
  return round_to_byte(std::exp(-9.0 * (std::sqrt(f2) - std::sqrt(f1))) * 255.0);
}

}  // namespace

std::uint8_t ridge(std::span<const FeaturePoint> points, std::uint32_t cells, double x, double y) {
  QM_ASSERT(cells > 0 && points.size() == std::size_t{cells} * cells,
            "{} feature points for {} cells across", points.size(), cells);
  return ridge_around(points, cells, cells_around(x, cells), cells_around(y, cells));
}

std::vector<std::uint8_t> cells(std::uint32_t side, std::uint32_t cells, std::uint32_t seed) {
  QM_ASSERT(cells > 0, "the caustics need at least one cell across, not {}", cells);
  const std::vector<FeaturePoint> points = feature_points(cells, seed);
  const double across = static_cast<double>(cells);
  const double size = static_cast<double>(side);
  // Rows and columns share their cells: work each out once.
  std::vector<Around> lines(side);
  for (std::uint32_t i = 0; i < side; ++i)
    lines[i] = cells_around((i + 0.5) / size * across, cells);
  std::vector<std::uint8_t> out(std::size_t{side} * side);
  for (std::uint32_t y = 0; y < side; ++y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      out[std::size_t{y} * side + x] = ridge_around(points, cells, lines[x], lines[y]);
    }
  }
  return out;
}

std::vector<std::vector<std::uint8_t>> mip_chain(std::span<const std::uint8_t> base,
                                                 std::uint32_t side,
                                                 std::uint32_t bytes_per_texel) {
  QM_ASSERT(base.size() == std::size_t{side} * side * bytes_per_texel,
            "a base of side {} with {} bytes a texel holds {} bytes, not {}", side, bytes_per_texel,
            std::size_t{side} * side * bytes_per_texel, base.size());
  std::vector<std::vector<std::uint8_t>> levels;
  levels.emplace_back(base.begin(), base.end());
  const std::size_t b = bytes_per_texel;
  for (std::size_t s = side; s > 1; s /= 2) {
    const std::vector<std::uint8_t>& above = levels.back();
    const std::size_t n = s / 2;
    std::vector<std::uint8_t> level(n * n * b);
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint8_t* top = above.data() + 2 * j * s * b;
      const std::uint8_t* bottom = top + s * b;
      std::uint8_t* row = level.data() + j * n * b;
      for (std::size_t i = 0; i < n * b; ++i) {
        // Texel i / b of the row, channel i % b: its 2 × 2 block starts 2 texels further on.
        const std::size_t k = 2 * (i - i % b) + i % b;
        row[i] =
            static_cast<std::uint8_t>((top[k] + top[k + b] + bottom[k] + bottom[k + b] + 2) / 4);
      }
    }
    levels.push_back(std::move(level));
  }
  return levels;
}

}  // namespace qm_render::water_look
