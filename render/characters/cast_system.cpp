// The cast bound to the character system: `Characters::redress` runs `cast::redress` over the
// system's operations and the scene's tables.
#include <vector>

#include "render/characters/cast.hpp"
#include "render/characters/system.hpp"
#include "render/scene/gpu_scene.hpp"
#include "render/seams/world.hpp"

namespace qm_render::characters {
namespace {

// Copies each equipment pair, in order, into the catalogue's pair type; `reserve` sizes the vector
// once.
std::vector<qm_assets::CataloguePair> catalogue_pairs(const Appearance::Worn& worn) {
  std::vector<qm_assets::CataloguePair> pairs;
  pairs.reserve(worn.equipment.size());
  for (const auto& [slot, item] : worn.equipment) {
    pairs.push_back(qm_assets::CataloguePair{.first = slot, .second = item});
  }
  return pairs;
}

// Forwards each cast operation to the character system. `restyle` and `release` also need the
// scene tables, which are held by reference, so this object cannot outlive the tables built in
// `redress`.
class SystemCast final : public cast::CastCharacters {
 public:
  SystemCast(CharacterSystem& system, SceneTables& tables) : system_(system), tables_(tables) {}

  // The look and the equipment, copied as catalogue pairs, go to the system together with the held
  // flag that the cast worked out.
  std::expected<std::uint32_t, std::string> place(const Appearance::Worn& worn,
                                                  const Transform& transform, bool held) override {
    return system_.place(worn.look, catalogue_pairs(worn), transform, held);
  }
  std::expected<std::uint32_t, std::string> place_model(std::string_view set,
                                                        const Transform& transform) override {
    return system_.place_model(set, transform);
  }
  std::expected<MergeKey, std::string> model_set(std::string_view set) override {
    return system_.model_set(set);
  }
  std::expected<MergeKey, std::string> outfit(const Appearance::Worn& worn) override {
    return system_.outfit_key(worn.look, catalogue_pairs(worn));
  }
  void restyle(std::uint32_t slot, MergeKey key, bool held) override {
    system_.restyle(tables_, slot, std::move(key), held);
  }
  std::expected<void, std::string> set_idles(std::uint32_t slot,
                                             std::span<const qm_assets::NpcIdle> idles,
                                             std::uint64_t seed) override {
    return system_.set_idles(slot, idles, seed);
  }
  void steer(std::uint32_t slot, const std::optional<Vec3f>& position,
             const anim::LocomotionInput& input) override {
    system_.steer(slot, position, input);
  }
  void play_clip(std::uint32_t slot, std::string_view clip, bool looping) override {
    system_.play_clip(slot, clip, looping);
  }
  void set_opacity(std::uint32_t slot, float opacity) override {
    system_.set_opacity(slot, opacity);
  }
  void release(std::uint32_t slot) override { system_.release(tables_, slot); }

 private:
  CharacterSystem& system_;
  SceneTables& tables_;
};

// Answers position queries for the cast. With no vehicles given, every seated entity gets no
// position; the ground comes from the world's height lookup.
class WorldPlaces final : public cast::CastPlaces {
 public:
  WorldPlaces(const Vehicles* vehicles, const World& world) : vehicles_(vehicles), world_(world) {}

  std::optional<Vec3f> seat(std::string_view vehicle,
                            const std::array<double, 3>& offset) const override {
    return vehicles_ ? vehicles_->seat(vehicle, offset) : std::nullopt;
  }
  std::optional<std::array<float, 3>> ground(double x, double z) const override {
    return world_.ground_height(x, z);
  }

 private:
  const Vehicles* vehicles_;
  const World& world_;
};

}  // namespace

// Reads the look against the system's wardrobe. An error is passed up unchanged; on success the
// outfit is wrapped as a dressed merge key.
std::expected<MergeKey, std::string> CharacterSystem::outfit_key(
    const qm_assets::NpcLook& look, std::span<const qm_assets::CataloguePair> equipment) const {
  auto outfit = look::read(wardrobe_, look, equipment);
  if (!outfit) return std::unexpected(std::move(outfit.error()));
  return MergeKey{MergeKey::Dressed{std::move(*outfit)}};
}

// Does nothing for an empty slot, a character without animation, or a model set that has no
// motion. The set is found through the index that the character's key names.
void CharacterSystem::play_clip(std::uint32_t slot, std::string_view clip, bool looping) {
  Character* c = occupied(slot);
  if (c == nullptr || !c->animation) return;
  const ModelSet& set = *model_sets_[c->key->set()];
  if (!set.motion) return;
  c->animation->locomotion.play_clip(*set.motion, clip, looping);
}

// The opacity is stored as given; `cast::redress` clamps it beforehand.
void CharacterSystem::set_opacity(std::uint32_t slot, float opacity) {
  if (Character* c = occupied(slot)) c->opacity = opacity;
}

// The tables and both adapters are rebuilt on each call and live only for it, while `cast_` keeps
// the entries from frame to frame.
void CharacterSystem::redress(Scene& scene, const std::vector<EntityRecord>& entities,
                              const std::vector<EntityRecord>& cast, const Vehicles* vehicles,
                              World& world) {
  GpuScene* gpu = scene.gpu_scene();
  // A scene without GPU data (a recording double) has nowhere to put characters.
  if (gpu == nullptr) return;
  SceneTables tables{gpu->stores(), gpu->geometry(), gpu->materials(), gpu->palettes(),
                     gpu->instances()};
  SystemCast characters(*this, tables);
  const WorldPlaces places(vehicles, world);
  cast::redress(cast_, characters, entities, cast, places);
}

}  // namespace qm_render::characters
