#pragma once
// One character's animation state: the motion shown (idle, walk, run, sit-drive) with a
// cross-fade from the previous one, walking and running clips advanced with the ground speed,
// idles over the idle motion, a clip played by name on top, and the smoothed heading. The
// caller owns the scratch buffers, which only grow, so a frame allocates nothing.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "anim/idles.hpp"
#include "anim/sample.hpp"
#include "assets/character.hpp"

namespace anim {

enum class Motion : std::uint8_t { Idle = 0, Walk = 1, Run = 2, SitDrive = 3 };

inline constexpr float kFadeSeconds =
    0.2f;  // motion cross-fade, idle envelope and fade-out, extra clip
inline constexpr float kHeadingSeconds = 0.1f;  // heading smoothing time constant
inline constexpr float kLastExtraTime = 0.9999999f;

// A character set with its four motion clips resolved.
struct MotionSet {
  const qm_assets::CharacterAsset* asset = nullptr;  // borrowed; outlives the set
  qm_assets::ClipRecord idle{};
  qm_assets::ClipRecord walk{};
  qm_assets::ClipRecord run{};        // the walk clip when the set has no "run"
  qm_assets::ClipRecord sit_drive{};  // the idle clip when the set has no "sit-drive"

  // The set, or the first missing name: each required joint in order, then "idle", "walk".
  static std::expected<MotionSet, std::string> create(
      const qm_assets::CharacterAsset& asset, std::span<const std::string_view> required_joints);
  const qm_assets::ClipRecord& clip(Motion motion) const;
};

struct Phase {
  float phase = 0;  // [0, 1)
  Motion motion = Motion::Idle;
};

enum class ExtraState : std::uint8_t { Once = 0, Looping = 1, None = 2 };

// The slot of a clip played by name.
struct ExtraClip {
  std::size_t clip = 0;
  float timer = 0;
  float duration = 0;
  ExtraState state = ExtraState::None;
};

struct LocomotionInput {
  float speed = 0;    // ground speed, the clips' distance units per second
  float heading = 0;  // target facing, radians
  Motion motion = Motion::Idle;
};

// Per-task buffers of Locomotion::pose; each grows to the joint count, new entries identity.
struct PoseScratch {
  std::vector<JointTransform> locals{};
  std::vector<JointTransform> fading{};
  std::vector<JointTransform> extra{};
  std::vector<qm_assets::Mat4> models{};
};

struct Locomotion {
  std::optional<IdlePlayer> idle{};
  ExtraClip extra{};
  Phase current{};
  std::optional<Phase> previous{};
  float fade = 1;     // [0, 1], progress from previous to current
  float heading = 0;  // smoothed facing, radians

  // Advances everything by dt seconds; gives the new smoothed heading.
  float update(const MotionSet& set, const LocomotionInput& input, float dt);
  // The pose of one motion into `out`, with the idle overlay for the idle motion. The overlay
  // is sampled into `scratch`, which grows to out's length.
  void sample(const MotionSet& set, Motion motion, float phase, std::span<JointTransform> out,
              std::vector<JointTransform>& scratch) const;
  // The local transforms, model matrices and skinning palette (joint count entries) with the
  // hand and head attach matrices (2 entries).
  void pose(const MotionSet& set, PoseScratch& scratch, std::span<qm_assets::PaletteMatrix> palette,
            std::span<qm_assets::PaletteMatrix> attach) const;
  // Starts the named clip; false (and nothing changed) while a looping clip plays or when the
  // set has no such clip.
  bool play_clip(const MotionSet& set, std::string_view name, bool looping);
};

}  // namespace anim
