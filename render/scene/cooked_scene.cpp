#include "render/scene/cooked_scene.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "assets/manifest.hpp"
#include "assets/mesh.hpp"
#include "assets/selection.hpp"
#include "base/assert.hpp"
#include "base/log.hpp"
#include "render/scene/cooked_layout.hpp"
#include "render/scene/geometry.hpp"
#include "render/scene/gpu_scene.hpp"
#include "render/scene/preview_load.hpp"
#include "render/scene/texture_table.hpp"
#include "render/stress/box.hpp"

namespace qm_render::scene {

namespace {

constexpr std::string_view kCookedSceneTarget = "qm_render::cooked";

CookedError asset_error(qm_assets::AssetError error) {
  return CookedError{CookedError::Asset{std::move(error)}};
}

}  // namespace

std::expected<CookedScene::Source, CookedError> CookedScene::read(
    const std::filesystem::path& cooked, std::string_view area) {
  auto selection = qm_assets::CookedSelection::find(cooked, area);
  if (!selection) return std::unexpected(asset_error(std::move(selection.error())));
  auto manifest = qm_assets::Manifest::load(cooked);
  if (!manifest) return std::unexpected(asset_error(std::move(manifest.error())));
  return Source{std::move(*selection), std::move(*manifest)};
}

std::expected<PreviewScene, CookedError> CookedScene::load(
    qm_gpu::Device& device, qm_gpu::Queue& queue, const std::filesystem::path& cooked,
    std::string_view area, const SceneSettings& settings, std::string_view backend) {
  return load_preview(
      device, queue, settings, backend, [&] { return read(cooked, area); },
      [&](GpuScene& scene, const Source& source, Instant start) {
        return fill(scene, cooked, source, start);
      });
}

std::expected<ViewSpec, CookedError> CookedScene::fill(GpuScene& scene,
                                                       const std::filesystem::path& cooked,
                                                       const Source& source, Instant start) {
  LoadTextures textures(scene.textures(), cooked, source.manifest);
  std::vector<CookedPlacement> placements;
  for (const std::string& name : source.selection.assets) {
    const auto entry = source.manifest.assets.find(name);
    if (entry == source.manifest.assets.end()) {
      QM_WARN(kCookedSceneTarget,
              fmt::format("{} is in the selection but not cooked; skipping it", name));
      continue;
    }
    // A selection lists everything cooked for its area (regions, textures, sounds): only its
    // meshes are laid out here, and the rest is normal data that passes unremarked.
    if (entry->second.kind != "mesh") continue;
    // Through the manifest's own look-up: it refuses an entry that leaves the folder and a
    // file of another length than the entry records.
    auto container = source.manifest.open(cooked, name);
    QM_ASSERT(container.has_value(), "the manifest lists {}: it was found above", name);
    if (!*container) return std::unexpected(asset_error(std::move(container->error())));
    auto mesh = qm_assets::MeshAsset::parse(**container);
    if (!mesh) return std::unexpected(asset_error(std::move(mesh.error())));
    auto added = geometry::add_cooked_mesh(scene.geometry(), scene.materials(), scene.stores(),
                                           *mesh, name, 0, textures);
    if (!added) return std::unexpected(std::move(added.error()));
    CookedPlacement placement{.mesh = added->id,
                              .material_base = added->material_base,
                              .bounds_min = mesh->header.bounds_min,
                              .bounds_max = mesh->header.bounds_max};
    if (const auto tint = cooked_tint(*mesh)) {
      CookedPlacement tinted = placement;
      tinted.tinted = true;
      tinted.tint = *tint;
      placements.push_back(tinted);
    }
    placements.push_back(placement);
  }

  CookedInstances laid = cooked_instances(placements);
  const float extent = laid.layout.extent();

  const GpuMaterial ground_material = cooked_ground_material();
  auto ground_base = scene.materials().insert(std::span(&ground_material, 1), scene.stores());
  QM_ASSERT(ground_base.has_value(), "the ground material fits: {}",
            ground_base ? std::string() : ground_base.error().to_string());
  const qm_assets::CookedContainer box =
      stress::round_trip_mesh(stress::box_mesh(cooked_ground_half_extents(extent)));
  auto box_mesh = qm_assets::MeshAsset::parse(box);
  QM_ASSERT(box_mesh.has_value(), "an encoded mesh parses");
  auto ground = scene.geometry().insert(*box_mesh, ground_base->first, scene.stores());
  QM_ASSERT(ground.has_value(), "a box has one level");
  laid.instances.push_back(cooked_ground_instance(*ground, ground_base->first));
  scene.instances().insert(laid.instances);

  QM_INFO(kCookedSceneTarget, "cooked selection", {"area", source.selection.area},
          {"extent", extent});
  scene.log_loaded("cooked scene", seconds_since(start));
  return cooked_view(extent, std::chrono::steady_clock::now());
}

}  // namespace qm_render::scene
