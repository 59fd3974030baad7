/*
 * Checks `translate`, which turns one InputEvent into an ordered list of AppEvents. It is given a
 * TranslationState and a flag saying whether the UI took the event. The state carries the drag
 * flag and the last pointer position between calls. The key table gives each row a fresh state, so
 * rows stay independent. The drag and focus tests reuse one state across calls, so their steps
 * must stay in order.
 */
#include "engine/input.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm_engine::input {
namespace {

// Builds the expected camera key event; the direction is the small index each key maps to in the
// table below, from W at 0 to ArrowDown at 9.
AppEvent cam_key(std::uint8_t direction, bool pressed) {
  return AppEvent::Camera{CameraInput::Key{direction, pressed}};
}
AppEvent picker_move(std::int32_t n) { return AppEvent::Picker{PickerOp::Move{n}}; }
InputEvent key_event(std::uint8_t code, bool pressed, bool repeat = false) {
  return InputEvent::Key{code, pressed, repeat};
}

// One table row: `taken` is passed as the UI-took-it argument, and `expected` is the whole ordered
// list `translate` must return.
struct KeyRow {
  std::string name;
  InputEvent event;
  bool taken;
  std::vector<AppEvent> expected;
};

TEST(InputTranslation, Keys) {
  // A taken press gives nothing, but a release reaches the camera even when taken, so a held
  // direction cannot stay stuck. Repeats give nothing. Up and Down both steer the camera and move
  // the picker by one step. PageUp, PageDown, Enter and Escape act on a press only, never on a
  // release.
  const std::vector<KeyRow> rows = {
      {"W pressed", key_event(key::KeyW, true), false, {cam_key(0, true)}},
      {"W pressed, taken", key_event(key::KeyW, true), true, {}},
      {"W released, taken", key_event(key::KeyW, false), true, {cam_key(0, false)}},
      {"W released", key_event(key::KeyW, false), false, {cam_key(0, false)}},
      {"W repeat", key_event(key::KeyW, true, true), false, {}},
      {"S", key_event(key::KeyS, true), false, {cam_key(1, true)}},
      {"A", key_event(key::KeyA, true), false, {cam_key(2, true)}},
      {"D", key_event(key::KeyD, true), false, {cam_key(3, true)}},
      {"E", key_event(key::KeyE, true), false, {cam_key(4, true)}},
      {"Q", key_event(key::KeyQ, true), false, {cam_key(5, true)}},
      {"Left", key_event(key::ArrowLeft, true), false, {cam_key(6, true)}},
      {"Right", key_event(key::ArrowRight, true), false, {cam_key(7, true)}},
      {"Up", key_event(key::ArrowUp, true), false, {cam_key(8, true), picker_move(-1)}},
      {"Down", key_event(key::ArrowDown, true), false, {cam_key(9, true), picker_move(1)}},
      {"Up released", key_event(key::ArrowUp, false), false, {cam_key(8, false)}},
      {"Up taken", key_event(key::ArrowUp, true), true, {}},
      {"PageUp", key_event(key::PageUp, true), false, {picker_move(-10)}},
      {"PageDown", key_event(key::PageDown, true), false, {picker_move(10)}},
      {"PageDown released", key_event(key::PageDown, false), false, {}},
      {"PageDown taken", key_event(key::PageDown, true), true, {}},
      {"Enter", key_event(key::Enter, true), false, {AppEvent::Picker{PickerOp::Confirm{}}}},
      {"NumpadEnter",
       key_event(key::NumpadEnter, true),
       false,
       {AppEvent::Picker{PickerOp::Confirm{}}}},
      {"Escape", key_event(key::Escape, true), false, {AppEvent::Picker{PickerOp::Close{}}}},
      {"Escape released", key_event(key::Escape, false), false, {}},
      {"Escape repeat", key_event(key::Escape, true, true), false, {}},
      {"F4 is not a picker key here", key_event(key::F4, true), false, {}},
      {"other key", key_event(key::KeyZ, true), false, {}},
  };
  for (const KeyRow& row : rows) {
    // A fresh state for each row, so drag status or a pointer position cannot leak from one row
    // into the next.
    TranslationState state;
    EXPECT_EQ(translate(state, row.event, row.taken), row.expected) << row.name;
  }
}

TEST(InputTranslation, WheelZoomsWhenNotTaken) {
  TranslationState state;
  // The wheel's second field, negated, becomes the zoom (16 gives -16); the first field does not
  // show in the result. A taken wheel gives nothing.
  EXPECT_EQ(translate(state, InputEvent::Wheel{5, 16}, false),
            std::vector<AppEvent>{AppEvent::Camera{CameraInput::Zoom{-16}}});
  EXPECT_TRUE(translate(state, InputEvent::Wheel{0, 16}, true).empty());
}

TEST(InputTranslation, MiddleDragTurnsTheCamera) {
  TranslationState state;
  const InputEvent middle_down = InputEvent::PointerButton{true, InputButton::Middle{}};
  const InputEvent middle_up = InputEvent::PointerButton{false, InputButton::Middle{}};

  // No previous position: the first move never drags, even with the button held.
  EXPECT_TRUE(translate(state, middle_down, false).empty());
  EXPECT_TRUE(state.dragging);
  // This move only records (10, 10), so the next move to (13, 8) yields Drag{3, -2}, its
  // difference from the recorded point.
  EXPECT_TRUE(translate(state, InputEvent::PointerMoved{10, 10}, false).empty());
  // Later moves drag, whether or not the UI took them.
  EXPECT_EQ(translate(state, InputEvent::PointerMoved{13, 8}, true),
            (std::vector<AppEvent>{AppEvent::Camera{CameraInput::Drag{3, -2}}}));
  // Any release ends it, even one the UI took.
  EXPECT_TRUE(translate(state, middle_up, true).empty());
  EXPECT_FALSE(state.dragging);
  // Moves keep updating `last_position` after the drag ends, so a later drag measures from where
  // the pointer actually is.
  EXPECT_TRUE(translate(state, InputEvent::PointerMoved{20, 20}, false).empty());
  ASSERT_TRUE(state.last_position);
  EXPECT_EQ(state.last_position->x, 20);

  // A press the UI took does not start a drag.
  EXPECT_TRUE(translate(state, middle_down, true).empty());
  EXPECT_FALSE(state.dragging);
  // Other buttons do nothing.
  state.dragging = true;
  // With `dragging` forced on, a primary release leaves it set: only the middle button changes
  // drag state.
  EXPECT_TRUE(
      translate(state, InputEvent::PointerButton{false, InputButton::Primary{}}, false).empty());
  EXPECT_TRUE(state.dragging);
}

TEST(InputTranslation, FocusLossReleasesEverything) {
  TranslationState state;
  state.dragging = true;
  // The second pass starts with `dragging` already false and still gets ReleaseAll, so focus loss
  // always releases, taken or not.
  for (bool taken : {false, true}) {
    EXPECT_EQ(translate(state, InputEvent::FocusLost{}, taken),
              std::vector<AppEvent>{AppEvent::Camera{CameraInput::ReleaseAll{}}});
    EXPECT_FALSE(state.dragging);
  }
}

TEST(InputTranslation, EventsThatTranslateToNothing) {
  const std::vector<InputEvent> events = {
      InputEvent::PointerLeft{}, InputEvent::Text{"w"},
      InputEvent::Preedit{"k"},  InputEvent::Modifiers{true, false, false, false},
      InputEvent::FocusGained{},
  };
  for (const InputEvent& event : events) {
    TranslationState state;
    state.dragging = true;
    // The variant index identifies the failing event. `dragging` stays set afterwards, showing
    // these events leave drag state alone.
    EXPECT_TRUE(translate(state, event, false).empty()) << event.index();
    EXPECT_TRUE(state.dragging);
  }
}

}  // namespace
}  // namespace qm_engine::input
