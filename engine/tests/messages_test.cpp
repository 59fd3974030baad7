/*
 * Pins the numbers and shapes that other code and scripts depend on. The key table must be
 * strictly ascending with unique names, and each entry must round-trip through `name_of` and
 * `code_of`. The letter, digit and function-key runs, single fixed codes and known gaps are all
 * pinned. The variant index of every message alternative must follow its declaration order. Nested
 * payloads must compare by value, including the alternative chosen. Each test stands alone and
 * shares no state.
 */
#include "engine/messages/messages.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace qm_engine {
namespace {

TEST(KeyCodes, TableIsAscendingAndNamesAreUnique) {
  std::set<std::string_view> names;
  // Starting at -1 lets code 0 pass. Requiring strictly greater codes rules out duplicate codes as
  // well as descending order.
  int previous = -1;
  for (const key::NamedKey& k : key::kNamedKeys) {
    EXPECT_GT(k.code, previous) << k.name;
    previous = k.code;
    // `insert` reports false for a name already seen, which catches duplicate names.
    EXPECT_TRUE(names.insert(k.name).second) << k.name;
  }
  // The count is pinned, so adding or removing a table entry fails here until this number is
  // updated on purpose.
  EXPECT_EQ(key::kNamedKeys.size(), 145u);
}

TEST(KeyCodes, NameAndCodeRoundTrip) {
  for (const key::NamedKey& k : key::kNamedKeys) {
    EXPECT_EQ(key::name_of(k.code), k.name);
    EXPECT_EQ(key::code_of(k.name), k.code);
  }
  // A lowercase spelling is not found: lookup needs an exact, case-sensitive match. The empty name
  // has no code either.
  EXPECT_EQ(key::code_of("keyw"), std::nullopt);  // names are case-sensitive
  EXPECT_EQ(key::code_of(""), std::nullopt);
}

// The numbers other parts of the system rely on.
TEST(KeyCodes, RunsOfLettersDigitsAndFunctionKeys) {
  for (int i = 0; i < 26; ++i) {
    // Letters are one contiguous run: code 19 is KeyA and 19 + 25 = 44 is KeyZ.
    EXPECT_EQ(key::name_of(static_cast<std::uint8_t>(19 + i)),
              std::string("Key") + static_cast<char>('A' + i));
  }
  for (int i = 0; i < 10; ++i) {
    // Digits run from 5 (Digit0) to 14 (Digit9).
    EXPECT_EQ(key::name_of(static_cast<std::uint8_t>(5 + i)), fmt::format("Digit{}", i));
  }
  for (int i = 0; i < 24; ++i) {
    // Function keys run from 159 (F1) to 182 (F24).
    EXPECT_EQ(key::name_of(static_cast<std::uint8_t>(159 + i)), fmt::format("F{}", i + 1));
  }
}

struct FixedCode {
  std::uint8_t code;
  std::string_view name;
};

// Codes outside the runs that must not move; the last row pins code 0, the bottom of the range.
constexpr FixedCode kFixedCodes[] = {
    {50, "AltLeft"},
    {52, "Backspace"},
    {55, "ControlLeft"},
    {57, "Enter"},
    {60, "ShiftLeft"},
    {62, "Space"},
    {63, "Tab"},
    {72, "Delete"},
    {73, "End"},
    {75, "Home"},
    {77, "PageDown"},
    {78, "PageUp"},
    {79, "ArrowDown"},
    {80, "ArrowLeft"},
    {81, "ArrowRight"},
    {82, "ArrowUp"},
    {101, "NumpadEnter"},
    {114, "Escape"},
    {140, "AudioVolumeUp"},
    {0, "Backquote"},
};

TEST(KeyCodes, FixedNumbers) {
  for (const FixedCode& fixed : kFixedCodes) {
    // Casting to int makes a failure print the code as a number rather than as a character.
    EXPECT_EQ(key::name_of(fixed.code), fixed.name) << int(fixed.code);
  }
}

TEST(KeyCodes, GapsHaveNoName) {
  // 183 is one past F24 and 255 is the top of the uint8_t range; every listed code must map to no
  // name.
  for (int code :
       {68, 69, 70, 74, 95, 96, 97, 103, 108, 110, 112, 115, 116, 127, 137, 141, 158, 183, 255}) {
    EXPECT_EQ(key::name_of(static_cast<std::uint8_t>(code)), std::nullopt) << code;
  }
}

// Variant numbers are part of the message contract (scripts and logs refer to them).
TEST(Messages, VariantNumbersFollowDeclarationOrder) {
  struct Row {
    std::size_t index;
    std::size_t expected;
  };
  // Each expected index is fixed; reordering or inserting an alternative in any of these types
  // changes later indexes and fails here.
  const Row rows[] = {
      {AppEvent(AppEvent::Resized{}).index(), 0},
      {AppEvent(AppEvent::ScaleFactor{}).index(), 1},
      {AppEvent(AppEvent::ToggleOverlay{}).index(), 2},
      {AppEvent(AppEvent::CycleShadowMode{}).index(), 3},
      {AppEvent(AppEvent::CycleLightMode{}).index(), 4},
      {AppEvent(AppEvent::Picker{}).index(), 5},
      {AppEvent(AppEvent::ShadowStep{}).index(), 6},
      {AppEvent(AppEvent::Camera{}).index(), 7},
      {AppEvent(AppEvent::Input{}).index(), 8},
      {AppEvent(AppEvent::Quit{}).index(), 9},
      {InputEvent(InputEvent::PointerMoved{}).index(), 0},
      {InputEvent(InputEvent::PointerButton{}).index(), 1},
      {InputEvent(InputEvent::PointerLeft{}).index(), 2},
      {InputEvent(InputEvent::Wheel{}).index(), 3},
      {InputEvent(InputEvent::Key{}).index(), 4},
      {InputEvent(InputEvent::Text{}).index(), 5},
      {InputEvent(InputEvent::Preedit{}).index(), 6},
      {InputEvent(InputEvent::Modifiers{}).index(), 7},
      {InputEvent(InputEvent::FocusLost{}).index(), 8},
      {InputEvent(InputEvent::FocusGained{}).index(), 9},
      {RenderThreadEvent(RenderThreadEvent::Drawn{}).index(), 0},
      {RenderThreadEvent(RenderThreadEvent::Finished{}).index(), 1},
      {RenderThreadEvent(RenderThreadEvent::Ime{}).index(), 2},
      {PickerOp(PickerOp::Toggle{}).index(), 0},
      {PickerOp(PickerOp::Move{}).index(), 1},
      {PickerOp(PickerOp::Confirm{}).index(), 2},
      {PickerOp(PickerOp::Close{}).index(), 3},
      {CameraInput(CameraInput::Key{}).index(), 0},
      {CameraInput(CameraInput::Drag{}).index(), 1},
      {CameraInput(CameraInput::Zoom{}).index(), 2},
      {CameraInput(CameraInput::ReleaseAll{}).index(), 3},
      {InputButton(InputButton::Primary{}).index(), 0},
      {InputButton(InputButton::Secondary{}).index(), 1},
      {InputButton(InputButton::Middle{}).index(), 2},
      {InputButton(InputButton::Other{}).index(), 3},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    // Rows have no names, so the row number identifies a failure.
    EXPECT_EQ(rows[i].index, rows[i].expected) << "row " << i;
  }
}

TEST(Messages, NestedPayloadsCompareByValue) {
  const AppEvent a = AppEvent::Input{InputEvent::Text{"héllo"}};
  const AppEvent b = AppEvent::Input{InputEvent::Text{"héllo"}};
  // Same text as `a` but the Preedit alternative: equality compares which alternative is held, not
  // only its payload.
  const AppEvent c = AppEvent::Input{InputEvent::Preedit{"héllo"}};
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  ASSERT_NE(a.get_if<AppEvent::Input>(), nullptr);
  const auto* text = a.get_if<AppEvent::Input>()->event.get_if<InputEvent::Text>();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text, "héllo");
  EXPECT_EQ(a.get_if<AppEvent::Quit>(), nullptr);

  const InputEvent back = InputEvent::PointerButton{true, InputButton::Other{3}};
  // The number inside Other takes part in comparison, so buttons 3 and 4 differ.
  EXPECT_NE(back, (InputEvent::PointerButton{true, InputButton::Other{4}}));
  EXPECT_EQ(back, (InputEvent::PointerButton{true, InputButton::Other{3}}));

  const AppEvent camera = AppEvent::Camera{CameraInput::Key{8, true}};
  // `is` and `get_if` agree, and the nested camera input compares equal to a freshly built Key{8,
  // true}.
  EXPECT_TRUE(camera.is<AppEvent::Camera>());
  EXPECT_EQ(camera.get_if<AppEvent::Camera>()->input, (CameraInput::Key{8, true}));
}

}  // namespace
}  // namespace qm_engine
