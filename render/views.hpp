#pragma once
// The camera record every camera source hands the frame (the rig, the preview views, the
// stress scene's orbit, the streamed world), and the two preview views.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

namespace qm_render {

using Vec3f = std::array<float, 3>;
using Instant = std::chrono::steady_clock::time_point;

struct CameraView {
  // Filled by the streamed world (its frame of reference); zero in every view made here.
  std::array<std::uint64_t, 5> lead{};
  Vec3f eye{};
  Vec3f target{};  // the point looked at
  float far = 0;   // far clipping distance
  // The point the preview views mark (the target raised by 1.0); absent from the rig's view.
  std::optional<Vec3f> anchor{};
  float time = 0;  // seconds on the scene clock
  std::uint64_t trail = 0;

  bool operator==(const CameraView&) const = default;
};

// The preview view settings of a loaded scene.
struct ViewSpec {
  Instant start{};     // the clock the views count from
  float distance = 0;  // the orbit's radius
  float height = 0;    // the eye's height above the centre
  float period = 0;    // seconds per turn of the orbit
  float far = 0;       // far clipping distance
  Vec3f centre{};

  bool operator==(const ViewSpec&) const = default;
};

// A scripted camera: eye and target used as given.
struct ViewPose {
  Vec3f eye{};
  Vec3f target{};

  bool operator==(const ViewPose&) const = default;
};

namespace views {

// A fixed view at 45 degrees: eye centre + (0.70710677 d, h, 0.70710677 d), looking at the
// centre; `now` gives the view's time.
CameraView fixed(const ViewSpec& spec, Instant now);
// The orbit: one turn per period starting on the +x side, or the pose when one is given. A
// period that is not a positive finite number keeps the eye at angle 0.
CameraView orbit(const ViewSpec& spec, const std::optional<ViewPose>& pose, Instant now);

}  // namespace views

}  // namespace qm_render
