#pragma once
// Fitting of the sun's shadow cascades: one orthographic light view per cascade, built for
// caching. Each cascade is a sphere round a slice of the view (its size does not change as the
// camera turns), its centre snapped to a light-space grid of a tenth of the map (it stays put
// while the camera moves within a cell), and a cascade takes up a turned sun only when it is
// redrawn anyway, or one cascade per frame.

#include <array>
#include <cstdint>
#include <vector>

#include "render/math.hpp"

namespace qm_render::cascades {

// Bounding spheres of the four view slices, per viewport size.
struct SliceSpheres {
  std::array<float, 4> centre_distance{};  // along the camera's forward axis, metres
  std::array<float, 4> radius{};
  std::uint32_t map_size = 0;  // texels across a cascade layer
};

struct CascadeRecord {
  math::Mat4 view_proj{};        // camera-relative world to the cascade's clip space
  math::DVec3 snapped_centre{};  // absolute light-view coordinates
  std::array<std::int32_t, 3> cell{};
  float extent = 0;  // box width and height, metres
  float texel = 0;   // metres across one texel
};

struct CascadeFit {
  std::array<math::Mat4, 4> views{};
  std::array<CascadeRecord, 4> records{};
  std::array<math::Vec3, 4> suns{};  // the sun each cascade was fitted to
};

// A changed shadow caster's bounding sphere, absolute world coordinates.
struct ChangedSphere {
  double x = 0, y = 0, z = 0, radius = 0;
};

// What changed among the static shadow casters since the previous frame.
struct ShadowDirty {
  enum class Kind : std::uint8_t { None, All, Spheres };
  Kind kind = Kind::None;
  std::vector<ChangedSphere> spheres;  // only for Spheres
};

struct CascadeCacheEntry {
  std::uint32_t valid = 0;  // 1 when the static layer holds a drawing
  std::array<std::int32_t, 3> cell{};
  float extent = 0;
  math::Vec3 sun{};
};

// Which static cascade layers hold a drawing, and of what.
struct CascadeCache {
  std::array<CascadeCacheEntry, 4> entries{};
  std::array<std::uint64_t, 4> last_redraw{};  // update counter at each cascade's last redraw
  std::uint64_t counter = 0;
  std::array<std::uint64_t, 4> redraws{};
  std::array<std::uint64_t, 4> reuses{};

  // Advances the counter and decides the redraws of the cascades below `count`; byte i of the
  // result is 1 when cascade i's static layer is redrawn this frame.
  std::array<std::uint8_t, 4> update(const std::array<CascadeRecord, 4>& records,
                                     std::uint64_t count, const std::array<math::Vec3, 4>& suns,
                                     const std::array<math::Mat4, 4>& views,
                                     const ShadowDirty& changes, bool static_cache);
};

SliceSpheres slice_spheres(float fov_y, float aspect, float near,
                           const std::array<float, 4>& splits, std::uint32_t map_size);

// `position` is relative to the scene origin; `origin` is absolute world coordinates.
CascadeRecord fit_one(std::size_t cascade, const math::Mat4& light_view, const SliceSpheres& slices,
                      const math::Vec3& position, const math::Vec3& forward,
                      const math::DVec3& origin);

CascadeFit fit(const CascadeCache& cache, const math::Vec3& static_sun, std::uint64_t count,
               const SliceSpheres& slices, const math::Vec3& position, const math::Vec3& forward,
               const math::DVec3& origin, const ShadowDirty& changes, bool static_cache);

bool need_redraw(const CascadeCache& cache, std::size_t cascade, const CascadeRecord& record,
                 const math::Vec3& sun, const math::Mat4& light_view, const ShadowDirty& changes,
                 bool static_cache);

// The light view of a sun direction: looking from the origin along the light's travel.
math::Mat4 light_view(const math::Vec3& sun);

}  // namespace qm_render::cascades
