#pragma once
// CPU references of the post chain's programs, in double precision, for the GPU tests to
// compare pixels with. Where WGSL defines the result for a NaN (max and min return the operand
// that is a number), the references do the same.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "render/gtao.hpp"
#include "render/hdr.hpp"
#include "render/taa.hpp"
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

// The TAA resolve for each window pixel: rgb and the view depth in alpha. Images as the GPU
// holds them (16-bit float colour, motion and history; 32-bit depth as r).
struct TaaInputs {
  Image colour;   // render size
  Image depth;    // render size, depth in r
  Image motion;   // render size
  Image history;  // window size, the one the pass reads
  TaaUniform uniform;
};
std::vector<D4> taa(const TaaInputs& in);

// What the GTAO apply pass multiplies each frame pixel by (rgb; alpha 1).
struct GtaoApplyInputs {
  Image traced;  // AO size: visibility, view depth
  Image depth;   // render size, depth in r
  Image motion;  // render size
  GtaoUniform uniform;
};
std::vector<D4> gtao_apply(const GtaoApplyInputs& in);

// Every level of the bloom chain after its passes (level 0 = the output), each pass's result
// stored as 16-bit floats. `source` is sampled as the GPU would.
std::vector<Image> bloom_chain(const Image& source, std::span<const Extent2> levels);

// A double rounded through a 16-bit float, as a texture stores it.
double as_half(double value);

}  // namespace qm_render::testing
