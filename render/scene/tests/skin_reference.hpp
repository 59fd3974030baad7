#pragma once
// Skinning on the CPU, as the "skinning" program does it: the reference its GPU test and its
// benchmark compare against.

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "assets/mesh.hpp"

namespace qm_render::testing {

using Vec3 = std::array<float, 3>;
using Matrix = std::array<std::array<float, 4>, 3>;  // row-major 3 x 4

struct SourceVertex {
  Vec3 position{};
  Vec3 normal{};
  std::array<std::uint8_t, 4> joints{};
  std::array<std::uint8_t, 4> weights{};
};

// The six words the skinning program reads per vertex.
inline std::vector<std::uint32_t> source_words(const std::vector<SourceVertex>& vertices) {
  std::vector<std::uint32_t> out;
  for (const SourceVertex& v : vertices) {
    for (const float f : v.position) out.push_back(std::bit_cast<std::uint32_t>(f));
    out.push_back(qm_assets::encode_octahedral_normal(v.normal[0], v.normal[1], v.normal[2]));
    std::uint32_t joints = 0, weights = 0;
    for (std::uint32_t k = 0; k < 4; ++k) {
      joints |= std::uint32_t{v.joints[k]} << (8 * k);
      weights |= std::uint32_t{v.weights[k]} << (8 * k);
    }
    out.push_back(joints);
    out.push_back(weights);
  }
  return out;
}

// The skinned position and (unnormalised) normal of the vertex whose six source words start at
// `words`, on the CPU.
inline std::pair<Vec3, Vec3> skin_on_cpu(const std::uint32_t* words,
                                         const std::vector<Matrix>& palette,
                                         std::uint32_t palette_base) {
  Matrix rows{};
  for (std::uint32_t k = 0; k < 4; ++k) {
    const float w = static_cast<float>((words[5] >> (8 * k)) & 255) / 255.0f;
    if (w == 0) continue;
    const Matrix& m = palette[palette_base + ((words[4] >> (8 * k)) & 255)];
    for (std::size_t r = 0; r < 3; ++r)
      for (std::size_t c = 0; c < 4; ++c) rows[r][c] += w * m[r][c];
  }
  const Vec3 position = {std::bit_cast<float>(words[0]), std::bit_cast<float>(words[1]),
                         std::bit_cast<float>(words[2])};
  const Vec3 n = qm_assets::decode_octahedral_normal(words[3]);
  Vec3 p{}, q{};
  for (std::size_t r = 0; r < 3; ++r) {
    p[r] =
        rows[r][0] * position[0] + rows[r][1] * position[1] + rows[r][2] * position[2] + rows[r][3];
    q[r] = rows[r][0] * n[0] + rows[r][1] * n[1] + rows[r][2] * n[2];
  }
  return {p, q};
}

// `joints` matrices: rotations about y, scaled, and moved.
inline std::vector<Matrix> random_palette(std::uint32_t joints, std::uint32_t seed) {
  std::mt19937 random(seed);
  const auto uniform = [&](float a, float b) {
    return std::uniform_real_distribution<float>(a, b)(random);
  };
  std::vector<Matrix> out;
  for (std::uint32_t j = 0; j < joints; ++j) {
    const float a = uniform(0, 6.2831853f), s = uniform(0.5f, 1.5f);
    out.push_back(Matrix{{{std::cos(a) * s, 0, std::sin(a) * s, uniform(-5, 5)},
                          {0, s, 0, uniform(-5, 5)},
                          {-std::sin(a) * s, 0, std::cos(a) * s, uniform(-5, 5)}}});
  }
  return out;
}

// `count` vertices with unit normals, each weighted over four of the first `joints` joints, the
// weights summing to 255.
inline std::vector<SourceVertex> random_sources(std::uint32_t count, std::uint32_t joints,
                                                std::uint32_t seed) {
  std::mt19937 random(seed);
  const auto uniform = [&](float a, float b) {
    return std::uniform_real_distribution<float>(a, b)(random);
  };
  std::vector<SourceVertex> out;
  for (std::uint32_t v = 0; v < count; ++v) {
    SourceVertex s;
    s.position = {uniform(-1, 1), uniform(0, 2), uniform(-1, 1)};
    const Vec3 n = {uniform(-1, 1), uniform(-1, 1), uniform(-1, 1)};
    const float l = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    s.normal = {n[0] / l, n[1] / l, n[2] / l};
    std::uint32_t left = 255;
    for (std::uint32_t k = 0; k < 4; ++k) {
      s.joints[k] = static_cast<std::uint8_t>((v + k) % joints);
      const std::uint32_t w = k == 3 ? left : random() % (left + 1);
      s.weights[k] = static_cast<std::uint8_t>(w);
      left -= w;
    }
    out.push_back(s);
  }
  return out;
}

}  // namespace qm_render::testing
