/*
 * Turns each frame's entity records into character operations, keyed by entity id in
 * `Cast::entries`. For every entity with an appearance it works out a position (a vehicle seat or
 * the ground) and a heading, then dresses, redresses, steers, plays clips and sets opacity through
 * `CastCharacters`. Appearances compare by content: a new shared pointer holding an equal
 * appearance does not cause a redress. `redress` stamps each listed entry's `seen` with the frame
 * counter, and `drop_unseen` then releases and erases the entries left unstamped, so it must run
 * only after both lists are walked.
 */
#include "render/characters/cast.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "render/math.hpp"

namespace qm_render {
namespace {

// A null text reads as an empty view, so an absent set and an empty one compare equal, and both
// reach the character system as "".
std::string_view text_or_empty(const SharedText& t) {
  return t ? std::string_view(*t) : std::string_view();
}

// A missing idle list likewise becomes an empty span, which compares equal to an empty list.
std::span<const qm_assets::NpcIdle> idles_of(const Appearance::Model& model) {
  return model.idles ? std::span<const qm_assets::NpcIdle>(*model.idles)
                     : std::span<const qm_assets::NpcIdle>();
}

}  // namespace

// Different alternatives are never equal. Worn forms use their own `==`, and model forms compare
// the set text and the idle lists through `slice_eq`.
bool operator==(const Appearance& a, const Appearance& b) {
  if (a.form.index() != b.form.index()) return false;
  if (const auto* worn = std::get_if<Appearance::Worn>(&a.form)) {
    return *worn == std::get<Appearance::Worn>(b.form);
  }
  const auto& ma = std::get<Appearance::Model>(a.form);
  const auto& mb = std::get<Appearance::Model>(b.form);
  return text_or_empty(ma.set) == text_or_empty(mb.set) &&
         qm_assets::NpcIdle::slice_eq(idles_of(ma), idles_of(mb));
}

// Pointer identity settles it first, so two nulls are the same appearance. A null against a
// non-null is different; otherwise the contents decide.
bool same_appearance(const std::shared_ptr<const Appearance>& a,
                     const std::shared_ptr<const Appearance>& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return *a == *b;
}

// Builds the log text for an appearance, with the separator empty before the first element and ",
// " after it. For example, equipment {("head", "hat")} gives `equipment: [("head", "hat")]`. The
// doubled braces are fmt's escape for literal braces.
std::string debug_form(const Appearance& appearance) {
  if (const auto* worn = std::get_if<Appearance::Worn>(&appearance.form)) {
    std::string equipment;
    for (const auto& [slot, item] : worn->equipment) {
      equipment += fmt::format("{}(\"{}\", \"{}\")", equipment.empty() ? "" : ", ", slot, item);
    }
    return fmt::format("Worn(Worn {{ look: {}, equipment: [{}] }})",
                       qm_assets::to_string(worn->look), equipment);
  }
  const auto& model = std::get<Appearance::Model>(appearance.form);
  std::string idles;
  for (const qm_assets::NpcIdle& idle : idles_of(model)) {
    idles += fmt::format("{}\"{}\"", idles.empty() ? "" : ", ", idle.clip);
  }
  return fmt::format("Model(Model {{ set: \"{}\", idles: [{}] }})", text_or_empty(model.set),
                     idles);
}

}  // namespace qm_render

namespace qm_render::cast {
namespace {

// Host data: a motion the locomotion doesn't know stands idle.
anim::Motion motion_of(std::uint8_t motion) {
  // Values 0 through SitDrive cast straight to the enum; anything above, for example 255, becomes
  // Idle.
  return motion <= static_cast<std::uint8_t>(anim::Motion::SitDrive) ? anim::Motion(motion)
                                                                     : anim::Motion::Idle;
}

// A request is one of the two modes; any other value asks for nothing.
bool requests_clip(const std::optional<ClipRequest>& clip) {
  // Mode 1 plays looping and mode 0 plays once, as the `play_clip` call shows. An absent request,
  // or mode 2 and up, plays nothing.
  return clip && (clip->mode == 0 || clip->mode == 1);
}

}  // namespace

// Only an exact slot-name match counts, whatever the item; one matching pair is enough.
bool holds_main_hand(const Appearance::Worn& worn) {
  return std::any_of(worn.equipment.begin(), worn.equipment.end(),
                     [](const auto& pair) { return pair.first == kMainHand; });
}

// A failure is only logged with the set's name and is not returned, so the character stays placed
// and callers go on. Both callers pass the entity id as the seed.
void set_idles(CastCharacters& characters, std::uint32_t slot, const Appearance::Model& model,
               std::uint64_t seed) {
  auto set = characters.set_idles(slot, idles_of(model), seed);
  if (!set) {
    QM_WARN(kCastTarget, "a creature's idles don't fit its set", {"error", set.error()},
            {"set", text_or_empty(model.set)});
  }
}

// Worn forms are placed directly with their held flag. Model forms are placed by set text, and
// then their idles are set, seeded by the entity id. A failed model placement returns its error
// unchanged, and no idles are set.
std::expected<std::uint32_t, std::string> place(CastCharacters& characters,
                                                const Appearance& appearance,
                                                const characters::Transform& transform,
                                                std::uint64_t id) {
  if (const auto* worn = std::get_if<Appearance::Worn>(&appearance.form)) {
    return characters.place(*worn, transform, holds_main_hand(*worn));
  }
  const auto& model = std::get<Appearance::Model>(appearance.form);
  auto slot = characters.place_model(text_or_empty(model.set), transform);
  if (!slot) return slot;
  // Placed even when its idles don't resolve.
  set_idles(characters, *slot, model, id);
  return slot;
}

// Logs the failure together with the appearance's debug form and returns nullopt. The caller then
// records the entry as undressed in slot 0.
std::optional<std::uint32_t> dress(CastCharacters& characters, const EntityRecord& entity,
                                   const std::optional<Vec3f>& position, float heading) {
  // At the origin without a position: steering keeps it hidden until one arrives.
  const characters::Transform transform =
      math::heading_transform(position.value_or(Vec3f{0, 0, 0}), heading);
  auto slot = place(characters, *entity.appearance, transform, entity.id);
  if (!slot) {
    QM_WARN(kCastTarget, "an entity isn't dressed", {"error", slot.error()},
            {"dress", debug_form(*entity.appearance)});
    return std::nullopt;
  }
  return *slot;
}

// Changes the look of a slot that is already dressed. If the key fails to resolve, the error
// returns before the slot is touched, so the old look stays. A model set is never given the held
// flag.
std::expected<void, std::string> redress_one(CastCharacters& characters, std::uint32_t slot,
                                             const Appearance& appearance, std::uint64_t id) {
  if (const auto* worn = std::get_if<Appearance::Worn>(&appearance.form)) {
    auto key = characters.outfit(*worn);
    if (!key) return std::unexpected(std::move(key.error()));
    characters.restyle(slot, std::move(*key), holds_main_hand(*worn));
    // A dressed body plays no idles: clearing them cannot fail.
    (void)characters.set_idles(slot, {}, id);
    return {};
  }
  const auto& model = std::get<Appearance::Model>(appearance.form);
  auto key = characters.model_set(text_or_empty(model.set));
  if (!key) return std::unexpected(std::move(key.error()));
  characters.restyle(slot, std::move(*key), false);
  set_idles(characters, slot, model, id);
  return {};
}

// The frame counter advances first, so stamps left over from the last frame no longer match.
void redress(Cast& cast, CastCharacters& characters, std::span<const EntityRecord> entities,
             std::span<const EntityRecord> second, const CastPlaces& places) {
  ++cast.frame;
  std::size_t listed = 0;  // entries seen this frame
  for (const std::span<const EntityRecord> list : {entities, second}) {
    for (const EntityRecord& entity : list) {
      // Props that only carry a tag or a label are not the cast's.
      if (!entity.appearance) continue;

      // A seated entity takes only its seat's position; a failed seat lookup does not fall back to
      // the ground. With neither a seat nor finite x and z, the position stays empty.
      std::optional<Vec3f> position;
      if (entity.seat) {
        position = places.seat(text_or_empty(entity.seat->vehicle), entity.seat->offset);
      } else if (std::isfinite(entity.x) && std::isfinite(entity.z)) {
        position = places.ground(entity.x, entity.z);
      }
      auto found = cast.entries.find(entity.id);
      float heading = 0;
      // The cached heading is reused only when the facing is exactly equal. Otherwise atan2(x, z)
      // is used: facing (0, 1) gives 0 and (1, 0) gives π/2.
      if (found != cast.entries.end() && found->second.facing == entity.facing) {
        heading = found->second.heading;
      } else {
        heading = static_cast<float>(std::atan2(entity.facing[0], entity.facing[1]));
        // Host data: a broken heading or speed would spread NaN through the animation.
        if (!std::isfinite(heading)) heading = 0;
      }

      // A new id is dressed once. The entry is kept even when dressing fails (dressed false, slot
      // 0, its appearance stored), so the attempt is not repeated until the appearance changes.
      if (found == cast.entries.end()) {
        const auto slot = dress(characters, entity, position, heading);
        found = cast.entries
                    .emplace(entity.id, CastEntry{.dressed = slot.has_value(),
                                                  .slot = slot.value_or(0),
                                                  .appearance = entity.appearance,
                                                  .fade = 1.0f})
                    .first;
      }
      CastEntry& entry = found->second;
      // An id listed twice in a frame, in one list or across both, is counted once, because its
      // second sighting already carries this frame's stamp.
      if (entry.seen != cast.frame) ++listed;
      entry.seen = cast.frame;
      entry.facing = entity.facing;
      entry.heading = heading;

      // A dressed entry restyles its slot in place, while an undressed one gets a fresh dress
      // attempt. A failed redress is only logged.
      if (entry.appearance != entity.appearance) {
        if (!same_appearance(entry.appearance, entity.appearance)) {
          if (entry.dressed) {
            auto done = redress_one(characters, entry.slot, *entity.appearance, entity.id);
            if (!done) {
              QM_WARN(kCastTarget, "an entity didn't redress", {"error", done.error()},
                      {"key", entity.id});
            }
          } else {
            const auto slot = dress(characters, entity, position, heading);
            entry.dressed = slot.has_value();
            entry.slot = slot.value_or(0);
            entry.fade = 1.0f;
          }
        }
        // Not retried until the appearance changes again.
        entry.appearance = entity.appearance;
      }

      // Entities without a character get no steering, clips or fades.
      if (!entry.dressed) continue;
      // A non-finite speed is taken as 0.
      const float speed = std::isfinite(entity.speed) ? entity.speed : 0.0f;
      characters.steer(entry.slot, position,
                       anim::LocomotionInput{
                           .speed = speed, .heading = heading, .motion = motion_of(entity.motion)});
      // A request is taken only when its token differs from the last one taken, so a request
      // repeated every frame plays once. `clip_seen` lets a first token of 0 through.
      if (requests_clip(entity.clip) &&
          (!entry.clip_seen || entity.clip->token != entry.clip_token)) {
        entry.clip_seen = true;
        entry.clip_token = entity.clip->token;
        characters.play_clip(entry.slot, text_or_empty(entity.clip->clip), entity.clip->mode == 1);
      }
      // A fade is applied only when it changes, and a NaN on either side always reapplies it. The
      // stored value is unclamped: a fade of 1.5 is kept as 1.5 and applied as an opacity of 1.
      if (entity.fade != entry.fade || std::isnan(entity.fade) || std::isnan(entry.fade)) {
        entry.fade = entity.fade;
        // NaN stays NaN here; the fade byte's conversion shows it fully.
        characters.set_opacity(entry.slot, std::clamp(entity.fade, 0.0f, 1.0f));
      }
    }
  }
  // With every entry listed there is nothing to drop.
  if (listed != cast.entries.size()) characters::drop_unseen(cast, characters);
}

}  // namespace qm_render::cast

namespace qm_render::characters {

// `erase` returns the next iterator, so the walk continues past each removed entry. Only dressed
// entries own a slot to release.
void drop_unseen(cast::Cast& cast, cast::CastCharacters& characters) {
  for (auto it = cast.entries.begin(); it != cast.entries.end();) {
    if (it->second.seen == cast.frame) {
      ++it;
      continue;
    }
    if (it->second.dressed) characters.release(it->second.slot);
    it = cast.entries.erase(it);
  }
}

}  // namespace qm_render::characters
