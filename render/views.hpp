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

// Seconds from `start` until now.
inline double seconds_since(Instant start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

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

// The streamed world's frame of reference, carried in a view's lead and trail words: what the
// world update puts there and every later reader takes out. A view whose words are all zero
// (every view not made by the world) reads as the origin (0, 0, 0) with no shift.
struct WorldFrame {
  Vec3f focus{};                        // the focus relative to the home corner, y = 0
  float reach_scale = 0;                // load reach / 64; 0 for a space loaded whole
  std::array<double, 3> home_corner{};  // world position of the home cell's corner
  std::array<float, 2> origin_shift{};  // x and z of the shift the relative frame applies

  bool operator==(const WorldFrame&) const = default;
};

namespace world_frame {

// Writes the frame into the view's lead and trail words; nothing else of the view changes.
void pack(const WorldFrame& frame, CameraView& view);
WorldFrame read(const CameraView& view);

}  // namespace world_frame

}  // namespace qm_render
