#pragma once
// A fixture mesh encoded into a container and parsed back, as the scene receives cooked meshes.

#include <stdexcept>

#include "assets/mesh.hpp"
#include "tools/cooked/fixtures.hpp"

namespace qm_render::testing {

struct ParsedMesh {
  qm_assets::CookedContainer container;  // the mesh's views borrow its buffer, which never moves
  qm_assets::MeshAsset mesh;
};

inline ParsedMesh parsed_mesh(const qm_assets::MeshData& data) {
  qm_assets::CookedContainer container = qm_cooked::parse(qm_cooked::mesh_file(data));
  auto mesh = qm_assets::MeshAsset::parse(container);
  if (!mesh) throw std::runtime_error("a fixture mesh does not parse: " + mesh.error().to_string());
  return ParsedMesh{std::move(container), std::move(*mesh)};
}

}  // namespace qm_render::testing
