#include "render/stress/box.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/assert.hpp"

namespace qm_render::stress {
namespace {

constexpr std::array<std::array<float, 2>, 4> kCorners = {
    {{-1.0f, -1.0f}, {1.0f, -1.0f}, {1.0f, 1.0f}, {-1.0f, 1.0f}}};

// (max(n · L, 0) × 0.75 + 0.25) of full brightness, as unorm16.
std::uint16_t shade(float nx, float ny, float nz) {
  const float lit = std::max(nx * kBoxLight[0] + ny * kBoxLight[1] + nz * kBoxLight[2], 0.0f);
  const float g = std::round((lit * 0.75f + 0.25f) * 65535.0f);
  return static_cast<std::uint16_t>(std::clamp(g, 0.0f, 65535.0f));
}

qm_assets::MeshMaterialRecord box_mesh_material() {
  // Every field set here: a default record differs (its metallic is 0).
  qm_assets::MeshMaterialRecord m;
  m.base_colour = {1.0f, 1.0f, 1.0f, 1.0f};
  m.emissive = {0.0f, 0.0f, 0.0f};
  m.metallic = 1.0f;
  m.roughness = 1.0f;
  m.alpha_cutoff = 0.5f;
  m.carried_40 = 1.0f;
  m.carried_44 = 1.0f;
  m.reference_colour = {0.0f, 0.0f, 0.0f};
  m.map_mean = 0.0f;
  m.alpha_mode = qm_assets::kAlphaOpaque;
  m.flags = 0;
  m.name = qm_assets::kNoString;
  m.name_2 = qm_assets::kNoString;
  for (qm_assets::TextureSlot& slot : m.slots) {
    slot = {.texture = qm_assets::kNoString,
            .unused = 0,
            .wrap_u = 0,
            .wrap_v = 0,
            .filter = 0,
            .carried = 2};
  }
  m.carried_140 = 0;
  return m;
}

// The box of half extents (1, 1, 1) by the face and corner rule; any other box is this one with
// each coordinate scaled by its half extent, exactly, since every coordinate here is ±1.
constexpr BoxGeometry unit_box() {
  BoxGeometry box;
  std::size_t vertex = 0;
  std::size_t index = 0;
  for (int a = 0; a < 3; ++a) {
    const int b = (a + 1) % 3;
    const int c = (a + 2) % 3;
    for (const float side : {1.0f, -1.0f}) {
      const auto first = static_cast<std::uint16_t>(vertex);
      for (const auto& [u, v] : kCorners) {
        const std::size_t at = vertex * BoxGeometry::kFloatsPerVertex;
        box.vertices[at + a] = side;
        box.vertices[at + b] = side * u;  // mirrored on the -a face, so it still winds outwards
        box.vertices[at + c] = v;
        box.vertices[at + 3 + a] = side;
        ++vertex;
      }
      for (const std::uint16_t k : {0, 1, 2, 0, 2, 3}) {
        box.indices[index++] = static_cast<std::uint16_t>(first + k);
      }
    }
  }
  return box;
}

constexpr BoxGeometry kUnitBox = unit_box();

void check_half_extents(float hx, float hy, float hz) {
  QM_ASSERT(
      std::isfinite(hx) && std::isfinite(hy) && std::isfinite(hz) && hx >= 0 && hy >= 0 && hz >= 0,
      "box half extents must be finite and zero or more (got {}, {}, {})", hx, hy, hz);
}

}  // namespace

BoxGeometry box_geometry(float hx, float hy, float hz) {
  check_half_extents(hx, hy, hz);
  BoxGeometry box = kUnitBox;
  for (std::size_t v = 0; v < BoxGeometry::kVertices; ++v) {
    float* p = &box.vertices[v * BoxGeometry::kFloatsPerVertex];
    p[0] *= hx;
    p[1] *= hy;
    p[2] *= hz;
  }
  return box;
}

qm_assets::MeshData box_mesh(const std::array<float, 3>& half_extents,
                             std::span<const float> level_errors) {
  const auto [hx, hy, hz] = half_extents;
  check_half_extents(hx, hy, hz);
  // Everything but the positions is the same for every box: made once, copied per box.
  struct Shared {
    std::array<qm_assets::OctNormal, BoxGeometry::kVertices> normals;
    std::array<qm_assets::PackedColour, BoxGeometry::kVertices> colours;
    qm_assets::MeshMaterialRecord material;
  };
  static const Shared kShared = [] {
    Shared shared{};
    for (std::size_t i = 0; i < BoxGeometry::kVertices; ++i) {
      const float* n = &kUnitBox.vertices[i * BoxGeometry::kFloatsPerVertex + 3];
      const std::uint16_t g = shade(n[0], n[1], n[2]);
      shared.normals[i] = {.packed = qm_assets::encode_octahedral_normal(n[0], n[1], n[2])};
      shared.colours[i] = {.rgba = {g, g, g, 65535}};
    }
    shared.material = box_mesh_material();
    return shared;
  }();
  qm_assets::MeshData mesh;
  mesh.indices = std::vector<std::uint16_t>(kUnitBox.indices.begin(), kUnitBox.indices.end());
  mesh.positions.resize(BoxGeometry::kVertices);
  // Scaled straight from the unit box, as box_geometry scales it.
  for (std::size_t i = 0; i < BoxGeometry::kVertices; ++i) {
    const float* v = &kUnitBox.vertices[i * BoxGeometry::kFloatsPerVertex];
    mesh.positions[i] = {.xyz = {v[0] * hx, v[1] * hy, v[2] * hz}};
  }
  mesh.normals.assign(kShared.normals.begin(), kShared.normals.end());
  mesh.colours.emplace(kShared.colours.begin(), kShared.colours.end());
  mesh.submesh_materials = {0};
  if (level_errors.empty()) {
    mesh.levels = {0.0f};
  } else {
    mesh.levels.assign(level_errors.begin(), level_errors.end());
  }
  mesh.draw_ranges.reserve(mesh.levels.size());
  for (std::size_t n = 0; n < mesh.levels.size(); ++n) {
    // Level n drops two faces a level down to the last one; in unsigned arithmetic
    // 36 - 12n would wrap past the index array from n = 4 on.
    const std::uint32_t cut = static_cast<std::uint32_t>(std::min<std::size_t>(12 * n, 30));
    mesh.draw_ranges.push_back({.first = 0, .count = 36 - cut});
  }
  mesh.materials = {kShared.material};
  mesh.bounds_min = {-hx, -hy, -hz};
  mesh.bounds_max = {hx, hy, hz};
  mesh.bounding_radius = std::sqrt(hx * hx + hy * hy + hz * hz);
  return mesh;
}

qm_assets::CookedContainer round_trip_mesh(const qm_assets::MeshData& mesh) {
  auto bytes = qm_assets::mesh::encode(mesh);
  QM_ASSERT(bytes.has_value(), "an encoded mesh parses (encoding failed: {})",
            bytes.error().to_string());
  auto container =
      qm_assets::CookedContainer::parse(qm_assets::AlignedBytes::copy_from(std::span(*bytes)));
  QM_ASSERT(container.has_value(), "an encoded mesh parses ({})", container.error().to_string());
  return std::move(*container);
}

}  // namespace qm_render::stress
