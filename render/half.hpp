#pragma once
// IEEE 754 half-precision floats for texel uploads.

#include <cstdint>

namespace qm_render::half {

// Single to half by truncation: the sign is kept, magnitudes below 2^-14 become zero (no
// subnormals), magnitudes of 2^16 or more, infinities and NaNs become 65504 (the largest
// finite half), and everything else keeps its exponent and the top 10 bits of its mantissa.
std::uint16_t from_f32_truncating(float value);

// Half to single, exact (subnormals, infinities and NaNs included).
float to_f32(std::uint16_t bits);

}  // namespace qm_render::half
