// The GPU scene's per-frame draw preparation and the two sun-shadow passes: everything the
// frame's passes later consume is brought up to date in `record_scene_draws`; "shadow" draws
// the static casters into the cached layers, "casters" copies those into the sampled array
// and draws the moving casters over them; `take_cascade_readbacks` collects the culls' counts.
#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include "base/assert.hpp"
#include "render/frame_math.hpp"
#include "render/lights/scene_draws_cpu.hpp"
#include "render/scene/gpu_scene.hpp"

namespace qm_render {

using scene::StoreKind;

namespace {

// The shadow argument and draw stores hold four views, one region of `args_slots` entries per
// cascade; with 100 slots, 400 `IndexedArgs` are reserved.
constexpr std::uint64_t kDrawsViews = 4;

// The number of draws a CPU result places in args [a, b): the visible draws it writes.
std::uint32_t placed_draws(const scene::cull::CpuCull& cpu, std::uint32_t a, std::uint32_t b) {
  std::uint32_t n = 0;
  // The range is also clipped to the result's size; with instance counts 3, 0, 2 and [1, 3) the
  // result is 2. It tells how many of `cpu.draws` to upload.
  for (std::uint32_t i = a; i < b && i < cpu.args.size(); ++i) n += cpu.args[i].instance_count;
  return n;
}

template <class T>
void write_records(scene::Stores& stores, StoreKind kind, std::uint64_t first,
                   std::span<const T> items) {
  if (items.empty()) return;
  // `first` is an element index, scaled here to a byte offset; an empty span writes nothing.
  stores.write(kind, first * sizeof(T), std::as_bytes(items));
}

// The begin or the end time of a pass alone, or nothing without timing.
std::optional<qm_gpu::PassTimestampWrites> only(const qm_gpu::PassTimestampWrites* writes,
                                                bool begin, bool end) {
  // No timing, or neither time wanted, gives a pass with no timestamp writes at all.
  if (writes == nullptr || (!begin && !end)) return std::nullopt;
  qm_gpu::PassTimestampWrites one = *writes;
  // Dropping one index lets a single pass's begin and end times be spread over the first and last
  // of several encoder passes.
  if (!begin) one.beginning_of_pass_write_index = std::nullopt;
  if (!end) one.end_of_pass_write_index = std::nullopt;
  return one;
}

// An empty compute pass carrying one of a pass's times.
void timestamp_pass(qm_gpu::CommandEncoder& encoder, const qm_gpu::PassTimestampWrites* writes,
                    bool begin) {
  if (writes == nullptr) return;
  // With `begin` it writes only the begin index, otherwise only the end index, so the passes or
  // copies recorded between two calls fall inside the timed span.
  encoder
      .begin_compute_pass({.label = "timestamp", .timestamp_writes = only(writes, begin, !begin)})
      .end();
}

}  // namespace

// The next frame then starts with no previous view: no remembered camera, shadow or origin, a
// cleared motion camera, and `first_frame` set for the next frame packing.
void GpuScene::forget_views() {
  remembered_camera_.reset();
  remembered_shadow_.reset();
  origin_memory_.reset();
  motion_state_.camera = {};
  motion_state_.first_frame = 1;
}

// Steps run in order because later ones read earlier results: the draw list before the movers and
// culls, the frame pack before the water, sky and cull cameras, and the shadow update before the
// caster ranges. Returns the rebuild that `level` implies.
DrawRebuild GpuScene::record_scene_draws(qm_gpu::Device& device, qm_gpu::Queue& queue,
                                         std::array<std::uint32_t, 2> render_size,
                                         const CameraView& view,
                                         std::optional<std::array<float, 2>> jitter) {
  // The scene origin: the streamed world's home corner, (0, 0, 0) for every other view.
  const math::DVec3 origin = world_frame::read(view).home_corner;
  // The instance origins are read once and shared by the change set, the movers and the blend
  // cull.
  const auto origins = std::span<const std::array<float, 4>>(origins_.mirror());

  // 1. Instances, and the draw list at the level they report.
  const std::uint8_t level = instances_.upload_motions(stores_);
  // `CHANGED_ANY` rebuilds and uploads the whole list from (0, 0). A smaller change re-prepares
  // only the characters and uploads from the candidate and key where they start.
  if (level != scene::CHANGED_NOTHING) {
    bool usable = true;
    if (level == scene::CHANGED_ANY) {
      draw_list_ = scene::DrawList::refresh(instances_.records(), geometry_, materials_.mirror());
      usable = draw_list_.upload(stores_, 0, 0).has_value();
    } else {
      draw_list_.prepare(instances_.records(), instances_.characters(), geometry_,
                         materials_.mirror());
      const auto [candidate, key] = draw_list_.character_start();
      usable = draw_list_.upload(stores_, candidate, key).has_value();
    }
    // Counts the character candidates whose submesh is 0.
    moving_instances_ = 0;
    const auto& candidates = draw_list_.candidates();
    for (std::size_t c = draw_list_.character_start().first; c < candidates.size(); ++c)
      if (candidates[c].submesh == 0) ++moving_instances_;
    // The blend draw store is sized by the total candidate span of the blend batches.
    std::uint64_t blend_candidates = 0;
    for (const scene::DrawBatch& b : draw_list_.batches())
      if (b.pipeline_class == scene::PipelineClass::Blend)
        blend_candidates += b.end_candidate - b.first_candidate;
    // `&&` stops at the first failure, so later stores are not grown. Each shadow store holds four
    // views.
    usable = usable &&
             stores_
                 .ensure(StoreKind::ShadowIndirectArgs,
                         std::uint64_t{draw_list_.args_slots()} * sizeof(IndexedArgs) * kDrawsViews)
                 .has_value() &&
             stores_
                 .ensure(StoreKind::ShadowDraws,
                         std::uint64_t{static_cast<std::uint32_t>(candidates.size())} *
                             sizeof(GpuDraw) * kDrawsViews)
                 .has_value() &&
             stores_.ensure(StoreKind::BlendDraws, blend_candidates * sizeof(GpuDraw)).has_value();
    // Kept from the last change when `level` reports nothing, so one failed upload stays in effect
    // until the next change.
    lists_usable_ = usable;
  }

  // 2. The static casters' change set.
  const scene::Instances::TouchedRecords touched = instances_.take_touched_in_place();
  // The change set looks at two kinds of records: those listed as touched, and the range inserted
  // since the last take.
  const std::array<std::span<const GpuInstance>, 2> touched_parts{
      touched.listed,
      std::span<const GpuInstance>(instances_.records())
          .subspan(touched.inserted.start, touched.inserted.end - touched.inserted.start)};
  const cascades::ShadowDirty changes = lights::shadow_change_set(
      origin_memory_, origin, std::span<const std::span<const GpuInstance>>(touched_parts),
      [this](std::uint32_t id) -> const GpuMesh* {
        // An id with no geometry row gives a null mesh.
        const scene::MeshRow* row = geometry_.row(id);
        return row != nullptr ? &row->mesh : nullptr;
      },
      origins);
  // Stored only after the change set has compared it, so the next frame compares against this
  // origin.
  origin_memory_ = origin;

  // 3. Point lights and their shadow faces.
  const lights::SceneCamera camera = lights::scene_camera(view);
  // With unusable lists there are no movers, so the night lights and the caster ranges see none.
  const std::vector<math::Vec3> movers =
      lists_usable_ ? lights::moving_casters(draw_list_, instances_.records(), origins)
                    : std::vector<math::Vec3>{};
  // With no point changes, `collect_lights` gets `nullopt` instead of an empty list.
  const auto point_changes = lights::point_changes(changes);
  const lights::point::ShadowPlan plan = night_.collect_lights(
      camera.eye, origin,
      point_changes ? std::optional<std::span<const lights::point::ChangeSphere>>(*point_changes)
                    : std::nullopt,
      movers);
  prepare_point_shadows(plan);

  // 4. Bind groups.
  refresh_bind_groups();
  (void)textures_->bind_group();

  // 5. Camera and frame uniform.
  lights::SceneCamera packed_camera = camera;
  // Only the packed copy gets the wind clock; `camera` is still used unchanged below.
  packed_camera.wind_clock = static_cast<float>(lighting_.clock);
  // No jitter packs as (0, 0).
  const lights::FramePack pack =
      lights::pack_frame(packed_camera, jitter.value_or(std::array<float, 2>{0, 0}), render_size,
                         lighting_.day, motion_state_.camera, config_.motion);
  // The motion state is updated after packing, so the next frame's pack uses this frame's camera
  // as its previous one.
  write_frame(pack.frame);
  taa_view_ = pack.taa;
  motion_state_.previous = pack.frame.previous;
  motion_state_.current = pack.view.unjittered;
  motion_state_.first_frame = 0;
  motion_state_.camera = pack.previous;
  far_ = camera.far;

  // 6. Night lights.
  const std::array<double, 2> hour_daylight =
      lighting_.cached.value_or(std::array<double, 2>{0.5, 0.7});
  const lights::point::PassView pass =
      lights::pass_view(camera.eye, camera.target, pack.view.aspect);
  // Hour and daylight fall back to fixed values while `lighting_.cached` is empty.
  night_.prepare(queue, lighting_.day, hour_daylight[0], hour_daylight[1], lighting_.input.sky,
                 lighting_.input.day_length, pass, camera.eye);

  // 7. Sky.
  if (!lighting_.input.fixed_palette) {
    // The sky uniform is skipped when the palette is fixed (a void ground).
    sky_.write_uniform(queue, pack.view, lighting_.day,
                       lighting_.input.sky == lighting::SkyKind::Airless, lighting_.clock);
  }

  // 8. Water.
  water_.prepare(device, queue, stores_, water_sheets_,
                 lights::WaterView{.view_proj = pack.view.view_proj,
                                   .previous = pack.frame.previous,
                                   .jitter = pack.frame.jitter,
                                   .size = pack.view.viewport,
                                   .origin = origin,
                                   .clock = lighting_.clock,
                                   .eye = camera.eye,
                                   .focus = camera.target,
                                   .fov_y = frame::kFovY,
                                   .near = 0.1F,
                                   .far = far_},
                 lighting_.day);

  // 9. Sun shadows.
  shadows_.update(queue,
                  lights::ShadowCamera{.position = camera.eye,
                                       .forward = pack.view.forward,
                                       .viewport = render_size,
                                       .fov_y = frame::kFovY,
                                       .near = 0.1F},
                  lighting_.day.key_direction, origin, changes);

  // 10. Caster ranges.
  cascade_entries_ = lights::caster_ranges(lights::nearest_caster(camera.eye, movers), camera.eye,
                                           lights::caster_reach(config_.caster_thresholds),
                                           shadows_.mode(), shadows_.count());

  // 11. The camera's cull parameters and the blend list, culled on the CPU.
  camera_focus_ = {camera.target[0], camera.target[1], camera.target[2], 0.0F};
  // The cull uses the unjittered matrix, so the visible set does not follow the TAA jitter. The
  // height is kept at least 1 for a zero-height target.
  const CullCamera cull_camera{.view_proj = pack.view.unjittered,
                               .focus = camera_focus_,
                               .eye = camera.eye,
                               .fov_y = frame::kFovY,
                               .height = std::max(render_size[1], 1U),
                               .near = 0.1F};
  // Set every frame, even with unusable lists; `cull_on_cpu` and the cascade parameters
  // dereference it.
  main_cull_params_ = CullParams::for_camera(cull_camera, config_.lod_pixels, draw_list_);
  // The blend list is always culled on the CPU, whatever `cpu_cull_` says. Its draws go to the
  // start of `BlendDraws`.
  if (lists_usable_) {
    scene::cull::BlendList blend = scene::cull::reference_view(
        *main_cull_params_, draw_list_, instances_.records(), origins, geometry_);
    blend_list_ = std::move(blend.entries);
    write_records(stores_, StoreKind::BlendDraws, 0, std::span<const GpuDraw>(blend.draws));
  } else {
    blend_list_.clear();
  }

  // 12. CPU submission: every view culled here.
  if (cpu_cull_ && lists_usable_) cull_on_cpu();

  // One flush after every write, so the stores hold this frame's data before any pass is recorded.
  stores_.flush();
  return lights::draw_rebuild(level);
}

// Called only after `main_cull_params_` has been set and with usable lists. Each result is kept in
// `cpu_culls_` for the later draw recording.
void GpuScene::cull_on_cpu() {
  const auto origins = std::span<const std::array<float, 4>>(origins_.mirror());
  const auto records = std::span<const GpuInstance>(instances_.records());
  const auto instance_count = static_cast<std::uint32_t>(instances_.count());

  // The camera.
  const CullParams& camera = *main_cull_params_;
  scene::cull::CpuCull cull =
      scene::cull::cpu_args(camera, draw_list_, records, origins, geometry_);
  // The visible draws across all of the camera's args give the number of draw records to upload.
  const std::uint32_t visible = placed_draws(cull, 0, static_cast<std::uint32_t>(cull.args.size()));
  // Each store is grown to its base plus this result. If any growth fails, nothing is written, but
  // the stats and the result are still kept.
  const bool fits =
      stores_
          .ensure(StoreKind::IndirectArgs,
                  (std::uint64_t{camera.output_base} + cull.args.size()) * sizeof(IndexedArgs))
          .has_value() &&
      stores_
          .ensure(StoreKind::Draws,
                  (std::uint64_t{camera.visible_base} + visible) * sizeof(GpuDraw))
          .has_value() &&
      stores_.ensure(StoreKind::CullCounts, (std::uint64_t{camera.counts_base} + COUNT_WORDS) * 4)
          .has_value();
  if (fits) {
    write_records(stores_, StoreKind::IndirectArgs, camera.output_base,
                  std::span<const IndexedArgs>(cull.args));
    // Only the first `visible` draw records are uploaded.
    write_records(stores_, StoreKind::Draws, camera.visible_base,
                  std::span<const GpuDraw>(cull.draws.data(), visible));
    write_records(stores_, StoreKind::CullCounts, camera.counts_base,
                  std::span<const std::uint32_t>(cull.counts));
  }
  last_cull_ = lights::cull_stats(cull.counts, instance_count);
  cpu_culls_[kCpuCullCamera] = std::move(cull);

  const auto& fit = shadows_.last_fit();
  // Without a shadow fit the cascade and caster slots keep their earlier results.
  if (!fit) return;
  // Static casters take args [0, split) and moving casters take [split, args_slots). With no
  // character batch, split is the whole slot count.
  const std::uint32_t split_args =
      draw_list_.first_character_batch() < draw_list_.args_ranges().size()
          ? draw_list_.args_ranges()[draw_list_.first_character_batch()].start
          : draw_list_.args_slots();

  // Each redrawn cascade's static casters; the others keep their lists.
  for (std::uint32_t i = 0; i < 4; ++i) {
    // Cascades not being redrawn keep their earlier list, stats and slot, matching the cached
    // layer they drew.
    if (shadows_.redraw()[i] == 0) continue;
    const CullParams params = cascade_params(i);
    scene::cull::CpuCull c = scene::cull::cpu_args(params, draw_list_, records, origins, geometry_);
    // Static casters are only the args below the split.
    write_shadow_lists(params, c, 0, split_args, placed_draws(c, 0, split_args));
    cascade_stats_[i] = lights::cull_stats(c.counts, instance_count);
    cpu_culls_[kCpuCullCascades + i] = std::move(c);
  }
  // Each cascade's moving casters within its range.
  for (std::uint32_t i = 0; i < 4; ++i) {
    auto& slot = cpu_culls_[kCpuCullCasters + i];
    // A cascade with no caster range has its slot cleared, so `shadow_view` passes no CPU result
    // for it.
    if (cascade_entries_[i].flag == 0) {
      slot.reset();
      continue;
    }
    const CullParams params = casters_params(i);
    scene::cull::CpuCull c = scene::cull::cpu_args(params, draw_list_, records, origins, geometry_);
    // Moving casters are the args from the split to the end.
    write_shadow_lists(params, c, split_args, draw_list_.args_slots(),
                       placed_draws(c, split_args, draw_list_.args_slots()));
    caster_stats_[i] = lights::cull_stats(c.counts, instance_count);
    slot = std::move(c);
  }
}

CullParams GpuScene::cascade_params(std::uint32_t cascade) const {
  const cascades::CascadeRecord& record = (*shadows_.last_fit())[cascade];
  // Both parameter builders take the cascade's projection and the reciprocal of its texel.
  // `cascade_params` also takes the camera focus, and `casters_params` the cascade's range values.
  // Both require `last_fit()` to hold a value.
  return CullParams::for_cascade(record.view_proj, 1.0F / record.texel, config_.lod_pixels,
                                 draw_list_, cascade, camera_focus_);
}

CullParams GpuScene::casters_params(std::uint32_t cascade) const {
  const cascades::CascadeRecord& record = (*shadows_.last_fit())[cascade];
  return CullParams::for_casters(record.view_proj, 1.0F / record.texel, config_.lod_pixels,
                                 draw_list_, cascade, cascade_entries_[cascade].values);
}

GpuScene::DrawView GpuScene::shadow_view(std::uint32_t cascade, bool casters) const {
  const std::size_t slot = (casters ? kCpuCullCasters : kCpuCullCascades) + cascade;
  // Both views of a cascade share its args region and split it by arg range. Counts sit at
  // `COUNT_WORDS * cascade` for static casters and at `COUNT_WORDS * (4 + cascade)` for moving
  // ones; for example, moving casters of cascade 2 start at `6 * COUNT_WORDS`.
  return DrawView{
      .clamp = false,
      .clamp_count = 0,
      .pipelines = &pipelines_.shadow_casters,
      .args = StoreKind::ShadowIndirectArgs,
      .counts = StoreKind::ShadowCullCounts,
      .cpu = cpu_cull_ && cpu_culls_[slot] ? &*cpu_culls_[slot] : nullptr,
      .args_base = cascade * draw_list_.args_slots(),
      .counts_base = static_cast<std::uint32_t>(COUNT_WORDS) * (casters ? 4 + cascade : cascade)};
}

// Finds the first and last redrawn cascade among at most four, so the begin time lands on the
// first encoded pass and the end time on the last. Records nothing and returns 0 if no cascade is
// redrawn.
std::uint32_t GpuScene::record_shadow_cascades(qm_gpu::Device& device, qm_gpu::Queue& queue,
                                               qm_gpu::CommandEncoder& encoder,
                                               const qm_gpu::PassTimestampWrites* writes) {
  const std::uint64_t count = std::min<std::uint64_t>(shadows_.count(), 4);
  const auto& redraw = shadows_.redraw();
  std::optional<std::uint32_t> first, last;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (redraw[i] == 0) continue;
    if (!first) first = i;
    last = i;
  }
  if (!first) return 0;

  // The GPU cull needs GPU submission, usable lists and a fit. The flush comes first so the cull
  // reads this frame's uploads.
  const bool gpu_cull = !cpu_cull_ && lists_usable_ && shadows_.last_fit().has_value();
  if (gpu_cull) stores_.flush();
  const std::uint32_t split = draw_list_.first_character_batch();
  std::uint32_t draws = 0;
  for (std::uint32_t i = *first; i <= *last; ++i) {
    if (redraw[i] == 0) continue;
    bool begin = i == *first;
    if (gpu_cull) {
      const CullParams params = cascade_params(i);
      scene::Cull& cull = shadows_.cascade_cull();
      cull.write_params(queue, i, params);
      cull.views()[i].last = params;
      // The begin time goes on the cascade's cull pass instead, and `begin` is cleared so the
      // render pass does not write it again.
      const auto times = only(writes, begin, false);
      cull.record(device, encoder, stores_, i, clear_args(), times ? &*times : nullptr);
      begin = false;
    }
    qm_gpu::RenderPassEncoder pass = encoder.begin_render_pass(
        {.label = "shadow cascade",
         .depth_stencil_attachment =
             qm_gpu::RenderPassDepthStencilAttachment{.view = shadows_.cached_layers()[i],
                                                      .depth_load_op = qm_gpu::LoadOp::Clear,
                                                      .depth_store_op = qm_gpu::StoreOp::Store,
                                                      .depth_clear_value = 0.0F},
         .timestamp_writes = only(writes, begin, i == *last)});
    // Without a bind group or usable lists the pass still clears the layer but draws nothing. Only
    // the batches before the first character batch are drawn.
    if (i < shadow_groups_.size() && lists_usable_) {
      pass.set_bind_group(0, shadow_groups_[i]);
      draws += draw_batches(pass, shadow_view(i, false), 0, split);
    }
    pass.end();
  }
  return draws;
}

std::uint32_t GpuScene::record_shadow_casters(qm_gpu::Device& device, qm_gpu::Queue& queue,
                                              qm_gpu::CommandEncoder& encoder,
                                              const qm_gpu::PassTimestampWrites* writes) {
  // Shadows switched off give no entries, so nothing is timed, copied or drawn.
  const auto n = static_cast<std::uint32_t>(
      shadows_.mode() == ShadowMode::Off ? 0 : std::min<std::uint64_t>(shadows_.count(), 4));
  const std::vector<std::uint32_t> entries = cascade_entries(0, n);
  if (entries.empty()) return 0;

  // The begin time goes on an empty pass ahead of the culls and copies, so all of them fall inside
  // the timed span.
  timestamp_pass(encoder, writes, true);
  const bool gpu_cull = !cpu_cull_ && lists_usable_ && shadows_.last_fit().has_value();
  if (gpu_cull) {
    stores_.flush();
    for (const std::uint32_t g : entries) {
      if (cascade_entries_[g].flag == 0) continue;
      const CullParams params = casters_params(g);
      scene::Cull& cull = shadows_.casters_cull();
      cull.write_params(queue, g, params);
      cull.views()[g].last = params;
      cull.record(device, encoder, stores_, g, clear_args(), nullptr);
    }
  }

  const std::uint32_t side = shadows_.map_size();
  // Every entry's cached static layer is copied into the sampled array, whether or not movers are
  // drawn over it.
  for (const std::uint32_t g : entries) {
    encoder.copy_texture_to_texture({.texture = shadows_.cached(), .origin = {0, 0, g}},
                                    {.texture = shadows_.sampled(), .origin = {0, 0, g}},
                                    {side, side, 1});
    // Records, per layer, whether movers were drawn over the copied layer.
    shadows_.dynamic_drawn()[g] = static_cast<std::uint8_t>(cascade_entries_[g].flag != 0);
  }
  shadows_.count_copies(entries.size());

  std::uint32_t draws = 0;
  const auto split = draw_list_.first_character_batch();
  const auto total = static_cast<std::uint32_t>(draw_list_.batches().size());
  // Only cascades with a caster range get a pass. It loads the copied depth and draws the
  // character batches, from the split to the last batch, over it.
  for (const std::uint32_t g : entries) {
    if (cascade_entries_[g].flag == 0) continue;
    qm_gpu::RenderPassEncoder pass = encoder.begin_render_pass(
        {.label = "shadow casters",
         .depth_stencil_attachment =
             qm_gpu::RenderPassDepthStencilAttachment{.view = shadows_.sampled_layers()[g],
                                                      .depth_load_op = qm_gpu::LoadOp::Load,
                                                      .depth_store_op = qm_gpu::StoreOp::Store}});
    if (g < shadow_groups_.size() && lists_usable_) {
      pass.set_bind_group(0, shadow_groups_[g]);
      draws += draw_batches(pass, shadow_view(g, true), split, total);
    }
    pass.end();
  }
  timestamp_pass(encoder, writes, false);
  return draws;
}

// The camera cull is taken first. In CPU mode `cull_on_cpu` already filled the cascade stats, so
// there is nothing to read back.
void GpuScene::take_cascade_readbacks() {
  take_last_cull();
  if (cpu_cull_) return;
  const auto instances = static_cast<std::uint32_t>(instances_.count());
  const auto take = [&](scene::Cull& cull, std::array<LastCull, 4>& stats) {
    const std::vector<scene::CullReading> readings = cull.read_all();
    for (std::size_t v = 0; v < readings.size(); ++v) {
      // A view with no new reading keeps its previous stats.
      if (readings[v].got == 0) continue;
      QM_ASSERT(v < stats.size(), "a cascade readback for view {}", v);
      stats[v] = lights::cull_stats(readings[v].counts, instances);
    }
  };
  take(shadows_.cascade_cull(), cascade_stats_);
  take(shadows_.casters_cull(), caster_stats_);
}

std::optional<HudShadows> GpuScene::hud_shadows() const {
  HudShadows hud = shadows_.hud_shadows();
  // Each cascade's HUD totals add its static and moving caster stats.
  for (std::size_t i = 0; i < hud.cascades.size(); ++i) {
    hud.cascades[i] = {.draws = cascade_stats_[i].draws + caster_stats_[i].draws,
                       .tris = cascade_stats_[i].triangles + caster_stats_[i].triangles};
  }
  return hud;
}

SunShadowReport GpuScene::sun_shadow_report() const {
  SunShadowReport report = shadows_.sun_shadow_report();
  for (std::size_t i = 0; i < report.cascades.size(); ++i) {
    CascadeReport& c = report.cascades[i];
    // Static draws come from the cascade stats; the moving counts, draws, LODs and triangles come
    // from the caster stats.
    c.caster_draws = cascade_stats_[i].draws;
    c.dynamic_casters = caster_stats_[i].visible;
    c.dynamic_draws = caster_stats_[i].draws;
    for (std::size_t l = 0; l < c.dynamic_lods.size(); ++l)
      c.dynamic_lods[l] = caster_stats_[i].lods[l];
    c.dynamic_triangles = caster_stats_[i].triangles;
  }
  return report;
}

}  // namespace qm_render
