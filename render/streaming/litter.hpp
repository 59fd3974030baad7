#pragma once
// The loose items a live-entity source reports (and the vehicles' bodies), drawn with cooked
// models found by name in the cooked folder's manifest. A `litter::PlacedLitter` holds what
// one such list needs: the manifest, read once, the list's sync state and a cache from model
// name to its mesh in the scene, so every model is loaded once and every failure reported once.
//
// Render thread only.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "assets/container.hpp"
#include "assets/manifest.hpp"
#include "render/scene/item_sync.hpp"
#include "render/seams/litter.hpp"

namespace qm_render {

namespace scene {
class Geometry;
class Materials;
class StoreSink;
class TextureTable;
}  // namespace scene

// The litter items of one frame: the whole list that should be drawn.
struct LitterItems {
  std::vector<scene::PlacedItem> items{};
};

namespace litter {

// Where a model's mesh goes: the scene's geometry, materials, stores and texture table.
struct MeshTarget {
  scene::Geometry& geometry;
  scene::Materials& materials;
  scene::StoreSink& stores;
  scene::TextureTable& textures;
};

// The parts of the scene one sync changes.
struct SyncTarget {
  MeshTarget meshes;
  scene::Instances& instances;
};

class PlacedLitter final : public Litter {
 public:
  PlacedLitter(std::filesystem::path cooked_dir, std::optional<qm_assets::Manifest> manifest,
               scene::ItemPlacement placement);

  // The seam's sync, through the scene's GPU data; a scene without any does nothing.
  void sync(Scene& scene, std::optional<std::uint64_t> space_key, const LitterItems& items,
            World& world) override;
  // The same over the scene's parts.
  void sync(const SyncTarget& target, std::optional<std::uint64_t> space_key,
            std::span<const scene::PlacedItem> items, const World& world);

  const std::filesystem::path& cooked_dir() const { return cooked_dir_; }
  const std::optional<qm_assets::Manifest>& manifest() const { return manifest_; }
  const scene::ItemSync& item_sync() const { return sync_; }
  // One entry per model name ever asked for; none marks a model that can't be drawn.
  const auto& meshes() const { return meshes_; }

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  friend std::optional<scene::ItemMesh> mesh_for(PlacedLitter& litter, const MeshTarget& target,
                                                 std::string_view name);

  std::filesystem::path cooked_dir_;
  std::optional<qm_assets::Manifest> manifest_;
  scene::ItemSync sync_;
  std::unordered_map<std::string, std::optional<scene::ItemMesh>, NameHash, std::equal_to<>>
      meshes_;
};

// Reads the manifest of `cooked_dir` once; never fails: a manifest that does not read is
// warned about and every model then stays undrawn. `placement` is fixed for the litter's life.
PlacedLitter load(const std::filesystem::path& cooked_dir,
                  scene::ItemPlacement placement = scene::ItemPlacement::OnGround);

// The mesh of model `name`, made in the scene on first use; none (warned about once) when the
// model isn't cooked, does not read or the scene refuses it. Answers are kept for good.
std::optional<scene::ItemMesh> mesh_for(PlacedLitter& litter, const MeshTarget& target,
                                        std::string_view name);

// Opens a cooked asset by name, reading the manifest afresh: the manifest's error text,
// "{name} isn't cooked", or the container's error text. Logs nothing; the caller reports.
std::expected<qm_assets::CookedContainer, std::string> open_cooked(
    const std::filesystem::path& cooked_dir, std::string_view name);

}  // namespace litter
}  // namespace qm_render
