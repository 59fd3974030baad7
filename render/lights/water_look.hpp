#pragma once
// The water's two small tileable textures, generated at start instead of loaded: wave slopes
// (a few seeded cosine waves with whole wave numbers, so the tile repeats without a seam) and
// caustics (the bright web of cell borders that light draws on a shallow floor). Both come
// with a full box-filtered mip chain. The same seeds give the same bytes on every run.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qm_gpu {
class Device;
class Queue;
class TextureView;
enum class TextureFormat : std::uint8_t;
}  // namespace qm_gpu

namespace qm_render::water_look {

// The side of both textures, texels.
inline constexpr std::uint32_t kSide = 256;

// A cosine wave across the tile.
struct Wave {
  double kx = 0, ky = 0;  // whole cycles across the tile, so it repeats without a seam
  double amplitude = 0;
  double phase = 0;  // radians
};

// A cell's feature point, in cell units inside the tile.
using FeaturePoint = std::array<double, 2>;

// The seven waves of `seed`, in draw order.
std::array<Wave, 7> wave_set(std::uint32_t seed);

// side² RGBA texels, row by row: R and G the height's slopes along x and y mapped to bytes
// around 127.5 (scaled so the steepest slope reaches 0 or 255), B 0, A 255. Seven waves.
std::vector<std::uint8_t> waves(std::uint32_t side, std::uint32_t seed);

// One point per cell of a `cells` × `cells` tile, row by row, each at least 0.15 from its
// cell's edges.
std::vector<FeaturePoint> feature_points(std::uint32_t cells, std::uint32_t seed);

// The caustic brightness at `p` (cell units) over `points` (cells² of them, tiled): 255 where
// the two nearest points are equally far, exp(-9 (F2 - F1)) × 255 rounded elsewhere.
std::uint8_t ridge(std::span<const FeaturePoint> points, std::uint32_t cells, double x, double y);

// side² bytes, row by row: 255 on the borders between `cells` × `cells` cells (one feature
// point each, wrapped so the tile repeats), falling off quickly inside them. `cells` > 0.
std::vector<std::uint8_t> cells(std::uint32_t side, std::uint32_t cells, std::uint32_t seed);

// The base and each box-filtered half below it, down to 1 × 1: each texel channel is the
// rounded-down (a + b + c + d + 2) / 4 of the four texels above it (an odd side drops its last
// row and column). A side of 1 or less gives the base alone. `base` holds side² texels.
std::vector<std::vector<std::uint8_t>> mip_chain(std::span<const std::uint8_t> base,
                                                 std::uint32_t side, std::uint32_t bytes_per_texel);

// Makes a kSide × kSide texture (copy destination, sampled) with the whole chain of `base`
// (kSide² texels of `bytes_per_texel` bytes in `format`) written in, and returns its default
// view; the texture lives as long as the view. Needs the renderer library (it uses the device).
qm_gpu::TextureView texture_with_mips(qm_gpu::Device& device, qm_gpu::Queue& queue,
                                      std::string_view label, qm_gpu::TextureFormat format,
                                      std::span<const std::uint8_t> base,
                                      std::uint32_t bytes_per_texel);

}  // namespace qm_render::water_look
