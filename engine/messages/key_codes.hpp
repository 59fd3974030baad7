/*
 * Names physical keys by one-byte codes and pairs each reported code with its W3C name in
 * kNamedKeys. name_of and code_of scan that table linearly, one in each direction. The constants
 * and the table must agree: a code defined below but missing from the table has no name and cannot
 * be found by code_of. The table is kept in ascending code order, but neither lookup depends on
 * that order.
 */
#pragma once
// Physical key codes: a key's position on the keyboard, independent of layout and modifiers,
// numbered in the order of the W3C UI Events keyboard `code` values. Numbers that are missing
// belong to keys this keyboard never reports; an unidentified key has no code at all.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qm_engine::key {

// Every code fits in one byte; the largest, F24, is 182.
inline constexpr std::uint8_t Backquote = 0;
inline constexpr std::uint8_t Backslash = 1;
inline constexpr std::uint8_t BracketLeft = 2;
inline constexpr std::uint8_t BracketRight = 3;
inline constexpr std::uint8_t Comma = 4;
// Digit0 through Digit9 are consecutive, 5 to 14, so Digit0 + d is the code of digit d.
inline constexpr std::uint8_t Digit0 = 5;
inline constexpr std::uint8_t Digit1 = 6;
inline constexpr std::uint8_t Digit2 = 7;
inline constexpr std::uint8_t Digit3 = 8;
inline constexpr std::uint8_t Digit4 = 9;
inline constexpr std::uint8_t Digit5 = 10;
inline constexpr std::uint8_t Digit6 = 11;
inline constexpr std::uint8_t Digit7 = 12;
inline constexpr std::uint8_t Digit8 = 13;
inline constexpr std::uint8_t Digit9 = 14;
inline constexpr std::uint8_t Equal = 15;
inline constexpr std::uint8_t IntlBackslash = 16;
inline constexpr std::uint8_t IntlRo = 17;
inline constexpr std::uint8_t IntlYen = 18;
// KeyA through KeyZ are consecutive, 19 to 44, so a letter's code minus KeyA gives its alphabet
// index; for example, KeyW 41 − 19 = 22.
inline constexpr std::uint8_t KeyA = 19;
inline constexpr std::uint8_t KeyB = 20;
inline constexpr std::uint8_t KeyC = 21;
inline constexpr std::uint8_t KeyD = 22;
inline constexpr std::uint8_t KeyE = 23;
inline constexpr std::uint8_t KeyF = 24;
inline constexpr std::uint8_t KeyG = 25;
inline constexpr std::uint8_t KeyH = 26;
inline constexpr std::uint8_t KeyI = 27;
inline constexpr std::uint8_t KeyJ = 28;
inline constexpr std::uint8_t KeyK = 29;
inline constexpr std::uint8_t KeyL = 30;
inline constexpr std::uint8_t KeyM = 31;
inline constexpr std::uint8_t KeyN = 32;
inline constexpr std::uint8_t KeyO = 33;
inline constexpr std::uint8_t KeyP = 34;
inline constexpr std::uint8_t KeyQ = 35;
inline constexpr std::uint8_t KeyR = 36;
inline constexpr std::uint8_t KeyS = 37;
inline constexpr std::uint8_t KeyT = 38;
inline constexpr std::uint8_t KeyU = 39;
inline constexpr std::uint8_t KeyV = 40;
// The camera's forward key is this physical position whatever the layout, since input translation
// matches codes, not characters.
inline constexpr std::uint8_t KeyW = 41;
inline constexpr std::uint8_t KeyX = 42;
inline constexpr std::uint8_t KeyY = 43;
inline constexpr std::uint8_t KeyZ = 44;
inline constexpr std::uint8_t Minus = 45;
inline constexpr std::uint8_t Period = 46;
inline constexpr std::uint8_t Quote = 47;
inline constexpr std::uint8_t Semicolon = 48;
inline constexpr std::uint8_t Slash = 49;
inline constexpr std::uint8_t AltLeft = 50;
inline constexpr std::uint8_t AltRight = 51;
inline constexpr std::uint8_t Backspace = 52;
inline constexpr std::uint8_t CapsLock = 53;
inline constexpr std::uint8_t ContextMenu = 54;
inline constexpr std::uint8_t ControlLeft = 55;
inline constexpr std::uint8_t ControlRight = 56;
// Distinct from NumpadEnter 101, although input translation maps both to the same picker confirm.
inline constexpr std::uint8_t Enter = 57;
inline constexpr std::uint8_t SuperLeft = 58;
inline constexpr std::uint8_t SuperRight = 59;
inline constexpr std::uint8_t ShiftLeft = 60;
inline constexpr std::uint8_t ShiftRight = 61;
inline constexpr std::uint8_t Space = 62;
inline constexpr std::uint8_t Tab = 63;
inline constexpr std::uint8_t Convert = 64;
inline constexpr std::uint8_t KanaMode = 65;
inline constexpr std::uint8_t Lang1 = 66;
inline constexpr std::uint8_t Lang2 = 67;
// 68 to 70 are numbers the keyboard never reports, so name_of gives none for them; codes 0 to 67
// before this gap have no holes.
inline constexpr std::uint8_t NonConvert = 71;
inline constexpr std::uint8_t Delete = 72;
inline constexpr std::uint8_t End = 73;
// 74, between End and Home, is likewise unused.
inline constexpr std::uint8_t Home = 75;
inline constexpr std::uint8_t Insert = 76;
inline constexpr std::uint8_t PageDown = 77;
inline constexpr std::uint8_t PageUp = 78;
// The four arrows are in alphabetical order of their names, so ArrowUp has the highest code of the
// four.
inline constexpr std::uint8_t ArrowDown = 79;
inline constexpr std::uint8_t ArrowLeft = 80;
inline constexpr std::uint8_t ArrowRight = 81;
inline constexpr std::uint8_t ArrowUp = 82;
// Numpad0 through Numpad9 are consecutive, 84 to 93.
inline constexpr std::uint8_t NumLock = 83;
inline constexpr std::uint8_t Numpad0 = 84;
inline constexpr std::uint8_t Numpad1 = 85;
inline constexpr std::uint8_t Numpad2 = 86;
inline constexpr std::uint8_t Numpad3 = 87;
inline constexpr std::uint8_t Numpad4 = 88;
inline constexpr std::uint8_t Numpad5 = 89;
inline constexpr std::uint8_t Numpad6 = 90;
inline constexpr std::uint8_t Numpad7 = 91;
inline constexpr std::uint8_t Numpad8 = 92;
inline constexpr std::uint8_t Numpad9 = 93;
inline constexpr std::uint8_t NumpadAdd = 94;
// 95 to 97 are unused before this key, and 103 to 108 are unused after NumpadEqual.
inline constexpr std::uint8_t NumpadComma = 98;
inline constexpr std::uint8_t NumpadDecimal = 99;
inline constexpr std::uint8_t NumpadDivide = 100;
inline constexpr std::uint8_t NumpadEnter = 101;
inline constexpr std::uint8_t NumpadEqual = 102;
inline constexpr std::uint8_t NumpadMultiply = 109;
// 110 to 112 are unused before this key, and 115 and 116 after Escape.
inline constexpr std::uint8_t NumpadSubtract = 113;
inline constexpr std::uint8_t Escape = 114;
inline constexpr std::uint8_t PrintScreen = 117;
inline constexpr std::uint8_t ScrollLock = 118;
inline constexpr std::uint8_t Pause = 119;
inline constexpr std::uint8_t BrowserBack = 120;
inline constexpr std::uint8_t BrowserFavorites = 121;
inline constexpr std::uint8_t BrowserForward = 122;
inline constexpr std::uint8_t BrowserHome = 123;
inline constexpr std::uint8_t BrowserRefresh = 124;
inline constexpr std::uint8_t BrowserSearch = 125;
inline constexpr std::uint8_t BrowserStop = 126;
// 127 is unused, between BrowserStop and this key.
inline constexpr std::uint8_t LaunchApp1 = 128;
inline constexpr std::uint8_t LaunchApp2 = 129;
inline constexpr std::uint8_t LaunchMail = 130;
inline constexpr std::uint8_t MediaPlayPause = 131;
inline constexpr std::uint8_t MediaSelect = 132;
inline constexpr std::uint8_t MediaStop = 133;
inline constexpr std::uint8_t MediaTrackNext = 134;
inline constexpr std::uint8_t MediaTrackPrevious = 135;
inline constexpr std::uint8_t Power = 136;
// 137 is unused, between Power and this key.
inline constexpr std::uint8_t AudioVolumeDown = 138;
inline constexpr std::uint8_t AudioVolumeMute = 139;
inline constexpr std::uint8_t AudioVolumeUp = 140;
// The widest gap, 141 to 158, ends here. F1 through F24 are consecutive up to 182, so Fn is F1 + n
// − 1.
inline constexpr std::uint8_t F1 = 159;
inline constexpr std::uint8_t F2 = 160;
inline constexpr std::uint8_t F3 = 161;
inline constexpr std::uint8_t F4 = 162;
inline constexpr std::uint8_t F5 = 163;
inline constexpr std::uint8_t F6 = 164;
inline constexpr std::uint8_t F7 = 165;
inline constexpr std::uint8_t F8 = 166;
inline constexpr std::uint8_t F9 = 167;
inline constexpr std::uint8_t F10 = 168;
inline constexpr std::uint8_t F11 = 169;
inline constexpr std::uint8_t F12 = 170;
inline constexpr std::uint8_t F13 = 171;
inline constexpr std::uint8_t F14 = 172;
inline constexpr std::uint8_t F15 = 173;
inline constexpr std::uint8_t F16 = 174;
inline constexpr std::uint8_t F17 = 175;
inline constexpr std::uint8_t F18 = 176;
inline constexpr std::uint8_t F19 = 177;
inline constexpr std::uint8_t F20 = 178;
inline constexpr std::uint8_t F21 = 179;
inline constexpr std::uint8_t F22 = 180;
inline constexpr std::uint8_t F23 = 181;
inline constexpr std::uint8_t F24 = 182;

// One table row; the name is what name_of returns and code_of matches against.
struct NamedKey {
  std::uint8_t code;
  // Points at a string literal, so the view stays valid for the whole program.
  std::string_view name;  // the W3C `code` value
};

// Every code the keyboard reports, ascending, with its W3C name.
inline constexpr std::array kNamedKeys = std::to_array<NamedKey>({
    {Backquote, "Backquote"},
    {Backslash, "Backslash"},
    {BracketLeft, "BracketLeft"},
    {BracketRight, "BracketRight"},
    {Comma, "Comma"},
    {Digit0, "Digit0"},
    {Digit1, "Digit1"},
    {Digit2, "Digit2"},
    {Digit3, "Digit3"},
    {Digit4, "Digit4"},
    {Digit5, "Digit5"},
    {Digit6, "Digit6"},
    {Digit7, "Digit7"},
    {Digit8, "Digit8"},
    {Digit9, "Digit9"},
    {Equal, "Equal"},
    {IntlBackslash, "IntlBackslash"},
    {IntlRo, "IntlRo"},
    {IntlYen, "IntlYen"},
    {KeyA, "KeyA"},
    {KeyB, "KeyB"},
    {KeyC, "KeyC"},
    {KeyD, "KeyD"},
    {KeyE, "KeyE"},
    {KeyF, "KeyF"},
    {KeyG, "KeyG"},
    {KeyH, "KeyH"},
    {KeyI, "KeyI"},
    {KeyJ, "KeyJ"},
    {KeyK, "KeyK"},
    {KeyL, "KeyL"},
    {KeyM, "KeyM"},
    {KeyN, "KeyN"},
    {KeyO, "KeyO"},
    {KeyP, "KeyP"},
    {KeyQ, "KeyQ"},
    {KeyR, "KeyR"},
    {KeyS, "KeyS"},
    {KeyT, "KeyT"},
    {KeyU, "KeyU"},
    {KeyV, "KeyV"},
    {KeyW, "KeyW"},
    {KeyX, "KeyX"},
    {KeyY, "KeyY"},
    {KeyZ, "KeyZ"},
    {Minus, "Minus"},
    {Period, "Period"},
    {Quote, "Quote"},
    {Semicolon, "Semicolon"},
    {Slash, "Slash"},
    {AltLeft, "AltLeft"},
    {AltRight, "AltRight"},
    {Backspace, "Backspace"},
    {CapsLock, "CapsLock"},
    {ContextMenu, "ContextMenu"},
    {ControlLeft, "ControlLeft"},
    {ControlRight, "ControlRight"},
    {Enter, "Enter"},
    {SuperLeft, "SuperLeft"},
    {SuperRight, "SuperRight"},
    {ShiftLeft, "ShiftLeft"},
    {ShiftRight, "ShiftRight"},
    {Space, "Space"},
    {Tab, "Tab"},
    {Convert, "Convert"},
    {KanaMode, "KanaMode"},
    {Lang1, "Lang1"},
    {Lang2, "Lang2"},
    {NonConvert, "NonConvert"},
    {Delete, "Delete"},
    {End, "End"},
    {Home, "Home"},
    {Insert, "Insert"},
    {PageDown, "PageDown"},
    {PageUp, "PageUp"},
    {ArrowDown, "ArrowDown"},
    {ArrowLeft, "ArrowLeft"},
    {ArrowRight, "ArrowRight"},
    {ArrowUp, "ArrowUp"},
    {NumLock, "NumLock"},
    {Numpad0, "Numpad0"},
    {Numpad1, "Numpad1"},
    {Numpad2, "Numpad2"},
    {Numpad3, "Numpad3"},
    {Numpad4, "Numpad4"},
    {Numpad5, "Numpad5"},
    {Numpad6, "Numpad6"},
    {Numpad7, "Numpad7"},
    {Numpad8, "Numpad8"},
    {Numpad9, "Numpad9"},
    {NumpadAdd, "NumpadAdd"},
    {NumpadComma, "NumpadComma"},
    {NumpadDecimal, "NumpadDecimal"},
    {NumpadDivide, "NumpadDivide"},
    {NumpadEnter, "NumpadEnter"},
    {NumpadEqual, "NumpadEqual"},
    {NumpadMultiply, "NumpadMultiply"},
    {NumpadSubtract, "NumpadSubtract"},
    {Escape, "Escape"},
    {PrintScreen, "PrintScreen"},
    {ScrollLock, "ScrollLock"},
    {Pause, "Pause"},
    {BrowserBack, "BrowserBack"},
    {BrowserFavorites, "BrowserFavorites"},
    {BrowserForward, "BrowserForward"},
    {BrowserHome, "BrowserHome"},
    {BrowserRefresh, "BrowserRefresh"},
    {BrowserSearch, "BrowserSearch"},
    {BrowserStop, "BrowserStop"},
    {LaunchApp1, "LaunchApp1"},
    {LaunchApp2, "LaunchApp2"},
    {LaunchMail, "LaunchMail"},
    {MediaPlayPause, "MediaPlayPause"},
    {MediaSelect, "MediaSelect"},
    {MediaStop, "MediaStop"},
    {MediaTrackNext, "MediaTrackNext"},
    {MediaTrackPrevious, "MediaTrackPrevious"},
    {Power, "Power"},
    {AudioVolumeDown, "AudioVolumeDown"},
    {AudioVolumeMute, "AudioVolumeMute"},
    {AudioVolumeUp, "AudioVolumeUp"},
    {F1, "F1"},
    {F2, "F2"},
    {F3, "F3"},
    {F4, "F4"},
    {F5, "F5"},
    {F6, "F6"},
    {F7, "F7"},
    {F8, "F8"},
    {F9, "F9"},
    {F10, "F10"},
    {F11, "F11"},
    {F12, "F12"},
    {F13, "F13"},
    {F14, "F14"},
    {F15, "F15"},
    {F16, "F16"},
    {F17, "F17"},
    {F18, "F18"},
    {F19, "F19"},
    {F20, "F20"},
    {F21, "F21"},
    {F22, "F22"},
    {F23, "F23"},
    {F24, "F24"},
});

// The W3C name of a code; none for a number the keyboard never reports.
constexpr std::optional<std::string_view> name_of(std::uint8_t code) {
  // The first match wins, so a duplicated code would return the earlier name. An unknown code
  // walks the whole table.
  for (const NamedKey& key : kNamedKeys) {
    if (key.code == code) {
      return key.name;
    }
  }
  // Reached for gap numbers such as 68 and for anything above 182.
  return std::nullopt;
}

// The code of a W3C name ("KeyW"); exact, case-sensitive match.
constexpr std::optional<std::uint8_t> code_of(std::string_view name) {
  // string_view equality compares the characters exactly, so "keyw" or "KeyW " finds nothing.
  for (const NamedKey& key : kNamedKeys) {
    if (key.name == name) {
      return key.code;
    }
  }
  // An unknown or empty name gives none rather than any default code.
  return std::nullopt;
}

}  // namespace qm_engine::key
