#pragma once
// Idles: clips an NPC plays over its idle motion from time to time, chosen by weight after a
// random wait. Resolved once against the character's set, so nothing is looked up by name
// while animating.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "assets/catalogue.hpp"
#include "assets/character.hpp"

namespace anim {

struct Locomotion;

// One resolved idle of a character.
struct Idle {
  // Overlay idles: 1 for each joint the idle moves, 0 for the rest. None for a takeover idle.
  std::optional<std::vector<std::uint8_t>> mask{};
  std::size_t clip = 0;          // into the set's clips
  std::array<float, 2> every{};  // the wait before it, seconds, least first
  float duration = 0;            // the clip's, seconds
  float weight = 0;              // never negative
};

enum class IdleState : std::uint8_t { Playing = 0, Fading = 1, Waiting = 2 };

// The idle scheduler of one character; its draws come from a SplitMix64 generator, so one seed
// and one idle list give one sequence.
struct IdlePlayer {
  std::vector<Idle> idles{};
  IdleState state = IdleState::Waiting;
  float fading = 0;         // seconds spent fading out
  std::size_t current = 0;  // the idle playing or fading
  float elapsed = 0;        // seconds into the current idle's clip
  std::uint64_t rng = 0;    // SplitMix64 state
  std::size_t next = 0;     // the idle to play after the wait
  float wait = 0;           // seconds left to wait

  // Resolves the idles, checks that some weight is above 0 ("no idle has a weight") and starts
  // waiting for the first idle.
  static std::expected<IdlePlayer, std::string> create(std::span<const qm_assets::NpcIdle> idles,
                                                       const qm_assets::CharacterAsset& set,
                                                       std::uint64_t seed);
  // Draws `next` by weight, then its wait.
  void pick_next();
  // Replaces the locomotion's player (or removes it with none).
  static void set(Locomotion& locomotion, std::optional<IdlePlayer> player);

  // One uniform draw in [0, 1) with 24 bits.
  float draw();
};

namespace idles {
// The idles in order, or the first failure: "no clip {}" or "no bone {}".
std::expected<std::vector<Idle>, std::string> resolve(std::span<const qm_assets::NpcIdle> idles,
                                                      const qm_assets::CharacterAsset& set);
}  // namespace idles

}  // namespace anim
