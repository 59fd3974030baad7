#pragma once
// Rounding to whole pixels, as the paint walk does for several values of every quad.

#include <cmath>
#include <cstdint>

namespace qm_ui {

// std::round of a float, bit for bit (halves away from zero; signed zeros, infinities and NaN
// kept), made inline: g++ calls the C library for it unless the target has SSE4.1.
inline float round_pixel(float v) {
  // From 2^23 up every float is whole; NaN fails the test too, and is quieted as the library does.
  if (!(std::fabs(v) < 8388608.0f)) return v + 0.0f;
  const float whole = static_cast<float>(static_cast<std::int32_t>(v));  // towards zero
  const float fraction = v - whole;  // exact: the bits the truncation dropped
  // Selected rather than branched on: which way a pixel edge rounds is anyone's guess.
  const float up = fraction >= 0.5f ? 1.0f : 0.0f;
  const float down = fraction <= -0.5f ? 1.0f : 0.0f;
  return std::copysign(whole + (up - down), v);  // -0.3 rounds to -0
}

}  // namespace qm_ui
