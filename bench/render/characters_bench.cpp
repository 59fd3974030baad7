// Character dressing costs, with their goals:
// - merge_outfit: merge::outfit of the dressable set at grid 64 wearing four garments, with a
//   hair, a moustache, a beard and stubble: 12 parts shown, about 50,000 vertices. At most
//   6 ms (Release).
// - look_read: look::read of a look with five garments against the dressable catalogue. At
//   most 5 us.
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "assets/catalogue.hpp"
#include "assets/character.hpp"
#include "render/characters/look.hpp"
#include "render/characters/merge.hpp"
#include "tools/cooked/characters.hpp"

namespace {

using namespace qm_render::characters;

struct Dressable {
  qm_assets::CookedContainer container;
  qm_assets::CharacterAsset set;
};

const Dressable& large_set() {
  static const Dressable loaded = [] {
    auto container =
        qm_cooked::parse(qm_cooked::character_file(qm_cooked::dressable_character(64)));
    auto set = qm_assets::CharacterAsset::parse(container);
    if (!set) throw std::runtime_error(set.error().to_string());
    return Dressable{std::move(container), *set};
  }();
  return loaded;
}

Outfit twelve_parts() {
  return Outfit{.body = "feminine",
                .skin = {240, 208, 192},
                .hair_colour = {16, 16, 16},
                .hair = "hair.long",
                .hair_fade = "mid",
                .stubble = "light",
                .moustache = "moustache.thin",
                .beard = "beard.full",
                .garments = {{"cap", {{"leather", {16, 16, 16}}}},
                             {"shirt", {{"cloth", {160, 177, 194}}, {"trim", {16, 32, 48}}}},
                             {"trousers", {{"cloth", {160, 177, 194}}, {"leather", {48, 32, 16}}}},
                             {"veil", {{"lace", {255, 255, 255}}}}},
                .level = 0,
                .portrait = false};
}

void merge_outfit(benchmark::State& state) {
  const Dressable& d = large_set();
  const Outfit outfit = twelve_parts();
  std::size_t vertices = 0;
  for (auto _ : state) {
    auto mesh = merge::outfit(d.set, outfit);
    if (!mesh) throw std::runtime_error(mesh.error());
    vertices = mesh->vertices.size();
    benchmark::DoNotOptimize(mesh->indices.data());
  }
  state.counters["vertices"] = static_cast<double>(vertices);
}
BENCHMARK(merge_outfit)->Unit(benchmark::kMillisecond);

void look_read(benchmark::State& state) {
  auto container = qm_cooked::parse(qm_cooked::catalogue_file(qm_cooked::dressable_catalogue()));
  const auto catalogue = qm_assets::CatalogueAsset::parse(container);
  if (!catalogue) throw std::runtime_error(catalogue.error().to_string());
  const look::Wardrobe wardrobe = look::id_maps(*catalogue);
  const qm_assets::NpcLook npc{"masculine", "dark",          "hair.short",     "fade.low",
                               "auburn",    "stubble.light", "moustache.thin", "beard.full"};
  const std::vector<qm_assets::CataloguePair> equipment{{"body", "shirt.red"},
                                                        {"legs", "trousers.red"},
                                                        {"head", "cap"},
                                                        {"face", "veil"},
                                                        {"over", "shirt.blue"}};
  for (auto _ : state) {
    auto outfit = look::read(wardrobe, npc, equipment);
    if (!outfit) throw std::runtime_error(outfit.error());
    benchmark::DoNotOptimize(outfit->garments.data());
  }
}
BENCHMARK(look_read)->Unit(benchmark::kMicrosecond);

}  // namespace
