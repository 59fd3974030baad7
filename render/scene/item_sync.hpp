#pragma once
// Keeps a keyed list of placed items (the litter on the ground, the vehicles) in step with the
// scene's instance table: each frame the owner hands over every item that should be drawn;
// new ones get an instance once their ground is resident and their model has a mesh, known ones
// move, and the instances of items no longer listed are removed.
//
// Render thread only. The instances this sync inserts are removed only by the sync itself.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "render/scene/instances.hpp"
#include "render/seams/entities.hpp"

namespace qm_render {
class World;
}

namespace qm_render::scene {

// How an item's height is found. Only x and z ever come from the ground point.
enum class ItemPlacement : std::uint8_t {
  OnGround,   // the ground's height plus the item's own y offset (the litter)
  OwnHeight,  // the item's y offset alone, an absolute height (the vehicles)
};

// One item of the list handed to the sync.
struct PlacedItem {
  SharedText key{};                  // stable identity; a key listed twice is drawn once
  SharedText name{};                 // the model's asset name
  std::array<double, 2> position{};  // world (x, z) where the ground is looked up
  std::optional<double> y{};         // the source's own height; the sync does not read it
  Rows rows{};                       // the transform; w components are offsets from the ground
};

// A model's mesh in the scene.
struct ItemMesh {
  std::uint32_t mesh = 0;
  std::uint32_t material_base = 0;

  bool operator==(const ItemMesh&) const = default;
};

// Makes (or recalls) the mesh of a model; none when the model cannot be drawn.
using ItemMeshes = std::function<std::optional<ItemMesh>(const SharedText& name)>;

struct SyncedItem {
  SharedText name{};
  std::uint64_t generation = 0;  // the last sync that saw the item
  std::uint32_t handle = 0;      // its instance
};

class ItemSync {
 public:
  explicit ItemSync(ItemPlacement placement = ItemPlacement::OnGround) : placement_(placement) {}

  ItemPlacement placement() const { return placement_; }
  std::uint64_t generation() const { return generation_; }
  const std::optional<std::uint64_t>& space_key() const { return space_key_; }
  // Exactly the items that have a live instance, by key.
  const auto& items() const { return items_; }

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, SyncedItem, KeyHash, std::equal_to<>>;

  friend void sync_world_instances(ItemSync& sync, Instances& instances,
                                   std::optional<std::uint64_t> space_key,
                                   std::span<const PlacedItem> items, const World& world,
                                   const ItemMeshes& meshes);

  ItemPlacement placement_;
  std::uint64_t generation_ = 0;
  std::optional<std::uint64_t> space_key_{};
  Map items_{};
  // Keys already warned about as listed twice (one warning each).
  std::unordered_set<std::string, KeyHash, std::equal_to<>> warned_twice_{};
};

// The translation an item's instance gets over the ground point (x, height, z).
Rows placed_rows(const Rows& rows, const std::array<float, 3>& ground, ItemPlacement placement);

// One sync of `items` (the whole list that should be drawn) in the space `space_key`: a new
// space key removes every instance first; ground comes from `world`, meshes from `meshes`.
void sync_world_instances(ItemSync& sync, Instances& instances,
                          std::optional<std::uint64_t> space_key, std::span<const PlacedItem> items,
                          const World& world, const ItemMeshes& meshes);

}  // namespace qm_render::scene
