/*
 * Fits the sun's shadow cascades for caching. `slice_spheres` bounds each view slice once per
 * viewport; `fit` picks the sun each cascade is fitted to and calls `light_view` and `fit_one`,
 * which snaps the sphere's centre to a light-space grid and builds an orthographic
 * view-projection. `need_redraw` compares a fitted record with the cascade's cache entry and the
 * changed casters. `CascadeCache::update` makes the same test on the records and suns `fit`
 * produced, then stores what was drawn.
 */
#include "render/cascades.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/numeric.hpp"

namespace qm_render::cascades {

namespace {

// Rows 0..2 of a view (its rotation; light views carry no translation) applied in f64.
math::DVec3 light_coords(const math::Mat4& view, double x, double y, double z) {
  math::DVec3 r{};
  for (std::size_t k = 0; k < 3; ++k) {
    r[k] = static_cast<double>(math::at(view, k, 0)) * x +
           static_cast<double>(math::at(view, k, 1)) * y +
           static_cast<double>(math::at(view, k, 2)) * z;
  }
  return r;
}

}  // namespace

// k is the squared ratio of a slice corner's off-axis distance to its depth. The centre h is where
// near and far corners are equally far: (h-n)²+n²k = (f-h)²+f²k gives h = (n+f)(1+k)/2. E.g. 90°
// fov, aspect 1: k=2; near 0.1, split 10 gives h=15.15 ≥ 10, so centre 10 and radius 10·√2 ≈
// 14.14.
SliceSpheres slice_spheres(float fov_y, float aspect, float near,
                           const std::array<float, 4>& splits, std::uint32_t map_size) {
  const float tan_half = std::tan(fov_y / 2.0f);
  const float k = (aspect * aspect + 1.0f) * tan_half * tan_half;
  SliceSpheres s;
  s.map_size = map_size;
  for (std::size_t i = 0; i < 4; ++i) {
    const float slice_near = i == 0 ? near : splits[i - 1];
    // A split below the slice's near end collapses the slice to its near distance.
    const float slice_far = std::max(splits[i], slice_near);
    const float h = (slice_near + slice_far) * (1.0f + k) / 2.0f;
    if (h >= slice_far) {
      s.centre_distance[i] = slice_far;
      s.radius[i] = slice_far * std::sqrt(k);
    } else {
      s.centre_distance[i] = h;
      s.radius[i] = std::sqrt((slice_far - h) * (slice_far - h) + slice_far * slice_far * k);
    }
  }
  return s;
}

math::Mat4 light_view(const math::Vec3& sun) {
  // A sun almost straight up or down would lie along the usual up axis, so z is taken instead.
  const math::Vec3 up = std::abs(sun[1]) > 0.999f ? math::Vec3{0, 0, 1} : math::Vec3{0, 1, 0};
  return math::look_at({0, 0, 0}, {-sun[0], -sun[1], -sun[2]}, up);
}

CascadeRecord fit_one(std::size_t i, const math::Mat4& view, const SliceSpheres& slices,
                      const math::Vec3& position, const math::Vec3& forward,
                      const math::DVec3& origin) {
  const std::uint32_t size = slices.map_size;
  // The sphere's diameter fills size-margin texels, leaving margin texels spare, and the grid cell
  // is margin texels wide. Snapping then moves the centre at most half a cell, and the sphere
  // stays inside the map. E.g. size 2048, radius 10: margin 204, extent ≈ 22.21 m, step ≈ 2.21 m.
  const std::uint32_t margin = size / 10;
  const auto sf = static_cast<float>(size);
  const float extent = 2.0f * slices.radius[i] * sf / static_cast<float>(size - margin);
  const float texel = extent / sf;
  const double step = static_cast<double>(static_cast<float>(margin) * texel);

  const float d = slices.centre_distance[i];
  const math::Vec3 c{position[0] + forward[0] * d, position[1] + forward[1] * d,
                     position[2] + forward[2] * d};
  // Snapping is done in absolute coordinates in f64, so the grid stays fixed in the world when the
  // scene origin moves.
  const math::DVec3 light =
      light_coords(view, static_cast<double>(c[0]) + origin[0],
                   static_cast<double>(c[1]) + origin[1], static_cast<double>(c[2]) + origin[2]);
  CascadeRecord r;
  for (std::size_t k = 0; k < 3; ++k) {
    const double rounded = std::round(light[k] / step);
    r.cell[k] = qm::saturate_cast<std::int32_t>(rounded);
    r.snapped_centre[k] = step * rounded;
  }
  // The projection takes camera-relative positions, so the snapped centre is shifted back by the
  // origin's light coordinates.
  const math::DVec3 o = light_coords(view, origin[0], origin[1], origin[2]);
  const math::Vec3 rel{static_cast<float>(r.snapped_centre[0] - o[0]),
                       static_cast<float>(r.snapped_centre[1] - o[1]),
                       static_cast<float>(r.snapped_centre[2] - o[2])};
  const float half = extent / 2.0f;
  // Depth 0 is half an extent below the centre in light z and depth 1 is half an extent plus 100 m
  // above it, so casters up to 100 m sunward of the box are drawn.
  const float depth = extent + 100.0f;
  const math::Mat4 proj{2.0f / extent,
                        0,
                        0,
                        0,  //
                        0,
                        2.0f / extent,
                        0,
                        0,  //
                        0,
                        0,
                        1.0f / depth,
                        0,  //
                        -2.0f * rel[0] / extent,
                        -2.0f * rel[1] / extent,
                        (half - rel[2]) / depth,
                        1};
  r.view_proj = math::mat4_mul(proj, view);
  r.extent = extent;
  r.texel = texel;
  return r;
}

bool need_redraw(const CascadeCache& cache, std::size_t i, const CascadeRecord& record,
                 const math::Vec3& sun, const math::Mat4& view, const ShadowDirty& changes,
                 bool static_cache) {
  // Without the static cache every cascade is drawn every frame.
  if (!static_cache) return true;
  const CascadeCacheEntry& entry = cache.entries[i];
  if (entry.valid == 0) return true;
  // Extent and cell are compared exactly: a changed viewport or a cell step means the stored
  // drawing covers another box.
  if (record.extent != entry.extent || record.cell != entry.cell) return true;
  if (sun != entry.sun) return true;
  if (changes.kind == ShadowDirty::Kind::All) return true;
  if (changes.kind == ShadowDirty::Kind::Spheres) {
    // Each changed sphere is tested against the box grown by its radius on every side, with the
    // same 100 m sunward reach as the projection.
    const double half = static_cast<double>(record.extent) * 0.5;
    const auto& [cx, cy, cz] = record.snapped_centre;
    for (const ChangedSphere& s : changes.spheres) {
      const math::DVec3 l = light_coords(view, s.x, s.y, s.z);
      // The box reaches 100 m beyond the sphere toward the sun (light z grows sunward).
      if (std::abs(l[0] - cx) <= half + s.radius && cz - half - s.radius <= l[2] &&
          l[2] <= cz + half + 100.0 + s.radius && std::abs(l[1] - cy) <= half + s.radius) {
        return true;
      }
    }
  }
  return false;
}

CascadeFit fit(const CascadeCache& cache, const math::Vec3& static_sun, std::uint64_t count,
               const SliceSpheres& slices, const math::Vec3& position, const math::Vec3& forward,
               const math::DVec3& origin, const ShadowDirty& changes, bool static_cache) {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, 4));
  CascadeFit f;
  if (!static_cache) {
    f.suns.fill(static_sun);
  } else {
    // Among drawn cascades below `count` that still hold an old sun, the least recently redrawn
    // one (4 when none) takes the new sun. Only one per frame changes this way.
    std::size_t adopt = 4;
    for (std::size_t i = 0; i < n; ++i) {
      const CascadeCacheEntry& e = cache.entries[i];
      if (e.valid == 0 || e.sun == static_sun) continue;
      if (adopt == 4 || cache.last_redraw[i] < cache.last_redraw[adopt]) adopt = i;
    }
    for (std::size_t i = 0; i < 4; ++i) {
      const CascadeCacheEntry& e = cache.entries[i];
      // Undrawn layers and the adopted cascade use the current sun; the others keep their
      // drawing's sun.
      f.suns[i] = (e.valid == 0 || i == adopt) ? static_sun : e.sun;
    }
  }
  const auto fit_cascade = [&](std::size_t i) {
    f.views[i] = light_view(f.suns[i]);
    f.records[i] = fit_one(i, f.views[i], slices, position, forward, origin);
  };
  for (std::size_t i = 0; i < 4; ++i) fit_cascade(i);
  // A cascade whose old-sun fit must be redrawn anyway is refitted to the current sun, since the
  // drawing is renewed either way.
  for (std::size_t i = 0; i < n; ++i) {
    if (f.suns[i] == static_sun) continue;
    if (need_redraw(cache, i, f.records[i], f.suns[i], f.views[i], changes, static_cache)) {
      f.suns[i] = static_sun;
      fit_cascade(i);
    }
  }
  return f;
}

std::array<std::uint8_t, 4> CascadeCache::update(const std::array<CascadeRecord, 4>& records,
                                                 std::uint64_t count,
                                                 const std::array<math::Vec3, 4>& suns,
                                                 const std::array<math::Mat4, 4>& views,
                                                 const ShadowDirty& changes, bool static_cache) {
  // The counter is advanced first, so a cascade redrawn this call carries a `last_redraw` above
  // every earlier one, which `fit` uses to pick the oldest.
  ++counter;
  std::array<std::uint8_t, 4> flags{};
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, 4));
  // Cascades from `count` up are neither redrawn nor counted as reused.
  for (std::size_t i = 0; i < n; ++i) {
    if (need_redraw(*this, i, records[i], suns[i], views[i], changes, static_cache)) {
      entries[i] = {
          .valid = 1, .cell = records[i].cell, .extent = records[i].extent, .sun = suns[i]};
      last_redraw[i] = counter;
      ++redraws[i];
      flags[i] = 1;
    } else {
      ++reuses[i];
    }
  }
  return flags;
}

}  // namespace qm_render::cascades
