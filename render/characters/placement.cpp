// Filling, changing and emptying character slots.
#include <utility>

#include "render/characters/system.hpp"
#include "render/math.hpp"

namespace qm_render::characters {

// Builds a fresh snapshot from the current fields on each call, so `levels::first` and
// `levels::target` always judge against the latest viewer, height, field of view and forced level.
LevelView CharacterSystem::level_view() const {
  return LevelView{.forced = forced_level_,
                   .viewer_known = viewer_known_,
                   .viewer = viewer_,
                   .view_height = view_height_,
                   .fov = fov_};
}

// Returns null both for slots past the end and for slots that are unoccupied, so every slot-taking
// method below quietly ignores unknown or already released slots.
Character* CharacterSystem::occupied(std::uint32_t slot) {
  if (slot >= characters_.size() || !characters_[slot].occupied()) return nullptr;
  return &characters_[slot];
}

std::expected<std::uint32_t, std::string> CharacterSystem::place(
    const qm_assets::NpcLook& look, std::span<const qm_assets::CataloguePair> equipment,
    const Transform& transform, bool held) {
  // A look that can't be read against the wardrobe ends the call; its error string is passed on
  // unchanged, and no slot is taken.
  auto outfit = look::read(wardrobe_, look, equipment);
  if (!outfit) return std::unexpected(std::move(outfit.error()));
  return place(std::move(*outfit), transform, held);
}

std::uint32_t CharacterSystem::place(Outfit outfit, const Transform& transform, bool held) {
  // When no level can be determined yet, the character is inserted unsubmitted at level 0 and no
  // merge is requested; `due_merges` reports it once `levels::first` answers for its transform.
  const std::optional<std::uint64_t> level = levels::first(level_view(), transform);
  return insert(MergeKey{MergeKey::Dressed{std::move(outfit)}}, transform, held, level.has_value(),
                level.value_or(0), false);
}

std::expected<std::uint32_t, std::string> CharacterSystem::place_model(std::string_view id,
                                                                       const Transform& transform) {
  auto key = model_set(id);
  if (!key) return std::unexpected(std::move(key.error()));
  const std::optional<std::uint64_t> level = levels::first(level_view(), transform);
  return insert(std::move(*key), transform, false, level.has_value(), level.value_or(0), false);
}

std::uint32_t CharacterSystem::insert(MergeKey key, const Transform& transform, bool held,
                                      bool determined, std::uint64_t level, bool keep_level) {
  // An undetermined key is stored at level 0 and requests no look, so only submitted characters
  // hold a user of a look, which `release` gives back.
  key.set_level(determined ? level : 0);
  if (determined) spawn_merge(key);
  Character c;
  c.key = std::move(key);
  c.transform = transform;
  c.held = held;
  c.keep_level = keep_level;
  c.submitted = determined;
  // Released slots are reused last-in first-out: after releasing slot 3 and then slot 5, the next
  // insert gets slot 5, and only an empty free list grows the vector.
  if (!free_slots_.empty()) {
    const std::uint32_t slot = free_slots_.back();
    free_slots_.pop_back();
    characters_[slot] = std::move(c);
    return slot;
  }
  characters_.push_back(std::move(c));
  return static_cast<std::uint32_t>(characters_.size() - 1);
}

void CharacterSystem::restyle(SceneTables& scene, std::uint32_t slot, MergeKey key, bool held) {
  Character* c = occupied(slot);
  if (c == nullptr) return;
  // The new key keeps the level now shown (the pending key's, if one waits), so a change of outfit
  // never changes the level by itself.
  key.set_level(levels::present(*c->key, c->pending));
  // A submitted character already holds a look, so the change goes through `redress` to keep user
  // counts right; an unsubmitted one holds none and just swaps its key.
  if (c->submitted) {
    redress(scene, slot, std::move(key), held);
    return;
  }
  c->key = std::move(key);
  c->held = held;
}

void CharacterSystem::redress(SceneTables& scene, std::uint32_t slot, MergeKey key, bool held) {
  Character* c = occupied(slot);
  if (c == nullptr) return;
  // Asking for what is already shown cancels any waiting change and gives back the look that
  // change had requested.
  if (key == *c->key && held == c->held) {
    if (c->pending) {
      const MergeKey cancelled = std::move(*c->pending);
      c->pending.reset();
      release_look(scene, cancelled);
    }
    return;
  }
  // Asking again for the change already waiting does nothing, so the pending look isn't counted
  // twice.
  if (c->pending && key == *c->pending && held == c->pending_held) return;
  std::optional<MergeKey> replaced = std::move(c->pending);
  c->pending = key;
  c->pending_held = held;
  // Requested before the replaced key is let go: the same key with another held flag keeps
  // its look instead of freeing it and merging it again.
  spawn_merge(std::move(key));
  if (replaced) release_look(scene, *replaced);
}

std::expected<void, std::string> CharacterSystem::set_idles(
    std::uint32_t slot, std::span<const qm_assets::NpcIdle> idles, std::uint64_t seed) {
  Character* c = occupied(slot);
  if (c == nullptr) return {};
  // An empty list clears both the stored player and the one inside a running animation.
  if (idles.empty()) {
    c->idles.reset();
    if (c->animation) anim::IdlePlayer::set(c->animation->locomotion, std::nullopt);
    return {};
  }
  // The set comes from the pending key when there is one, since that is the set the character is
  // about to show.
  const ModelSet& set = *model_sets_[(c->pending ? *c->pending : *c->key).set()];
  if (!set.motion) return std::unexpected(std::string("its set has no rig"));
  auto player = anim::IdlePlayer::create(idles, set.asset, seed);
  if (!player) return std::unexpected(std::move(player.error()));
  // The player goes into the running animation now and is kept in `idles` for any animation made
  // later by `fresh_animation`.
  if (c->animation) anim::IdlePlayer::set(c->animation->locomotion, *player);
  c->idles = std::move(*player);
  return {};
}

namespace {

// A locomotion fully in the input's motion at phase 0, facing the input's heading.
Animation fresh_animation(const std::optional<anim::IdlePlayer>& idles, const MotionInput& input) {
  Animation animation;
  animation.locomotion.idle = idles;
  animation.locomotion.current = anim::Phase{.phase = 0, .motion = input.motion};
  animation.locomotion.previous.reset();
  // Fade 1 with no previous motion means nothing is blended in from before.
  animation.locomotion.fade = 1;
  animation.locomotion.heading = input.heading;
  animation.input = input;
  return animation;
}

}  // namespace

void CharacterSystem::steer(std::uint32_t slot, const std::optional<Vec3f>& position,
                            const MotionInput& input) {
  Character* c = occupied(slot);
  if (c == nullptr) return;
  // An absent position hides the character but still updates its motion input below.
  c->hidden = !position.has_value();
  if (position) {
    // The heading comes from the running locomotion rather than the input, so the transform
    // follows the animation's own turning once one exists.
    const float heading = c->animation ? c->animation->locomotion.heading : input.heading;
    c->transform = math::heading_transform(*position, heading);
  }
  c->turn = true;
  if (!c->animation) {
    // The first steer of a character starts its animation at phase 0 in the input's motion.
    c->animation = fresh_animation(c->idles, input);
  } else {
    c->animation->input = input;
  }
}

void CharacterSystem::start_motion(std::uint32_t slot, const MotionInput& input, float seconds) {
  Character* c = occupied(slot);
  if (c == nullptr) return;
  // Uses the shown key's set, not a pending one; a set without motion leaves any animation as it
  // was.
  const ModelSet& set = *model_sets_[c->key->set()];
  if (!set.motion) return;
  Animation animation = fresh_animation(c->idles, input);
  // The fresh animation is advanced by `seconds`, so the character starts partway into its motion
  // instead of at phase 0.
  animation.locomotion.update(*set.motion, input, seconds);
  animation.input = input;
  c->animation = std::move(animation);
}

void CharacterSystem::release(SceneTables& scene, std::uint32_t slot) {
  if (occupied(slot) == nullptr) return;
  // The slot is reset to an empty character before cleanup and pushed onto the free list, so it
  // reads as unoccupied from here on.
  Character c = std::exchange(characters_[slot], Character{});
  free_slots_.push_back(slot);
  if (c.bound()) {
    std::vector<std::uint32_t> handles{c.instance};
    if (c.state == kBoundWithHeld) handles.push_back(c.held_instance);
    scene.instances.remove(handles);
    scene.geometry.remove(c.mesh);
    // The live mark is cleared only when the palette slot index lies within `live`.
    if (c.palette_slot.first < palette_.live.size()) palette_.live[c.palette_slot.first] = 0;
    palette_.slots.free(c.palette_slot);
  }
  // Both the shown key and any pending key give back the user they each hold.
  release_look(scene, *c.key);
  if (c.pending) release_look(scene, *c.pending);
}

std::vector<std::pair<std::uint32_t, std::uint64_t>> CharacterSystem::due_merges() const {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> due;
  const LevelView view = level_view();
  for (std::uint32_t i = 0; i < characters_.size(); ++i) {
    const Character& c = characters_[i];
    // Only unsubmitted characters are listed, each with the level `levels::first` now finds for
    // it; those still without a level wait for a later call.
    if (!c.occupied() || c.submitted) continue;
    if (const auto level = levels::first(view, c.transform)) due.emplace_back(i, *level);
  }
  return due;
}

std::vector<Relevel> CharacterSystem::due_relevels() const {
  std::vector<Relevel> due;
  const LevelView view = level_view();
  for (std::uint32_t i = 0; i < characters_.size(); ++i) {
    const Character& c = characters_[i];
    // Characters with `keep_level` and those not yet submitted are never relevelled.
    if (!c.occupied() || !c.submitted || c.keep_level) continue;
    const std::uint64_t current = levels::present(*c.key, c.pending);
    const auto target = levels::target(view, c.transform, current);
    // No target, or a target equal to the level now shown, means no change is due.
    if (!target || *target == current) continue;
    // The relevel starts from the key about to be shown (pending if any) with its matching held
    // flag, so only the level differs from it.
    Relevel relevel{.slot = i,
                    .key = c.pending ? *c.pending : *c.key,
                    .held = c.pending ? c.pending_held : c.held};
    relevel.key.set_level(*target);
    due.push_back(std::move(relevel));
  }
  return due;
}

}  // namespace qm_render::characters
