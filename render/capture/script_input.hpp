#pragma once
// Scripted input and named stills of a capture script, and the step-keyed queue that hands the
// renderer the inputs that have come due.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/messages/messages.hpp"
#include "render/capture/notation.hpp"
#include "render/capture/sequence.hpp"

namespace qm_render::capture {

// The recorded step that script time `seconds` falls on at `hz` steps a second: hz × seconds
// in doubles, rounded half away from zero, clamped to the u32 range (NaN gives 0).
std::uint32_t step_of(float seconds, std::uint32_t hz);

enum class ScriptButton : std::uint8_t { Primary, Secondary, Middle };

struct ScriptMove {
  float x = 0;  // physical pixels of the window
  float y = 0;
  bool operator==(const ScriptMove&) const = default;
};
struct ScriptButtonPress {
  ScriptButton button = ScriptButton::Primary;
  bool pressed = false;
  bool operator==(const ScriptButtonPress&) const = default;
};
struct ScriptWheel {
  float amount = 0;  // logical pixels, a line counting 16
  bool operator==(const ScriptWheel&) const = default;
};
struct ScriptKey {
  std::string name{};
  bool pressed = false;
  bool operator==(const ScriptKey&) const = default;
};
struct ScriptText {
  std::string text{};
  bool operator==(const ScriptText&) const = default;
};

// Variant order is the declared order: Move, Button, Wheel, Key, Text.
using ScriptEvent = std::variant<ScriptMove, ScriptButtonPress, ScriptWheel, ScriptKey, ScriptText>;

struct ScriptInput {
  float at = 0;  // script time, seconds
  ScriptEvent event{};
  bool operator==(const ScriptInput&) const = default;

  Check validate() const;
};

struct ScriptSnap {
  float at = 0;
  std::string name{};  // the still's file is named after it
  bool operator==(const ScriptSnap&) const = default;
};

// The engine's physical key code of a script's key name; none for names a script can't use.
std::optional<std::uint8_t> key_code_by_name(std::string_view name);

// A text written as a quoted literal: backslash escapes for quotes, backslashes, \t \r \n \0,
// and \u{hex} for other characters that don't print.
std::string quote_literal(std::string_view text);

// The run's inputs in delivery order: by step, inputs of one step in list order.
class ScriptInputQueue {
 public:
  ScriptInputQueue() = default;
  ScriptInputQueue(std::span<const ScriptInput> inputs, std::uint32_t timestep_hz);

  // Copies of every event due by `step` that was not taken before, in queue order.
  std::vector<ScriptEvent> take_due(std::uint32_t step);

  struct Entry {
    std::uint32_t step = 0;
    ScriptEvent event{};
  };
  std::span<const Entry> entries() const { return entries_; }
  std::size_t cursor() const { return cursor_; }

 private:
  std::vector<Entry> entries_{};
  std::size_t cursor_ = 0;
};

// The engine input event a scripted event becomes; none for a key name without a key.
// Pointer positions are divided by the window's scale factor (in 32-bit floats).
std::optional<qm_engine::InputEvent> to_input_event(const ScriptEvent& event, double scale_factor);

// The snap whose step is `step`: the first in list order; none when no snap falls there.
const ScriptSnap* snap_at_step(std::span<const ScriptSnap> snaps, std::uint32_t step,
                               std::uint32_t timestep_hz);

// The interactive camera's orbit: angles in radians, y up.
struct OrbitCamera {
  double yaw = 0;
  double pitch = 0;
  double distance = 0;
  std::array<double, 3> centre{};

  // At yaw 0 and pitch 0 the eye lies `distance` from the centre along +z.
  std::array<double, 3> eye() const;
};

// ---- Reading ----
Read<ScriptEvent> read_script_event(Reader& r);
Read<ScriptInput> read_script_input(Reader& r);
Read<ScriptSnap> read_script_snap(Reader& r);

}  // namespace qm_render::capture
