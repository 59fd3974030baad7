// Cooked meshes come from the cooked folder: whatever a mesh container holds, once it parses
// its materials convert (the collect form, as the region load job runs it) and its upload plan
// keeps every draw range inside the mesh's own index run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <string>

#include "assets/container.hpp"
#include "assets/mesh.hpp"
#include "render/scene/geometry_plan.hpp"
#include "render/scene/material_conversion.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm_assets;
  using namespace qm_render::scene;
  auto container = CookedContainer::parse(AlignedBytes::copy_from(
      std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), size)));
  if (!container) return 0;
  const auto mesh = MeshAsset::parse(*container);
  if (!mesh) return 0;

  std::set<std::string> wanted;
  CollectTextures collect([](std::string_view name) { return name.size() % 2 == 0; }, wanted);
  const auto materials = convert_materials(*mesh, collect);
  if (materials.size() != mesh->materials.size()) std::abort();
  // Collecting touches no texture: a named texture leaves 0, no name leaves NO_TEXTURE.
  for (const auto& m : materials)
    if ((m.base_texture != 0 && m.base_texture != qm_render::NO_TEXTURE) || m.tint_key > 5)
      std::abort();

  if (!check_levels(*mesh)) return 0;
  // Runs placed well inside the 32-bit range, as the allocators place them.
  const MeshPlace place{.base_vertex = 256, .first_index = 1u << 20, .first_range = 3};
  const MeshPlan plan = plan_mesh(*mesh, place, 5);
  const std::uint64_t end = std::uint64_t{place.first_index} + mesh->header.index_count;
  if (plan.indices.size() != mesh->header.index_count) std::abort();
  if (plan.ranges.size() != mesh->draw_ranges.size()) std::abort();
  for (const auto& range : plan.ranges) {
    if (range.first_index < place.first_index) std::abort();
    if (std::uint64_t{range.first_index} + range.index_count > end) std::abort();
    if (range.material >= mesh->header.material_count) std::abort();
  }
  for (std::uint32_t index : plan.indices)
    if (index >= mesh->header.vertex_count) std::abort();
  if (plan.mesh.lod_count > MAX_LEVELS || plan.mesh.base_vertex != place.base_vertex) std::abort();
  return 0;
}
