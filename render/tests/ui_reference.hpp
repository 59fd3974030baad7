#pragma once
// A double-precision CPU reference of the "ui" program: the colour one quad gives one pixel,
// and whether the quad's triangles cover that pixel at all. Tests compare the GPU's pixels
// with it.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "ui/draw_list.hpp"

namespace qm_render::testing {

using Colour = std::array<double, 4>;

// Samplers of the atlas (red channel at a texel coordinate in atlas texels) and of the image
// (straight RGBA at a normalised coordinate), filtered as the GPU does.
struct QuadTextures {
  std::function<double(double x, double y)> atlas;
  std::function<Colour(double u, double v)> image;
};

// The premultiplied colour the quad gives the pixel whose centre is (x, y); none when the
// quad's rectangle grown by its margin does not cover that centre.
std::optional<Colour> ui_quad_colour(const qm_ui::Quad& quad, double x, double y,
                                     const QuadTextures& textures);

// Bilinear filtering with clamp to edge over `width` × `height` texels given by `texel`.
Colour bilinear(double u, double v, std::uint32_t width, std::uint32_t height,
                const std::function<Colour(std::uint32_t, std::uint32_t)>& texel);

// `source` (premultiplied) over `destination`: s + d × (1 − s.a), both channels sets.
Colour over(const Colour& source, const Colour& destination);

}  // namespace qm_render::testing
