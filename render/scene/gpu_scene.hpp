#pragma once
// The renderer's GPU scene: the one object that owns everything cooked meshes need on the GPU
// (the 28 stores and the tables in them, the texture table, the draw list, the camera's cull,
// the sun shadows, the night lights, the sky, the water, the "scene" layout and "scene frame"
// uniform, the cooked program's pipelines and the day-cycle state) and answers the renderer
// through the `Scene` seam. Every scene kind that draws cooked content is built on one.
//
// Per frame, before the passes (the draw preparation does this): upload the instance motions,
// bring the draw list up to date and upload it, cull on the CPU what must be, rebuild the bind
// groups after a store growth (`refresh_bind_groups`), write the `Frame`, prepare the night
// lights, sky and water, update the sun shadows, write the camera's cull parameters. After
// submission: `request_cull_maps`.
//
// Lives on the render thread for the life of the renderer.
//
// Sections: construction; parts that later work writes; the seam.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/threads.hpp"
#include "platform/gpu/gpu.hpp"
#include "render/lights/night_lights.hpp"
#include "render/lights/point_faces.hpp"
#include "render/lights/scene_draws_cpu.hpp"
#include "render/lights/shadows.hpp"
#include "render/lights/sky.hpp"
#include "render/lights/sky_cpu.hpp"
#include "render/lights/water.hpp"
#include "render/lights/water_cpu.hpp"
#include "render/pipelines.hpp"
#include "render/records.hpp"
#include "render/scene/cull.hpp"
#include "render/scene/cull_cpu.hpp"
#include "render/scene/draws.hpp"
#include "render/scene/geometry.hpp"
#include "render/scene/gpu_scene_cpu.hpp"
#include "render/scene/instances.hpp"
#include "render/scene/stores.hpp"
#include "render/scene/tables.hpp"
#include "render/scene/texture_table.hpp"
#include "render/seams/scene.hpp"
#include "render/settings.hpp"
#include "render/shaders.hpp"

namespace qm_render {

// The log target of the scene's events.
inline constexpr std::string_view kSceneTarget = "qm_render::scene";

// The "scene" layout's bindings 1 to 13, in binding order; binding 7 is the pass's draw list.
inline constexpr std::array<scene::StoreKind, 13> kSceneLayoutStores{
    scene::StoreKind::Positions,
    scene::StoreKind::Normals,
    scene::StoreKind::Uvs,
    scene::StoreKind::Colours,
    scene::StoreKind::Meshes,
    scene::StoreKind::Instances,
    scene::StoreKind::Draws,
    scene::StoreKind::Materials,
    scene::StoreKind::TerrainWeights,
    scene::StoreKind::TintPalettes,
    scene::StoreKind::TerrainSets,
    scene::StoreKind::Origins,
    scene::StoreKind::InstanceMotions};

// A window of a uniform buffer: binding 0 of a scene bind group.
struct UniformWindow {
  const qm_gpu::Buffer& buffer;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// One origin's offset (xyz) in the `Origins` store.
using OriginRecord = std::array<float, 4>;

// One shadowed light's redraw: its slot, and for each cube face its draws (none: the face is
// not drawn).
struct PointShadowRedraw {
  std::uint32_t slot = 0;
  std::array<std::optional<std::vector<scene::cull::FaceDraw>>, 6> faces{};
};
// What `draw_point_shadows` draws this frame.
struct PointShadowPlan {
  std::vector<PointShadowRedraw> static_redraws;
  std::vector<std::uint32_t> static_copies;  // light slots
  std::vector<PointShadowRedraw> dynamic_redraws;
};

// The nine CPU culls: the camera, four cascades, four cascade caster views.
inline constexpr std::size_t kCpuCullCamera = 0;
inline constexpr std::size_t kCpuCullCascades = 1;
inline constexpr std::size_t kCpuCullCasters = 5;
inline constexpr std::size_t kCpuCullSlots = 9;

// The view the sun shadows were last fitted to: two points, three figures, for the reuse test.
struct RememberedShadowView {
  std::array<double, 3> first{};
  std::array<double, 3> second{};
  std::array<float, 3> figures{};
};

// The motion state: last frame's unjittered view-projection for the `previous` field, this
// frame's, the first-frame marker (1: no history yet) and last frame's camera as the frame
// packer takes it.
struct MotionState {
  math::Mat4 previous = math::kIdentity;
  math::Mat4 current = math::kIdentity;
  std::uint32_t first_frame = 1;
  lights::PreviousCamera camera{};
};

class GpuScene final : public Scene {
 public:
  // ---- Construction ----

  // Builds an empty scene: texture table, "scene" layout, sun shadows, night lights, the
  // cooked program's pipelines ("cooked_bindless" or "cooked_arrays" by the texture mode, from
  // `tables`), the submission choice (logged as "gpu scene"), stores, the origins table with
  // slot 0 zero, empty geometry and tables, the "scene frame" buffer, the first day sample of
  // (0.5, 0.7), sky, water and the camera's cull. `backend` is the adapter's backend name.
  // The first failure is the error (pipeline failures as `CookedError::Shader`); nothing is
  // logged then.
  static std::expected<std::unique_ptr<GpuScene>, CookedError> create(
      qm_gpu::Device& device, qm_gpu::Queue& queue, const SceneSettings& settings,
      std::string_view backend, const shaders::ShaderTables& tables = {});

  // The "scene" layout (label "scene"): binding 0 the "scene frame" uniform (vertex and
  // fragment), 1 to 13 read-only storage over `kSceneLayoutStores`.
  static qm_gpu::BindGroupLayoutDescriptor layout_descriptor();
  // A "scene" bind group: binding 0 the window, 1 to 13 the whole stores of the layout,
  // binding 7 the store `draws`.
  static qm_gpu::BindGroup bind_group(qm_gpu::Device& device, const qm_gpu::BindGroupLayout& layout,
                                      const UniformWindow& frame, scene::StoreKind draws,
                                      const scene::Stores& stores);

  // Logs "{label} loaded" with the scene's figures; the loaders call it once filled.
  void log_loaded(std::string_view label, double seconds) const;

  // ---- Parts that later work writes ----

  qm_gpu::Device& device() { return device_; }
  qm_gpu::Queue& queue() { return queue_; }
  scene::Stores& stores() { return stores_; }
  const scene::Stores& stores() const { return stores_; }
  scene::Materials& materials() { return materials_; }
  scene::Geometry& geometry() { return geometry_; }
  const scene::Geometry& geometry() const { return geometry_; }
  scene::Instances& instances() { return instances_; }
  const scene::Instances& instances() const { return instances_; }
  scene::TextureTable& textures() { return *textures_; }
  // The texture table's "textures" bind group (rebuilt by the table after an insert).
  const qm_gpu::BindGroup& textures_bind_group() { return textures_->bind_group(); }
  scene::StoreTable<GpuPalette>& palettes() { return palettes_; }
  scene::StoreTable<GpuTerrainSet>& terrain_sets() { return terrain_sets_; }
  scene::StoreTable<OriginRecord>& origins() { return origins_; }
  const scene::StoreTable<OriginRecord>& origins() const { return origins_; }
  lights::WaterSheets& water_sheets() { return water_sheets_; }
  scene::DrawList& draw_list() { return draw_list_; }
  const scene::DrawList& draw_list() const { return draw_list_; }
  std::vector<scene::cull::BlendEntry>& blend_list() { return blend_list_; }
  scene::Cull& cull() { return cull_; }
  std::array<std::optional<scene::cull::CpuCull>, kCpuCullSlots>& cpu_culls() { return cpu_culls_; }
  PointShadowPlan& point_shadow_plan() { return point_shadow_plan_; }
  std::array<CascadeCasterEntry, 4>& cascade_entries() { return cascade_entries_; }
  lights::ShadowMaps& shadow_maps() { return shadows_; }
  const lights::ShadowMaps& shadow_maps() const { return shadows_; }
  lights::NightLights& night_lights() { return night_; }
  const lights::NightLights& night_lights() const { return night_; }
  lights::Sky& sky_object() { return sky_; }
  lights::Water& water() { return water_; }
  const pipelines::ScenePipelines& pipelines() const { return pipelines_; }
  const qm_gpu::BindGroupLayout& layout() const { return layout_; }
  const qm_gpu::Buffer& frame_buffer() const { return frame_buffer_; }
  // The main (binding 7 `Draws`) and blend (`BlendDraws`) bind groups; absent until the first
  // `refresh_bind_groups`.
  const std::optional<qm_gpu::BindGroup>& main_group() const { return main_group_; }
  const std::optional<qm_gpu::BindGroup>& blend_group() const { return blend_group_; }
  // Rebuilds the main and blend bind groups, and the point-shadow face bind groups, when
  // absent or built before a store growth.
  void refresh_bind_groups();

  // ---- Point-shadow faces (point_shadow_faces.cpp) ----
  // The frame's face lists from `NightLights::collect_lights`'s plan: static redraws over the
  // static batches, moving redraws over the character batches, their draws written to the
  // point-shadow draws store (flushed with the stores), and `point_shadow_plan` made from
  // them; then the face bind groups are brought up to date.
  void prepare_point_shadows(const lights::point::ShadowPlan& plan);
  // Builds the face bind groups when absent or built before a store growth; gives whether it
  // built them.
  bool refresh_point_face_groups();
  // One "point shadow face" pass into `depth` with the face's bind group and its draws.
  lights::FaceRecording record_point_shadow_face(
      qm_gpu::CommandEncoder& encoder, const qm_gpu::BindGroup& face,
      const qm_gpu::RenderPassDepthStencilAttachment& depth,
      std::span<const scene::cull::FaceDraw> draws);
  lights::PointFaces& point_faces() { return point_faces_; }
  const lights::PointFaces& point_faces() const { return point_faces_; }
  // Writes all 336 bytes of the "scene frame" uniform.
  void write_frame(const Frame& frame);

  const scene::GpuSceneConfig& config() const { return config_; }
  std::uint32_t samples() const { return config_.samples; }
  bool motion() const { return config_.motion; }
  float lod_pixels() const { return config_.lod_pixels; }
  const std::array<float, 3>& caster_thresholds() const { return config_.caster_thresholds; }
  scene::SubmissionMode submission() const { return submission_; }
  // The GPU cull's args are cleared before each cull: whole runs are drawn without a count.
  bool clear_args() const { return submission_ == scene::SubmissionMode::Indirect; }
  // The program the pipelines came from.
  std::string_view program() const;

  // Written by the draw preparation each frame.
  void set_main_cull_params(std::optional<CullParams> params) {
    main_cull_params_ = std::move(params);
  }
  void set_far_distance(float far);
  void set_taa_view(const TaaView& view) { taa_view_ = view; }
  // False when the draw list could not be uploaded this frame: nothing is culled or drawn.
  void set_lists_usable(bool usable) { lists_usable_ = usable; }
  bool lists_usable() const { return lists_usable_; }
  // Takes the newest counts of the camera's cull: the main readback under the GPU cull, the
  // camera's CPU cull under the CPU cull. Keeps the last counts when none arrived.
  void take_last_cull();
  MotionState& motion_state() { return motion_state_; }
  std::optional<std::array<double, 3>>& remembered_camera() { return remembered_camera_; }
  std::optional<RememberedShadowView>& remembered_shadow_view() { return remembered_shadow_; }
  // Forgets both remembered views (a new space shares nothing with the last one's): the next
  // frame's shadow change set is All and its TaaView does not line up.
  void forget_views();
  // The scene origin seen last frame; none before the first frame and after `forget_views`.
  const std::optional<math::DVec3>& origin_memory() const { return origin_memory_; }
  // The per-cascade "scene" bind groups (frame window: the cascade's "shadow frames" slot,
  // visible draws: the shadow draws store); empty until `refresh_bind_groups`.
  std::span<const qm_gpu::BindGroup> shadow_groups() const { return shadow_groups_; }
  // The latest cull statistics of each cascade's static view and casters view.
  const std::array<LastCull, 4>& cascade_stats() const { return cascade_stats_; }
  const std::array<LastCull, 4>& caster_stats() const { return caster_stats_; }
  // The number of moving instances counted at the last draw-list change.
  std::uint32_t moving_instances() const { return moving_instances_; }
  const std::shared_ptr<qm_engine::JobPool>& shared_pool() const { return pool_; }

  // ---- Passes (scene_passes.cpp) ----

  // A pass's pipelines by batch key.
  using PipelineMap = std::map<pipelines::ClassKey, qm_gpu::RenderPipeline>;
  // One culled view as `draw_batches` draws it.
  struct DrawView {
    bool clamp = false;  // no batch submits more than `clamp_count` draws
    std::uint32_t clamp_count = 0;
    const PipelineMap* pipelines = nullptr;
    scene::StoreKind args = scene::StoreKind::IndirectArgs;  // its `IndexedArgs` records
    scene::StoreKind counts = scene::StoreKind::CullCounts;  // its counters
    const scene::cull::CpuCull* cpu = nullptr;               // its CPU cull, if any
    std::uint32_t args_base = 0;                             // its first args record
    std::uint32_t counts_base = 0;                           // its first counter, in u32
  };
  // Batches [first, end) of the draw list in the scene's submission mode: bind group 1 and the
  // index buffer are set here, group 0 (and 2, 3) by the caller. Gives the draw calls.
  std::uint32_t draw_batches(qm_gpu::RenderPassEncoder& pass, const DrawView& view,
                             std::uint32_t first, std::uint32_t end);
  // A lit pass over batches [first, end) with the main bind group; 0 without it.
  std::uint32_t draw_characters(qm_gpu::RenderPassEncoder& pass, const PipelineMap& map,
                                std::uint32_t first, std::uint32_t end);
  // The camera's view of the draw list with `map`: the main args and counts, its CPU cull.
  DrawView camera_view(const PipelineMap& map) const;
  // Places one CPU-culled shadow view in the shadow stores: args [a, b), the first n draws
  // (n the caller's visible count) and the 44 counters, at the bases of `params`.
  void write_shadow_lists(const CullParams& params, const scene::cull::CpuCull& cpu,
                          std::uint32_t a, std::uint32_t b, std::uint32_t n);
  // The cascades of [first, end) (each below 4) that need their caster pass, ascending.
  std::vector<std::uint32_t> cascade_entries(std::uint32_t first, std::uint32_t end) const;

  // ---- The seam ----

  GpuScene* gpu_scene() override { return this; }

  const std::optional<CullParams>& main_cull_params() const override;
  std::span<CullView> cull_views() override { return cull_.views(); }
  bool cpu_submission() const override { return cpu_cull_; }
  bool prepass() const override { return config_.prepass; }
  bool has_prepass_list() const override;
  std::uint32_t batches_before_characters() const override;
  std::uint32_t batch_total() const override;
  std::uint32_t blended_batches() const override;
  std::array<std::size_t, 3> point_shadow_lists() const override;
  std::array<float, 3> clear_colour() const override { return lighting_.day.horizon; }
  float far_distance() const override { return far_; }
  bool ambient_occlusion() const override { return true; }
  const qm_gpu::BindGroup& scene_bind_group() const override;
  const qm_gpu::BindGroup& characters_bind_group() const override { return scene_bind_group(); }
  std::uint64_t gpu_bytes() const override;
  const TaaView& taa_view() const override { return taa_view_; }
  const LastCull& last_cull() const override { return last_cull_; }
  void replace_shared(std::shared_ptr<qm_engine::JobPool> pool) override;

  // Batches [first, end) lit with `group`: the world's pipelines below the first character
  // batch, the characters' from it on.
  std::uint32_t draw_range(qm_gpu::RenderPassEncoder& pass, const qm_gpu::BindGroup& group,
                           std::uint32_t first, std::uint32_t end) override;
  // The depth prepass: the world's batches, then the characters'; 0 when it is off.
  std::uint32_t draw_prepass(qm_gpu::RenderPassEncoder& pass) override;
  // The blend list back to front, then the halos.
  std::uint32_t draw_blend(qm_gpu::RenderPassEncoder& pass) override;
  // The point-shadow faces; the "timestamp" passes are empty compute passes.
  std::uint32_t draw_point_shadows(qm_gpu::CommandEncoder& encoder,
                                   const qm_gpu::PassTimestampWrites* writes) override;
  void record_cull(qm_gpu::Device& device, qm_gpu::CommandEncoder& encoder, std::size_t view,
                   const qm_gpu::PassTimestampWrites* writes) override;
  // Every copied counts slot of the camera's cull and of the sun shadows' two culls asks to be
  // mapped; nothing under the CPU cull.
  void request_cull_maps() override;
  // The frame's draw preparation (gpu_scene_draws.cpp).
  DrawRebuild record_scene_draws(qm_gpu::Device& device, qm_gpu::Queue& queue,
                                 std::array<std::uint32_t, 2> render_size, const CameraView& view,
                                 std::optional<std::array<float, 2>> jitter) override;

  void cycle_shadow_mode() override { shadows_.cycle_mode(); }
  void nudge_pcf(std::int8_t step) override { shadows_.nudge_pcf(step); }
  std::span<const CascadeFlags> cascades() const override;
  // The timed pass "shadow": the flagged cascades' static casters into their cached layers.
  std::uint32_t record_shadow_cascades(qm_gpu::Device& device, qm_gpu::Queue& queue,
                                       qm_gpu::CommandEncoder& encoder,
                                       const qm_gpu::PassTimestampWrites* writes) override;
  // The timed pass "casters": cached layers copied into the sampled array, moving casters
  // drawn over them.
  std::uint32_t record_shadow_casters(qm_gpu::Device& device, qm_gpu::Queue& queue,
                                      qm_gpu::CommandEncoder& encoder,
                                      const qm_gpu::PassTimestampWrites* writes) override;
  void take_cascade_readbacks() override;

  LightMode light_mode() const override { return night_.mode(); }
  // Logs "lights", stores the mode and frees every point-shadow slot.
  void set_lights(LightMode mode) override;
  std::uint32_t point_lights_to_bin() const override { return night_.point_lights_to_bin(); }
  bool has_halos() const override { return night_.has_halos(); }
  void bin_lights(qm_gpu::CommandEncoder& encoder, const qm_gpu::PassTimestampWrites* writes,
                  std::uint32_t count) override;
  void update_night_lights(qm_gpu::Device&, qm_gpu::Queue&, World&, const CollectedFrame&,
                           lighting::SkyKind) override {}
  void update_point_lights(qm_gpu::Device& device, qm_gpu::Queue& queue,
                           const std::shared_ptr<const VehicleLights>& lights) override;
  void set_light_stats(bool on) override { night_.set_measure(on); }
  LightStats light_stats() const override { return night_.stats(); }
  const qm_gpu::BindGroupLayout& lights_layout() const override { return night_.lights_layout(); }
  const qm_gpu::BindGroup& lights_bind_group() const override { return night_.lights_bind_group(); }

  bool water_visible() const override { return water_.visible(water_sheets_); }
  bool water_record_scene_copy(qm_gpu::CommandEncoder& encoder,
                               const qm_gpu::PassTimestampWrites* writes) override {
    return water_.record_scene_copy(encoder, writes);
  }
  std::uint32_t water_record(qm_gpu::RenderPassEncoder& pass) override;
  void water_resize_scene_copy(qm_gpu::Device& device, const qm_gpu::TextureView& colour,
                               const qm_gpu::TextureView& depth, std::array<std::uint32_t, 2> size,
                               std::uint64_t generation) override {
    water_.resize_scene_copy(device, colour, depth, size, generation);
  }
  SkyPass sky() const override { return sky_.pass(); }

  SceneLighting& lighting() override { return lighting_; }
  std::array<float, 3> sun_screen(const Vec3f& eye, const Vec3f& target, float fov_y, float aspect,
                                  const Vec3f& sun_direction) const override;
  lighting::GradeUniform frame_lighting(const lighting::GradeLook& grade,
                                        const std::array<float, 3>& sun_screen, float aspect,
                                        float cover) const override;

  std::optional<HudShadows> hud_shadows() const override;
  std::optional<HudInstances> hud_instances() const override;
  SunShadowReport sun_shadow_report() const override;
  PointShadowReport point_shadow_report() const override { return night_.point_shadow_report(); }

 private:
  struct Parts;
  // A lit run over batches [first, end) with group 0 = `group`, 2 and 3 the lights'.
  std::uint32_t draw_lit(qm_gpu::RenderPassEncoder& pass, const qm_gpu::BindGroup& group,
                         const PipelineMap& map, std::uint32_t first, std::uint32_t end);
  // The halo pipeline exists, the lights are on and there are halos.
  bool halos_drawn() const;
  // The draw preparation's CPU culls of every view (CPU submission only).
  void cull_on_cpu();
  // A cascade's static and casters cull parameters from the last fit (which must exist).
  CullParams cascade_params(std::uint32_t cascade) const;
  CullParams casters_params(std::uint32_t cascade) const;
  // A cascade's static or casters view of the draw list in the shadow stores.
  DrawView shadow_view(std::uint32_t cascade, bool casters) const;
  explicit GpuScene(Parts parts);

  qm_gpu::Device device_;
  qm_gpu::Queue queue_;
  scene::GpuSceneConfig config_;
  scene::SubmissionMode submission_ = scene::SubmissionMode::IndirectCount;
  bool cpu_cull_ = false;

  scene::Stores stores_;
  scene::Materials materials_;
  scene::Geometry geometry_;
  scene::Instances instances_;
  std::unique_ptr<scene::TextureTable> textures_;
  scene::StoreTable<GpuPalette> palettes_{scene::StoreKind::TintPalettes};
  scene::StoreTable<GpuTerrainSet> terrain_sets_{scene::StoreKind::TerrainSets};
  scene::StoreTable<OriginRecord> origins_{scene::StoreKind::Origins};
  lights::WaterSheets water_sheets_;

  scene::DrawList draw_list_;
  std::vector<scene::cull::BlendEntry> blend_list_;
  scene::Cull cull_;
  std::array<std::optional<scene::cull::CpuCull>, kCpuCullSlots> cpu_culls_{};
  PointShadowPlan point_shadow_plan_;
  lights::PointFaces point_faces_;
  std::array<CascadeCasterEntry, 4> cascade_entries_{};

  lights::ShadowMaps shadows_;
  lights::NightLights night_;
  lights::Sky sky_;
  lights::Water water_;
  std::shared_ptr<qm_engine::JobPool> pool_;

  qm_gpu::BindGroupLayout layout_;
  qm_gpu::Buffer frame_buffer_;
  std::optional<qm_gpu::BindGroup> main_group_;
  std::optional<qm_gpu::BindGroup> blend_group_;
  std::optional<std::uint64_t> groups_growths_;  // the stores' growth count they were built at
  qm_gpu::BindGroup no_group_;                   // answered while the main group is absent
  pipelines::ScenePipelines pipelines_;

  SceneLighting lighting_;
  MotionState motion_state_;
  std::optional<std::array<double, 3>> remembered_camera_;
  std::optional<RememberedShadowView> remembered_shadow_;

  std::optional<CullParams> main_cull_params_;
  float far_ = 0;
  TaaView taa_view_{.inverse = math::kIdentity, .previous = math::kIdentity, .lines_up = false};
  LastCull last_cull_;
  bool lists_usable_ = true;
  mutable std::array<CascadeFlags, 4> cascade_flags_{};
  std::optional<math::DVec3> origin_memory_;
  std::array<float, 4> camera_focus_{};  // the camera's focus and reach scale of this frame
  std::vector<qm_gpu::BindGroup> shadow_groups_;
  std::optional<std::uint64_t> shadow_groups_growths_;
  std::array<LastCull, 4> cascade_stats_{};
  std::array<LastCull, 4> caster_stats_{};
  std::uint32_t moving_instances_ = 0;
};

}  // namespace qm_render
