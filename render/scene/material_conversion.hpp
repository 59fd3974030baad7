#pragma once
// Cooked mesh materials as the scene's `GpuMaterial` records. The texture name of a material
// becomes its `base_texture` in one of three ways, chosen by the caller: found in the texture
// table (the world, which inserts a region's textures before its meshes), loaded into it (the
// cooked and region scenes, litter; `LoadTextures` in texture_table.hpp), or collected for
// loading later (the region load job on the streaming thread).

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "assets/mesh.hpp"
#include "render/records.hpp"
#include "render/scene/texture_book.hpp"

namespace qm_render::scene {

// Turns a material's texture name into its `base_texture`.
class TextureNames {
 public:
  virtual ~TextureNames() = default;
  virtual std::uint32_t base_texture(std::string_view name) = 0;
};

// The index the table already holds for the name, else `NO_TEXTURE`.
class FindTextures final : public TextureNames {
 public:
  explicit FindTextures(const TextureResolver& table) : table_(table) {}
  std::uint32_t base_texture(std::string_view name) override;

 private:
  const TextureResolver& table_;
};

// Touches no texture: a name `known` does not hold joins `wanted` (each name once, in name
// order), and the material's `base_texture` is left 0. `known` reads the shared set of names
// under its lock.
class CollectTextures final : public TextureNames {
 public:
  CollectTextures(std::function<bool(std::string_view)> known, std::set<std::string>& wanted)
      : known_(std::move(known)), wanted_(wanted) {}
  std::uint32_t base_texture(std::string_view name) override;

 private:
  std::function<bool(std::string_view)> known_;
  std::set<std::string>& wanted_;
};

// One 144-byte cooked material record as a `GpuMaterial`; `terrain_set` is left 0.
GpuMaterial convert_material(const qm_assets::MeshMaterialRecord& record,
                             const qm_assets::StringTable& strings, TextureNames& textures);
// Every material of the mesh, in order.
std::vector<GpuMaterial> convert_materials(const qm_assets::MeshAsset& mesh,
                                           TextureNames& textures);

}  // namespace qm_render::scene
