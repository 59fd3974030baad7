#pragma once
// The dressable character set and catalogue as the portrait tests read them.

#include <memory>
#include <stdexcept>
#include <utility>

#include "assets/catalogue.hpp"
#include "assets/character.hpp"
#include "render/capture/script.hpp"
#include "render/characters/look.hpp"
#include "tools/cooked/characters.hpp"

namespace qm_render::portrait::testing {

struct LoadedSet {
  qm_assets::CookedContainer container;
  qm_assets::CharacterAsset set;
};

inline std::unique_ptr<LoadedSet> load_set(const qm_cooked::CharacterSpec& spec) {
  auto container = qm_cooked::parse(qm_cooked::character_file(spec));
  auto set = qm_assets::CharacterAsset::parse(container);
  if (!set) throw std::runtime_error(set.error().to_string());
  return std::make_unique<LoadedSet>(LoadedSet{std::move(container), *set});
}

inline const characters::look::Wardrobe& dressable_wardrobe() {
  static const characters::look::Wardrobe wardrobe = [] {
    auto container = qm_cooked::parse(qm_cooked::catalogue_file(qm_cooked::dressable_catalogue()));
    auto catalogue = qm_assets::CatalogueAsset::parse(container);
    if (!catalogue) throw std::runtime_error(catalogue.error().to_string());
    return characters::look::id_maps(*catalogue);
  }();
  return wardrobe;
}

// Ada of the dressable catalogue, without her equipment.
inline capture::Worn ada() {
  return capture::Worn{.look = {"feminine", "pale", "hair.long", "fade.full", "black",
                                "stubble.none", std::nullopt, std::nullopt},
                       .equipment = {}};
}

// Bo of the dressable catalogue (moustache and beard), without his equipment.
inline capture::Worn bo() {
  return capture::Worn{.look = {"masculine", "dark", "hair.short", "fade.low", "auburn",
                                "stubble.light", "moustache.thin", "beard.full"},
                       .equipment = {}};
}

}  // namespace qm_render::portrait::testing
