#pragma once
// The capture script: one record describing a scripted, repeatable run of the renderer (scene,
// window, warm-up, fixed step, length, camera path or shots, input and stills), how it is read
// and checked, and the run clock that turns it into one fixed step of script time per frame.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "assets/catalogue.hpp"
#include "render/capture/notation.hpp"
#include "render/capture/script_input.hpp"
#include "render/capture/sequence.hpp"

namespace qm_render::capture {

// ---- Scenes ----

enum class StressPath : std::uint8_t { Direct, Indirect };

enum class ScriptPose : std::uint8_t { Idle, Walk, Run };

// One character of a Lineup scene, as the script states it.
struct ScriptCell {
  std::string body{};
  std::string skin{};
  std::optional<std::string> hair{};
  std::string hair_fade{};
  std::string hair_colour{};
  std::string stubble{};
  std::optional<std::string> moustache{};
  std::optional<std::string> beard{};
  std::vector<std::pair<std::string, std::string>> equipment;  // (slot, item)
  ScriptPose pose = ScriptPose::Idle;
  float seconds = 0;
  std::array<float, 2> at{};  // (x, z)
  float yaw = 0;              // degrees
  std::optional<float> height{};
  std::optional<std::uint64_t> level{};
  float opacity = 1;

  bool operator==(const ScriptCell&) const = default;
};

// A character's appearance by names, as the cooked catalogue names its options.
using NpcLook = qm_assets::NpcLook;

struct Worn {
  NpcLook look{};
  std::vector<std::pair<std::string, std::string>> equipment;  // (slot, item)
  bool operator==(const Worn&) const = default;
};

// The renderer's form of a lineup cell.
struct LineupCell {
  std::optional<std::uint64_t> level{};
  Worn worn{};
  std::optional<float> height{};
  std::array<float, 2> at{};
  float seconds = 0;
  float yaw = 0;
  float opacity = 1;
  ScriptPose pose = ScriptPose::Idle;
  bool operator==(const LineupCell&) const = default;
};

LineupCell to_lineup_cell(const ScriptCell& cell);
std::vector<LineupCell> to_lineup_cells(const std::vector<ScriptCell>& cells);

namespace scene {
struct Triangle {
  bool operator==(const Triangle&) const = default;
};
struct Blank {
  bool operator==(const Blank&) const = default;
};
struct Stress {
  std::uint32_t draws = 0;
  StressPath path = StressPath::Direct;
  bool operator==(const Stress&) const = default;
};
struct Cooked {
  std::string area{};
  bool operator==(const Cooked&) const = default;
};
struct Region {
  std::string asset{};
  bool operator==(const Region&) const = default;
};
struct Crowd {
  std::string asset{};
  std::uint32_t characters = 0;
  bool operator==(const Crowd&) const = default;
};
struct Lineup {
  std::string asset{};
  std::vector<ScriptCell> cells{};
  bool operator==(const Lineup&) const = default;
};
struct Space {
  std::string space{};
  bool operator==(const Space&) const = default;
};
struct Levels {
  std::string asset{};
  bool operator==(const Levels&) const = default;
};
}  // namespace scene

// Kinds in declared order.
using ScriptScene =
    std::variant<scene::Triangle, scene::Blank, scene::Stress, scene::Cooked, scene::Region,
                 scene::Crowd, scene::Lineup, scene::Space, scene::Levels>;

// The scene block of a run's trace.
struct TraceScene {
  std::string_view name{};
  std::uint32_t draws = 0;
  std::uint32_t triangles = 0;
  bool operator==(const TraceScene&) const = default;
};
TraceScene trace_scene(const ScriptScene& scene);

// ---- The script ----

// Bounds beyond which sizes derived from a script no longer fit the buffers and counters
// they are multiplied into: 16384 is the largest 2-D texture a device must support, and
// 12 triangles (and a few hundred bytes of records) per box must stay within 32 bits.
inline constexpr std::uint32_t kMaxWindowSide = 16384;
inline constexpr std::uint32_t kMaxStressDraws = 1U << 24;

struct ScriptError {
  enum class Kind : std::uint8_t { Read, Invalid };
  Kind kind = Kind::Invalid;
  std::optional<ReadError> read{};  // Kind::Read
  std::string message{};            // Kind::Invalid

  // "capture script: {}"
  std::string to_string() const;
};

struct Script {
  ScriptScene scene{};
  std::array<std::uint32_t, 2> window{1600, 900};
  float warmup_seconds = 0;
  std::uint32_t timestep_hz = 60;
  float duration_seconds = 0;
  bool overlay = false;
  bool hud = true;
  bool shadow_cache = true;
  bool light_stats = false;
  std::optional<std::string> time{};
  double day_speed = 0;
  std::vector<Keyframe> path{};
  std::vector<Shot> shots{};
  std::vector<ScriptInput> inputs{};
  std::vector<ScriptSnap> snaps{};

  bool operator==(const Script&) const = default;

  // Reads and checks a script text.
  static std::expected<Script, ScriptError> parse(std::string_view text);
  // Nothing, or the first failing check's message.
  static Check validate(const Script& script);
  // Seconds of recorded run: the shots' total, else the longer of the path and the duration.
  static float run_seconds(const Script& script);
  // The scripted camera at script time `t`: the shots' when they form a sequence, else the path's.
  static std::optional<CameraPose> camera_at(const Script& script, float t);
  // The checked shot sequence; none without shots (or with shots that fail the checks).
  static std::optional<Sequence> sequence(const Script& script);
};

// The built-in script of the launcher's preview capture.
inline constexpr std::string_view kPreviewScript =
    "Script(scene: Blank, window: (1920, 1080), warmup_seconds: 1.0, timestep_hz: 60, "
    "duration_seconds: 0.5)";

namespace script {
// Reads the text as one top-level Script record followed by nothing but blanks.
Read<Script> read_record(std::string_view text);
}  // namespace script

// ---- The run clock ----

struct ScriptStep {
  std::optional<CameraPose> camera{};  // the script's own path at `time`
  std::uint32_t step = 0;
  float time = 0;
  bool recording = false;
  bool last = false;
};

class ScriptRun {
 public:
  using Clock = std::chrono::steady_clock;

  // `announce` receives the line that marks the end of the warm-up (standard output when null).
  explicit ScriptRun(Script script, std::ostream* announce = nullptr);

  // Called once per rendered frame with the current instant.
  ScriptStep step(Clock::time_point now);

  const Script& script() const { return script_; }
  ScriptInputQueue& inputs() { return inputs_; }
  bool recording() const { return recording_; }
  std::uint32_t next_step() const { return next_step_; }
  std::uint32_t step_count() const { return step_count_; }
  // The warm-up as whole nanoseconds, rounded to nearest (ties to even), saturated.
  std::chrono::nanoseconds warmup() const { return warmup_; }

 private:
  Script script_{};
  ScriptInputQueue inputs_{};
  bool recording_ = false;
  std::uint32_t next_step_ = 0;
  std::optional<Clock::time_point> warmup_start_{};
  std::uint32_t step_count_ = 0;
  std::chrono::nanoseconds warmup_{0};
  std::ostream* announce_;
};

// Seconds as a duration of whole nanoseconds, rounded to nearest with ties to even; NaN and
// negative values give zero, values beyond the range the largest duration.
std::chrono::nanoseconds seconds_to_duration(float seconds);

}  // namespace qm_render::capture
