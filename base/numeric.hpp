#pragma once
// Conversions that never reach undefined behaviour.

#include <cmath>
#include <concepts>
#include <limits>

namespace qm {

// Float to integer the way a saturating cast should behave: truncates toward zero, NaN gives
// 0, and ±infinity or any value outside the target's range gives the nearest bound. A plain
// static_cast of such a value is undefined.
template <std::integral To, std::floating_point From>
constexpr To saturate_cast(From value) {
  using Limits = std::numeric_limits<To>;
  if (value != value) {
    return To{0};
  }
  // Compare against the bounds in the float type. For 64-bit targets max() is not exactly
  // representable and rounds up to 2^63 (or 2^64), so the upper test must be >=, not >.
  constexpr From lowest = static_cast<From>(Limits::lowest());
  constexpr From upper = static_cast<From>(Limits::max());
  if (value <= lowest) {
    return Limits::lowest();
  }
  if (value >= upper) {
    return Limits::max();
  }
  return static_cast<To>(value);
}

// floor() then a saturating conversion: the usual grid-cell computation.
template <std::integral To, std::floating_point From>
constexpr To floor_to(From value) {
  return saturate_cast<To>(std::floor(value));
}

}  // namespace qm
