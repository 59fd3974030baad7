#pragma once
// Generated boxes for scenes that no cooking tool made: the stress scenes, the cooked scene's
// ground and a character's held item. A box comes as raw geometry, as an editable cooked-mesh
// source, or as a parsed cooked container that enters the GPU scene exactly as cooked meshes do.

#include <array>
#include <cstdint>
#include <span>

#include "assets/container.hpp"
#include "assets/mesh.hpp"

namespace qm_render::stress {

struct BoxGeometry {
  static constexpr std::size_t kVertices = 24;
  static constexpr std::size_t kFloatsPerVertex = 6;  // position, then unit normal
  static constexpr std::size_t kIndices = 36;

  std::array<float, kVertices * kFloatsPerVertex> vertices{};
  std::array<std::uint16_t, kIndices> indices{};
};

// The box from -h to +h on each axis. Faces in the order +x, -x, +y, -y, +z, -z, four corners
// each, every triangle counter-clockwise seen from outside. Half extents must be finite and
// zero or more.
BoxGeometry box_geometry(float hx, float hy, float hz);

// The unit vector along (4, 8, 3) that box colours are shaded by, as the stress scene lights
// its boxes.
inline constexpr std::array<float, 3> kBoxLight = {0.42399913f, 0.84799826f, 0.31799936f};

// The cooked-mesh source of a box: 16-bit indices, positions, packed normals, grey colours
// shaded by kBoxLight, one submesh of material 0, one level per error (one level of error 0 for
// none) whose draw range cuts faces away in face order, one material, no strings. Callers may
// edit it before the round trip.
qm_assets::MeshData box_mesh(const std::array<float, 3>& half_extents,
                             std::span<const float> level_errors = {});

// The mesh encoded into container bytes and parsed back. The container owns its bytes, so it
// outlives `mesh`; MeshAsset::parse of it borrows from it.
qm_assets::CookedContainer round_trip_mesh(const qm_assets::MeshData& mesh);

}  // namespace qm_render::stress
