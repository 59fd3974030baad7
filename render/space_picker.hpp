#pragma once
// The debug space picker: a list of spaces the player can jump between (F4 opens it, the
// arrow and page keys move its cursor, Enter enters the space under it).

#include <cstdint>
#include <vector>

#include "engine/messages/messages.hpp"
#include "render/space.hpp"

namespace qm_render {

struct LoadedContent;

struct SpacePicker {
  std::vector<Space> spaces{};
  std::uint64_t selected = 0;  // the space entered last
  std::uint64_t cursor = 0;
  bool open = false;

  // Flips open; the cursor goes back to the selected space.
  void toggle();
  // While open over a non-empty list: the cursor moves by `step`, wrapping both ways.
  void move(std::int32_t step);
  // While open: closes and selects the cursor's space; when that is in the list and the
  // content has a world, the world enters it at its start and the content's view spec and
  // rig are replaced by what that gives.
  void confirm(LoadedContent* content);
  void close();

  void apply(const qm_engine::PickerOp& op, LoadedContent* content);
};

}  // namespace qm_render
