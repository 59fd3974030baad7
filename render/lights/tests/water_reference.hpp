#pragma once
// A CPU evaluation of the water shader's fragment steps (program "water", `fs_water`) for the
// GPU tests to compare with, over flat look images: wave slopes at one byte value, caustics 0.
// The scene copy is sampled as the "water scene copy" sampler does (bilinear, clamped to the
// edge, level 0); the caller gives the fragment's world position and its screen derivatives.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "render/lights/water_cpu.hpp"
#include "render/tests/still.hpp"

namespace qm_render::lights::test_support {

using math::Vec3;
using math::Vec4;

// The scene copy as read back.
struct CopyImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<testing::Rgba> texels;

  // Bilinear, clamped to the edge. `mixed` is raised when the four texels differ.
  Vec4 sample(float u, float v, bool& mixed) const;
};

struct FragmentIn {
  std::array<float, 2> position{};  // the fragment's pixel centre
  Vec3 world{};
  Vec3 world_dx{}, world_dy{};  // the world position's screen derivatives
  float cover = 1;
  std::uint32_t kind = 0;
  bool ring = false;
};

struct FragmentOut {
  Vec4 colour{};
  Vec4 motion{};
  float foam = 0;
  float bed_depth = 0;
  float hit = 0;        // the traced reflection's weight
  bool mixed = false;   // a copy sample straddled texels of different values
  float margin = 1e9F;  // how near a traced decision came to its threshold
};

// `wave_byte`: the flat wave image's red and green.
FragmentOut shade(const WaterUniform& u, const CopyImage& copy, const FragmentIn& in,
                  std::uint8_t wave_byte);

// The scene copy's height at a fragment's pixel centre, as step 3 reads it.
float straight_height(const WaterUniform& u, const CopyImage& copy, std::array<float, 2> position);

}  // namespace qm_render::lights::test_support
