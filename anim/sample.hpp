#pragma once
// Clip sampling and transform blending. Clips hold 30 samples per second, frame-major; a pose
// is one JointTransform per joint of the character's skeleton.

#include <span>

#include "assets/character.hpp"

namespace anim {

using qm_assets::CharacterAsset;
using qm_assets::ClipRecord;
using qm_assets::JointTransform;

// Durations are floored here before anything divides by them.
inline constexpr float kMinDuration = 1.0f / 8388608.0f;  // 2^-23 s

// Translation and scale linearly; rotation by normalised linear interpolation along the
// shorter arc (keeps a's rotation when the blend nearly cancels).
JointTransform blend_transform(const JointTransform& a, const JointTransform& b, float t);
// Blends `a` toward `b` in place, over the shorter of the two lengths.
void blend_transforms(std::span<JointTransform> a, std::span<const JointTransform> b, float t);

// The pose of `clip` at normalised time t: the fractional part of t for a looping clip, t
// clamped to [0, 1] otherwise. Writes the joints below the smaller of the joint count and
// out's length.
void sample_clip(const CharacterAsset& set, const ClipRecord& clip, float t,
                 std::span<JointTransform> out);

// The two frames and the fraction between them of a clip with `frame_count` frames at sample
// position `position` (seconds x 30). A non-finite or negative position saturates (NaN gives
// frame 0), and a looping clip never wraps from its last frame back to its first.
struct FramePair {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  float fraction = 0;
};
FramePair frame_pair(std::uint32_t frame_count, float position);

}  // namespace anim
