/*
 * Turns a script's timed input and stills into work for numbered steps. step_of rounds script
 * seconds to step numbers; the queue sorts inputs by step and releases each once as the run's step
 * advances, and to_input_event converts them into engine events. Key names resolve through one
 * lookup, used both by the script's checks and by the conversion. quote_literal makes key names
 * readable in error text, and the readers at the end build inputs, events and snaps from the
 * notation reader.
 */
#include "render/capture/script_input.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/numeric.hpp"

namespace qm_render::capture {

// Rounds hz × seconds in double precision, with halves going away from zero; e.g. 1.26 s at 60 Hz
// is 75.6, which gives step 76.
std::uint32_t step_of(float seconds, std::uint32_t hz) {
  const double steps = static_cast<double>(hz) * static_cast<double>(seconds);
  return qm::saturate_cast<std::uint32_t>(std::round(steps));
}

// ---- Key names ----

namespace {

struct KeyName {
  std::string_view name;
  std::uint8_t code;
};

// Names longer than one character, matched exactly and case-sensitively; the modifier names map to
// the left-hand key codes.
constexpr KeyName kKeyNames[] = {
    {"Space", qm_engine::key::Space},
    {"Enter", qm_engine::key::Enter},
    {"Tab", qm_engine::key::Tab},
    {"Escape", qm_engine::key::Escape},
    {"Backspace", qm_engine::key::Backspace},
    {"Delete", qm_engine::key::Delete},
    {"Home", qm_engine::key::Home},
    {"End", qm_engine::key::End},
    {"PageUp", qm_engine::key::PageUp},
    {"PageDown", qm_engine::key::PageDown},
    {"ArrowUp", qm_engine::key::ArrowUp},
    {"ArrowDown", qm_engine::key::ArrowDown},
    {"ArrowLeft", qm_engine::key::ArrowLeft},
    {"ArrowRight", qm_engine::key::ArrowRight},
    {"Shift", qm_engine::key::ShiftLeft},
    {"Control", qm_engine::key::ControlLeft},
    {"Alt", qm_engine::key::AltLeft},
};

// Decodes the UTF-8 character at `i` (the text is valid UTF-8); advances `i`.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives both the number of continuation bytes and its own payload bits; e.g. 0xC3
  // 0xA9 gives (0x03 << 6) | 0x29 = 0xE9.
  std::size_t extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
  std::uint32_t cp = extra == 0   ? b
                     : extra == 1 ? (b & 0x1FU)
                     : extra == 2 ? (b & 0x0FU)
                                  : (b & 0x07U);
  ++i;
  // The bound on i stops a sequence cut off at the end of the text from reading past it; the
  // partial value is returned.
  for (; extra > 0 && i < s.size(); --extra, ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3FU);
  }
  return cp;
}

bool printable(std::uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
    return false;
  }
  // Invisible format characters and line separators.
  return !(cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
           (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF);
}

}  // namespace

// A single character matches as a letter in either case, a digit or a space: "c" and "C" both give
// KeyA + 2, and "7" gives Digit0 + 7. Longer names go through kKeyNames, and the empty name or any
// other name gives none.
std::optional<std::uint8_t> key_code_by_name(std::string_view name) {
  if (name.empty()) {
    return std::nullopt;
  }
  if (name.size() == 1) {
    const char c = name[0];
    if (c >= 'a' && c <= 'z') {
      return static_cast<std::uint8_t>(qm_engine::key::KeyA + (c - 'a'));
    }
    if (c >= 'A' && c <= 'Z') {
      return static_cast<std::uint8_t>(qm_engine::key::KeyA + (c - 'A'));
    }
    if (c >= '0' && c <= '9') {
      return static_cast<std::uint8_t>(qm_engine::key::Digit0 + (c - '0'));
    }
    if (c == ' ') {
      return qm_engine::key::Space;
    }
    return std::nullopt;
  }
  for (const KeyName& key : kKeyNames) {
    if (key.name == name) {
      return key.code;
    }
  }
  return std::nullopt;
}

std::string quote_literal(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const std::uint32_t cp = next_code_point(text, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (printable(cp)) {
          out.append(text.substr(start, i - start));
        } else {
          out += fmt::format("\\u{{{:x}}}", cp);
        }
    }
  }
  return out + "\"";
}

// ---- Checks ----

Check ScriptInput::validate() const {
  // Only moves and keys are checked. A key name must resolve through the same lookup
  // to_input_event uses, so a script that passes has no key event that gets dropped later.
  if (const auto* move = std::get_if<ScriptMove>(&event)) {
    if (!std::isfinite(move->x) || !std::isfinite(move->y)) {
      return std::unexpected("a pointer move needs finite coordinates");
    }
  } else if (const auto* key = std::get_if<ScriptKey>(&event)) {
    if (!key_code_by_name(key->name)) {
      return std::unexpected("no key named " + quote_literal(key->name));
    }
  }
  return {};
}

// ---- Queue ----

ScriptInputQueue::ScriptInputQueue(std::span<const ScriptInput> inputs, std::uint32_t timestep_hz) {
  entries_.reserve(inputs.size());
  for (const ScriptInput& input : inputs) {
    entries_.push_back({.step = step_of(input.at, timestep_hz), .event = input.event});
  }
  // The stable sort orders entries by step but keeps inputs that share a step in their script
  // order, which take_due then keeps.
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const Entry& a, const Entry& b) { return a.step < b.step; });
}

// Takes the entries from cursor_ up to the first one after `step` and moves cursor_ past them, so
// each event is returned only once. E.g. entries at steps 0, 3, 3 and 7 with step 5 give the first
// three.
std::vector<ScriptEvent> ScriptInputQueue::take_due(std::uint32_t step) {
  std::size_t end = cursor_;
  while (end < entries_.size() && entries_[end].step <= step) {
    ++end;
  }
  std::vector<ScriptEvent> due;
  if (end > cursor_) {
    due.reserve(end - cursor_);
    for (std::size_t i = cursor_; i < end; ++i) {
      due.push_back(entries_[i].event);
    }
    cursor_ = end;
  }
  return due;
}

std::optional<qm_engine::InputEvent> to_input_event(const ScriptEvent& event, double scale_factor) {
  using qm_engine::InputButton;
  using qm_engine::InputEvent;
  if (const auto* move = std::get_if<ScriptMove>(&event)) {
    // E.g. a script position of 200 with a scale factor of 2 arrives as 100.
    const auto scale = static_cast<float>(scale_factor);
    return InputEvent(InputEvent::PointerMoved{.x = move->x / scale, .y = move->y / scale});
  }
  if (const auto* button = std::get_if<ScriptButtonPress>(&event)) {
    InputButton which;
    switch (button->button) {
      case ScriptButton::Primary: which = InputButton::Primary{}; break;
      case ScriptButton::Secondary: which = InputButton::Secondary{}; break;
      case ScriptButton::Middle: which = InputButton::Middle{}; break;
    }
    return InputEvent(InputEvent::PointerButton{.pressed = button->pressed, .button = which});
  }
  if (const auto* wheel = std::get_if<ScriptWheel>(&event)) {
    return InputEvent(InputEvent::Wheel{.dx = 0, .dy = wheel->amount});
  }
  if (const auto* key = std::get_if<ScriptKey>(&event)) {
    // A name that does not resolve gives no event, not an error; scripted keys are never repeats.
    const auto code = key_code_by_name(key->name);
    if (!code) {
      return std::nullopt;
    }
    return InputEvent(InputEvent::Key{.code = *code, .pressed = key->pressed, .repeat = false});
  }
  const auto& text = std::get<ScriptText>(event);
  return InputEvent(InputEvent::Text{.text = text.text});
}

// Returns the first listed snap whose time rounds to `step`, so when two snaps land on the same
// step only the earlier one is taken.
const ScriptSnap* snap_at_step(std::span<const ScriptSnap> snaps, std::uint32_t step,
                               std::uint32_t timestep_hz) {
  for (const ScriptSnap& snap : snaps) {
    if (step_of(snap.at, timestep_hz) == step) {
      return &snap;
    }
  }
  return nullptr;
}

// Places the eye at `distance` from centre, with yaw and pitch in radians: pitch raises y and
// shrinks the horizontal radius to cos(pitch)·distance, and yaw turns it in the x–z plane. E.g.
// yaw 0, pitch 0 and distance 10 give centre + (0, 0, 10).
std::array<double, 3> OrbitCamera::eye() const {
  const double flat = std::cos(pitch) * distance;
  return {centre[0] + std::sin(yaw) * flat, centre[1] + std::sin(pitch) * distance,
          centre[2] + std::cos(yaw) * flat};
}

// ---- Reading ----

namespace {

// The index read from this list picks the case in read_script_event's switch, so this order must
// match its cases, from 0 for Move to 4 for Text.
constexpr std::string_view kInputEventVariants[] = {"Move", "Button", "Wheel", "Key", "Text"};
constexpr std::string_view kButtons[] = {"Primary", "Secondary", "Middle"};
constexpr std::string_view kButtonFields[] = {"button", "pressed"};
constexpr std::string_view kKeyFields[] = {"name", "pressed"};
// Indices of the required fields, shared by every two-field record here, so both fields are always
// required.
constexpr std::size_t kBothRequired[] = {0, 1};
constexpr std::string_view kInputFields[] = {"at", "event"};
constexpr std::string_view kSnapFields[] = {"at", "name"};

}  // namespace

Read<ScriptEvent> read_script_event(Reader& r) {
  const std::size_t variant = QM_READ(read_variant_name(r, "ScriptEvent", kInputEventVariants));
  switch (variant) {
    case 0: {
      const auto pair = QM_READ(read_payload(r, [&] { return read_f32_pair(r); }));
      return ScriptEvent(ScriptMove{.x = pair[0], .y = pair[1]});
    }
    case 1: {
      ScriptButtonPress press;
      // Unknown fields of a button or key are skipped: scripts may annotate them.
      QM_READ(read_fields(r,
                          {.outer = "Button",
                           .names = kButtonFields,
                           .required = kBothRequired,
                           .unknown = UnknownFields::Skip},
                          [&](std::size_t field) -> Read<void> {
                            if (field == 0) {
                              // The variant index is cast straight to ScriptButton, so kButtons
                              // must list names in that enum's order.
                              press.button = static_cast<ScriptButton>(
                                  QM_READ(read_variant_name(r, "ScriptButton", kButtons)));
                            } else {
                              press.pressed = QM_READ(r.boolean());
                            }
                            return {};
                          }));
      return ScriptEvent(press);
    }
    case 2: {
      const float amount = QM_READ(read_payload(r, [&] { return r.f32(); }));
      return ScriptEvent(ScriptWheel{.amount = amount});
    }
    case 3: {
      ScriptKey key;
      QM_READ(read_fields(r,
                          {.outer = "Key",
                           .names = kKeyFields,
                           .required = kBothRequired,
                           .unknown = UnknownFields::Skip},
                          [&](std::size_t field) -> Read<void> {
                            if (field == 0) {
                              key.name = QM_READ(r.text());
                            } else {
                              key.pressed = QM_READ(r.boolean());
                            }
                            return {};
                          }));
      return ScriptEvent(std::move(key));
    }
    default: {
      std::string text = QM_READ(read_payload(r, [&] { return r.text(); }));
      return ScriptEvent(ScriptText{.text = std::move(text)});
    }
  }
}

Read<ScriptInput> read_script_input(Reader& r) {
  ScriptInput input;
  QM_READ(read_record(r, {.outer = "ScriptInput", .names = kInputFields, .required = kBothRequired},
                      [&](std::size_t field) -> Read<void> {
                        if (field == 0) {
                          input.at = QM_READ(r.f32());
                        } else {
                          input.event = QM_READ(read_script_event(r));
                        }
                        return {};
                      }));
  return input;
}

Read<ScriptSnap> read_script_snap(Reader& r) {
  ScriptSnap snap;
  QM_READ(read_record(r, {.outer = "ScriptSnap", .names = kSnapFields, .required = kBothRequired},
                      [&](std::size_t field) -> Read<void> {
                        if (field == 0) {
                          snap.at = QM_READ(r.f32());
                        } else {
                          snap.name = QM_READ(r.text());
                        }
                        return {};
                      }));
  return snap;
}

}  // namespace qm_render::capture
