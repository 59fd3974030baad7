#include "render/scene/item_sync.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "render/seams/world.hpp"

namespace qm_render::scene {
namespace {

constexpr std::string_view kLitterTarget = "qm_render::litter";

// A missing text reads as the empty one: the list comes from outside.
std::string_view text_of(const SharedText& text) {
  return text ? std::string_view(*text) : std::string_view();
}

const SharedText& empty_text() {
  static const SharedText empty = std::make_shared<const std::string>();
  return empty;
}

// The ground under the item; a position that is not finite finds none, whatever the world.
std::optional<GroundPoint> ground_under(const World& world, const PlacedItem& item) {
  if (!std::isfinite(item.position[0]) || !std::isfinite(item.position[1])) return std::nullopt;
  return world.ground_height(item.position[0], item.position[1]);
}

}  // namespace

Rows placed_rows(const Rows& rows, const std::array<float, 3>& ground, ItemPlacement placement) {
  Rows out = rows;
  out[0][3] = ground[0] + rows[0][3];
  out[1][3] = placement == ItemPlacement::OnGround ? ground[1] + rows[1][3] : rows[1][3];
  out[2][3] = ground[2] + rows[2][3];
  return out;
}

void sync_world_instances(ItemSync& sync, Instances& instances,
                          std::optional<std::uint64_t> space_key, std::span<const PlacedItem> items,
                          const World& world, const ItemMeshes& meshes) {
  const std::uint64_t g = ++sync.generation_;

  if (space_key != sync.space_key_) {
    sync.space_key_ = space_key;
    std::vector<std::uint32_t> handles;
    handles.reserve(sync.items_.size());
    for (const auto& [key, entry] : sync.items_) handles.push_back(entry.handle);
    sync.items_.clear();
    instances.remove(handles);
  }

  std::vector<RowsUpdate> moves;
  std::vector<GpuInstance> inserts;
  std::vector<const PlacedItem*> inserted_items;
  // Keys met this sync that were not known under the same name: a later repeat of one is
  // skipped like the repeat of a known key.
  std::unordered_set<std::string_view> seen_new;
  std::size_t seen_known = 0;

  for (const PlacedItem& item : items) {
    const std::string_view key = text_of(item.key);
    const auto found = sync.items_.find(key);
    const bool repeated = (found != sync.items_.end() && found->second.generation == g) ||
                          (!seen_new.empty() && seen_new.contains(key));
    if (repeated) {
      // Both copies would be inserted while the map kept one handle, and the other instance
      // would stay drawn for good.
      if (sync.warned_twice_.insert(std::string(key)).second) {
        QM_WARN(kLitterTarget,
                fmt::format("placed item {} is listed twice; drawing the first", key));
      }
      continue;
    }
    if (found != sync.items_.end() && text_of(found->second.name) == text_of(item.name)) {
      found->second.generation = g;
      ++seen_known;
      // Without ground the instance stays where it was.
      if (const auto ground = ground_under(world, item)) {
        moves.push_back(RowsUpdate{.handle = found->second.handle,
                                   .rows = placed_rows(item.rows, *ground, sync.placement_)});
      }
      continue;
    }
    seen_new.insert(key);
    const auto ground = ground_under(world, item);
    if (!ground) continue;  // tried again next sync
    const std::optional<ItemMesh> mesh =
        meshes ? meshes(item.name ? item.name : empty_text()) : std::nullopt;
    if (!mesh) continue;
    inserts.push_back(GpuInstance{.rows = placed_rows(item.rows, *ground, sync.placement_),
                                  .mesh = mesh->mesh,
                                  .material_base = mesh->material_base,
                                  .tint = 0xFFFFFFFF,
                                  .flags = instance_flags::CASTS_SHADOW,
                                  .origin = 0,
                                  .reach = UNBOUNDED_REACH,
                                  .sway = 0,
                                  .motion = 0});
    inserted_items.push_back(&item);
  }

  // Sweep. When every entry was seen there is nothing to look for.
  if (seen_known != sync.items_.size()) {
    std::vector<std::uint32_t> gone;
    for (auto it = sync.items_.begin(); it != sync.items_.end();) {
      if (it->second.generation != g) {
        gone.push_back(it->second.handle);
        it = sync.items_.erase(it);
      } else {
        ++it;
      }
    }
    instances.remove(gone);
  }

  if (!moves.empty()) instances.set_rows(moves);

  if (!inserts.empty()) {
    const auto before = static_cast<std::uint32_t>(instances.count());
    const std::vector<std::uint32_t> handles = instances.insert_records(inserts);
    instances.widen_changed(before, static_cast<std::uint32_t>(instances.count()));
    for (std::size_t i = 0; i < handles.size(); ++i) {
      const PlacedItem& item = *inserted_items[i];
      sync.items_.insert_or_assign(
          std::string(text_of(item.key)),
          SyncedItem{
              .name = item.name ? item.name : empty_text(), .generation = g, .handle = handles[i]});
    }
  }
}

}  // namespace qm_render::scene
