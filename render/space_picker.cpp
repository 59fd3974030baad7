/*
 * Carries out the debug picker's operations. apply routes each picker message to toggle, move,
 * confirm or close, and only confirm touches the loaded content, asking its world to enter the
 * chosen space.
 */
#include "render/space_picker.hpp"

#include "render/seams/loaded.hpp"

namespace qm_render {

void SpacePicker::toggle() {
  open = !open;
  // The cursor is reset on both opening and closing.
  cursor = selected;
}

void SpacePicker::move(std::int32_t step) {
  if (!open || spaces.empty()) return;
  // Signed 64-bit arithmetic: a negative step wraps from the first entry to the last.
  const auto n = static_cast<std::int64_t>(spaces.size());
  // The modulo brings a cursor that is past the end of a shorter list back into range.
  const auto from = static_cast<std::int64_t>(cursor % spaces.size());
  std::int64_t to = (from + step) % n;
  // C++ % keeps the dividend's sign: with n = 5, from 0 and step −1 gives −1, which becomes 4.
  if (to < 0) to += n;
  cursor = static_cast<std::uint64_t>(to);
}

void SpacePicker::confirm(LoadedContent* content) {
  if (!open) return;
  open = false;
  selected = cursor;
  // The selection is stored even when nothing can be entered.
  if (selected >= spaces.size() || content == nullptr || !content->world || !content->scene) {
    return;
  }
  const Space& space = spaces[selected];
  EnteredSpace entered = content->world->enter(*content->scene, space, space.start_point());
  content->view = entered.view;
  content->rig = std::move(entered.rig);
}

void SpacePicker::close() { open = false; }

void SpacePicker::apply(const qm_engine::PickerOp& op, LoadedContent* content) {
  using qm_engine::PickerOp;
  if (op.is<PickerOp::Toggle>()) {
    toggle();
  } else if (const auto* m = op.get_if<PickerOp::Move>()) {
    move(m->count);
  } else if (op.is<PickerOp::Confirm>()) {
    confirm(content);
  } else {
    close();
  }
}

}  // namespace qm_render
