#include "anim/idles.hpp"

#include <fmt/format.h>

#include "anim/locomotion.hpp"

namespace anim {

namespace idles {

std::expected<std::vector<Idle>, std::string> resolve(std::span<const qm_assets::NpcIdle> list,
                                                      const qm_assets::CharacterAsset& set) {
  std::vector<Idle> out;
  out.reserve(list.size());
  for (const qm_assets::NpcIdle& npc_idle : list) {
    const auto clip = set.clip_index(npc_idle.clip);
    if (!clip) return std::unexpected(fmt::format("no clip {}", npc_idle.clip));
    Idle idle;
    idle.clip = *clip;
    if (npc_idle.mode == qm_assets::IdleMode::Overlay) {
      std::vector<std::uint8_t> mask(set.joint_count(), 0);
      for (const std::string& bone : npc_idle.bones) {
        const auto joint = set.joint_index(bone);
        if (!joint) return std::unexpected(fmt::format("no bone {}", bone));
        mask[*joint] = 1;
      }
      idle.mask = std::move(mask);
    }
    idle.every = npc_idle.every;
    idle.duration = set.clips[*clip].duration;
    idle.weight = npc_idle.weight > 0.0f ? npc_idle.weight : 0.0f;
    out.push_back(std::move(idle));
  }
  return out;
}

}  // namespace idles

std::expected<IdlePlayer, std::string> IdlePlayer::create(std::span<const qm_assets::NpcIdle> list,
                                                          const qm_assets::CharacterAsset& set,
                                                          std::uint64_t seed) {
  auto resolved = idles::resolve(list, set);
  if (!resolved) return std::unexpected(std::move(resolved).error());
  float total = 0;
  for (const Idle& idle : *resolved) total += idle.weight;
  // Also refuses a NaN total (a NaN weight is already 0, but an infinite pair would not be).
  if (!(total > 0.0f)) return std::unexpected(std::string("no idle has a weight"));
  IdlePlayer player;
  player.idles = std::move(*resolved);
  player.state = IdleState::Waiting;
  player.rng = seed;
  player.pick_next();
  return player;
}

float IdlePlayer::draw() {
  rng += 0x9E3779B97F4A7C15ull;
  std::uint64_t z = rng;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<float>(z >> 40) * (1.0f / 16777216.0f);
}

void IdlePlayer::pick_next() {
  float total = 0;
  for (const Idle& idle : idles) total += idle.weight;
  float x = total * draw();
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < idles.size(); ++i) {
    x -= idles[i].weight;
    if (x < 0.0f) {
      chosen = i;
      break;
    }
  }
  if (!chosen) {
    // Rounding left x at or above 0: the last idle that can be chosen at all.
    chosen = 0;
    for (std::size_t i = idles.size(); i-- > 0;) {
      if (idles[i].weight > 0.0f) {
        chosen = i;
        break;
      }
    }
  }
  next = *chosen;
  const float r = draw();
  if (next < idles.size()) {
    const auto [least, most] = idles[next].every;
    wait = least + r * (most - least);
  } else {
    wait = 0;
  }
}

void IdlePlayer::set(Locomotion& locomotion, std::optional<IdlePlayer> player) {
  locomotion.idle = std::move(player);
}

}  // namespace anim
