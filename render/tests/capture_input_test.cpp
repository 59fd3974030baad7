/*
 * Checks how a capture script becomes engine input: turning seconds into a step, looking up key
 * names, quoting names for messages, validating events, handing out inputs as steps are reached,
 * mapping events to InputEvents, picking the snap for a step and placing an orbit camera's eye.
 * ScriptInputQueue is the one stateful piece: it turns each input's time into a step at its hz and
 * moves a cursor forward as take_due is called with rising steps. The other helpers are pure and
 * checked with table cases.
 */
#include "render/capture/script_input.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <string_view>

#include "engine/messages/key_codes.hpp"

namespace qm_render::capture {
namespace {

namespace key = qm_engine::key;
using qm_engine::InputButton;
using qm_engine::InputEvent;

TEST(CaptureInput, StepOfATime) {
  struct Case {
    float seconds;
    std::uint32_t hz;
    std::uint32_t step;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // step_of rounds seconds times hz half away from zero and clamps to 0 through the largest 32-bit
  // value, with NaN giving 0. 0.499 s and 0.501 s at 60 Hz are 29.94 and 30.06, both step 30;
  // -0.25 s at 2 Hz rounds to -1 and is clamped to 0.
  const Case cases[] = {
      {0.0F, 60, 0},
      {0.25F, 2, 1},  // halves go away from zero
      {0.75F, 2, 2},
      {0.499F, 60, 30},
      {0.501F, 60, 30},
      {0.5F, 60, 30},
      {0.005F, 60, 0},
      {1.0F, 60, 60},
      {-0.25F, 2, 0},
      {-1.0F, 60, 0},
      {inf, 60, 4294967295U},
      {-inf, 60, 0},
      {std::numeric_limits<float>::quiet_NaN(), 60, 0},
      {1e30F, 1000, 4294967295U},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(step_of(c.seconds, c.hz), c.step) << c.seconds << " s at " << c.hz;
  }
}

TEST(CaptureInput, KeyNames) {
  struct Case {
    std::string_view name;
    std::optional<std::uint8_t> code;
  };
  // Single letters match in either case, but longer names only with the exact capitals shown;
  // Shift, Control and Alt give the left-hand keys. Abbreviations, function and numpad keys,
  // code-style names, two letters, punctuation, a two-byte non-ASCII name and a tab have no code.
  const Case cases[] = {
      {"a", key::KeyA},
      {"A", key::KeyA},
      {"z", key::KeyZ},
      {"W", key::KeyW},
      {"0", key::Digit0},
      {"9", key::Digit9},
      {" ", key::Space},
      {"Space", key::Space},
      {"Enter", key::Enter},
      {"Tab", key::Tab},
      {"Escape", key::Escape},
      {"Backspace", key::Backspace},
      {"Delete", key::Delete},
      {"Home", key::Home},
      {"End", key::End},
      {"PageUp", key::PageUp},
      {"PageDown", key::PageDown},
      {"ArrowUp", key::ArrowUp},
      {"ArrowDown", key::ArrowDown},
      {"ArrowLeft", key::ArrowLeft},
      {"ArrowRight", key::ArrowRight},
      {"Shift", key::ShiftLeft},
      {"Control", key::ControlLeft},
      {"Alt", key::AltLeft},
      {"", std::nullopt},
      {"enter", std::nullopt},
      {"ESCAPE", std::nullopt},
      {"Esc", std::nullopt},
      {"F1", std::nullopt},
      {"Numpad0", std::nullopt},
      {"KeyA", std::nullopt},
      {"ShiftRight", std::nullopt},
      {";", std::nullopt},
      {"\xC3\xA9", std::nullopt},
      {"aa", std::nullopt},
      {"\t", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(key_code_by_name(c.name), c.code) << '"' << c.name << '"';
  }
  // The numbers the engine documents for the keys a script names.
  EXPECT_EQ(key_code_by_name("a"), 19);
  EXPECT_EQ(key_code_by_name("0"), 5);
  EXPECT_EQ(key_code_by_name("Escape"), 114);
  EXPECT_EQ(key_code_by_name("ArrowUp"), 82);
}

TEST(CaptureInput, QuotedNames) {
  EXPECT_EQ(quote_literal("Esc"), "\"Esc\"");
  // The length 9 keeps the trailing NUL, which the char-pointer constructor would stop at.
  EXPECT_EQ(quote_literal(std::string("a\"b\\c\t\r\n\0", 9)), R"("a\"b\\c\t\r\n\0")");
  EXPECT_EQ(quote_literal("\x07\x7F\xC2\x85\xE2\x80\x8B"), R"("\u{7}\u{7f}\u{85}\u{200b}")");
  EXPECT_EQ(quote_literal("caf\xC3\xA9 'x'"), "\"caf\xC3\xA9 'x'\"");
}

TEST(CaptureInput, Checks) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    ScriptEvent event;
    std::string message;
  };
  // Only moves check finiteness and only keys check their name, so a wheel of infinity and empty
  // text pass; a bad key's message quotes the name as quote_literal does.
  const Case cases[] = {
      {ScriptMove{1, 2}, ""},
      {ScriptMove{inf, 2}, "a pointer move needs finite coordinates"},
      {ScriptMove{1, std::numeric_limits<float>::quiet_NaN()},
       "a pointer move needs finite coordinates"},
      {ScriptKey{"Esc", true}, "no key named \"Esc\""},
      {ScriptKey{"", false}, "no key named \"\""},
      {ScriptKey{"Space", false}, ""},
      {ScriptButtonPress{ScriptButton::Secondary, true}, ""},
      {ScriptWheel{inf}, ""},
      {ScriptText{""}, ""},
  };
  for (const Case& c : cases) {
    const auto checked = ScriptInput{.at = 0, .event = c.event}.validate();
    // An empty message stands for success.
    EXPECT_EQ(checked ? std::string() : checked.error(), c.message);
  }
}

TEST(CaptureInput, QueueHandsOutDueInputsInOrder) {
  const std::vector<ScriptInput> inputs{
      {0.501F, ScriptText{"second of step 30"}},
      {1.0F, ScriptWheel{2}},
      {0.0F, ScriptText{"first"}},
      {0.499F, ScriptText{"first of step 30"}},  // same step as 0.501, listed later
      {0.5F, ScriptText{"third of step 30"}},
      {99.0F, ScriptText{"after the run"}},
  };
  // At 60 Hz the inputs fall on steps 30, 60, 0, 30, 30 and 5940.
  ScriptInputQueue queue(inputs, 60);
  struct Step {
    std::uint32_t step;
    std::vector<ScriptEvent> due;
  };
  // take_due hands out every input whose step is at or before the given one and not yet taken,
  // ordered by step and, within a step, by list order; repeating a step yields nothing.
  const Step steps[] = {
      {0, {ScriptText{"first"}}},
      {0, {}},
      {1, {}},
      {30,
       {ScriptText{"second of step 30"}, ScriptText{"first of step 30"},
        ScriptText{"third of step 30"}}},
      {31, {}},
      // Step 60 was skipped: its input comes with the next call.
      {75, {ScriptWheel{2}}},
      {75, {}},
      {5939, {}},
      {5940, {ScriptText{"after the run"}}},
      {4294967295U, {}},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(queue.take_due(s.step), s.due) << "step " << s.step;
  }
  // Once every input has been handed out the cursor has passed them all.
  EXPECT_EQ(queue.cursor(), inputs.size());
}

TEST(CaptureInput, EmptyQueue) {
  ScriptInputQueue queue({}, 60);
  const auto due = queue.take_due(0);
  EXPECT_TRUE(due.empty());
  // Nothing due leaves the returned vector without any allocation.
  EXPECT_EQ(due.capacity(), 0U);
}

TEST(CaptureInput, EventsBecomeEngineInput) {
  struct Case {
    ScriptEvent event;
    double scale;
    std::optional<InputEvent> input;
  };
  // Move coordinates are divided by the scale, 300 / 1.5 = 200, while a wheel delta is not scaled
  // and goes in the second field with 0 in the first. Keys are never repeats, and an unknown key
  // gives no event.
  const Case cases[] = {
      {ScriptMove{200, 100}, 2.0, InputEvent::PointerMoved{100, 50}},
      {ScriptMove{300, 150}, 1.5, InputEvent::PointerMoved{200, 100}},
      {ScriptButtonPress{ScriptButton::Primary, true}, 1.0,
       InputEvent::PointerButton{.pressed = true, .button = InputButton::Primary{}}},
      {ScriptButtonPress{ScriptButton::Secondary, false}, 1.0,
       InputEvent::PointerButton{.pressed = false, .button = InputButton::Secondary{}}},
      {ScriptButtonPress{ScriptButton::Middle, true}, 1.0,
       InputEvent::PointerButton{.pressed = true, .button = InputButton::Middle{}}},
      {ScriptWheel{-3}, 2.0, InputEvent::Wheel{0, -3}},
      {ScriptKey{"Shift", true}, 1.0,
       InputEvent::Key{.code = key::ShiftLeft, .pressed = true, .repeat = false}},
      {ScriptKey{"w", false}, 1.0,
       InputEvent::Key{.code = key::KeyW, .pressed = false, .repeat = false}},
      {ScriptKey{"Esc", true}, 1.0, std::nullopt},
      {ScriptText{"hello"}, 1.0, InputEvent::Text{"hello"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_input_event(c.event, c.scale), c.input) << c.event.index();
  }
}

TEST(CaptureInput, SnapOfAStep) {
  const std::vector<ScriptSnap> snaps{{0.5F, "first"}, {0.5F, "second"}, {1.0F, "later"}};
  // Of two snaps on one step the first listed wins; a step with no snap gives nullptr.
  EXPECT_EQ(snap_at_step(snaps, 30, 60)->name, "first");
  EXPECT_EQ(snap_at_step(snaps, 60, 60)->name, "later");
  EXPECT_EQ(snap_at_step(snaps, 31, 60), nullptr);
  EXPECT_EQ(snap_at_step({}, 0, 60), nullptr);
}

TEST(CaptureInput, OrbitEye) {
  struct Case {
    OrbitCamera camera;
    std::array<double, 3> eye;
  };
  // The eye is centre plus distance times (cos pitch sin yaw, sin pitch, cos pitch cos yaw): yaw
  // pi with pitch pi/6 at distance 2 gives (0, 1, -sqrt 3).
  const Case cases[] = {
      {{.yaw = 0, .pitch = 0, .distance = 10, .centre = {0, 0, 0}}, {0, 0, 10}},
      {{.yaw = std::numbers::pi / 2, .pitch = 0, .distance = 10, .centre = {1, 2, 3}}, {11, 2, 3}},
      {{.yaw = 0, .pitch = std::numbers::pi / 2, .distance = 4, .centre = {1, 1, 1}}, {1, 5, 1}},
      {{.yaw = std::numbers::pi, .pitch = std::numbers::pi / 6, .distance = 2, .centre = {0, 0, 0}},
       {0, 1, -std::sqrt(3.0)}},
  };
  for (const Case& c : cases) {
    const auto eye = c.camera.eye();
    for (int i = 0; i < 3; ++i) {
      // The tolerance absorbs rounding in sin and cos; cos(pi/2), for one, is not exactly 0 in
      // doubles.
      EXPECT_NEAR(eye[i], c.eye[i], 1e-12) << i;
    }
  }
}

}  // namespace
}  // namespace qm_render::capture
