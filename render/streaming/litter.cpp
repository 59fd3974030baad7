/*
 * Loads the cooked models for litter items on demand and feeds them into the scene's item sync.
 * The Scene overload of sync unpacks the GPU scene into a SyncTarget and calls the target
 * overload. That overload hands scene::sync_world_instances a lookup that goes through mesh_for.
 * mesh_for answers from the name cache, or makes the mesh with make_mesh (manifest entry, parse,
 * textures, geometry) and caches the result, failures included. load reads the manifest once for a
 * PlacedLitter, while open_cooked reads it again on every call.
 */
#include "render/streaming/litter.hpp"

#include <utility>

#include "assets/mesh.hpp"
#include "base/log.hpp"
#include "render/scene/geometry.hpp"
#include "render/scene/gpu_scene.hpp"
#include "render/scene/tables.hpp"
#include "render/scene/texture_table.hpp"
#include "render/settings.hpp"

namespace qm_render::litter {
namespace {

constexpr std::string_view kLitterTarget = "qm_render::litter";

// The model's mesh in the scene, or the text of the first failure met.
std::expected<scene::ItemMesh, std::string> make_mesh(const PlacedLitter& litter,
                                                      const MeshTarget& target,
                                                      std::string_view name) {
  // opened is an optional holding an expected: empty means the manifest has no entry for the name,
  // and an error means the entry failed to open.
  if (!litter.manifest()) return std::unexpected(std::string("no cooked manifest"));
  auto opened = litter.manifest()->open(litter.cooked_dir(), name);
  if (!opened) return std::unexpected(fmt::format("{} isn't cooked", name));
  if (!*opened) return std::unexpected(opened->error().to_string());
  const auto mesh = qm_assets::MeshAsset::parse(**opened);
  if (!mesh) return std::unexpected(mesh.error().to_string());
  scene::LoadTextures textures(target.textures, litter.cooked_dir(), *litter.manifest());
  const auto added = scene::geometry::add_cooked_mesh(target.geometry, target.materials,
                                                      target.stores, *mesh, name, 0, textures);
  if (!added) return std::unexpected(added.error().to_string());
  return scene::ItemMesh{.mesh = added->id, .material_base = added->material_base};
}

}  // namespace

PlacedLitter::PlacedLitter(std::filesystem::path cooked_dir,
                           std::optional<qm_assets::Manifest> manifest,
                           scene::ItemPlacement placement)
    : cooked_dir_(std::move(cooked_dir)), manifest_(std::move(manifest)), sync_(placement) {}

void PlacedLitter::sync(Scene& scene, std::optional<std::uint64_t> space_key,
                        const LitterItems& items, World& world) {
  GpuScene* gpu = scene.gpu_scene();
  // A scene without GPU data (a recording double) has nothing to place items in.
  if (gpu == nullptr) return;
  sync(SyncTarget{.meshes = {.geometry = gpu->geometry(),
                             .materials = gpu->materials(),
                             .stores = gpu->stores(),
                             .textures = gpu->textures()},
                  .instances = gpu->instances()},
       space_key, items.items, world);
}

void PlacedLitter::sync(const SyncTarget& target, std::optional<std::uint64_t> space_key,
                        std::span<const scene::PlacedItem> items, const World& world) {
  // A null name becomes an empty view, so it still passes through mesh_for and is cached like any
  // other name.
  const scene::ItemMeshes meshes = [&](const SharedText& name) {
    return mesh_for(*this, target.meshes, name ? std::string_view(*name) : std::string_view());
  };
  scene::sync_world_instances(sync_, target.instances, space_key, items, world, meshes);
}

PlacedLitter load(const std::filesystem::path& cooked_dir, scene::ItemPlacement placement) {
  auto manifest = qm_assets::Manifest::load(cooked_dir);
  // Even a failed manifest yields a PlacedLitter. Every make_mesh then fails with "no cooked
  // manifest", warned once per model name.
  if (!manifest) {
    QM_WARN(kLitterTarget, "no cooked manifest; items won't draw",
            {"error", manifest.error().to_string()});
    return PlacedLitter(cooked_dir, std::nullopt, placement);
  }
  return PlacedLitter(cooked_dir, std::move(*manifest), placement);
}

std::optional<scene::ItemMesh> mesh_for(PlacedLitter& litter, const MeshTarget& target,
                                        std::string_view name) {
  // The transparent NameHash and std::equal_to<> let a string_view look up the cache without
  // building a std::string.
  if (const auto known = litter.meshes_.find(name); known != litter.meshes_.end()) {
    return known->second;
  }
  std::optional<scene::ItemMesh> value;
  if (auto made = make_mesh(litter, target, name)) {
    value = *made;
  } else {
    QM_WARN(kLitterTarget, fmt::format("{}; leaving its items out", made.error()));
  }
  // Failures are stored too, as none, so a failing model is never retried and its warning appears
  // only once.
  litter.meshes_.emplace(std::string(name), value);
  return value;
}

std::expected<qm_assets::CookedContainer, std::string> open_cooked(
    const std::filesystem::path& cooked_dir, std::string_view name) {
  // This follows make_mesh's open steps but reads the manifest afresh and caches nothing, leaving
  // all reporting to the caller.
  auto manifest = qm_assets::Manifest::load(cooked_dir);
  if (!manifest) return std::unexpected(manifest.error().to_string());
  auto opened = manifest->open(cooked_dir, name);
  if (!opened) return std::unexpected(fmt::format("{} isn't cooked", name));
  if (!*opened) return std::unexpected(opened->error().to_string());
  return std::move(**opened);
}

}  // namespace qm_render::litter
