#pragma once
// Helpers the wall-clock benchmarks of the renderer share: durations in the units their
// counters report, and seeded draws for their made-up scenes.

#include <chrono>
#include <cstdint>

#include "render/lights/mulberry32.hpp"

namespace qm_render::bench {

using Clock = std::chrono::steady_clock;

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A number in [lo, hi), drawn from `seed`.
inline float draw(std::uint32_t& seed, float lo, float hi) {
  return lo + static_cast<float>(qm_render::lights::mulberry32(seed)) * (hi - lo);
}

}  // namespace qm_render::bench
