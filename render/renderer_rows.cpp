// The frame's rows for loaded content: skinning, culling, light binning, the shadows, the
// prepass, the scene's and the characters' batches, ambient occlusion, the sky, the water and
// the blended batches. Each row's condition reads the scene; each recorder hands the work to
// the scene, the characters or the post chain.

#include <algorithm>
#include <cstring>
#include <variant>

#include "render/frame_work.hpp"
#include "render/renderer.hpp"

namespace qm_render {

namespace {

const LoadedContent* loaded_of(const Renderer& r) {
  return std::get_if<LoadedContent>(&r.content());
}

const qm_gpu::PassTimestampWrites* ptr(const TimestampWrites& ts) { return ts ? &*ts : nullptr; }

}  // namespace

// The recorders reach the renderer's members through this friend.
struct LoadedAccess {
  static LoadedContent& loaded(Renderer& r) { return std::get<LoadedContent>(r.content_); }
  static Scene& scene(Renderer& r) { return *loaded(r).scene; }
  static qm_gpu::Device& device(Renderer& r) { return r.device_; }
  static qm_gpu::Queue& queue(Renderer& r) { return r.queue_; }
  static PostStack& post(Renderer& r) { return *r.post_; }
  static particles::Particles& particles(Renderer& r) { return *r.particles_; }
};

// ---- Row 1: skin ----
bool LoadedRows::skin_runs(const Renderer& r, const FrameWork&) {
  const LoadedContent* l = loaded_of(r);
  return l != nullptr && l->characters != nullptr;
}
void LoadedRows::skin_record(Renderer& r, FrameWork& w, const TimestampWrites& ts) {
  LoadedContent& l = LoadedAccess::loaded(r);
  // The skinning culls against the main view: the frustum's planes and eye lead its
  // parameters.
  std::optional<FrustumEye> eye;
  if (const auto& params = l.scene->main_cull_params()) {
    eye.emplace();
    std::memcpy(eye->data(), &*params, kFrustumEyeBytes);
  }
  l.characters->update_palettes(w.encoder, *l.scene, eye ? &*eye : nullptr, ptr(ts));
  // Skinning counts its characters here, after the update reset them for the frame.
  const CharacterCounters counters = l.characters->counters();
  w.sample.characters_skinned = counters.skinned;
  w.sample.skinned_vertices = counters.skinned_vertices;
}

// ---- Row 2: cull ----
bool LoadedRows::cull_runs(const Renderer& r, const FrameWork&) { return loaded_of(r) != nullptr; }
bool LoadedRows::cull_timed(const Renderer& r) {
  const LoadedContent* l = loaded_of(r);
  return l != nullptr && !l->scene->cpu_submission();
}
void LoadedRows::cull_record(Renderer& r, FrameWork& w, const TimestampWrites& ts) {
  Scene& scene = LoadedAccess::scene(r);
  const auto& params = scene.main_cull_params();
  if (!params || scene.cpu_submission()) return;
  const std::span<CullView> views = scene.cull_views();
  if (views.empty()) return;
  LoadedAccess::queue(r).write_buffer(views[0].uniform, 0, std::as_bytes(std::span(&*params, 1)));
  views[0].last = *params;
  scene.record_cull(LoadedAccess::device(r), w.encoder, 0, ptr(ts));
}

// ---- Row 3: light cull ----
bool LoadedRows::light_cull_runs(const Renderer& r, const FrameWork&) {
  const LoadedContent* l = loaded_of(r);
  return l != nullptr && l->scene->light_mode() != LightMode::Off &&
         l->scene->point_lights_to_bin() > 0;
}
void LoadedRows::light_cull_record(Renderer& r, FrameWork& w, const TimestampWrites& ts) {
  Scene& scene = LoadedAccess::scene(r);
  scene.bin_lights(w.encoder, ptr(ts), scene.point_lights_to_bin());
}

// ---- Row 4: shadow ----
bool LoadedRows::shadow_runs(const Renderer& r, const FrameWork&) {
  const LoadedContent* l = loaded_of(r);
  if (l == nullptr) return false;
  const std::span<const CascadeFlags> cascades = l->scene->cascades();
  const std::size_t n = std::min<std::size_t>(cascades.size(), 4);
  return std::any_of(cascades.begin(), cascades.begin() + static_cast<std::ptrdiff_t>(n),
                     [](const CascadeFlags& c) { return c.redraw; });
}
void LoadedRows::shadow_record(Renderer& r, FrameWork& w, const TimestampWrites& ts) {
  w.draws += LoadedAccess::scene(r).record_shadow_cascades(
      LoadedAccess::device(r), LoadedAccess::queue(r), w.encoder, ptr(ts));
}

// ---- Row 5: casters ----
bool LoadedRows::casters_runs(const Renderer& r, const FrameWork&) {
  const LoadedContent* l = loaded_of(r);
  return l != nullptr && casters_needed(l->scene->cascades());
}
void LoadedRows::casters_record(Renderer& r, FrameWork& w, const TimestampWrites& ts) {
  w.draws += LoadedAccess::scene(r).record_shadow_casters(
      LoadedAccess::device(r), LoadedAccess::queue(r), w.encoder, ptr(ts));
}

// ---- Row 6: light shadow ----
bool LoadedRows::light_shadow_runs(const Renderer& r, const FrameWork&) {
  const LoadedContent* l = loaded_of(r);
  if (l == nullptr) return false;
  const auto lists = l->scene->point_shadow_lists();
  return std::any_of(lists.begin(), lists.end(), [](std::size_t n) { return n > 0; });
}
void LoadedRows::light_shadow_record(Renderer& r, FrameWork& w, const TimestampWrites& ts) {
  w.draws += LoadedAccess::scene(r).draw_point_shadows(w.encoder, ptr(ts));
}

// ---- Row 7: prepass ----
bool LoadedRows::prepass_runs(const Renderer& r, const FrameWork&) {
  const LoadedContent* l = loaded_of(r);
  return l != nullptr && l->scene->prepass() && l->scene->has_prepass_list();
}
void LoadedRows::prepass_record(Renderer& r, FrameWork& w, const TimestampWrites& ts) {
  qm_gpu::RenderPassEncoder pass = LoadedAccess::post(r).begin_prepass(w.encoder, ts);
  w.prepass_draws += LoadedAccess::scene(r).draw_prepass(pass);
  pass.end();
  w.prepass_ran = true;
}

// ---- Row 8: scene (loaded form) ----
std::optional<std::array<float, 3>> LoadedRows::clear_colour(const Renderer& r) {
  const LoadedContent* l = loaded_of(r);
  if (l == nullptr) return std::nullopt;
  return l->scene->clear_colour();
}
void LoadedRows::scene_draws(Renderer& r, FrameWork& w, qm_gpu::RenderPassEncoder& pass) {
  Scene& scene = LoadedAccess::scene(r);
  w.draws += scene.draw_range(pass, scene.scene_bind_group(), 0, scene.batches_before_characters());
}

// ---- Row 9: characters ----
bool LoadedRows::characters_runs(const Renderer& r, const FrameWork&) {
  const LoadedContent* l = loaded_of(r);
  return l != nullptr && l->scene->batch_total() > l->scene->batches_before_characters();
}
void LoadedRows::characters_record(Renderer& r, FrameWork& w, const TimestampWrites& ts) {
  Scene& scene = LoadedAccess::scene(r);
  qm_gpu::RenderPassEncoder pass = LoadedAccess::post(r).begin_pass(
      w.encoder, "characters", std::nullopt, false, w.resolve.characters, ts);
  w.draws += scene.draw_range(pass, scene.characters_bind_group(),
                              scene.batches_before_characters(), scene.batch_total());
  pass.end();
}

// ---- Row 10: ao ----
bool LoadedRows::ao_runs(const Renderer& r, const FrameWork&) {
  const LoadedContent* l = loaded_of(r);
  return l != nullptr && r.post().has_gtao() && l->scene->ambient_occlusion();
}
void LoadedRows::ao_record(Renderer& r, FrameWork& w, const TimestampWrites& ts) {
  LoadedAccess::post(r).record_gtao(LoadedAccess::queue(r), w.encoder, frame::kFovY, frame::kNear,
                                    LoadedAccess::scene(r).far_distance(), w.jitter, w.number, ts);
}

// ---- Row 11: sky ----
bool LoadedRows::sky_runs(const Renderer& r, const FrameWork&) {
  const LoadedContent* l = loaded_of(r);
  return l != nullptr && l->scene->lighting().ground != SpaceGround::Void;
}
void LoadedRows::sky_record(Renderer& r, FrameWork& w, const TimestampWrites& ts) {
  const SkyPass sky = LoadedAccess::scene(r).sky();
  qm_gpu::RenderPassEncoder pass =
      LoadedAccess::post(r).begin_pass(w.encoder, "sky", std::nullopt, false, w.resolve.sky, ts);
  // A scene without its sky objects records the pass empty rather than binding nothing.
  if (sky.group && sky.dome && sky.stars && sky.star_vertices) {
    pass.set_bind_group(0, sky.group);
    pass.set_pipeline(sky.dome);
    pass.draw(3, 1, 0, 0);
    pass.set_pipeline(sky.stars);
    pass.set_vertex_buffer(0, sky.star_vertices);
    pass.draw(4, 1100, 0, 0);
    w.draws += 2;
  }
  pass.end();
}

// ---- Row 12: water ----
bool LoadedRows::water_runs(const Renderer& r, const FrameWork&) {
  const LoadedContent* l = loaded_of(r);
  return l != nullptr && l->scene->water_visible();
}
void LoadedRows::water_record(Renderer& r, FrameWork& w, const TimestampWrites& ts) {
  Scene& scene = LoadedAccess::scene(r);
  // The copy takes the begin timestamp when it runs; the pass then writes only the end.
  TimestampWrites copy_ts;
  if (ts)
    copy_ts =
        qm_gpu::PassTimestampWrites{ts->query_set, ts->beginning_of_pass_write_index, std::nullopt};
  const bool copied = scene.water_record_scene_copy(w.encoder, ptr(copy_ts));
  TimestampWrites pass_ts = ts;
  if (ts && copied)
    pass_ts = qm_gpu::PassTimestampWrites{ts->query_set, std::nullopt, ts->end_of_pass_write_index};
  qm_gpu::RenderPassEncoder pass = LoadedAccess::post(r).begin_pass(
      w.encoder, "water", std::nullopt, false, w.resolve.water, pass_ts);
  w.draws += scene.water_record(pass);
  pass.end();
}

// ---- Row 13: particles ----
bool LoadedRows::particles_runs(const Renderer& r, const FrameWork& w) {
  return loaded_of(r) != nullptr && r.particles() != nullptr && w.particles_prepared;
}
void LoadedRows::particles_record(Renderer& r, FrameWork& w, const TimestampWrites& ts) {
  // The samples stay unresolved when the blend pass follows; it resolves them.
  qm_gpu::RenderPassEncoder pass =
      LoadedAccess::post(r).begin_particles_pass(w.encoder, w.resolve.particles_keep_samples, ts);
  w.draws += LoadedAccess::particles(r).record(pass, LoadedAccess::scene(r).lights_bind_group());
  pass.end();
}

// ---- Row 14: blend ----
bool LoadedRows::blend_runs(const Renderer& r, const FrameWork&) {
  const LoadedContent* l = loaded_of(r);
  if (l == nullptr) return false;
  const Scene& scene = *l->scene;
  if (scene.blended_batches() > 0) return true;
  return scene.light_mode() != LightMode::Off && scene.has_halos();
}
void LoadedRows::blend_record(Renderer& r, FrameWork& w, const TimestampWrites& ts) {
  qm_gpu::RenderPassEncoder pass =
      LoadedAccess::post(r).begin_pass(w.encoder, "blend", std::nullopt, false, true, ts);
  w.draws += LoadedAccess::scene(r).draw_blend(pass);
  pass.end();
}

// ---- Row 15 (loaded form), the close and the poll ----
const TaaView* LoadedRows::taa_view(const Renderer& r) {
  const LoadedContent* l = loaded_of(r);
  return l != nullptr ? &l->scene->taa_view() : nullptr;
}
void LoadedRows::after_submit(Renderer& r) {
  if (loaded_of(r) != nullptr) LoadedAccess::scene(r).request_cull_maps();
}
void LoadedRows::after_poll(Renderer& r) {
  if (loaded_of(r) != nullptr) LoadedAccess::scene(r).take_cascade_readbacks();
}

}  // namespace qm_render
