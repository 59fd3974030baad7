#pragma once
// The decisions of the scene's per-frame draw preparation that need no device: the static
// shadow casters' change set of a frame, the moving casters' reach per sun cascade, the
// cascades' flags as the frame reads them, the camera record the packers take, and a view's
// cull statistics from its 44 counters. The GPU scene (render/scene/gpu_scene_draws.cpp) runs
// them once a frame and applies their answers.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "render/cascades.hpp"
#include "render/lights/point.hpp"
#include "render/lights/sky_cpu.hpp"
#include "render/math.hpp"
#include "render/modes.hpp"
#include "render/records.hpp"
#include "render/scene/cull_params.hpp"
#include "render/seams/scene.hpp"
#include "render/views.hpp"

namespace qm_render {

namespace scene {
class DrawList;
}

// One cascade's moving casters as the draw preparation places them: drawn (0 or 1), then the
// range the casters' cull keeps (xyz the camera relative to the scene origin, w the radius).
struct CascadeCasterEntry {
  std::uint32_t flag = 0;
  std::array<float, 4> values{};

  bool operator==(const CascadeCasterEntry&) const = default;
};

namespace lights {

// ---- Static change set ----

// The mesh record of a mesh id, or null when the id names no mesh.
using MeshLookup = std::function<const GpuMesh*(std::uint32_t)>;

// A changed record's world-space sphere: its rows applied to the mesh sphere's centre, plus
// its origin's offset, plus the scene origin; radius the mesh radius times the largest row
// length of the 3 × 3 part.
cascades::ChangedSphere changed_sphere(const GpuInstance& record, const GpuMesh& mesh,
                                       const std::array<float, 4>& offset,
                                       const math::DVec3& origin);

// The frame's change set of the static shadow casters from the records changed since the last
// frame (characters and records without CASTS_SHADOW are left out). `last_origin` is the
// origin seen last frame, none on the first frame (or after the views were forgotten).
cascades::ShadowDirty shadow_change_set(const std::optional<math::DVec3>& last_origin,
                                        const math::DVec3& origin,
                                        std::span<const GpuInstance> touched,
                                        const MeshLookup& mesh,
                                        std::span<const std::array<float, 4>> origins);
// The same over changed records that lie in several spans, taken in order: the records
// inserted since the last frame are read where they lie in the instance table.
cascades::ShadowDirty shadow_change_set(const std::optional<math::DVec3>& last_origin,
                                        const math::DVec3& origin,
                                        std::span<const std::span<const GpuInstance>> touched,
                                        const MeshLookup& mesh,
                                        std::span<const std::array<float, 4>> origins);

// The change set as the point lights take it: its spheres, or none when everything changed.
std::optional<std::vector<point::ChangeSphere>> point_changes(const cascades::ShadowDirty& set);

// ---- Moving casters ----

// The reach of the moving casters, metres.
struct CasterReach {
  float near_pair = 60;  // cascades 0 and 1
  float far_pair = 30;   // cascades 2 and 3
  float cap = 60;
};
// The scene's caster thresholds (reach of cascades 2 and 3, reach of cascades 0 and 1, cap).
CasterReach caster_reach(const std::array<float, 3>& thresholds);

// Positions (relative to the scene origin) of the moving shadow casters: the origin (rows'
// translation plus origin offset) of each candidate of submesh 0 from the first character
// batch on whose instance casts shadows and is not hidden.
std::vector<math::Vec3> moving_casters(const scene::DrawList& list,
                                       std::span<const GpuInstance> instances,
                                       std::span<const std::array<float, 4>> origins);
// The nearest of `casters` to `camera`; +infinity without any.
float nearest_caster(const math::Vec3& camera, std::span<const math::Vec3> casters);

// The four cascades' caster ranges: every record centred on the camera with R01 (cascades 0
// and 1) or R23 (2 and 3) as radius; drawn where the nearest caster lies within that radius,
// for the cascades in use, never in mode off.
std::array<CascadeCasterEntry, 4> caster_ranges(float nearest, const math::Vec3& camera,
                                                const CasterReach& reach, ShadowMode mode,
                                                std::uint64_t count);

// The first `count` cascades' flags for the frame (none in mode off): redrawn this frame,
// casters drawn this frame, casters drawn last frame.
std::span<const CascadeFlags> cascade_flags(std::array<CascadeFlags, 4>& out, ShadowMode mode,
                                            std::uint64_t count,
                                            const std::array<std::uint8_t, 4>& redraw,
                                            const std::array<CascadeCasterEntry, 4>& ranges,
                                            const std::array<std::uint8_t, 4>& casters_last);

// ---- Camera and statistics ----

// The camera record of a frame's view: eye, target and the far through `frame::usable_far`,
// relative to `origin`.
SceneCamera scene_camera(const CameraView& view, const math::DVec3& origin);
// The same relative to the view's own scene origin: the streamed world's home corner
// (`world_frame::read`), (0, 0, 0) for every other view.
SceneCamera scene_camera(const CameraView& view);

// The night lights' view of the camera: eye, right, up and forward, the tangents
// tan 20° × aspect and tan 20°, near 0.1.
point::PassView pass_view(const math::Vec3& eye, const math::Vec3& target, float aspect);

// A view's statistics from its 44 counters, with the scene's instance count.
LastCull cull_stats(std::span<const std::uint32_t, COUNT_WORDS> counts, std::uint32_t instances);

// The instances' change level as the frame's trace records it.
DrawRebuild draw_rebuild(std::uint8_t level);

}  // namespace lights
}  // namespace qm_render
