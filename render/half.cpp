#include "render/half.hpp"

#include <bit>
#include <cmath>

namespace qm_render::half {

std::uint16_t from_f32_truncating(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const std::uint32_t magnitude = bits & 0x7fffffffu;
  constexpr std::uint32_t kMinNormal = 0x38800000u;  // 2^-14
  constexpr std::uint32_t kTooLarge = 0x47800000u;   // 2^16; infinities and NaNs are above
  if (magnitude < kMinNormal) return sign;
  if (magnitude >= kTooLarge) return static_cast<std::uint16_t>(sign | 0x7bffu);
  const std::uint32_t exponent = (magnitude >> 23) - 127 + 15;  // 1..16
  const std::uint32_t mantissa = (magnitude >> 13) & 0x3ffu;
  if (exponent >= 31) return static_cast<std::uint16_t>(sign | 0x7bffu);
  return static_cast<std::uint16_t>(sign | exponent << 10 | mantissa);
}

float to_f32(std::uint16_t bits) {
  const float sign = (bits & 0x8000u) != 0 ? -1.0f : 1.0f;
  const int exponent = (bits >> 10) & 0x1f;
  const int mantissa = bits & 0x3ff;
  if (exponent == 0) return sign * std::ldexp(static_cast<float>(mantissa), -24);
  if (exponent == 31) return mantissa == 0 ? sign * INFINITY : NAN;
  return sign * std::ldexp(static_cast<float>(mantissa + 1024), exponent - 25);
}

}  // namespace qm_render::half
