#pragma once
// The per-frame fade of door groups: every leaf of a group shares one openness, which eases
// toward the group's open or shut state when the group may move smoothly and jumps otherwise.

#include <cstdint>
#include <string>
#include <unordered_map>

#include "render/seams/world.hpp"

namespace qm_render::streaming {

struct DoorFade {
  float openness = 0;  // 0 shut .. 1 open
  std::uint8_t seen = 0;
};

// Group name -> 1 when the group may move smoothly this frame.
using DoorFrameTable = std::unordered_map<std::string, std::uint8_t>;
// Group name -> open: the frame's door table, taken without a copy.
using DoorOpenStates = DoorTable;
// Kept across frames; the caller drops the groups that are not in this frame's table first.
using DoorFadeTable = std::unordered_map<std::string, DoorFade>;
// The world's door states: every leaf name's openness.
using DoorStates = DoorFadeTable;

// One fade step over this frame's groups. A group's state comes from `first`, else `second`
// (either may be null); a group named in neither is left out of the result and its fade entry
// is not touched. A smooth move goes at most 2 x `rate` toward the target.
std::unordered_map<std::string, float> fade_door_groups(const DoorFrameTable& frame,
                                                        const DoorOpenStates* first,
                                                        const DoorOpenStates* second,
                                                        DoorFadeTable& fades, float rate);

}  // namespace qm_render::streaming
