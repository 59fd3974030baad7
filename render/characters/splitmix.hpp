#pragma once
// SplitMix64: the small, fast generator the crowd's looks, cells, jitter and motions are drawn
// from. Seeded generators make the same crowd from the same cooked data on every machine.

#include <cstddef>
#include <cstdint>

namespace qm_render::characters {

class SplitMix64 {
 public:
  explicit constexpr SplitMix64(std::uint64_t seed) : state_(seed) {}

  constexpr std::uint64_t draw() {
    state_ += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // In [0, 1): the draw's top 24 bits, which a float holds exactly.
  constexpr float uniform() { return static_cast<float>(draw() >> 40) * (1.0f / 16777216.0f); }
  // An index below `n` (n > 0).
  constexpr std::size_t pick(std::size_t n) { return static_cast<std::size_t>(draw() % n); }

 private:
  std::uint64_t state_;
};

}  // namespace qm_render::characters
