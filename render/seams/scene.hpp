#pragma once
// The renderer's side of a loaded GPU scene (a cooked area, a region, a crowd, a lineup or a
// streamed world's scene), with the lighting parts the scene owns: sun shadows, night lights,
// water, sky, its lighting input and cached day sample. The scene itself is built elsewhere
// and reached only through this interface; tests use recording doubles. Nothing here draws
// unless its implementation does.
//
// Sections: members the frame reads; draw recording; sun shadows; night lights; water and sky;
// the frame's lighting; statistics.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "engine/threads.hpp"
#include "platform/gpu/gpu.hpp"
#include "render/lights/lighting.hpp"
#include "render/math.hpp"
#include "render/modes.hpp"
#include "render/overlay/hud.hpp"
#include "render/scene/cull_params.hpp"
#include "render/taa.hpp"
#include "render/views.hpp"

namespace qm_render {

class World;
struct CollectedFrame;
class GpuScene;

// The main view's cull parameters (`CullParams`, render/scene/cull_params.hpp) as the cull
// shader reads them; their first 112 bytes are the frustum's planes and the eye.
inline constexpr std::size_t kCullParamsBytes = sizeof(CullParams);
inline constexpr std::size_t kFrustumEyeBytes = 112;
using FrustumEye = std::array<std::byte, kFrustumEyeBytes>;
static_assert(offsetof(CullParams, eye) + sizeof(CullParams::eye) == kFrustumEyeBytes);

// One view the scene culls for; the first is the main view.
struct CullView {
  qm_gpu::Buffer uniform{};          // the parameters the cull pass reads, at offset 0
  std::optional<CullParams> last{};  // a copy of the parameters written last
};

// What the last cull that came back counted.
struct LastCull {
  std::uint32_t instances = 0;
  std::uint32_t visible = 0;
  std::uint32_t draws = 0;
  std::uint32_t triangles = 0;
  std::array<std::uint32_t, 8> lods{};  // draws per detail level

  bool operator==(const LastCull&) const = default;
};

// One sun-shadow cascade as the frame's casters condition reads it.
struct CascadeFlags {
  bool redraw = false;           // redrawn this frame
  bool dynamic_casters = false;  // dynamic casters recorded for it
  bool casters_marked = false;   // marked to redraw its casters

  bool operator==(const CascadeFlags&) const = default;
};

// The scene draw recording's answer, for the capture trace.
struct DrawRebuild {
  bool list = false;        // the draw list was rebuilt
  bool characters = false;  // the character batches were rebuilt

  bool operator==(const DrawRebuild&) const = default;
};

// The sky pass's objects: the dome draws 3 vertices, the stars 4 vertices × 1100 instances.
struct SkyPass {
  const qm_gpu::BindGroup& group;
  const qm_gpu::RenderPipeline& dome;
  const qm_gpu::RenderPipeline& stars;
  const qm_gpu::Buffer& star_vertices;
};

// The scene's lighting state that the frame drives: the day cycle's input, the cached
// (hour, daylight share) pair with its day sample, and the clock.
struct SceneLighting {
  lighting::LightingInput input{};
  SpaceGround ground = SpaceGround::PlanetaryFlat;
  std::optional<std::array<double, 2>> cached{};  // (hour, daylight) that `day` was sampled at
  lighting::DaySample day{};
  double clock = 0;  // seconds
};

// The light system's statistics of a frame (gathered while the switch is on).
struct LightStats {
  std::uint32_t point_lights = 0;
  std::uint32_t shadowed_lights = 0;
  float froxel_lights_mean = 0;
  float froxel_lights_lit_mean = 0;
  std::uint32_t froxel_lights_max = 0;

  bool operator==(const LightStats&) const = default;
};

struct CascadeReport {
  std::uint64_t redraws = 0;
  std::uint64_t hits = 0;
  std::uint32_t caster_draws = 0;
  std::uint32_t dynamic_casters = 0;
  std::uint32_t dynamic_draws = 0;
  std::array<std::uint32_t, 4> dynamic_lods{};
  std::uint32_t dynamic_triangles = 0;

  bool operator==(const CascadeReport&) const = default;
};

// The sun shadows' figures for the end-of-run report.
struct SunShadowReport {
  ShadowMode view = ShadowMode::On;
  bool cached = false;
  std::array<CascadeReport, 4> cascades{};
  std::uint64_t copies = 0;

  bool operator==(const SunShadowReport&) const = default;
};

struct PointShadowReport {
  LightMode lights = LightMode::Tile;
  std::uint64_t shadow_redraws = 0;

  bool operator==(const PointShadowReport&) const = default;
};

// The vehicles' lights of a frame, for the point lights (the vehicles' own type).
struct VehicleLights;

class Scene {
 public:
  virtual ~Scene() = default;

  // The GPU scene behind this interface, whose stores and tables the world, the characters,
  // the litter and the vehicles write; none for a scene without GPU data (a recording double),
  // where whatever needs it does nothing and gives its empty answer.
  virtual GpuScene* gpu_scene() { return nullptr; }

  // ---- Members the frame reads ----
  virtual const std::optional<CullParams>& main_cull_params() const = 0;
  virtual std::span<CullView> cull_views() = 0;
  // Culls on the CPU and records no GPU cull (reported as cpu_cull).
  virtual bool cpu_submission() const = 0;
  virtual bool prepass() const = 0;
  virtual bool has_prepass_list() const = 0;
  virtual std::uint32_t batches_before_characters() const = 0;
  virtual std::uint32_t batch_total() const = 0;
  virtual std::uint32_t blended_batches() const = 0;
  // The lengths of the three point-shadow lists.
  virtual std::array<std::size_t, 3> point_shadow_lists() const = 0;
  virtual std::array<float, 3> clear_colour() const = 0;
  virtual float far_distance() const = 0;
  virtual bool ambient_occlusion() const = 0;
  virtual const qm_gpu::BindGroup& scene_bind_group() const = 0;
  virtual const qm_gpu::BindGroup& characters_bind_group() const = 0;
  // The sum of the store sizes plus the other buffers' bytes.
  virtual std::uint64_t gpu_bytes() const = 0;
  virtual const TaaView& taa_view() const = 0;
  virtual const LastCull& last_cull() const = 0;
  // Replaces the shared job-pool handle, dropping the old one.
  virtual void replace_shared(std::shared_ptr<qm_engine::JobPool> pool) = 0;

  // ---- Draw recording ----
  // Records batches [first, end) with `group`; gives the number of draws.
  virtual std::uint32_t draw_range(qm_gpu::RenderPassEncoder& pass, const qm_gpu::BindGroup& group,
                                   std::uint32_t first, std::uint32_t end) = 0;
  virtual std::uint32_t draw_prepass(qm_gpu::RenderPassEncoder& pass) = 0;
  virtual std::uint32_t draw_blend(qm_gpu::RenderPassEncoder& pass) = 0;
  // The point-light shadow faces: the begin timestamp in the first face pass, the end in the
  // last.
  virtual std::uint32_t draw_point_shadows(qm_gpu::CommandEncoder& encoder,
                                           const qm_gpu::PassTimestampWrites* writes) = 0;
  // One view's GPU cull, after the frame has written that view's parameters.
  virtual void record_cull(qm_gpu::Device& device, qm_gpu::CommandEncoder& encoder,
                           std::size_t view, const qm_gpu::PassTimestampWrites* writes) = 0;
  // After submission: the readback slots copied this frame ask to map; never waits.
  virtual void request_cull_maps() = 0;
  // Brings the draw lists, uniforms, lights, sky, water and shadows up to date for the view
  // and keeps the TaaView; the light-statistics switch is set just before.
  virtual DrawRebuild record_scene_draws(qm_gpu::Device& device, qm_gpu::Queue& queue,
                                         std::array<std::uint32_t, 2> render_size,
                                         const CameraView& view,
                                         std::optional<std::array<float, 2>> jitter) = 0;

  // ---- Sun shadows ----
  // ShadowMode on -> cascades -> off -> on; logs the new mode.
  virtual void cycle_shadow_mode() = 0;
  // The filter tap spacing moves by 0.25 × step texels, within 0 to 4; logs it.
  virtual void nudge_pcf(std::int8_t step) = 0;
  // The scene's cascades (at most 4; none without a cascade set).
  virtual std::span<const CascadeFlags> cascades() const = 0;
  virtual std::uint32_t record_shadow_cascades(qm_gpu::Device& device, qm_gpu::Queue& queue,
                                               qm_gpu::CommandEncoder& encoder,
                                               const qm_gpu::PassTimestampWrites* writes) = 0;
  virtual std::uint32_t record_shadow_casters(qm_gpu::Device& device, qm_gpu::Queue& queue,
                                              qm_gpu::CommandEncoder& encoder,
                                              const qm_gpu::PassTimestampWrites* writes) = 0;
  // After a device poll: copies the finished cascade readbacks.
  virtual void take_cascade_readbacks() = 0;

  // ---- Night lights ----
  virtual LightMode light_mode() const = 0;
  // Sets the lights mode and updates the light records; logs the new mode.
  virtual void set_lights(LightMode mode) = 0;
  // Point lights waiting to be binned this frame.
  virtual std::uint32_t point_lights_to_bin() const = 0;
  virtual bool has_halos() const = 0;
  virtual void bin_lights(qm_gpu::CommandEncoder& encoder,
                          const qm_gpu::PassTimestampWrites* writes, std::uint32_t count) = 0;
  virtual void update_night_lights(qm_gpu::Device& device, qm_gpu::Queue& queue, World& world,
                                   const CollectedFrame& frame, lighting::SkyKind sky) = 0;
  // `lights` null: no vehicle lights this frame.
  virtual void update_point_lights(qm_gpu::Device& device, qm_gpu::Queue& queue,
                                   const std::shared_ptr<const VehicleLights>& lights) = 0;
  virtual void set_light_stats(bool on) = 0;
  virtual LightStats light_stats() const = 0;
  // Group 3 of the lit programs, which the particle pass shares: its layout, and its bind
  // group as it stands this frame (replaced when the halos outgrow their buffer: take it each
  // frame, keep no copy).
  virtual const qm_gpu::BindGroupLayout& lights_layout() const = 0;
  virtual const qm_gpu::BindGroup& lights_bind_group() const = 0;

  // ---- Water and sky ----
  virtual bool water_visible() const = 0;
  // Gives whether the copy ran (it then wrote the begin timestamp).
  virtual bool water_record_scene_copy(qm_gpu::CommandEncoder& encoder,
                                       const qm_gpu::PassTimestampWrites* writes) = 0;
  virtual std::uint32_t water_record(qm_gpu::RenderPassEncoder& pass) = 0;
  // Keeps the water's copy of the scene at the targets' size over these views; `generation`
  // is the targets' (`HdrTargets::generation`): a new one means new views.
  virtual void water_resize_scene_copy(qm_gpu::Device& device, const qm_gpu::TextureView& colour,
                                       const qm_gpu::TextureView& depth,
                                       std::array<std::uint32_t, 2> size,
                                       std::uint64_t generation) = 0;
  virtual SkyPass sky() const = 0;

  // ---- The frame's lighting ----
  virtual SceneLighting& lighting() = 0;
  virtual std::array<float, 3> sun_screen(const Vec3f& eye, const Vec3f& target, float fov_y,
                                          float aspect, const Vec3f& sun_direction) const = 0;
  virtual lighting::GradeUniform frame_lighting(const lighting::GradeLook& grade,
                                                const std::array<float, 3>& sun_screen,
                                                float aspect, float cover) const = 0;

  // ---- Statistics ----
  virtual std::optional<HudShadows> hud_shadows() const = 0;
  virtual std::optional<HudInstances> hud_instances() const = 0;
  virtual SunShadowReport sun_shadow_report() const = 0;
  virtual PointShadowReport point_shadow_report() const = 0;
};

}  // namespace qm_render
