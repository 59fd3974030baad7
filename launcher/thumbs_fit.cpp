// Scaling thumbnails down: a separable box filter, rows first (one pass over the input, which
// is what costs), then columns of the much smaller accumulated rows.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "launcher/thumbs.hpp"

namespace qm_launcher::thumbs {
namespace {

// Per output index, the input indices it covers ([first, first + count)) and their weights,
// each the covered length over the output's length, so that they add up to 1.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<std::size_t> at;  // where the output's weights start
  std::vector<float> weights;
};

Taps taps(std::uint32_t in, std::uint32_t out) {
  Taps t;
  t.first.resize(out);
  t.count.resize(out);
  t.at.resize(out);
  const double scale = static_cast<double>(in) / out;
  for (std::uint32_t o = 0; o < out; ++o) {
    const double lo = o * scale;
    const double hi = std::min<double>((o + 1) * scale, in);
    auto i0 = static_cast<std::uint32_t>(std::floor(lo));
    auto i1 = std::min(static_cast<std::uint32_t>(std::ceil(hi)), in);
    i0 = std::min(i0, in - 1);
    i1 = std::max(i1, i0 + 1);
    t.first[o] = i0;
    t.count[o] = i1 - i0;
    t.at[o] = t.weights.size();
    for (std::uint32_t i = i0; i < i1; ++i) {
      const double covered = std::min<double>(hi, i + 1) - std::max<double>(lo, i);
      t.weights.push_back(static_cast<float>(std::max(covered, 0.0) / scale));
    }
  }
  return t;
}

// Rounded to nearest, clamped to a byte. Clamped first, so the sum is never negative and the
// conversion's truncation rounds; std::floor would be a library call per channel here.
std::uint8_t to_byte(float v) {
  return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f) + 0.5f);
}

}  // namespace

Image resize_box(const Image& image, std::uint32_t width, std::uint32_t height) {
  Image out;
  if (width == 0 || height == 0 || image.width == 0 || image.height == 0) return out;
  const std::size_t in_row = static_cast<std::size_t>(image.width) * 4;
  const std::size_t out_row = static_cast<std::size_t>(width) * 4;
  out.width = width;
  out.height = height;
  out.rgba.resize(out_row * height);
  const Taps rows = taps(image.height, height);
  const Taps cols = taps(image.width, width);
  std::vector<float> acc(in_row);
  for (std::uint32_t y = 0; y < height; ++y) {
    // Rows: the input rows under output row y, weighted into one row of sums.
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (std::uint32_t k = 0; k < rows.count[y]; ++k) {
      const float w = rows.weights[rows.at[y] + k];
      const std::uint8_t* src = image.rgba.data() + (rows.first[y] + k) * in_row;
      float* a = acc.data();
      for (std::size_t i = 0; i < in_row; ++i) a[i] += w * static_cast<float>(src[i]);
    }
    // Columns: each output pixel from the sums it covers.
    std::uint8_t* dst = out.rgba.data() + y * out_row;
    for (std::uint32_t x = 0; x < width; ++x) {
      float sum[4] = {0, 0, 0, 0};
      const float* a = acc.data() + static_cast<std::size_t>(cols.first[x]) * 4;
      const float* w = cols.weights.data() + cols.at[x];
      for (std::uint32_t k = 0; k < cols.count[x]; ++k)
        for (int c = 0; c < 4; ++c) sum[c] += w[k] * a[k * 4 + c];
      for (int c = 0; c < 4; ++c) dst[x * 4 + c] = to_byte(sum[c]);
    }
  }
  return out;
}

Image fit(Image image, std::uint32_t side) {
  const std::uint32_t w = image.width, h = image.height;
  if (side == 0 || (w <= side && h <= side) ||
      image.rgba.size() != static_cast<std::size_t>(w) * h * 4)
    return image;
  // The shorter side keeps the proportion, rounded half away from zero.
  auto scaled = [side](std::uint32_t shorter, std::uint32_t longer) {
    const double v = static_cast<double>(shorter) * side / longer;
    return std::max<std::uint32_t>(static_cast<std::uint32_t>(std::lround(v)), 1);
  };
  if (w >= h) return resize_box(image, side, scaled(h, w));
  return resize_box(image, scaled(w, h), side);
}

}  // namespace qm_launcher::thumbs
