/*
 * Steps each door group's openness by one frame and reports it by name. The caller's fade table
 * carries the value and a seen flag between frames, so only a group already seen eases, while a
 * new group starts at its target.
 */
#include "render/streaming/door_fades.hpp"

#include <algorithm>

namespace qm_render::streaming {

std::unordered_map<std::string, float> fade_door_groups(const DoorFrameTable& frame,
                                                        const DoorOpenStates* first,
                                                        const DoorOpenStates* second,
                                                        DoorFadeTable& fades, float rate) {
  std::unordered_map<std::string, float> result;
  result.reserve(frame.size());
  for (const auto& [name, smooth] : frame) {
    const bool* open = nullptr;
    // `first` is searched before `second`, so a name held by both takes its state from `first`.
    for (const DoorOpenStates* states : {first, second}) {
      if (states == nullptr) continue;
      if (const auto it = states->find(name); it != states->end()) {
        open = &it->second;
        break;
      }
    }
    if (open == nullptr) continue;
    const float target = *open ? 1.0f : 0.0f;
    // A new entry starts at the target with seen 0, so the else branch below just sets it.
    const auto [it, inserted] = fades.try_emplace(name, DoorFade{.openness = target, .seen = 0});
    DoorFade& fade = it->second;
    if (smooth != 0 && fade.seen != 0) {
      const float step = 2.0f * rate;
      // The step is clamped so it never passes the target: openness 0.9, target 1 and rate 0.1
      // give step 0.2, and min(1.1, 1) = 1.
      fade.openness = fade.openness < target ? std::min(fade.openness + step, target)
                                             : std::max(fade.openness - step, target);
    } else {
      fade.openness = target;
    }
    fade.seen = 1;
    result.emplace(name, fade.openness);
  }
  return result;
}

}  // namespace qm_render::streaming
