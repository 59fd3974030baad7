/*
 * Converts GPU readback bytes to floats for comparison, converts floats to half for uploads, and
 * writes pictures as PNG. The from_ functions read tightly packed texels in the machine's byte
 * order and ignore a trailing partial texel. to_half rounds to nearest even, and to_half4 packs
 * four halves per texel. write_still sRGB-encodes linear colour to 8 bits and hands it to
 * write_still_bytes, which writes to still_path(name).
 */
#include "render/tests/still.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "render/capture/png.hpp"
#include "render/half.hpp"
#include "render/tests/render_gpu.hpp"

namespace qm_render::testing {

std::vector<Rgba> from_half4(std::span<const std::byte> bytes) {
  // Each texel is eight bytes holding four halves; the division drops any trailing partial texel.
  std::vector<Rgba> out(bytes.size() / 8);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint16_t h[4];
    // memcpy reads the halves without relying on the byte span's alignment.
    std::memcpy(h, bytes.data() + i * 8, 8);
    out[i] = {half::to_f32(h[0]), half::to_f32(h[1]), half::to_f32(h[2]), half::to_f32(h[3])};
  }
  return out;
}

std::vector<Rgba> from_half2(std::span<const std::byte> bytes) {
  std::vector<Rgba> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint16_t h[2];
    std::memcpy(h, bytes.data() + i * 4, 4);
    out[i] = {half::to_f32(h[0]), half::to_f32(h[1]), 0.0f, 1.0f};
  }
  return out;
}

std::vector<Rgba> from_unorm8(std::span<const std::byte> bytes) {
  std::vector<Rgba> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Byte 255 gives exactly 1.0f, and 128 gives about 0.502.
    auto c = [&](int k) { return static_cast<float>(bytes[i * 4 + k]) / 255.0f; };
    out[i] = {c(0), c(1), c(2), c(3)};
  }
  return out;
}

std::vector<float> from_f32(std::span<const std::byte> bytes) {
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

std::uint16_t to_half(float value) {
  const std::uint32_t f = std::bit_cast<std::uint32_t>(value);
  // Moves the float sign, bit 31, to the half sign, bit 15.
  const std::uint32_t sign = (f >> 16) & 0x8000u;
  const std::uint32_t abs = f & 0x7fffffffu;
  // An all-ones exponent with a non-zero mantissa is NaN and becomes the quiet half NaN 0x7e00; a
  // zero mantissa is infinity, 0x7c00.
  if (abs >= 0x7f800000u)
    return static_cast<std::uint16_t>(sign | (abs > 0x7f800000u ? 0x7e00u : 0x7c00u));
  if (abs >= 0x477ff000u) return static_cast<std::uint16_t>(sign | 0x7c00u);  // rounds past 65504
  // 0x38800000 is 2^-14, the smallest normal half, so anything below it becomes a subnormal half
  // or zero.
  if (abs < 0x38800000u) {
    // Subnormal half: the value in units of 2^-24, rounded to nearest even.
    const float scaled = std::bit_cast<float>(abs) * 16777216.0f;
    // For example, 2^-24 scales to 1. A value that rounds up to 1024 gives 0x0400, the smallest
    // normal half, so the boundary comes out right. nearbyint rounds to even under the default
    // rounding mode.
    return static_cast<std::uint16_t>(sign | static_cast<std::uint32_t>(std::nearbyint(scaled)));
  }
  // Subtracting 0x38000000 rebases the exponent from bias 127 to bias 15, and the shift drops the
  // 13 extra mantissa bits. For example, 1.0f is 0x3f800000 and gives 0x3c00.
  std::uint32_t h = ((abs - 0x38000000u) >> 13);
  const std::uint32_t rest = abs & 0x1fffu;
  // rest holds the 13 dropped bits. Above half (0x1000) rounds up, and exactly half rounds toward
  // an even h. A mantissa carry rolls correctly into the exponent.
  if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) ++h;
  return static_cast<std::uint16_t>(sign | h);
}

std::vector<std::byte> to_half4(std::span<const Rgba> texels) {
  std::vector<std::byte> out(texels.size() * 8);
  for (std::size_t i = 0; i < texels.size(); ++i) {
    const std::uint16_t h[4] = {to_half(texels[i].r), to_half(texels[i].g), to_half(texels[i].b),
                                to_half(texels[i].a)};
    std::memcpy(out.data() + i * 8, h, 8);
  }
  return out;
}

void write_still_bytes(std::string_view name, std::uint32_t width, std::uint32_t height,
                       std::span<const std::byte> rgba8) {
  const auto written = capture::write_png(
      still_path(name), width, height,
      std::span(reinterpret_cast<const std::uint8_t*>(rgba8.data()), rgba8.size()));
  // The PNG write error is thrown so the calling test fails.
  if (!written) throw std::runtime_error(written.error().to_string());
}

void write_still(std::string_view name, std::uint32_t width, std::uint32_t height,
                 std::span<const Rgba> linear) {
  auto encode = [](float c) {
    // NaN is mapped to 0 first, because clamp gives no defined answer for a NaN.
    c = std::isnan(c) ? 0.0f : std::clamp(c, 0.0f, 1.0f);
    // This is the sRGB transfer curve. For example, 0.5 gives 1.055 * 0.5^(1/2.4) - 0.055, about
    // 0.7354; times 255 that is about 187.5, which rounds to 188.
    const float s = c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
    return static_cast<std::byte>(std::lround(s * 255.0f));
  };
  std::vector<std::byte> bytes(linear.size() * 4);
  for (std::size_t i = 0; i < linear.size(); ++i) {
    bytes[i * 4 + 0] = encode(linear[i].r);
    bytes[i * 4 + 1] = encode(linear[i].g);
    bytes[i * 4 + 2] = encode(linear[i].b);
    // Alpha is written opaque; the input alpha is not used.
    bytes[i * 4 + 3] = std::byte{255};
  }
  write_still_bytes(name, width, height, bytes);
}

}  // namespace qm_render::testing
