#pragma once
// The cast: the per-frame link between the entities a live-entity source reports and the
// characters that show them. It dresses a character for every new entity, redresses one whose
// appearance changed, steers each to its entity (seated on its vehicle or standing on the
// ground), plays requested clips, applies fades, and releases the characters of entities that
// left. The character operations are reached through `CastCharacters`, so the rules here run
// without a device.
//
// Render thread only.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "anim/locomotion.hpp"
#include "render/characters/merge_jobs.hpp"
#include "render/characters/palette.hpp"
#include "render/seams/entities.hpp"
#include "render/views.hpp"

namespace qm_render::cast {

inline constexpr std::string_view kCastTarget = "qm_render::cast";
// The slot name of an equipment pair that is held in the hand, exactly so.
inline constexpr std::string_view kMainHand = "mainHand";

struct CastEntry {
  bool clip_seen = false;
  std::uint64_t clip_token = 0;  // the last clip request taken
  bool dressed = false;          // the entity has a character, in `slot`
  std::uint32_t slot = 0;
  std::shared_ptr<const Appearance> appearance{};  // last dressed or accepted
  std::uint64_t seen = 0;                          // the frame it was last listed in
  float fade = 1;                                  // the last fade applied, unclamped
  // The facing the heading was last worked out from: an unchanged entity skips the atan2.
  std::array<double, 2> facing{};
  float heading = 0;
};

struct Cast {
  std::uint64_t frame = 0;
  std::unordered_map<std::uint64_t, CastEntry> entries{};
};

// The character operations the cast uses. Operations on a slot the system doesn't hold do
// nothing.
class CastCharacters {
 public:
  virtual ~CastCharacters() = default;

  virtual std::expected<std::uint32_t, std::string> place(const Appearance::Worn& worn,
                                                          const characters::Transform& transform,
                                                          bool held) = 0;
  virtual std::expected<std::uint32_t, std::string> place_model(
      std::string_view set, const characters::Transform& transform) = 0;
  // The key of a catalogue model set, or of a look dressed in its equipment.
  virtual std::expected<characters::MergeKey, std::string> model_set(std::string_view set) = 0;
  virtual std::expected<characters::MergeKey, std::string> outfit(const Appearance::Worn& worn) = 0;
  virtual void restyle(std::uint32_t slot, characters::MergeKey key, bool held) = 0;
  virtual std::expected<void, std::string> set_idles(std::uint32_t slot,
                                                     std::span<const qm_assets::NpcIdle> idles,
                                                     std::uint64_t seed) = 0;
  virtual void steer(std::uint32_t slot, const std::optional<Vec3f>& position,
                     const anim::LocomotionInput& input) = 0;
  // Starts the clip when the character's set has resolved motion and it has a locomotion.
  virtual void play_clip(std::uint32_t slot, std::string_view clip, bool looping) = 0;
  virtual void set_opacity(std::uint32_t slot, float opacity) = 0;
  virtual void release(std::uint32_t slot) = 0;
};

// Where entities stand: a seat on a vehicle, or the ground, in render space.
class CastPlaces {
 public:
  virtual ~CastPlaces() = default;
  virtual std::optional<Vec3f> seat(std::string_view vehicle,
                                    const std::array<double, 3>& offset) const = 0;
  virtual std::optional<std::array<float, 3>> ground(double x, double z) const = 0;
};

// Whether the equipment holds something in the main hand.
bool holds_main_hand(const Appearance::Worn& worn);

// Once per frame, after the vehicles' update and before the characters' update: the two
// entity lists walked in order, the first then the second.
void redress(Cast& cast, CastCharacters& characters, std::span<const EntityRecord> entities,
             std::span<const EntityRecord> second, const CastPlaces& places);

// The steps of `redress`, exposed for tests.
std::optional<std::uint32_t> dress(CastCharacters& characters, const EntityRecord& entity,
                                   const std::optional<Vec3f>& position, float heading);
std::expected<std::uint32_t, std::string> place(CastCharacters& characters,
                                                const Appearance& appearance,
                                                const characters::Transform& transform,
                                                std::uint64_t id);
std::expected<void, std::string> redress_one(CastCharacters& characters, std::uint32_t slot,
                                             const Appearance& appearance, std::uint64_t id);
void set_idles(CastCharacters& characters, std::uint32_t slot, const Appearance::Model& model,
               std::uint64_t seed);

}  // namespace qm_render::cast

namespace qm_render::characters {

// Removes the entries not listed this frame, releasing their characters.
void drop_unseen(cast::Cast& cast, cast::CastCharacters& characters);

}  // namespace qm_render::characters
