#pragma once
// Pictures from the GPU tests, written as PNG for a person to look at, and the texel
// conversions the tests compare with.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qm_render::testing {

struct Rgba {
  float r = 0, g = 0, b = 0, a = 0;
};

// rgba16float texels (tightly packed) as floats.
std::vector<Rgba> from_half4(std::span<const std::byte> bytes);
// rg16float texels as floats (b 0, a 1).
std::vector<Rgba> from_half2(std::span<const std::byte> bytes);
// rgba8 texels as floats in 0..1, without decoding.
std::vector<Rgba> from_unorm8(std::span<const std::byte> bytes);
// r32float (depth) texels.
std::vector<float> from_f32(std::span<const std::byte> bytes);
// f32 to IEEE half, rounding to nearest even.
std::uint16_t to_half(float value);
std::vector<std::byte> to_half4(std::span<const Rgba> texels);

// Writes linear colours (sRGB-encoded, clamped) to still_path(name).
void write_still(std::string_view name, std::uint32_t width, std::uint32_t height,
                 std::span<const Rgba> linear);
// Writes 8-bit texels as they are.
void write_still_bytes(std::string_view name, std::uint32_t width, std::uint32_t height,
                       std::span<const std::byte> rgba8);

}  // namespace qm_render::testing
