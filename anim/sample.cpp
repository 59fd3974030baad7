#include "anim/sample.hpp"

#include <algorithm>
#include <cmath>

#include "base/numeric.hpp"

namespace anim {

JointTransform blend_transform(const JointTransform& a, const JointTransform& b, float t) {
  JointTransform r;
  for (int i = 0; i < 3; ++i) {
    r.translation[i] = a.translation[i] + (b.translation[i] - a.translation[i]) * t;
    r.scale[i] = a.scale[i] + (b.scale[i] - a.scale[i]) * t;
  }
  float dot = 0;
  for (int i = 0; i < 4; ++i) dot += a.rotation[i] * b.rotation[i];
  const float sign = dot < 0.0f ? -1.0f : 1.0f;
  std::array<float, 4> q{};
  float length_sq = 0;
  for (int i = 0; i < 4; ++i) {
    q[i] = a.rotation[i] + (sign * b.rotation[i] - a.rotation[i]) * t;
    length_sq += q[i] * q[i];
  }
  const float length = std::sqrt(length_sq);
  if (length < 0.000001f) {
    r.rotation = a.rotation;
  } else {
    for (int i = 0; i < 4; ++i) r.rotation[i] = q[i] / length;
  }
  return r;
}

void blend_transforms(std::span<JointTransform> a, std::span<const JointTransform> b, float t) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) a[i] = blend_transform(a[i], b[i], t);
}

FramePair frame_pair(std::uint32_t frame_count, float position) {
  const std::uint32_t last = frame_count == 0 ? 0 : frame_count - 1;
  const auto i = qm::floor_to<std::uint32_t>(position);
  FramePair f;
  f.a = std::min(i, last);
  if (i < last) {
    f.b = f.a + 1;
    f.fraction = position - static_cast<float>(f.a);
  } else {
    f.b = last;
    f.fraction = 0.0f;
  }
  return f;
}

void sample_clip(const CharacterAsset& set, const ClipRecord& clip, float t,
                 std::span<JointTransform> out) {
  const float time = clip.loops() ? t - std::floor(t) : std::clamp(t, 0.0f, 1.0f);
  const float position = time * clip.duration * qm_assets::kClipSampleRate;
  const FramePair f = frame_pair(clip.frame_count, position);
  const std::uint64_t joints = set.joint_count();
  const std::uint64_t start_a = std::uint64_t{clip.first_sample} + std::uint64_t{f.a} * joints;
  const std::uint64_t start_b = std::uint64_t{clip.first_sample} + std::uint64_t{f.b} * joints;
  if (clip.frame_count == 0 || start_a + joints > set.samples.size() ||
      start_b + joints > set.samples.size()) {
    // Only an unvalidated set gets here: show the rest pose instead of reading past SMPL.
    const auto rest = set.rest_pose();
    std::copy_n(rest.begin(), std::min(rest.size(), out.size()), out.begin());
    return;
  }
  const std::size_t n = std::min<std::size_t>(joints, out.size());
  for (std::size_t j = 0; j < n; ++j) {
    out[j] = blend_transform(set.samples[start_a + j], set.samples[start_b + j], f.fraction);
  }
}

}  // namespace anim
