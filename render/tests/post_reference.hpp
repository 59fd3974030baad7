#pragma once
// CPU references of the post chain's programs, in double precision, for the GPU tests to
// compare pixels with.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "render/hdr.hpp"
#include "render/tests/still.hpp"

namespace qm_render::testing {

struct D4 {
  double r = 0, g = 0, b = 0, a = 0;
};

// An image of doubles with clamp-to-edge texel access and bilinear sampling like a GPU's
// (texel centres at half-integers).
struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<D4> texels;

  static Image of(std::uint32_t width, std::uint32_t height, std::span<const Rgba> texels);
  // The same texels as stored in a 16-bit float texture.
  static Image as_half(std::uint32_t width, std::uint32_t height, std::span<const Rgba> texels);
  const D4& at(int x, int y) const;
  D4 bilinear(double u, double v) const;
};

// The tone map's result for each window pixel: linear colour before the target's sRGB
// encoding. `bloom` may be null (never read when settings.bloom[0] <= 0).
std::vector<D4> tone_map(const Image& hdr, const Image* bloom, const ToneMapSettings& settings,
                         Extent2 window);
// The curve alone (steps 3 and 4), for a colour already mixed with bloom.
std::array<double, 3> neutral(std::array<double, 3> colour);

double encode_srgb(double linear);
double decode_srgb(double encoded);

}  // namespace qm_render::testing
