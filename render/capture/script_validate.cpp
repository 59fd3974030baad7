// The checks a capture script must pass before it runs, and the queries on a checked script.
#include <charconv>
#include <cmath>
#include <set>

#include "render/capture/script.hpp"
#include "render/lights/lighting.hpp"

namespace qm_render::capture {
namespace {

// The shortest decimal that reads back as the same float, without an exponent; whole numbers
// without a point ("2", not "2.0"). The digits come from the shortest scientific form and are
// laid out with zeros: the fixed form of to_chars would print a large float's exact binary
// value (1e20 as 100000002004087734272) instead.
std::string float_text(float value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value < 0 ? "-inf" : "inf";
  }
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exponent);
  std::string out;
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') {
      digits.push_back(c);
    }
  }
  // The value is 0.d1d2d3... × 10^(exponent + 1).
  const int point = exponent + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// Finite and not below zero (a negative zero counts as zero).
bool zero_or_more(double value) { return std::isfinite(value) && value >= 0; }

bool needs_path(const ScriptScene& scene) {
  return !(std::holds_alternative<scene::Triangle>(scene) ||
           std::holds_alternative<scene::Blank>(scene) ||
           std::holds_alternative<scene::Space>(scene));
}

// Snap names become file names: refuse what would leave the folder or hide in a listing.
Check check_snap_names(const std::vector<ScriptSnap>& snaps) {
  std::set<std::string_view> seen;
  for (const ScriptSnap& snap : snaps) {
    if (snap.name.empty()) {
      return std::unexpected("every snap needs a name");
    }
    bool unsafe = snap.name.find("..") != std::string::npos;
    for (std::size_t i = 0; i < snap.name.size() && !unsafe; ++i) {
      const auto c = static_cast<unsigned char>(snap.name[i]);
      // ASCII controls, and the C1 controls U+0080..U+009F (encoded C2 80..C2 9F).
      unsafe = c == '/' || c == '\\' || c < 0x20 || c == 0x7F ||
               (c == 0xC2 && i + 1 < snap.name.size() &&
                static_cast<unsigned char>(snap.name[i + 1]) <= 0x9F);
    }
    if (unsafe) {
      return std::unexpected("snap name " + quote_literal(snap.name) +
                             " must not hold a path separator, \"..\" or a control character");
    }
    if (!seen.insert(snap.name).second) {
      return std::unexpected("two snaps are named " + quote_literal(snap.name));
    }
  }
  return {};
}

}  // namespace

float Script::run_seconds(const Script& script) {
  if (!script.shots.empty()) {
    float total = 0;
    for (const Shot& shot : script.shots) {
      total += shot.duration_seconds;
    }
    return total;
  }
  const float path_end = script.path.empty() ? 0.0F : script.path.back().time;
  // std::fmax takes the other value when one is NaN.
  return std::fmax(path_end, script.duration_seconds);
}

Check Script::validate(const Script& s) {
  // 1. window
  if (s.window[0] == 0 || s.window[1] == 0) {
    return std::unexpected("window needs a width and height above zero");
  }
  if (s.window[0] > kMaxWindowSide || s.window[1] > kMaxWindowSide) {
    return std::unexpected("window can be at most " + std::to_string(kMaxWindowSide) +
                           " pixels a side");
  }
  // 2. times of inputs, then of snaps
  for (const ScriptInput& input : s.inputs) {
    if (!zero_or_more(input.at)) {
      return std::unexpected("input and snap times must be zero or more, not " +
                             float_text(input.at));
    }
  }
  for (const ScriptSnap& snap : s.snaps) {
    if (!zero_or_more(snap.at)) {
      return std::unexpected("input and snap times must be zero or more, not " +
                             float_text(snap.at));
    }
  }
  // 3. inputs
  for (const ScriptInput& input : s.inputs) {
    if (auto checked = input.validate(); !checked) {
      return checked;
    }
  }
  // 4. snaps fall inside the recording, and their names can name files
  const bool levels = std::holds_alternative<scene::Levels>(s.scene);
  if (!s.snaps.empty() && !levels) {
    const float run = run_seconds(s);
    const std::uint32_t steps = step_of(run, s.timestep_hz);
    for (const ScriptSnap& snap : s.snaps) {
      if (step_of(snap.at, s.timestep_hz) >= steps) {
        return std::unexpected("snap " + snap.name + " at " + float_text(snap.at) +
                               " s is past the end of the " + float_text(run) + " s recording");
      }
    }
  }
  if (auto names = check_snap_names(s.snaps); !names) {
    return names;
  }
  // 5. to 9. rates, lengths and the clock
  if (s.timestep_hz < 1 || s.timestep_hz > 1000) {
    return std::unexpected("timestep_hz must be between 1 and 1000");
  }
  if (!zero_or_more(s.warmup_seconds)) {
    return std::unexpected("warmup_seconds must be zero or more");
  }
  if (!zero_or_more(s.duration_seconds)) {
    return std::unexpected("duration_seconds must be zero or more");
  }
  if (s.time && !lighting::parse_clock_time(*s.time)) {
    return std::unexpected("time needs hh:mm");
  }
  if (!zero_or_more(s.day_speed)) {
    return std::unexpected("day_speed must be zero or more");
  }
  // 10. the stress scene's draws
  if (const auto* stress = std::get_if<scene::Stress>(&s.scene)) {
    if (stress->draws == 0) {
      return std::unexpected("the stress scene needs at least one draw");
    }
    if (stress->draws > kMaxStressDraws) {
      return std::unexpected("the stress scene can have at most " +
                             std::to_string(kMaxStressDraws) + " draws");
    }
  }
  // 11. camera rules
  if (levels) {
    if (!s.shots.empty() || !s.path.empty()) {
      return std::unexpected("the levels scene writes its own path");
    }
    return {};
  }
  if (!s.shots.empty()) {
    if (!s.path.empty()) {
      return std::unexpected("a script has shots or a path, not both");
    }
    if (s.duration_seconds > 0) {
      return std::unexpected("a script with shots lasts as long as they do");
    }
    auto sequence = Sequence::check(s.shots);
    if (!sequence) {
      return std::unexpected(std::move(sequence).error());
    }
    return {};
  }
  if (!needs_path(s.scene) || !s.path.empty()) {
    if (auto path = Keyframe::check_path(s.path); !path) {
      return path;
    }
    if (!(run_seconds(s) > 0)) {
      return std::unexpected("the run needs a path past time zero or a duration_seconds");
    }
    return {};
  }
  return std::unexpected("every scene but the triangle, the blank and a space needs a camera path");
}

std::optional<CameraPose> Script::camera_at(const Script& script, float t) {
  if (auto sequence = Sequence::check(script.shots)) {
    return sequence->sample(t).pose;
  }
  return Keyframe::sample_path(script.path, t);
}

std::optional<Sequence> Script::sequence(const Script& script) {
  auto sequence = Sequence::check(script.shots);
  if (!sequence) {
    return std::nullopt;
  }
  return std::move(sequence).value();
}

}  // namespace qm_render::capture
