#pragma once
// Camera paths, shots with their cues, and the playback of a checked shot sequence.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "render/capture/notation.hpp"

namespace qm_render::capture {

using Vec3 = std::array<float, 3>;

struct CameraPose {
  Vec3 position{};
  Vec3 target{};
  bool operator==(const CameraPose&) const = default;
};

// A rule check: nothing, or the message of the first rule broken.
using Check = std::expected<void, std::string>;

struct Keyframe {
  float time = 0;
  Vec3 position{};
  Vec3 target{};

  bool operator==(const Keyframe&) const = default;

  static Check check_path(std::span<const Keyframe> path);
  // The pose at `t` (never NaN); none only for an empty path.
  static std::optional<CameraPose> sample_path(std::span<const Keyframe> path, float t);
};

// A cell of the world's roof grid.
using RoofTile = std::array<std::int64_t, 2>;

struct RoofMode {
  enum class Kind : std::uint8_t { Auto, On, Cutaway };
  Kind kind = Kind::Auto;
  std::vector<RoofTile> tiles{};  // Cutaway only

  bool operator==(const RoofMode&) const = default;
};

struct SoundEvent {
  std::string sound{};
  std::optional<std::array<std::int64_t, 2>> at;  // (x, z) in whole world units
  bool operator==(const SoundEvent&) const = default;
};
struct MarkerEvent {
  std::string name{};
  bool operator==(const MarkerEvent&) const = default;
};
struct RoofsEvent {
  RoofMode mode{};
  bool operator==(const RoofsEvent&) const = default;
};
struct DoorEvent {
  std::string prop{};
  bool open = false;
  bool operator==(const DoorEvent&) const = default;
};

// Variant order is the declared order: Sound, Marker, Roofs, Door.
using Event = std::variant<SoundEvent, MarkerEvent, RoofsEvent, DoorEvent>;

struct Cue {
  float at = 0;  // seconds into the shot
  Event event{};
  bool operator==(const Cue&) const = default;
};

struct ShotClock {
  std::string start{};
  std::string end{};
  bool operator==(const ShotClock&) const = default;
};

struct Shot {
  std::string name{};
  float duration_seconds = 0;
  std::optional<ShotClock> clock{};
  RoofMode roofs{};
  std::vector<Keyframe> path{};
  std::vector<Cue> events{};

  bool operator==(const Shot&) const = default;
};

struct SequenceSample {
  std::optional<double> time_of_day{};  // minutes after midnight, [0, 1440)
  std::size_t shot = 0;
  CameraPose pose{};
  float shot_time = 0;
};

struct TimelineEntry {
  std::size_t shot = 0;
  float time = 0;  // seconds from the start of the sequence
  Event event{};
};

// A Sound or Marker event handed out by a step, with its shot.
struct ShotEvent {
  std::size_t shot = 0;
  Event event{};
};

struct SequencePlayer;

// Shots that passed every rule of `check`: at least one, each with a path and a positive
// duration.
class Sequence {
 public:
  static std::expected<Sequence, std::string> check(std::vector<Shot> shots);

  const std::vector<Shot>& shots() const { return shots_; }
  // The sum of the durations, added in order in 32-bit floats.
  float total_seconds() const;

  // `t` finite and zero or more.
  SequenceSample sample(float t) const;
  const RoofMode& roofs_at(float t) const;

  static SequencePlayer timeline(Sequence sequence);

  // Dispatches the entries due by `t` and samples the sequence there; none once the sequence
  // has ended. Sound and Marker events are appended to `events`. `last` marks the run's final
  // step: the entries still waiting (a cue at the very end of the last shot) are dispatched
  // then too and the sequence ends, while the frame keeps its sample.
  static std::optional<SequenceSample> step(SequencePlayer& player, float t,
                                            std::vector<ShotEvent>& events, bool last = false);

 private:
  explicit Sequence(std::vector<Shot> shots) : shots_(std::move(shots)) {}
  struct Place {
    std::size_t shot{};
    float shot_time{};
  };
  Place find(float t) const;

  std::vector<Shot> shots_{};
};

struct SequencePlayer {
  Sequence sequence;
  std::vector<TimelineEntry> timeline{};
  RoofMode roofs{};
  std::map<std::string, bool, std::less<>> doors{};  // prop ID to open flag
  std::size_t next = 0;
  bool finished = false;
};

// ---- Reading (record readers over the notation) ----
Read<Keyframe> read_keyframe(Reader& r);
Read<std::vector<Keyframe>> read_path(Reader& r);
Read<RoofMode> read_roof_mode(Reader& r);
Read<Event> read_event(Reader& r);
Read<Cue> read_cue(Reader& r);
Read<Shot> read_shot(Reader& r);

}  // namespace qm_render::capture
