// Pointer and keyboard interaction through Ui::handle_input and the next rebuild.
#include <gtest/gtest.h>

#include "engine/messages/key_codes.hpp"
#include "ui/tests/test_app.hpp"

namespace qm_ui {
namespace {

using namespace qm_ui::testing;
namespace key_code = qm_engine::key;

// The four boxes built below all fit inside this 400 by 300 view, which leaves open space, such as
// (150, 250), that no node covers.
constexpr Viewport kView{400, 300, 1, 1};

// Each frame rebuilds a 2 by 2 layout of 100 by 50 boxes: "a" (click, focusable) at (0, 0), "b"
// (drag, scroll) at (0, 100), the multiline text "field" at (200, 0) and a hover-only node at
// (200, 100). The build copies this frame's flags and edit result into the fields below, so a test
// reads them only after calling frame().
struct Screen : ::testing::Test {
  Ui ui{nullptr};
  TestApp app;
  InteractionFlags a, b, field;
  EditResult edit;
  // edit_text changes this string in place on each rebuild. The é takes two bytes in UTF-8, so the
  // starting text is 6 bytes long.
  std::string value = "héllo";
  // edit_text reads masked and max_bytes on the next rebuild, so a test sets them before the frame
  // that should honour them. With max_bytes at 0, as here, typing still appends.
  bool masked = false;
  std::size_t max_bytes = 0;
  // Used both as the frame time and as the time passed to edit_text; nothing in these tests moves
  // it forward.
  double now = 0;
  // Copied into the tree on each build, so a new list takes effect only after the next frame().
  std::vector<std::uint8_t> hotkeys;

  void SetUp() override {
    app.build = [this](UiTree& t) {
      t.hotkeys = hotkeys;
      Hit click{.click = true, .focusable = true};
      t.push(box(t, "a", 0, 0, 100, 50, click));
      Hit drag{.drag = true, .scroll = true};
      t.push(box(t, "b", 0, 100, 100, 50, drag));
      Hit input{.click = true, .focusable = true, .text = true, .multiline = true};
      t.push(box(t, "field", 200, 0, 100, 50, input));
      Hit only_hover{.hover = true};
      t.push(box(t, "hover", 200, 100, 100, 50, only_hover));
      a = t.interaction.state(node_id(0, "a"));
      b = t.interaction.state(node_id(0, "b"));
      field = t.interaction.state(node_id(0, "field"));
      // The field's queued edits reach `value` here, during the rebuild. That is why tests check
      // `value` and `edit` only after a frame.
      edit = t.interaction.edit_text(node_id(0, "field"), value, masked, now, max_bytes);
    };
    // Builds the first tree, so the first handle_input already has nodes to hit-test.
    frame();
  }
  // Every frame rebuilds, so the flags read are this frame's.
  UiFrame frame() {
    // Set before each call so that the frame rebuilds. The last Animation test shows that a frame
    // without it can skip the rebuild.
    app.wants_frame = true;
    return ui.frame(app, kView, now);
  }
};

TEST_F(Screen, HoverPressAndClick) {
  // (10, 10) is inside "a", so the move lands on a node and is taken.
  EXPECT_TRUE(ui.handle_input(moved(10, 10)));
  frame();
  EXPECT_TRUE(a.hovered);
  EXPECT_FALSE(a.pressed);
  // A pointer press gives focus without the visible ring that Tab gives.
  EXPECT_TRUE(ui.handle_input(button(true)));
  frame();
  EXPECT_TRUE(a.pressed);
  EXPECT_TRUE(a.focused);
  EXPECT_FALSE(a.focus_visible);
  EXPECT_TRUE(ui.handle_input(button(false)));
  frame();
  // The click shows up on the frame after a release over the same node the press started on.
  EXPECT_TRUE(a.clicked);
  frame();
  EXPECT_FALSE(a.clicked);  // one frame only
  // Pressing on empty space clears the focus and is not taken.
  EXPECT_FALSE(ui.handle_input(moved(150, 250)));
  EXPECT_FALSE(ui.handle_input(button(true)));
  frame();
  EXPECT_FALSE(a.focused);
}

// The press starts on "a" but the release lands on the hover-only node at (210, 110), so "a" gets
// no click. The next press and release both happen on that node. The click is read straight from
// interaction() without a frame, which shows that a node with only hover set still counts as
// clicked.
TEST_F(Screen, ReleaseOverAnotherNodeIsNoClickAndHoverOnlyNodesClick) {
  ui.handle_input(moved(10, 10));
  ui.handle_input(button(true));
  ui.handle_input(moved(210, 110));
  ui.handle_input(button(false));
  frame();
  EXPECT_FALSE(a.clicked);
  ui.handle_input(button(true));
  ui.handle_input(button(false));
  EXPECT_EQ(ui.interaction().clicked, std::optional<NodeId>(node_id(0, "hover")));
}

// A press on the field focuses it, but focus from the pointer shows no ring, and a text field
// reports no click.
TEST_F(Screen, PressOnATextFieldFocusesWithoutRingOrClick) {
  ui.handle_input(moved(210, 10));
  ui.handle_input(button(true));
  ui.handle_input(button(false));
  frame();
  EXPECT_TRUE(field.focused);
  EXPECT_FALSE(field.focus_visible);
  EXPECT_FALSE(field.clicked);
}

// The press is at (10, 110), inside "b". A move to (14, 110) is exactly 4 units and stays pending,
// while 14.01 passes the threshold. The release at (50, 20) falls on "a", so the drop names "a" as
// its target with delta (50 - 10, 20 - 110) = (40, -90).
TEST_F(Screen, DragStartsPastFourUnitsAndDrops) {
  ui.handle_input(moved(10, 110));
  ui.handle_input(button(true));
  ui.handle_input(moved(14, 110));
  EXPECT_EQ(ui.interaction().drag, DragState::Pending);
  ui.handle_input(moved(14.01f, 110));
  EXPECT_EQ(ui.interaction().drag, DragState::Dragging);
  EXPECT_TRUE(ui.handle_input(moved(50, 20)));  // taken while dragging, even off the node
  EXPECT_TRUE(ui.handle_input(button(false)));
  ASSERT_TRUE(ui.interaction().drop.has_value());
  EXPECT_EQ(ui.interaction().drop->dragged, node_id(0, "b"));
  EXPECT_EQ(ui.interaction().drop->target, std::optional<NodeId>(node_id(0, "a")));
  EXPECT_EQ(ui.interaction().drop->delta, (std::array<float, 2>{40, -90}));
  EXPECT_EQ(ui.interaction().clicked, std::nullopt);
}

TEST_F(Screen, WheelGoesToTheScrollableNodeUnderThePointer) {
  EXPECT_FALSE(ui.handle_input(qm_engine::InputEvent::Wheel{0, 16}));  // no pointer yet
  // (20, 120) is over "b", the only scrollable node, so the next wheel event is recorded with its
  // second value, 16.
  ui.handle_input(moved(20, 120));
  EXPECT_TRUE(ui.handle_input(qm_engine::InputEvent::Wheel{5, 16}));
  ui.handle_input(moved(20, 20));
  EXPECT_TRUE(ui.handle_input(qm_engine::InputEvent::Wheel{0, 8}));  // over the UI, nothing scrolls
  // Only the wheel event over "b" was recorded. The one over "a" was taken but left no entry.
  ASSERT_EQ(ui.interaction().wheel.size(), 1u);
  EXPECT_EQ(ui.interaction().wheel[0].second, 16.0f);
}

// Only "a" and "field" are focusable, so Tab alternates between them and wraps from the last back
// to the first. The first Modifiers flag is the one that reverses the order here, so Tab from "a"
// then wraps back to "field".
TEST_F(Screen, TabCyclesThroughFocusablesAndShiftTabWraps) {
  EXPECT_TRUE(ui.handle_input(key(key_code::Tab)));
  EXPECT_EQ(ui.interaction().focused, std::optional<NodeId>(node_id(0, "a")));
  EXPECT_TRUE(ui.interaction().focus_visible);
  ui.handle_input(key(key_code::Tab));
  EXPECT_EQ(ui.interaction().focused, std::optional<NodeId>(node_id(0, "field")));
  ui.handle_input(key(key_code::Tab));
  EXPECT_EQ(ui.interaction().focused, std::optional<NodeId>(node_id(0, "a")));
  ui.handle_input(qm_engine::InputEvent::Modifiers{true, false, false, false});
  ui.handle_input(key(key_code::Tab));
  EXPECT_EQ(ui.interaction().focused, std::optional<NodeId>(node_id(0, "field")));
  EXPECT_TRUE(ui.handle_input(key(key_code::Tab, false)));  // a release is taken
}

TEST_F(Screen, EnterAndSpaceClickTheFocusedButton) {
  // Tab focuses "a" with the visible ring. Space then clicks it, and the click is reported on the
  // next frame.
  ui.handle_input(key(key_code::Tab));
  EXPECT_TRUE(ui.handle_input(key(key_code::Space)));
  frame();
  EXPECT_TRUE(a.clicked);
  EXPECT_TRUE(ui.handle_input(key(key_code::Enter, true, true)));  // a repeat never clicks
  frame();
  // The repeated Enter was taken, yet it left no click.
  EXPECT_FALSE(a.clicked);
  // With "a" focused and no hotkeys set, an unbound letter is not taken.
  EXPECT_FALSE(ui.handle_input(key(key_code::KeyQ)));
  // Escape clears the focus and also sets the escape flag in interaction().
  EXPECT_TRUE(ui.handle_input(key(key_code::Escape)));
  EXPECT_EQ(ui.interaction().focused, std::nullopt);
  EXPECT_TRUE(ui.interaction().escape);
}

TEST_F(Screen, HotkeysGoToTheAppUnlessATextFieldHasFocus) {
  // The list reaches the tree only through a rebuild, hence the frame that follows.
  hotkeys = {key_code::KeyH};
  frame();
  EXPECT_TRUE(ui.handle_input(key(key_code::KeyH)));
  // The repeat is taken too, but hotkey_presses below holds only a single entry.
  EXPECT_TRUE(ui.handle_input(key(key_code::KeyH, true, true)));
  EXPECT_EQ(ui.interaction().hotkey_presses, (std::vector<std::uint8_t>{key_code::KeyH}));
  // The second Modifiers flag acts as ctrl here.
  ui.handle_input(qm_engine::InputEvent::Modifiers{false, true, false, false});
  EXPECT_FALSE(ui.handle_input(key(key_code::KeyH)));  // with ctrl it is no hotkey
  // All modifiers are released before the field is focused.
  ui.handle_input(qm_engine::InputEvent::Modifiers{});
  frame();
  // Clicking the field focuses it, so H is now taken as text for the field, not as a hotkey. The
  // earlier press no longer shows in hotkey_presses after the frames in between.
  ui.handle_input(moved(210, 10));
  ui.handle_input(button(true));
  ui.handle_input(button(false));
  frame();
  EXPECT_TRUE(ui.handle_input(key(key_code::KeyH)));
  EXPECT_TRUE(ui.interaction().hotkey_presses.empty());
}

// Each Editing test starts with the field focused by a press and release on it plus one frame,
// with the caret after the last byte of `value`.
struct Editing : Screen {
  void SetUp() override {
    Screen::SetUp();
    ui.handle_input(moved(210, 10));
    ui.handle_input(button(true));
    ui.handle_input(button(false));
    frame();
  }
  // Sends each key as a press, then runs one frame so the edits reach `value` and `edit`.
  void keys(std::initializer_list<std::uint8_t> codes) {
    for (auto c : codes) ui.handle_input(key(c));
    frame();
  }
};

TEST_F(Editing, TypingGoesToTheCaretAtTheEnd) {
  // "!" goes after the 6 bytes of "héllo", so the caret ends at byte 7.
  EXPECT_TRUE(ui.handle_input(text("!")));
  frame();
  EXPECT_EQ(value, "héllo!");
  EXPECT_EQ(edit.caret, value.size());
  EXPECT_TRUE(edit.changed);
}

TEST_F(Editing, BackspaceRemovesAWholeMultiByteCharacter) {
  // Home puts the caret at 0. The two right arrows step over "h" and then over both bytes of "é"
  // to byte 3. Backspace removes both bytes of "é", which leaves the caret at 1.
  keys({key_code::Home, key_code::ArrowRight, key_code::ArrowRight, key_code::Backspace});
  EXPECT_EQ(value, "hllo");
  EXPECT_EQ(edit.caret, 1u);
  // At byte 0 Backspace has nothing before it, so `changed` is false. Delete then removes the "h"
  // after the caret.
  keys({key_code::Home, key_code::Backspace});
  EXPECT_EQ(value, "hllo");
  EXPECT_FALSE(edit.changed);
  keys({key_code::Delete});
  EXPECT_EQ(value, "llo");
}

TEST_F(Editing, HomeAndEndStayOnTheCurrentLine) {
  // Caret positions are byte offsets, and the three lines start at bytes 0, 3 and 6.
  value = "ab\ncd\nef";
  ui.interaction().caret = 4;  // between c and d
  // Home moves the caret to 3, the start of "cd". End moves it to 5, just before that line's
  // newline. The multiline field then takes Enter as a second newline at byte 5.
  keys({key_code::Home});
  EXPECT_EQ(edit.caret, 3u);
  keys({key_code::End});
  EXPECT_EQ(edit.caret, 5u);
  keys({key_code::Enter});
  EXPECT_EQ(value, "ab\ncd\n\nef");
}

TEST_F(Editing, SelectAllCutAndPaste) {
  // The second Modifiers flag acts as ctrl and stays held for A and X, which select everything and
  // cut it to the clipboard.
  ui.handle_input(qm_engine::InputEvent::Modifiers{false, true, false, false});
  keys({key_code::KeyA, key_code::KeyX});
  EXPECT_EQ(value, "");
  EXPECT_EQ(ui.clipboard().get_text(), std::optional<std::string>("héllo"));
  ui.clipboard().set_text("a\r\nb\tc\x01");
  // The CR of the CRLF pair does not survive the paste.
  keys({key_code::KeyV});
  EXPECT_EQ(value, "a\nbc");  // multi-line keeps the line break, drops tab and control
}

TEST_F(Editing, MaskedFieldsCopyNothing) {
  // Set before the frames that pass it to edit_text.
  masked = true;
  ui.clipboard().set_text("before");
  ui.handle_input(qm_engine::InputEvent::Modifiers{false, true, false, false});
  // Neither copy nor cut changes the clipboard, and the cut removes nothing from the field.
  keys({key_code::KeyA, key_code::KeyC, key_code::KeyX});
  EXPECT_EQ(ui.clipboard().get_text(), std::optional<std::string>("before"));
  EXPECT_EQ(value, "héllo");
}

TEST_F(Editing, TypingAndPastingStopAtTheByteLimitOnACharacterBoundary) {
  // Reserving the full limit up front lets the check at the end see whether any edit reallocated
  // the string.
  max_bytes = 8;
  value.reserve(max_bytes);
  const char* storage = value.data();
  ui.handle_input(text("ab"));  // "héllo" is 6 bytes: exactly 8 now
  frame();
  EXPECT_EQ(value, "hélloab");
  // All 8 bytes are in use, so "z" is refused whole.
  ui.handle_input(text("z"));
  frame();
  EXPECT_EQ(value, "hélloab");
  // The two Backspaces remove "b" and "a", which brings the text back to 6 bytes.
  keys({key_code::Backspace, key_code::Backspace});
  ui.handle_input(text("xé"));  // x fits; é would need 2 bytes where 1 is left
  frame();
  EXPECT_EQ(value, "héllox");
  // A paste is cut after the last whole character that fits.
  keys({key_code::Backspace});
  // Back at 6 bytes, 2 are free, so the first "é" fits and the other two are dropped.
  ui.clipboard().set_text("ééé");
  ui.handle_input(qm_engine::InputEvent::Modifiers{false, true, false, false});
  keys({key_code::KeyV});
  EXPECT_EQ(value, "hélloé");
  // Replacing a selection frees its bytes first.
  keys({key_code::KeyA, key_code::KeyV});
  EXPECT_EQ(value, "ééé");
  EXPECT_EQ(value.data(), storage) << "the buffer moved";
}

TEST_F(Editing, ControlOnlyTextIsTakenButInsertsNothingAndBadUtf8IsRefused) {
  // Text made only of control characters is still taken, but none of it is inserted.
  EXPECT_TRUE(ui.handle_input(text("\x01\x7f")));
  EXPECT_TRUE(ui.handle_input(text("\xc3")));          // truncated sequence
  EXPECT_TRUE(ui.handle_input(text("\xed\xa0\x80")));  // a surrogate
  EXPECT_TRUE(ui.handle_input(qm_engine::InputEvent::Preedit{"\xff"}));
  frame();
  EXPECT_EQ(value, "héllo");
  // The invalid preedit was refused, so no preedit is shown.
  EXPECT_EQ(edit.preedit, "");
  ui.clipboard().set_text("\xc0\xaf");  // overlong: refused at the paste
  ui.handle_input(qm_engine::InputEvent::Modifiers{false, true, false, false});
  keys({key_code::KeyV});
  EXPECT_EQ(value, "héllo");
  // A valid preedit comes back through `edit.preedit` on the next frame.
  ui.handle_input(qm_engine::InputEvent::Preedit{"に"});
  frame();
  EXPECT_EQ(edit.preedit, "に");
}

// animate takes an id, a name, the target, a duration, the curve and the current time, and it
// returns the current value. The first call, at t = 0, has no earlier value, so it returns 0 and
// nothing moves. Retargeting to 10 at t = 1 starts from 0. At 1.5, half of the 1 s has passed, so
// the linear curve gives 5.
TEST(Animation, EasesOverTimeAndRetargetsFromTheCurrentValue) {
  Interaction in;
  const Bezier linear{0, 0, 1, 1};
  EXPECT_EQ(in.animate(1, "x", 0, 1, linear, 0), 0);
  EXPECT_FALSE(in.moving);
  EXPECT_EQ(in.animate(1, "x", 10, 1, linear, 1), 0);
  EXPECT_TRUE(in.moving);
  EXPECT_NEAR(in.animate(1, "x", 10, 1, linear, 1.5), 5, 1e-3);
  // Mid-way to a new target: starts from 5, not from 0.
  EXPECT_NEAR(in.animate(1, "x", 20, 2, linear, 1.5), 5, 1e-3);
  // Moving from 5 toward 20 over 2 s, half the time has passed at 2.5, so the value is 5 + 0.5 ×
  // 15 = 12.5.
  EXPECT_NEAR(in.animate(1, "x", 20, 2, linear, 2.5), 12.5, 1e-3);
  // `moving` is cleared by hand so the next call shows whether it sets the flag again.
  in.moving = false;
  // By 3.5 the full 2 s have passed, so the value is the target and `moving` stays false.
  EXPECT_EQ(in.animate(1, "x", 20, 2, linear, 3.5), 20);
  EXPECT_FALSE(in.moving);
}

TEST(Animation, UnusedValuesAreDroppedByTheRebuild) {
  Ui ui{nullptr};
  TestApp app;
  bool use = true;
  float got = 0;
  app.build = [&](UiTree& t) {
    // A first request returns its target at once, which is why `got` ends at 1.
    if (use) got = t.interaction.animate(5, "fade", 1, 0.5f, t.theme.ease, t.time);
  };
  ui.frame(app, kView, 0);
  EXPECT_EQ(ui.interaction().animations.size(), 1u);
  // The second build skips the call, and the rebuild drops the animation nobody asked for.
  use = false;
  app.wants_frame = true;
  ui.frame(app, kView, 0.1);
  EXPECT_TRUE(ui.interaction().animations.empty());
  EXPECT_EQ(got, 1);
}

TEST(Animation, MovingValuesKeepTheUiRebuildingUntilTheyArrive) {
  Ui ui{nullptr};
  TestApp app;
  float target = 0, got = 0;
  // Duration 1 on the theme's easing curve. The first frame, at t = 0, settles x at 0.
  app.build = [&](UiTree& t) {
    got = t.interaction.animate(5, "x", target, 1.0f, t.theme.ease, t.time);
  };
  ui.frame(app, kView, 0);
  target = 1;
  app.wants_frame = true;
  // The new target at t = 1 starts a 1 s animation from 0.
  ui.frame(app, kView, 1);
  // From here on, only the moving value asks for rebuilds.
  app.wants_frame = false;
  // At 1.5, half the duration has passed, so the value is the theme curve at 0.5.
  EXPECT_TRUE(ui.frame(app, kView, 1.5).rebuilt);
  EXPECT_NEAR(got, ease(Theme{}.ease, 0.5f), 1e-6);
  EXPECT_TRUE(ui.frame(app, kView, 2.0).rebuilt);
  EXPECT_EQ(got, 1);
  // The value arrived at 2.0, so by 2.1 nothing keeps the UI rebuilding.
  EXPECT_FALSE(ui.frame(app, kView, 2.1).rebuilt);
}

}  // namespace
}  // namespace qm_ui
