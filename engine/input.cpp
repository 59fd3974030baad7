/*
 * Turns raw input events into camera and picker messages. TranslationState carries the pointer
 * position and middle-button drag state across calls. translate dispatches on the event kind, and
 * key events go through translate_key, which maps codes to movement directions and picker
 * operations.
 */
#include "engine/input.hpp"

#include <cstdint>
#include <optional>

namespace qm_engine::input {

namespace {

// The numbers 0 to 9 are the direction index a camera Key message carries. The vertical arrows
// appear here and in picker_op, so one untaken press sends both a camera key and a picker move.
std::optional<std::uint8_t> movement_direction(std::uint8_t code) {
  switch (code) {
    case key::KeyW: return 0;
    case key::KeyS: return 1;
    case key::KeyA: return 2;
    case key::KeyD: return 3;
    case key::KeyE: return 4;
    case key::KeyQ: return 5;
    case key::ArrowLeft: return 6;
    case key::ArrowRight: return 7;
    case key::ArrowUp: return 8;
    case key::ArrowDown: return 9;
    default: return std::nullopt;
  }
}

std::optional<PickerOp> picker_op(std::uint8_t code) {
  switch (code) {
    case key::Enter:
    case key::NumpadEnter: return PickerOp::Confirm{};
    case key::Escape: return PickerOp::Close{};
    case key::PageUp: return PickerOp::Move{-10};
    case key::PageDown: return PickerOp::Move{10};
    case key::ArrowUp: return PickerOp::Move{-1};
    case key::ArrowDown: return PickerOp::Move{1};
    default: return std::nullopt;
  }
}

void translate_key(const InputEvent::Key& k, bool taken, std::vector<AppEvent>& out) {
  // Auto-repeats are dropped for every key, so holding an arrow moves the picker only once.
  if (k.repeat) {
    return;
  }
  if (const auto direction = movement_direction(k.code)) {
    if (!k.pressed) {
      out.push_back(AppEvent::Camera{CameraInput::Key{*direction, false}});
      return;
    }
    if (taken) {
      return;
    }
    out.push_back(AppEvent::Camera{CameraInput::Key{*direction, true}});
  } else if (!k.pressed || taken) {
    return;
  }
  if (const auto op = picker_op(k.code)) {
    out.push_back(AppEvent::Picker{*op});
  }
}

}  // namespace

std::vector<AppEvent> translate(TranslationState& state, const InputEvent& event, bool taken) {
  std::vector<AppEvent> out;
  if (const auto* moved = event.get_if<InputEvent::PointerMoved>()) {
    // A drag that started outside the UI keeps turning the camera over it: `taken` is not read.
    if (state.dragging && state.last_position) {
      out.push_back(AppEvent::Camera{
          CameraInput::Drag{moved->x - state.last_position->x, moved->y - state.last_position->y}});
    }
    // Updated even when not dragging, so a new drag's first step measures from the latest pointer
    // position instead of an old one.
    state.last_position = TranslationState::Position{moved->x, moved->y};
  } else if (const auto* button = event.get_if<InputEvent::PointerButton>()) {
    if (button->button.is<InputButton::Middle>()) {
      // A press the UI took starts no drag; any middle release ends one.
      state.dragging = button->pressed && !taken;
    }
  } else if (const auto* wheel = event.get_if<InputEvent::Wheel>()) {
    if (!taken) {
      // The zoom amount has the opposite sign to the wheel's dy.
      out.push_back(AppEvent::Camera{CameraInput::Zoom{-wheel->dy}});
    }
  } else if (const auto* k = event.get_if<InputEvent::Key>()) {
    translate_key(*k, taken, out);
  } else if (event.is<InputEvent::FocusLost>()) {
    state.dragging = false;
    out.push_back(AppEvent::Camera{CameraInput::ReleaseAll{}});
  }
  return out;
}

}  // namespace qm_engine::input
