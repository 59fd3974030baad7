#include "anim/locomotion.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace anim {

namespace {

// Cycles per second of a clip at its own pace. A duration that is not a number stands still;
// an infinite one gives 0 as well.
float own_rate(float duration) {
  if (std::isnan(duration)) return 0.0f;
  return 1.0f / std::max(duration, kMinDuration);
}

// The fractional part, kept in [0, 1): rounding can give exactly 1 and a non-finite phase
// would never recover.
float wrap_phase(float x) {
  const float f = x - std::floor(x);
  return f >= 0.0f && f < 1.0f ? f : 0.0f;
}

template <class T>
void grow(std::vector<T>& list, std::size_t n, const T& fill) {
  if (list.size() < n) list.resize(n, fill);
}

}  // namespace

std::expected<MotionSet, std::string> MotionSet::create(
    const qm_assets::CharacterAsset& asset, std::span<const std::string_view> required_joints) {
  for (const std::string_view name : required_joints) {
    if (!asset.joint_index(name)) return std::unexpected(std::string(name));
  }
  const auto idle = asset.clip("idle");
  if (!idle) return std::unexpected(std::string("idle"));
  const auto walk = asset.clip("walk");
  if (!walk) return std::unexpected(std::string("walk"));
  MotionSet set;
  set.asset = &asset;
  set.idle = *idle;
  set.walk = *walk;
  set.run = asset.clip("run").value_or(*walk);
  set.sit_drive = asset.clip("sit-drive").value_or(*idle);
  return set;
}

const qm_assets::ClipRecord& MotionSet::clip(Motion motion) const {
  switch (motion) {
    case Motion::Walk: return walk;
    case Motion::Run: return run;
    case Motion::SitDrive: return sit_drive;
    case Motion::Idle: break;
  }
  return idle;
}

float Locomotion::update(const MotionSet& set, const LocomotionInput& input, float dt) {
  // 1. Motion change.
  if (input.motion != current.motion) {
    const bool keep_phase =
        set.clip(current.motion).stride > 0.0f && set.clip(input.motion).stride > 0.0f;
    previous = current;
    current = Phase{keep_phase ? current.phase : 0.0f, input.motion};
    fade = 0;
  }
  // 2. Phases.
  const auto advance = [&](Phase& p) {
    const qm_assets::ClipRecord& clip = set.clip(p.motion);
    const float base = own_rate(clip.duration);
    float rate = base;
    if (input.speed > 0.0f && clip.stride > 0.0f)
      rate = std::clamp(input.speed / clip.stride, 0.25f * base, 3.0f * base);
    p.phase = wrap_phase(p.phase + rate * dt);
  };
  if (previous) advance(*previous);
  advance(current);
  // 3. Cross-fade.
  if (previous) {
    fade += dt / kFadeSeconds;
    if (fade >= 1.0f) {
      fade = 1.0f;
      previous.reset();
    }
  }
  // 4. Idles.
  if (idle) {
    IdlePlayer& p = *idle;
    if (p.state != IdleState::Waiting) {
      if (current.motion != Motion::Idle && p.state == IdleState::Playing) {
        p.state = IdleState::Fading;
        p.elapsed += dt;
        p.fading = dt;
      } else {
        p.elapsed += dt;
        if (p.state == IdleState::Fading) p.fading += dt;
      }
      const float duration = p.current < p.idles.size() ? p.idles[p.current].duration : 0.0f;
      if (p.elapsed >= duration || (p.state == IdleState::Fading && p.fading >= kFadeSeconds)) {
        p.state = IdleState::Waiting;
        p.pick_next();
      }
    } else if (current.motion == Motion::Idle) {
      p.wait -= dt;
      if (p.wait <= 0.0f) {
        p.state = IdleState::Playing;
        p.current = p.next;
        p.elapsed = -p.wait;
        p.fading = 0;
      }
    }
  }
  // 5. Extra clip.
  if (extra.state != ExtraState::None) {
    extra.timer += dt;
    if (extra.state == ExtraState::Once && extra.timer >= extra.duration)
      extra.state = ExtraState::None;
  }
  // 6. Heading: the signed difference in [-pi, pi), approached exponentially. A target or step
  // that is not finite leaves the heading as it is, and a heading that is not finite takes the
  // target, so one bad frame cannot leave the character's rows undrawable for good.
  constexpr float pi = std::numbers::pi_v<float>;
  const float approach = 1.0f - std::exp(-dt / kHeadingSeconds);
  if (!std::isfinite(input.heading) || !std::isfinite(approach)) return heading;
  if (!std::isfinite(heading)) heading = input.heading;
  float d = std::fmod(input.heading - heading + pi, 2.0f * pi);
  if (d < 0.0f) d += 2.0f * pi;
  d -= pi;
  heading += approach * d;
  return heading;
}

void Locomotion::sample(const MotionSet& set, Motion motion, float phase,
                        std::span<JointTransform> out, std::vector<JointTransform>& scratch) const {
  const qm_assets::CharacterAsset& asset = *set.asset;
  sample_clip(asset, set.clip(motion), phase, out);
  if (motion != Motion::Idle || !idle || idle->state == IdleState::Waiting) return;
  const IdlePlayer& p = *idle;
  if (p.current >= p.idles.size()) return;
  const Idle& current_idle = p.idles[p.current];
  if (current_idle.clip >= asset.clips.size()) return;
  const float envelope = std::clamp(
      std::min((current_idle.duration - p.elapsed) / kFadeSeconds, p.elapsed / kFadeSeconds), 0.0f,
      1.0f);
  const float fading =
      p.state == IdleState::Fading ? std::max(1.0f - p.fading / kFadeSeconds, 0.0f) : 1.0f;
  grow(scratch, out.size(), JointTransform{});
  const std::span<JointTransform> idle_pose(scratch.data(), out.size());
  sample_clip(asset, asset.clips[current_idle.clip],
              p.elapsed / std::max(current_idle.duration, kMinDuration), idle_pose);
  const float weight = envelope * fading;
  if (!current_idle.mask) {
    blend_transforms(out, idle_pose, weight);
    return;
  }
  const auto& mask = *current_idle.mask;
  const std::size_t n = std::min(out.size(), mask.size());
  for (std::size_t j = 0; j < n; ++j) {
    if (mask[j] == 1) out[j] = blend_transform(out[j], idle_pose[j], weight);
  }
}

void Locomotion::pose(const MotionSet& set, PoseScratch& scratch,
                      std::span<qm_assets::PaletteMatrix> palette,
                      std::span<qm_assets::PaletteMatrix> attach) const {
  const qm_assets::CharacterAsset& asset = *set.asset;
  const std::size_t n = asset.joint_count();
  grow(scratch.locals, n, JointTransform{});
  grow(scratch.fading, n, JointTransform{});
  grow(scratch.extra, n, JointTransform{});
  grow(scratch.models, n, qm_assets::kIdentityMat4);
  const std::span<JointTransform> locals(scratch.locals.data(), n);
  const std::span<JointTransform> second(scratch.fading.data(), n);
  const std::span<JointTransform> extra_pose(scratch.extra.data(), n);
  // The extra list doubles as the idle overlay's scratch: the extra clip is sampled after.
  if (!previous) {
    sample(set, current.motion, current.phase, locals, scratch.extra);
  } else {
    sample(set, previous->motion, previous->phase, locals, scratch.extra);
    sample(set, current.motion, current.phase, second, scratch.extra);
    blend_transforms(locals, second, fade);
  }
  if (extra.state != ExtraState::None && extra.clip < asset.clips.size()) {
    const float t =
        std::clamp(extra.timer / std::max(extra.duration, kMinDuration), 0.0f, kLastExtraTime);
    sample_clip(asset, asset.clips[extra.clip], t, extra_pose);
    const float a =
        extra.state == ExtraState::Looping ? 1.0f : (extra.duration - extra.timer) / kFadeSeconds;
    const float weight = std::clamp(std::min(a, extra.timer / kFadeSeconds), 0.0f, 1.0f);
    blend_transforms(locals, extra_pose, weight);
  }
  const std::span<qm_assets::Mat4> models(scratch.models.data(), n);
  asset.model_poses(locals, models);
  asset.palette(models, palette, attach);
}

bool Locomotion::play_clip(const MotionSet& set, std::string_view name, bool looping) {
  if (extra.state == ExtraState::Looping) return false;
  const auto index = set.asset->clip_index(name);
  if (!index) return false;
  extra = ExtraClip{*index, 0.0f, set.asset->clips[*index].duration,
                    looping ? ExtraState::Looping : ExtraState::Once};
  return true;
}

}  // namespace anim
