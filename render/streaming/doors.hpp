#pragma once
// Door leaves: every leaf of the resident regions carries a name, the frame says which names
// should be open, and the world keeps each name's openness between 0 (closed) and 1 (open),
// moving it toward its target at a fixed rate. Swinging and sliding leaves get a new instance
// transform; vanishing leaves are shown or hidden. Render thread only.

#include <cstdint>
#include <vector>

#include "render/scene/instances.hpp"
#include "render/seams/world.hpp"
#include "render/streaming/door_fades.hpp"
#include "render/streaming/ground.hpp"
#include "render/streaming/region.hpp"
#include "render/streaming/roofs.hpp"

namespace qm_render::streaming {

// How openness moves a leaf; any other value leaves it at its source transform.
enum class LeafMotion : std::int32_t {
  Swing = 0,   // about the leaf frame's vertical axis, by `amount` degrees when open
  Slide = 1,   // along the leaf frame's x axis, by `amount` units when open
  Vanish = 2,  // no motion; hidden once open
};

// The frame's targets. A name is decided by the first map that holds it; a name neither holds
// has no target this frame.
struct DoorRequests {
  const DoorTable* first = nullptr;
  const DoorTable* second = nullptr;
};

// What the door pass hands the instance table: the moves first, then the hidden flags, each in
// the order of the regions and their leaves.
struct DoorLeafBatches {
  std::vector<scene::RowsUpdate> moves{};
  std::vector<scene::Visibility> hidden{};
};

namespace transform {

// a · b of two affine transforms (the implicit fourth row of each is (0, 0, 0, 1)).
TransformRows compose(const TransformRows& a, const TransformRows& b);

// The leaf's transform at openness t: its source transform moved in the leaf's frame, eased in
// and out (smoothstep). At t = 0 it is the source transform, up to rounding.
TransformRows swing(const DoorLeaf& leaf, const TransformRows& source, float t);

}  // namespace transform

// One frame of the door pass over the Ready regions: forgets the names no resident leaf
// carries, moves each name's openness at most 2 × dt toward its target (a name with a vanishing
// leaf, and a name's first value, take the target at once), and gives every leaf of a name with
// an openness its transform or hidden flag. A vanishing leaf bound to a roof is also hidden
// while the roofs hide its place.
DoorLeafBatches collect_door_leaves(const ResidentSlots& slots, DoorStates& states,
                                    const DoorRequests& requests, float dt, const Roofs& roofs);

// Whether a vanishing leaf is hidden at this openness: once fully open, or while the roofs hide
// the storey and unit of the roof it is bound to.
bool vanish_hidden(const DoorLeaf& leaf, float openness, const Roofs& roofs);

// A leaf's rows as the instance table takes them.
scene::Rows instance_rows(const TransformRows& rows);

}  // namespace qm_render::streaming
