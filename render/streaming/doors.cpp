/*
 * Animates door leaves for one frame. Named leaves of Ready regions are gathered into a per-name
 * table, stale fade state is dropped, openness is stepped, and each leaf then gets new 3×4
 * row-major instance rows or a hidden flag.
 */
#include "render/streaming/doors.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qm_render::streaming {

namespace transform {

TransformRows compose(const TransformRows& a, const TransformRows& b) {
  TransformRows out{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) {
      float sum = 0;
      for (int k = 0; k < 3; ++k) sum += a[r * 4 + k] * b[k * 4 + c];
      // The translation column also adds a's own translation, because b's implicit fourth row is
      // (0, 0, 0, 1).
      out[r * 4 + c] = c == 3 ? sum + a[r * 4 + 3] : sum;
    }
  }
  return out;
}

TransformRows swing(const DoorLeaf& leaf, const TransformRows& source, float t) {
  t = std::clamp(t, 0.0f, 1.0f);
  // Smoothstep of t, scaled by the leaf's amount: t = 0.5 gives 0.5, so a 90-degree leaf sits at
  // 45 degrees.
  const float s = t * t * (3.0f - 2.0f * t) * leaf.amount;
  TransformRows motion{};
  switch (static_cast<LeafMotion>(leaf.motion)) {
    case LeafMotion::Swing: {
      const float a = s * (std::numbers::pi_v<float> / 180.0f);
      const float c = std::cos(a), n = std::sin(a);
      motion = {c, 0, n, 0, 0, 1, 0, 0, -n, 0, c, 0};
      break;
    }
    case LeafMotion::Slide: motion = {1, 0, 0, s, 0, 1, 0, 0, 0, 0, 1, 0}; break;
    default: return source;
  }
  // Applied to a point right to left: the leaf's inverse, then the motion, the leaf transform and
  // the source. At s = 0 the motion is the identity.
  return compose(compose(compose(source, leaf.transform), motion), leaf.inverse);
}

}  // namespace transform

scene::Rows instance_rows(const TransformRows& rows) {
  scene::Rows out{};
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 4; ++c) out[r][c] = rows[r * 4 + c];
  }
  return out;
}

bool vanish_hidden(const DoorLeaf& leaf, float openness, const Roofs& roofs) {
  if (openness >= 1.0f) return true;
  return leaf.roof_key &&
         roofs.hides(leaf.roof_key->level, leaf.roof_key->unit_x, leaf.roof_key->unit_z);
}

DoorLeafBatches collect_door_leaves(const ResidentSlots& slots, DoorStates& states,
                                    const DoorRequests& requests, float dt, const Roofs& roofs) {
  constexpr auto kVanish = static_cast<std::int32_t>(LeafMotion::Vanish);
  // The frame's names, each animated unless one of its leaves vanishes.
  DoorFrameTable frame;
  for (const auto& [cell, slot] : slots) {
    const Region* region = slot.ready();
    if (region == nullptr) continue;
    for (const DoorLeaf& leaf : region->door_leaves) {
      if (!leaf.name) continue;
      auto [it, inserted] = frame.try_emplace(*leaf.name, std::uint8_t{1});
      // One vanishing leaf marks its whole name non-smooth; try_emplace never resets the flag to 1
      // for later leaves.
      if (leaf.motion == kVanish) it->second = 0;
    }
  }
  // fade_door_groups needs the fade table to hold only this frame's names.
  std::erase_if(states, [&](const auto& entry) { return !frame.contains(entry.first); });
  const std::unordered_map<std::string, float> openness =
      fade_door_groups(frame, requests.first, requests.second, states, dt);

  DoorLeafBatches out;
  for (const auto& [cell, slot] : slots) {
    const Region* region = slot.ready();
    if (region == nullptr) continue;
    for (const DoorLeaf& leaf : region->door_leaves) {
      if (!leaf.name) continue;
      const auto it = openness.find(*leaf.name);
      // A name with no target this frame gives its leaves no update at all.
      if (it == openness.end()) continue;
      if (leaf.motion == kVanish) {
        out.hidden.push_back(
            {.handle = leaf.handle, .hidden = vanish_hidden(leaf, it->second, roofs)});
      } else {
        out.moves.push_back(
            {.handle = leaf.handle,
             .rows = instance_rows(transform::swing(leaf, leaf.source, it->second))});
      }
    }
  }
  return out;
}

}  // namespace qm_render::streaming
