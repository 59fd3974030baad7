#pragma once
// Point lights: the records the lit shaders read, the gathering of the light window's sources
// and the vehicles' lamps into at most 1,024 lights, the cube-shadow planning over the stable
// shadow slots, and the CPU twin of the GPU froxel binning that measures it.
//
// Everything here is plain CPU code over the night-light fields it is handed, so it runs and
// is tested without a device. The binning's WGSL twin is render/shaders/clusters.wgsl; the
// froxel lookup and shadow tap are in light_field.wgsl and the shading in lights.wgsl.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "render/lights/map.hpp"
#include "render/math.hpp"
#include "render/modes.hpp"
#include "render/seams/scene.hpp"

namespace qm_render::lights::point {

using math::DVec3;
using math::Mat4;
using math::Vec3;

inline constexpr std::uint32_t kMaxLights = 1024;
inline constexpr std::uint32_t kMaxSlots = 16;
inline constexpr std::uint32_t kFacesPerSlot = 6;
// `GpuPointLight::shadow` of an unshadowed light; any value below kMaxSlots names a slot.
inline constexpr std::uint32_t kNoShadow = 0xFFFFFFFF;
// `GpuPointLight::channel`: which weight of the lights uniform scales the light.
inline constexpr std::uint32_t kChannelNight = 0;
inline constexpr std::uint32_t kChannelFill = 1;
inline constexpr std::uint32_t kChannelNone = 2;
// `GpuPointLight::cone.x` below this: a point light without a cone.
inline constexpr float kNoConeBelow = -1.5F;

// The froxel grid: 16 columns, 9 rows, 24 depth slices from the near plane to 160 m.
inline constexpr std::uint32_t kColumns = 16;
inline constexpr std::uint32_t kRows = 9;
inline constexpr std::uint32_t kSlices = 24;
inline constexpr std::uint32_t kFroxels = kColumns * kRows * kSlices;  // 3,456
inline constexpr float kClusterFar = 160.0F;
// Each froxel owns this many u32 of the clusters buffer: the count, then the light indices.
inline constexpr std::uint32_t kFroxelWords = 64;
inline constexpr std::uint32_t kMaxFroxelLights = kFroxelWords - 1;

// Cube faces: near plane 0.25 m; the far plane is the light's range, at least 0.5 m.
inline constexpr float kFaceNear = 0.25F;
inline constexpr float kFaceMinFar = 0.5F;

// ---------------------------------------------------------------------------------------------
// Records shared with the shaders

// One point light (WGSL `PointLight`), 64 bytes.
struct GpuPointLight {
  std::array<float, 3> position{};  // scene frame, metres
  float range = 0;                  // reaches nothing at or beyond this distance
  std::array<float, 3> colour{};    // linear, times intensity
  std::uint32_t shadow = kNoShadow;
  std::array<float, 3> direction{0, -1, 0};  // spot axis, unit length
  std::uint32_t channel = kChannelNight;
  std::array<float, 2> cone{-2, -1};  // cos of the outer and the inner spot angle
  std::array<float, 2> reserved{};

  bool operator==(const GpuPointLight&) const = default;
};
static_assert(std::is_trivially_copyable_v<GpuPointLight> &&
              std::is_standard_layout_v<GpuPointLight>);
static_assert(sizeof(GpuPointLight) == 64);
static_assert(offsetof(GpuPointLight, range) == 12);
static_assert(offsetof(GpuPointLight, colour) == 16);
static_assert(offsetof(GpuPointLight, shadow) == 28);
static_assert(offsetof(GpuPointLight, direction) == 32);
static_assert(offsetof(GpuPointLight, channel) == 44);
static_assert(offsetof(GpuPointLight, cone) == 48);
static_assert(offsetof(GpuPointLight, reserved) == 56);

// The binning's view (WGSL `Clusters`), 96 bytes. The four vectors have w = 0.
struct ClusterUniform {
  std::array<float, 4> eye{};
  std::array<float, 4> right{};
  std::array<float, 4> up{};
  std::array<float, 4> forward{};
  // tan of half the view's width and height, the near plane, ln(160 / near)
  std::array<float, 4> frustum{};
  std::array<std::uint32_t, 4> grid{kColumns, kRows, kSlices, 0};  // w: lights written

  bool operator==(const ClusterUniform&) const = default;
};
static_assert(std::is_trivially_copyable_v<ClusterUniform> &&
              std::is_standard_layout_v<ClusterUniform>);
static_assert(sizeof(ClusterUniform) == 96);
static_assert(offsetof(ClusterUniform, right) == 16);
static_assert(offsetof(ClusterUniform, up) == 32);
static_assert(offsetof(ClusterUniform, forward) == 48);
static_assert(offsetof(ClusterUniform, frustum) == 64);
static_assert(offsetof(ClusterUniform, grid) == 80);

// ---------------------------------------------------------------------------------------------
// Night-light state records

// A light window light identified across builds: tile x, tile z, plane and kind.
struct LightIdentity {
  std::int64_t tile_x = 0;
  std::int64_t tile_z = 0;
  std::int64_t plane = 0;
  WindowLightKind kind = WindowLightKind::Night;

  bool operator==(const LightIdentity&) const = default;
};
LightIdentity identity_of(const WindowLight& light);

// A window light with its position in the scene frame.
struct PointSource {
  WindowLight light;
  Vec3 scene{};  // x, y, z in the scene frame, metres
};

// A vehicle lamp: 16 floats, compared value by value from frame to frame.
struct LampLight {
  std::array<float, 2> cone{-2, -1};  // cos of the outer and the inner angle
  Vec3 position{};                    // scene frame
  Vec3 direction{0, -1, 0};
  float range = 0;
  Vec3 colour{};
  Vec3 halo_colour{};
  float halo_size = 0;
};
static_assert(sizeof(LampLight) == 16 * sizeof(float));
// Value by value with float equality, so a NaN always differs.
bool same_values(const LampLight& a, const LampLight& b);

enum class SlotState : std::uint8_t { Still = 0, Moving = 1, Empty = 2 };

// A point-shadow slot; slot k owns the atlas layers 6k to 6k + 5.
struct ShadowSlot {
  LightIdentity identity{};
  DVec3 world{};  // scene position plus the scene origin
  float range = 0;
  bool static_ready = false;  // its faces in the static atlas are current
  SlotState state = SlotState::Empty;

  bool held() const { return state != SlotState::Empty; }
};

struct PointShadowSettings {
  std::uint64_t shadowed = 16;      // lights that may hold a slot (at most 16 slots)
  std::uint64_t moving = 4;         // nearest shadowed lights that also draw moving casters
  std::uint32_t face_texels = 256;  // side of one cube face; 0 counts as 1
  std::uint32_t reach = 48;         // metres from the viewer a source may take a slot

  bool operator==(const PointShadowSettings&) const = default;
};

// min(shadowed, 16) empty slots.
std::vector<ShadowSlot> empty_slots(const PointShadowSettings& settings);

// ---------------------------------------------------------------------------------------------
// Cube faces

struct CubeFace {
  Vec3 direction;
  Vec3 up;
};
// +x, -x, +y, -y, +z, -z.
inline constexpr std::array<CubeFace, 6> kFaceTable{{
    {{1, 0, 0}, {0, 1, 0}},
    {{-1, 0, 0}, {0, 1, 0}},
    {{0, 1, 0}, {0, 0, 1}},
    {{0, -1, 0}, {0, 0, 1}},
    {{0, 0, 1}, {0, 1, 0}},
    {{0, 0, -1}, {0, 1, 0}},
}};

// The 90° square reverse-depth projection of a light of `range`: depth 1 at 0.25 m and 0 at
// the far plane, which is the range when it exceeds 0.5 m and 0.5 m otherwise (a NaN or
// infinite range included, so cooked data cannot make every face matrix NaN).
Mat4 face_projection(float range);
// For each face in order: projection × look-at(position, position + direction, up).
std::array<Mat4, 6> face_matrices(std::span<const CubeFace, 6> table, const Vec3& position,
                                  const Mat4& projection);

// ---------------------------------------------------------------------------------------------
// Gathering

// A shadowed light's six face matrices, uploaded for its slot's atlas layers.
struct ShadowFaces {
  std::uint32_t slot = 0;
  std::array<Mat4, 6> matrices{};
};

struct Gathered {
  std::vector<GpuPointLight> lights;  // at most 1,024: window lights, then lamps
  std::vector<ShadowFaces> faces;     // one per written window light with a ready slot

  // Working storage kept from call to call.
  std::vector<std::pair<float, std::uint32_t>> keys;
  std::vector<GpuPointLight> candidates;
};

// The lights of one scene pass, into `out` (its storage is reused). Point mode gathers the
// window's sources: faded over the window's outer 6 tiles, the nearest 1,024 when there are
// more (a stable sort, NaN keys last), each with the slot whose identity it holds when that
// slot's static image is ready. Every mode but off then appends the lamps, cutting window
// lights first so the total stays within 1,024.
void gather_lights(LightMode mode, std::span<const PointSource> sources,
                   std::span<const ShadowSlot> slots, std::span<const LampLight> lamps,
                   const Vec3& viewer, Gathered& out);

// ---------------------------------------------------------------------------------------------
// Shadow planning

// A world sphere where static geometry changed.
struct ChangeSphere {
  DVec3 centre{};
  double radius = 0;
};

struct SlotRedraw {
  std::uint32_t slot = 0;
  Vec3 position{};  // relative to the scene origin
  float range = 0;

  bool operator==(const SlotRedraw&) const = default;
};
struct SlotRefresh {
  std::uint32_t slot = 0;
  bool moving = false;

  bool operator==(const SlotRefresh&) const = default;
};

struct ShadowPlan {
  std::vector<SlotRedraw> static_redraws;  // static casters into the static atlas
  std::vector<SlotRefresh> refreshes;      // live faces rebuilt from the static ones
  std::vector<SlotRedraw> moving_redraws;  // moving casters over the refreshed faces

  bool empty() const {
    return static_redraws.empty() && refreshes.empty() && moving_redraws.empty();
  }
};

// At most this many static cube redraws a call, nearest first.
inline constexpr std::size_t kStaticRedrawsPerCall = 4;
// A held slot whose light moved more than this keeps no static image (metres); less is the
// rounding of a floating-origin move.
inline constexpr double kSlotMoveTolerance = 0.01;

// The night-light fields the planning reads and changes.
struct SlotPlanning {
  LightMode mode = LightMode::Tile;
  const PointShadowSettings& settings;
  std::span<const PointSource> sources;
  std::span<ShadowSlot> slots;
  std::uint64_t& shadow_redraws;
};

// Point mode: the nearest sources within reach keep or take slots, slots near static changes
// (all of them when `changes` is absent) lose their static image, and the held slots are
// walked nearest first to plan at most 4 static redraws, the refreshes and the moving
// redraws. Any other mode returns three empty lists and leaves the slots as they are.
ShadowPlan collect_lights(const SlotPlanning& lights, const Vec3& viewer, const DVec3& origin,
                          std::optional<std::span<const ChangeSphere>> changes,
                          std::span<const Vec3> moving_casters);

// ---------------------------------------------------------------------------------------------
// Froxels and statistics

// The view the binning works in: unit right, up and forward vectors from the eye.
struct PassView {
  Vec3 eye{};
  Vec3 right{1, 0, 0};
  Vec3 up{0, 1, 0};
  Vec3 forward{0, 0, -1};
  float tan_half_width = 1;
  float tan_half_height = 1;
  float near = 0.1F;
};

ClusterUniform cluster_uniform(const PassView& view, std::uint32_t lights);

// A light's reach: centre (xyz) and radius (w). A spot whose cone is no wider than a
// hemisphere reaches a sphere round part of its axis.
std::array<float, 4> reach_sphere(const GpuPointLight& light);

// The binning's pieces. A froxel's view-space box spans, over its slice's two depths, the
// least and greatest of its column's and row's edges times the depth.
struct FroxelBox {
  std::array<float, 3> low{}, high{};
};
FroxelBox froxel_box(const ClusterUniform& clusters, std::uint32_t froxel);
// A light's reach sphere in view space: (d · right, d · up, d · forward) of d = centre - eye,
// and the radius.
std::array<float, 4> view_sphere(const ClusterUniform& clusters, const GpuPointLight& light);
// The squared distance from the sphere's centre to the box; the light is binned when it is
// at most the radius squared.
float box_distance_squared(const FroxelBox& box, const std::array<float, 4>& sphere);

// The froxel index of a scene point, as the shaders' `cluster_of` finds it; a NaN depth lands
// in slice 0 and NaN coordinates in cell 0.
std::uint32_t cluster_of(const ClusterUniform& clusters, const Vec3& world);

// What the GPU binning writes: per froxel the count, then the light indices (64 u32 each).
std::vector<std::uint32_t> bin_lights(const ClusterUniform& clusters,
                                      std::span<const GpuPointLight> lights);

// The binning's figures, with the same froxel boxes, reach spheres and 63-entry limit.
LightStats light_stats(const PassView& view, std::span<const GpuPointLight> lights);

}  // namespace qm_render::lights::point

namespace qm_render {

// The vehicles' lamps of one frame, handed to the night lights.
struct VehicleLights {
  std::vector<lights::point::LampLight> lamps;
};

}  // namespace qm_render
