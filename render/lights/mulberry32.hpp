#pragma once
// The Mulberry32 generator: 32 bits of state, one draw in [0, 1) per call. The procedural
// content (the star field, the water-look textures, the ambient particles) draws from it with
// fixed seeds, so that every run makes the same bytes.

#include <cstdint>

namespace qm_render::lights {

// Advances `state` and gives the draw: the mixed 32-bit result divided by 2^32, exact in a
// double (never 1).
constexpr double mulberry32(std::uint32_t& state) {
  state += 0x6D2B79F5U;
  std::uint32_t t = state;
  t = (t ^ (t >> 15U)) * (t | 1U);
  t ^= t + (t ^ (t >> 7U)) * (t | 61U);
  return static_cast<double>(t ^ (t >> 14U)) / 4294967296.0;
}

}  // namespace qm_render::lights
