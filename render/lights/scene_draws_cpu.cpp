/*
 * Works out, without the device, the per-frame answers that the scene's draw preparation needs.
 * The static path runs from `shadow_change_set` through `changed_sphere` into a `ShadowDirty`,
 * which `point_changes` turns into the point lights' form. The moving path runs from
 * `moving_casters` through `nearest_caster` into `caster_ranges`, whose entries `cascade_flags`
 * then reads together with the redraw and last-frame marks. None of the functions keep state
 * between calls: each answer depends only on its arguments.
 */
#include "render/lights/scene_draws_cpu.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "render/frame_math.hpp"
#include "render/scene/draws.hpp"
#include "render/scene/instances.hpp"

namespace qm_render::lights {

namespace {

// A record counts toward the static change set only if it casts shadows and is not a character;
// characters go through the moving-caster path instead.
bool static_caster(const GpuInstance& r) {
  return (r.flags & instance_flags::CASTS_SHADOW) != 0 &&
         (r.flags & instance_flags::CHARACTER) == 0;
}

// tan 20°: half the frame's vertical field of view.
constexpr float kDrawTanHalfFov = 0.36397023F;

}  // namespace

// Each world coordinate i is row i dotted with the mesh sphere's centre, plus that row's
// translation, the origin offset and the scene origin. The radius scale is the largest row length
// of the 3 × 3 part; for example, rows scaled by 2, 1 and 3 give a factor of 3, so a mesh radius
// of 1.5 becomes 4.5.
cascades::ChangedSphere changed_sphere(const GpuInstance& r, const GpuMesh& mesh,
                                       const std::array<float, 4>& offset,
                                       const math::DVec3& origin) {
  // The sum is taken in double so that a large scene origin does not swamp the mesh-local centre
  // and the row terms.
  std::array<double, 3> centre{};
  double largest = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& row = r.rows[i];
    centre[i] = double{row[0]} * mesh.sphere[0] + double{row[1]} * mesh.sphere[1] +
                double{row[2]} * mesh.sphere[2] + row[3] + offset[i] + origin[i];
    // This keeps the squared row length, so only one square root is taken at the end.
    largest = std::max(largest,
                       double{row[0]} * row[0] + double{row[1]} * row[1] + double{row[2]} * row[2]);
  }
  return {.x = centre[0],
          .y = centre[1],
          .z = centre[2],
          .radius = double{mesh.sphere[3]} * std::sqrt(largest)};
}

cascades::ShadowDirty shadow_change_set(const std::optional<math::DVec3>& last_origin,
                                        const math::DVec3& origin,
                                        std::span<const GpuInstance> touched,
                                        const MeshLookup& mesh,
                                        std::span<const std::array<float, 4>> origins) {
  // Wraps the single span in a one-element array of spans so that both overloads share one body;
  // the array lives until the call returns.
  const std::array parts{touched};
  return shadow_change_set(last_origin, origin,
                           std::span<const std::span<const GpuInstance>>(parts), mesh, origins);
}

cascades::ShadowDirty shadow_change_set(const std::optional<math::DVec3>& last_origin,
                                        const math::DVec3& origin,
                                        std::span<const std::span<const GpuInstance>> touched,
                                        const MeshLookup& mesh,
                                        std::span<const std::array<float, 4>> origins) {
  using Kind = cascades::ShadowDirty::Kind;
  // With no origin from last frame, nothing drawn before can be reused, so everything is dirty
  // whatever changed.
  if (!last_origin) return {.kind = Kind::All, .spheres = {}};
  // This is true when at least one touched record, in any of the spans, is a static caster.
  const bool any_left = std::ranges::any_of(touched, [](std::span<const GpuInstance> part) {
    return std::ranges::any_of(part, static_caster);
  });
  // When the origin moved, no spheres are built: any static caster change marks everything, and
  // otherwise the set is None.
  if (*last_origin != origin) return {.kind = any_left ? Kind::All : Kind::None, .spheres = {}};
  // Same origin and no static caster touched gives a default-built `ShadowDirty`.
  if (!any_left) return {};
  cascades::ShadowDirty set{.kind = Kind::Spheres, .spheres = {}};
  for (const std::span<const GpuInstance> part : touched) {
    for (const GpuInstance& r : part) {
      if (!static_caster(r)) continue;
      const GpuMesh* m = mesh(r.mesh);
      // A mesh id that resolves to nothing, or an origin index past the table, leaves the sphere
      // unknown. The whole set then becomes All, and the spheres already gathered are dropped.
      if (m == nullptr || r.origin >= origins.size()) return {.kind = Kind::All, .spheres = {}};
      set.spheres.push_back(changed_sphere(r, *m, origins[r.origin], origin));
    }
  }
  return set;
}

std::optional<std::vector<point::ChangeSphere>> point_changes(const cascades::ShadowDirty& set) {
  // All becomes `nullopt`. A None set as `shadow_change_set` builds it has no spheres, so it gives
  // an empty vector.
  if (set.kind == cascades::ShadowDirty::Kind::All) return std::nullopt;
  std::vector<point::ChangeSphere> out;
  out.reserve(set.spheres.size());
  for (const cascades::ChangedSphere& s : set.spheres)
    out.push_back({.centre = {s.x, s.y, s.z}, .radius = s.radius});
  return out;
}

CasterReach caster_reach(const std::array<float, 3>& thresholds) {
  // The thresholds are read out of order: index 0 feeds `far_pair`, index 1 `near_pair` and index
  // 2 `cap`. For example, {30, 60, 60} gives near 60, far 30 and cap 60.
  return {.near_pair = thresholds[1], .far_pair = thresholds[0], .cap = thresholds[2]};
}

std::vector<math::Vec3> moving_casters(const scene::DrawList& list,
                                       std::span<const GpuInstance> instances,
                                       std::span<const std::array<float, 4>> origins) {
  std::vector<math::Vec3> out;
  const auto& candidates = list.candidates();
  // Takes every candidate from the first character batch to the end of the list.
  for (std::size_t c = list.character_start().first; c < candidates.size(); ++c) {
    const Candidate& cd = candidates[c];
    // Only submesh 0 is taken, so an instance with several submeshes gives one position; a
    // candidate whose instance index is out of range is skipped.
    if (cd.submesh != 0 || cd.instance >= instances.size()) continue;
    const GpuInstance& r = instances[cd.instance];
    if ((r.flags & instance_flags::CASTS_SHADOW) == 0 || (r.flags & instance_flags::HIDDEN) != 0)
      continue;
    // An origin index past the table falls back to a zero offset instead of dropping the caster.
    const std::array<float, 4> offset =
        r.origin < origins.size() ? origins[r.origin] : std::array<float, 4>{};
    // Column 3 of the rows is the translation, so the position is the instance's pivot, not the
    // centre of its bounds.
    out.push_back({r.rows[0][3] + offset[0], r.rows[1][3] + offset[1], r.rows[2][3] + offset[2]});
  }
  return out;
}

float nearest_caster(const math::Vec3& camera, std::span<const math::Vec3> casters) {
  // With no casters the result stays +infinity, which is larger than any finite radius, so
  // `caster_ranges` draws no cascade.
  float nearest = std::numeric_limits<float>::infinity();
  for (const math::Vec3& p : casters) {
    const float dx = p[0] - camera[0], dy = p[1] - camera[1], dz = p[2] - camera[2];
    nearest = std::min(nearest, std::sqrt(dx * dx + dy * dy + dz * dz));
  }
  return nearest;
}

std::array<CascadeCasterEntry, 4> caster_ranges(float nearest, const math::Vec3& camera,
                                                const CasterReach& reach, ShadowMode mode,
                                                std::uint64_t count) {
  // Each pair's reach is clipped to the cap; for example, near 60, far 30 and cap 45 give 45 for
  // cascades 0 and 1 and 30 for cascades 2 and 3.
  const float r01 = std::min(reach.near_pair, reach.cap);
  const float r23 = std::min(reach.far_pair, reach.cap);
  const bool on = mode != ShadowMode::Off && count > 0;
  std::array<CascadeCasterEntry, 4> out{};
  for (std::uint32_t i = 0; i < 4; ++i) {
    const float radius = i < 2 ? r01 : r23;
    // A cascade is drawn only if it is in use (i < count), the nearest caster lies within its
    // radius, and that radius is positive, so a zero cap turns all four off. All four entries
    // still record the camera and radius.
    const bool drawn = on && i < count && nearest <= radius && radius > 0;
    out[i] = {.flag = drawn ? 1U : 0U, .values = {camera[0], camera[1], camera[2], radius}};
  }
  return out;
}

std::span<const CascadeFlags> cascade_flags(std::array<CascadeFlags, 4>& out, ShadowMode mode,
                                            std::uint64_t count,
                                            const std::array<std::uint8_t, 4>& redraw,
                                            const std::array<CascadeCasterEntry, 4>& ranges,
                                            const std::array<std::uint8_t, 4>& casters_last) {
  // Mode off gives an empty span; otherwise the count is capped at four so the array is never
  // overrun. Entries past n keep whatever the caller left in `out`.
  const std::size_t n = mode == ShadowMode::Off ? 0 : std::min<std::uint64_t>(count, 4);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = {.redraw = redraw[i] != 0,
              .dynamic_casters = ranges[i].flag != 0,
              .casters_marked = casters_last[i] != 0};
  }
  // The span points into the caller's array and is only valid as long as `out` lives.
  return {out.data(), n};
}

SceneCamera scene_camera(const CameraView& view, const math::DVec3& origin) {
  // Canopy and wind tile are left empty here, and the wind clock is the view's time.
  return {.origin = origin,
          .eye = view.eye,
          .target = view.target,
          .far = frame::usable_far(view.far),
          .canopy = std::nullopt,
          .wind_clock = view.time,
          .wind_tile = {}};
}

SceneCamera scene_camera(const CameraView& view) {
  return scene_camera(view, world_frame::read(view).home_corner);
}

point::PassView pass_view(const math::Vec3& eye, const math::Vec3& target, float aspect) {
  const math::Vec3 forward = math::look_forward(eye, target);
  const math::Vec3 right = math::look_right(forward, {0, 1, 0});
  // Up is the cross product right × forward, which completes the basis from forward and the world
  // up (0, 1, 0) that right was built from.
  const math::Vec3 up{right[1] * forward[2] - right[2] * forward[1],
                      right[2] * forward[0] - right[0] * forward[2],
                      right[0] * forward[1] - right[1] * forward[0]};
  return {.eye = eye,
          .right = right,
          .up = up,
          .forward = forward,
          .tan_half_width = kDrawTanHalfFov * aspect,
          .tan_half_height = kDrawTanHalfFov,
          .near = 0.1F};
}

LastCull cull_stats(std::span<const std::uint32_t, COUNT_WORDS> counts, std::uint32_t instances) {
  // The fixed extent `COUNT_WORDS` keeps callers to buffers of exactly that many counters.
  // Visible, draws and triangles come from fixed indices, then one counter per LOD from
  // `COUNT_LODS` on.
  LastCull out{.instances = instances,
               .visible = counts[COUNT_VISIBLE],
               .draws = counts[COUNT_DRAWS],
               .triangles = counts[COUNT_TRIANGLES]};
  for (std::size_t i = 0; i < out.lods.size(); ++i) out.lods[i] = counts[COUNT_LODS + i];
  return out;
}

DrawRebuild draw_rebuild(std::uint8_t level) {
  // The list is rebuilt only at `CHANGED_ANY`, while characters are rebuilt at any level other
  // than `CHANGED_NOTHING`, so any other level refreshes the characters alone.
  return {.list = level == scene::CHANGED_ANY, .characters = level != scene::CHANGED_NOTHING};
}

}  // namespace qm_render::lights
