#pragma once
// This frame's camera and day sample as the two uniforms the scene writes (the scene frame
// and the sky), and the fixed star field. Everything here is a pure function: the scene keeps
// the previous camera that `pack_frame` hands back and passes it in the next frame.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "render/lights/lighting.hpp"
#include "render/math.hpp"
#include "render/records.hpp"
#include "render/taa.hpp"

namespace qm_render::lights {

// This frame's camera as the scene hands it to the packers. Positions are f32 relative to the
// scene's floating origin.
struct SceneCamera {
  math::DVec3 origin{};  // world coordinates of the origin
  math::Vec3 eye{};
  math::Vec3 target{};
  float far = 0;                       // metres
  std::optional<math::Vec3> canopy{};  // the canopy fade's aim point, while the fade is on
  float wind_clock = 0;                // seconds
  std::array<float, 2> wind_tile{};    // the global tile of the origin the wind is evaluated in
};

// Last frame's camera, in world coordinates so that it survives a move of the origin.
struct PreviousCamera {
  bool known = false;
  math::DVec3 eye{};
  math::DVec3 target{};
  float far = 0;
  float aspect = 0;
  float wind_clock = 0;

  bool operator==(const PreviousCamera&) const = default;
};

// This frame's view as both uniforms take it.
struct ViewFrame {
  math::Mat4 view_proj{};                       // jittered
  math::Mat4 unjittered{};                      // for culling, the inverse and next frame
  math::Vec3 forward{};                         // unit
  std::array<float, 2> clip_jitter{};           // what the jitter adds to clip x and y per w
  std::array<std::uint32_t, 2> viewport{1, 1};  // pixels, each side at least 1
  float aspect = 1;
};

// The view of `camera` in a viewport (a side of 0 counts as 1), moved by `jitter` pixels
// (x right, y down).
ViewFrame view_frame(const SceneCamera& camera, std::array<float, 2> jitter,
                     std::array<std::uint32_t, 2> viewport);

struct FramePack {
  Frame frame;
  ViewFrame view;
  TaaView taa;              // this frame's inverse, last frame's matrix, whether they line up
  PreviousCamera previous;  // this frame's camera, for the next
};

// The scene frame uniform. `motion_vectors`: the scene writes motion vectors for temporal
// anti-aliasing. Last frame's matrix comes from `previous` only when it is known and had this
// frame's aspect; otherwise it is this frame's jitter-free matrix and does not line up.
FramePack pack_frame(const SceneCamera& camera, std::array<float, 2> jitter,
                     std::array<std::uint32_t, 2> viewport, const lighting::DaySample& day,
                     const PreviousCamera& previous, bool motion_vectors);

// The sky uniform for this frame's view. `clock`: the scene's clock in seconds.
SkyUniform pack_sky(const ViewFrame& view, const lighting::DaySample& day, bool airless,
                    double clock);

// The clouds' drift in noise units: 0.006 a second, wrapped into [0, 256].
float cloud_drift(double clock);

// One star of the "stars" vertex buffer, stepped per instance (locations 0, 1, 2).
struct Star {
  std::array<float, 3> direction{};  // unit, y up
  float size = 0;                    // in units of `SkyUniform::stars.y` pixels
  std::array<float, 3> tint{};       // linear

  bool operator==(const Star&) const = default;
};
static_assert(sizeof(Star) == 28 && offsetof(Star, size) == 12 && offsetof(Star, tint) == 16);

inline constexpr std::size_t kStarCount = 1100;
inline constexpr std::uint32_t kStarSeed = 154;

// The fixed star field: the same bytes on every run.
std::array<Star, kStarCount> star_field();

}  // namespace qm_render::lights
