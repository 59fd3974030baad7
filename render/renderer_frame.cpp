// Renderer::frame: one whole frame on the render thread. The surface edge, the update phase,
// the pass table (rows in frame order, each with its condition and recorder), then the close:
// the GPU timer's resolve, frame capture, one submission, the capture's collection, the
// readbacks, the present, and the frame's bookkeeping.

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.hpp"
#include "render/frame_passes.hpp"
#include "render/frame_work.hpp"
#include "render/renderer.hpp"

namespace qm_render {

using Clock = Renderer::Clock;
using qm_engine::FrameStatus;

namespace {
Duration frame_time_since(Clock::time_point start) {
  return std::chrono::duration_cast<Duration>(Clock::now() - start);
}
}  // namespace

// A row's condition and recorder; every row of the pass table has both.
struct PassStep {
  bool (*runs)(const Renderer&, const FrameWork&) = nullptr;
  void (*record)(Renderer&, FrameWork&, const TimestampWrites&) = nullptr;
};

// The pass table's conditions and recorders.
struct FrameSteps {
  static bool blank(const Renderer& r) {
    return std::holds_alternative<content::Blank>(r.content_);
  }

  // ---- Row 8: scene ----
  static bool scene_runs(const Renderer& r, const FrameWork&) { return !blank(r); }
  static void scene_record(Renderer& r, FrameWork& w, const TimestampWrites& ts) {
    const auto& test_clear = kTestSceneClear;
    qm_gpu::Color colour{test_clear[0], test_clear[1], test_clear[2], test_clear[3]};
    if (const auto loaded_clear = LoadedRows::clear_colour(r)) {
      colour = {(*loaded_clear)[0], (*loaded_clear)[1], (*loaded_clear)[2], 1.0};
    }
    qm_gpu::RenderPassEncoder pass =
        r.post_->begin_pass(w.encoder, "scene", colour, !w.prepass_ran, w.resolve.scene, ts);
    if (const auto* triangle = std::get_if<content::Triangle>(&r.content_)) {
      pass.set_pipeline(triangle->pipeline);
      pass.draw(3, 1, 0, 0);
      w.draws += 1;
    } else if (const auto* stress = std::get_if<content::Stress>(&r.content_)) {
      w.draws += stress->scene->draw(pass);
    } else {
      LoadedRows::scene_draws(r, w, pass);
    }
    pass.end();
  }

  // ---- Row 15: taa ----
  static bool taa_runs(const Renderer& r, const FrameWork&) {
    return !blank(r) && r.post_->has_taa();
  }
  static void taa_record(Renderer& r, FrameWork& w, const TimestampWrites& ts) {
    // Without a loaded scene nothing moves between frames: the view is its own previous one.
    const TaaView still{.inverse = math::kIdentity, .previous = math::kIdentity, .lines_up = true};
    const TaaView* scene_view = LoadedRows::taa_view(r);
    r.post_->record_taa(r.queue_, w.encoder, scene_view ? *scene_view : still, w.jitter, ts);
  }

  // ---- Row 16: bloom ----
  static bool bloom_runs(const Renderer& r, const FrameWork& w) {
    return !blank(r) && w.bloom_weight > 0.0f;
  }
  static void bloom_record(Renderer& r, FrameWork& w, const TimestampWrites& ts) {
    r.post_->record_bloom(w.encoder, ts);
  }

  // ---- Row 17: tone map ----
  static bool tone_map_runs(const Renderer& r, const FrameWork&) { return !blank(r); }
  static void tone_map_record(Renderer& r, FrameWork& w, const TimestampWrites& ts) {
    r.post_->record_tone_map(w.encoder, w.srgb_view, ts);
  }

  // A render pass over the surface view that keeps what is there.
  static qm_gpu::RenderPassEncoder surface_pass(FrameWork& w, std::string label,
                                                const TimestampWrites& ts) {
    return w.encoder.begin_render_pass({.label = std::move(label),
                                        .color_attachments = {qm_gpu::RenderPassColorAttachment{
                                            .view = w.surface_view,
                                            .load_op = qm_gpu::LoadOp::Load,
                                            .store_op = qm_gpu::StoreOp::Store}},
                                        .timestamp_writes = ts});
  }

  // ---- Row 18: overheads ----
  static bool overheads_runs(const Renderer&, const FrameWork& w) {
    return w.labels_output.has_value();
  }
  static void overheads_record(Renderer& r, FrameWork& w, const TimestampWrites& ts) {
    qm_gpu::RenderPassEncoder pass = surface_pass(w, "overheads", ts);
    r.labels_->paint(pass, *w.labels_output);
    pass.end();
  }

  // ---- Row 19: ui ----
  static bool ui_runs(const Renderer& r, const FrameWork&) { return r.ui_.has_value(); }
  static void ui_record(Renderer& r, FrameWork& w, const TimestampWrites& ts) {
    UiPass& ui = *r.ui_;
    if (!w.ui_prepared) {
      ui.ui().set_anchors(std::move(w.tag_anchors));
      ui.prepare(r.device_, r.queue_, r.ui_viewport());
    }
    // The portrait of this frame replaces the one shown under its image id.
    if (r.update_.portrait) {
      if (auto view = r.update_.portrait->draw(r.device_, r.queue_, w.encoder)) {
        ui.set_image(UiPass::kPortraitSlot, ui.image_bind_group(r.device_, *view));
      }
    }
    if (w.on_canvas) return ui_canvas_record(r, w, ts);
    qm_gpu::RenderPassEncoder pass = surface_pass(w, "ui", ts);
    ui.draw(pass);
    pass.end();
    // The canvas missed this frame.
    (void)ui.take_damage();
    if (r.ui_canvas_) r.ui_canvas_->holds_last = false;
  }

  // Row 19 where only the UI draws: what changed is drawn on the canvas, which then becomes
  // the frame.
  static void ui_canvas_record(Renderer& r, FrameWork& w, const TimestampWrites& ts) {
    UiPass& ui = *r.ui_;
    const qm_gpu::Extent3d size{r.surface_config_.width, r.surface_config_.height, 1};
    std::optional<Renderer::UiCanvas>& canvas = r.ui_canvas_;
    if (!canvas || canvas->texture.size().width != size.width ||
        canvas->texture.size().height != size.height) {
      qm_gpu::Texture texture = r.device_.create_texture(
          {.label = "ui canvas",
           .size = size,
           .format = r.surface_config_.format,
           .usage = qm_gpu::TextureUsage::RenderAttachment | qm_gpu::TextureUsage::CopySrc});
      qm_gpu::TextureView view = texture.create_view();
      canvas.emplace(std::move(texture), std::move(view), false);
    }
    std::optional<UiScissor> damage = ui.take_damage();
    const UiScissor whole{0, 0, size.width, size.height};
    if (!canvas->holds_last) damage = whole;
    if (damage || ts) {
      const bool all = damage == whole;
      qm_gpu::RenderPassEncoder pass = w.encoder.begin_render_pass(
          {.label = "ui",
           .color_attachments = {qm_gpu::RenderPassColorAttachment{
               .view = canvas->view,
               .load_op = all ? qm_gpu::LoadOp::Clear : qm_gpu::LoadOp::Load,
               .store_op = qm_gpu::StoreOp::Store,
               .clear_value = UiPass::kBackdrop}},
           .timestamp_writes = ts});
      if (all) {
        ui.draw(pass);
      } else if (damage) {
        ui.draw_within(pass, *damage);
      }
      pass.end();
    }
    // The image may lag a resize the window has not reported yet: only what both hold is copied.
    const qm_gpu::Extent3d image = w.texture.size();
    w.encoder.copy_texture_to_texture(
        {.texture = canvas->texture}, {.texture = w.texture},
        {std::min(size.width, image.width), std::min(size.height, image.height), 1});
    canvas->holds_last = true;
  }

  // ---- Row 20: overlay ----
  static bool overlay_runs(const Renderer&, const FrameWork& w) { return w.hud_output.has_value(); }
  static void overlay_record(Renderer& r, FrameWork& w, const TimestampWrites& ts) {
    qm_gpu::RenderPassEncoder pass = surface_pass(w, "overlay", ts);
    r.hud_->paint(pass, *w.hud_output);
    pass.end();
  }

  // Each row's step, by row.
  static const std::array<PassStep, kPassCount> kSteps;

  static bool runs(const Renderer& r, const FrameWork& w, std::size_t row) {
    return kSteps[row].runs(r, w);
  }

  // The timestamp writes of the frame's next timed pass, when the frame is timed and has
  // room.
  static TimestampWrites writes(Renderer& r, FrameWork& w, Pass pass) {
    if (!w.timing || !r.timer_) return std::nullopt;
    const auto queries = r.timer_->pass_writes(*w.timing, pass);
    if (!queries) return std::nullopt;
    return qm_gpu::PassTimestampWrites{.query_set = r.timer_->query_set(),
                                       .beginning_of_pass_write_index = queries->first,
                                       .end_of_pass_write_index = queries->second};
  }

  // Blank's "clear" pass, where the scene pass would run: untimed, nothing drawn.
  static void clear_surface(FrameWork& w) {
    w.encoder
        .begin_render_pass({.label = "clear",
                            .color_attachments = {qm_gpu::RenderPassColorAttachment{
                                .view = w.surface_view,
                                .load_op = qm_gpu::LoadOp::Clear,
                                .store_op = qm_gpu::StoreOp::Store,
                                .clear_value = UiPass::kBackdrop}}})
        .end();
  }

  // The rows in frame order.
  static void record_passes(Renderer& r, FrameWork& w) {
    w.resolve = resolve_flags({.characters = runs(r, w, 8),
                               .sky = runs(r, w, 10),
                               .water = runs(r, w, 11),
                               .particles = runs(r, w, 12),
                               .blend = runs(r, w, 13)});
    for (std::size_t i = 0; i < kPassTable.size(); ++i) {
      const PassRow& row = kPassTable[i];
      if (row.pass == Pass::Scene && blank(r) && !w.on_canvas) clear_surface(w);
      if (runs(r, w, i)) {
        const Clock::time_point start = Clock::now();
        // The cull row is GPU-timed only when the scene culls on the GPU.
        const TimestampWrites ts = row.pass == Pass::Cull && !LoadedRows::cull_timed(r)
                                       ? std::nullopt
                                       : writes(r, w, row.pass);
        w.ran.push_back(row.pass);
        kSteps[i].record(r, w, ts);
        Duration cpu = frame_time_since(start);
        switch (row.cpu) {
          case CpuTimeRule::Pass: break;
          case CpuTimeRule::PassPlus: cpu += w.prepared[index(row.pass)]; break;
          case CpuTimeRule::SceneUpdate: cpu = frame_time_since(w.scene_update_start); break;
        }
        r.timings_.record_cpu(row.pass, cpu);
      }
      if (row.pass == Pass::Blend) {
        // Every frame, after the blend row: the grade, the exposure and the bloom weight.
        r.post_->update_settings(r.queue_, w.grade, w.exposure, w.bloom_weight);
      }
    }
  }
};

const std::array<PassStep, kPassCount> FrameSteps::kSteps = {{
    {&LoadedRows::skin_runs, &LoadedRows::skin_record},                  // 1 skin
    {&LoadedRows::cull_runs, &LoadedRows::cull_record},                  // 2 cull
    {&LoadedRows::light_cull_runs, &LoadedRows::light_cull_record},      // 3 light cull
    {&LoadedRows::shadow_runs, &LoadedRows::shadow_record},              // 4 shadow
    {&LoadedRows::casters_runs, &LoadedRows::casters_record},            // 5 casters
    {&LoadedRows::light_shadow_runs, &LoadedRows::light_shadow_record},  // 6 light shadow
    {&LoadedRows::prepass_runs, &LoadedRows::prepass_record},            // 7 prepass
    {&scene_runs, &scene_record},                                        // 8 scene
    {&LoadedRows::characters_runs, &LoadedRows::characters_record},      // 9 characters
    {&LoadedRows::ao_runs, &LoadedRows::ao_record},                      // 10 ao
    {&LoadedRows::sky_runs, &LoadedRows::sky_record},                    // 11 sky
    {&LoadedRows::water_runs, &LoadedRows::water_record},                // 12 water
    {&LoadedRows::particles_runs, &LoadedRows::particles_record},        // 13 particles
    {&LoadedRows::blend_runs, &LoadedRows::blend_record},                // 14 blend
    {&taa_runs, &taa_record},                                            // 15 taa
    {&bloom_runs, &bloom_record},                                        // 16 bloom
    {&tone_map_runs, &tone_map_record},                                  // 17 tone map
    {&overheads_runs, &overheads_record},                                // 18 overheads
    {&ui_runs, &ui_record},                                              // 19 ui
    {&overlay_runs, &overlay_record},                                    // 20 overlay
}};

qm_engine::Presentation Renderer::presentation() const {
  if (run_) return qm_engine::Presentation::AsFastAsPossible;  // a capture takes every frame
  switch (surface_config_.present_mode) {
    case qm_gpu::PresentMode::Fifo:
    case qm_gpu::PresentMode::FifoRelaxed: return qm_engine::Presentation::WaitsForDisplay;
    default: return qm_engine::Presentation::DoesNotWait;
  }
}

bool Renderer::rests_when_still() const {
  // Anything else on the surface may move by itself: the scene, the overlay's figures and the
  // picker, the portrait, a capture's script or a host's live entities.
  return ui_ && std::holds_alternative<content::Blank>(content_) && !run_ && !sequence_ &&
         !(hud_ && hud_->shown()) && !(update_.picker && update_.picker->open) && !update_.source &&
         !update_.portrait;
}

qm_ui::Viewport Renderer::ui_viewport() const {
  // The settings' HUD scale wins over the preferences' for the whole run.
  return {.width = surface_config_.width,
          .height = surface_config_.height,
          .display_scale = static_cast<float>(scale_factor_),
          .ui_scale = hud_scale_.value_or(ui_->ui().prefs().hud_scale)};
}

FrameStatus Renderer::frame() {
  // 1. The application may end the run before anything is acquired or recorded.
  if (ui_ && ui_->app().wants_close()) return {FrameStatus::Finished{}};

  // 2. The frame opens in the history.
  FrameWork w;
  w.number = history_.begin_frame(Clock::now());

  // 3.
  poll_device();

  // 4. The surface: a pending size, then the acquisition.
  const SurfaceEdge::Prepared prepared =
      edge_.prepare({surface_config_.width, surface_config_.height});
  if (prepared.configure) {
    surface_config_.width = prepared.configure->width;
    surface_config_.height = prepared.configure->height;
    configure_surface();
    history_.forget_previous_end();
  }
  if (prepared.skip) {
    history_.abandon_frame();
    return {FrameStatus::Skipped{}};
  }
  // A screen that only the UI draws runs its UI frame ahead of the acquisition: when neither
  // it nor anything since the last present changed what is shown, the frame is left out, so
  // a still screen costs no drawing at all.
  if (rests_when_still()) {
    ui_->ui().set_anchors({});  // Blank has no overhead tags
    ui_->prepare(device_, queue_, ui_viewport());
    w.ui_prepared = true;
    w.on_canvas = surface_takes_copies_;
    unshown_ = unshown_ || ui_->changed();
    if (!unshown_) {
      history_.abandon_frame();
      return {FrameStatus::Unchanged{}};
    }
  }
  const Clock::time_point acquire_start = Clock::now();
  qm_gpu::SurfaceTexture acquired = surface_.get_current_texture();
  const Duration acquire_time = frame_time_since(acquire_start);
  const SurfaceEdge::Acquired outcome = edge_.acquired(acquired.status, Clock::now());
  if (outcome.configure_again) configure_surface();
  if (outcome.report) {
    QM_ERROR(kRendererTarget,
             fmt::format("acquiring a surface texture failed validation ({} since the last "
                         "report); skipping the frame",
                         *outcome.report));
  }
  if (outcome.result != SurfaceEdge::Acquired::Result::Go) {
    history_.abandon_frame();
    if (outcome.result == SurfaceEdge::Acquired::Result::Fail) {
      return {FrameStatus::Error{outcome.failure}};
    }
    return {FrameStatus::Skipped{}};
  }
  history_.add_wait(acquire_time);
  w.texture = std::move(acquired.texture);

  // U1. The script clock; the pass totals restart with the recording.
  w.now = Clock::now();
  if (run_) {
    w.run_step = run_->step(w.now, w.number);
    if (w.run_step->recording_started) timings_.restart();
  }

  // U2 to U4: scripted input, the sequence, the sink's clock.
  UpdatePhase::script(*this, w);

  // U5. The encoder and the surface's views.
  w.srgb_view = w.texture.create_view({.label = "surface srgb", .format = view_format_});
  w.surface_view = w.texture.create_view({.label = "surface"});
  w.encoder = device_.create_command_encoder({.label = "frame"});

  // U6.
  if (timer_) w.timing = timer_->begin_frame(w.number);

  // U7. The frame targets and the jitter; Blank has neither.
  if (!std::holds_alternative<content::Blank>(content_)) {
    w.render_size = post_->resize(device_, {surface_config_.width, surface_config_.height});
    w.jitter = post_->frame_jitter(w.number);
  }

  // U8.
  UpdatePhase::live(*this, w);

  // U9.
  UpdatePhase::hud(*this, w);

  // U9.3: the scene update is counted from here, into the cull row.
  w.scene_update_start = Clock::now();

  // U10 to U20.
  UpdatePhase::scene(*this, w);

  // 6. The passes.
  FrameSteps::record_passes(*this, w);
  update_.last_passes = w.ran;
  update_.last_resolve = w.resolve;

  // Close 1.
  if (timer_) timer_->resolve(w.encoder);

  // Close 2. Frame capture, copied in this frame's encoder.
  std::optional<capture::PendingCapture> pending;
  if (run_ && w.run_step && w.run_step->step.recording) {
    auto captured =
        run_->capture(device_, w.encoder, w.texture, surface_config_.format,
                      {surface_config_.width, surface_config_.height}, w.run_step->step);
    if (!captured) {
      // The frame's work is dropped unsubmitted, but the acquisition left the GPU layer a
      // layout change of the surface texture to submit: flush it, or it would outlive the
      // swapchain when the renderer goes.
      queue_.submit(std::span<const qm_gpu::CommandBuffer>{});
      history_.abandon_frame();
      return {FrameStatus::Error{captured.error().to_string()}};
    }
    pending = std::move(*captured);
  }

  // Close 3. One submission: the GUI frames' buffers first, then the frame's own.
  const Clock::time_point submit_start = Clock::now();
  w.extra_buffers.push_back(w.encoder.finish());
  queue_.submit(w.extra_buffers);
  w.sample.submit_cpu = frame_time_since(submit_start);

  // Close 4.
  if (pending) {
    auto collected = run_->collect(device_, *pending);
    if (!collected) {
      history_.abandon_frame();
      return {FrameStatus::Error{collected.error().to_string()}};
    }
  }

  // Close 5, 6.
  if (timer_) timer_->read_back(queue_, std::move(w.timing));
  LoadedRows::after_submit(*this);
  notify_submission();

  // Close 7. Present and close the frame.
  const Clock::time_point present_start = Clock::now();
  surface_.present();
  unshown_ = false;
  history_.add_wait(frame_time_since(present_start));
  w.texture = {};
  history_.end_frame(Clock::now(), w.draws, w.prepass_draws);
  drawn_ = true;

  // Close 8. The frame's pass times go into the recording with the rest of its sample.
  w.sample.pass_cpu = timings_.take_frame();
  if (run_ && run_->recording()) run_->store_stats(w.number, w.sample);

  // Close 9, 10.
  capture::write_frame_rows(frames_csv_, history_, w.number);
  if (run_) run_->collect_history(history_, w.number);

  // Close 11. The GUI layers release the textures their frames let go.
  if (w.hud_output) hud_->free_textures(w.hud_output->textures_to_free);
  if (w.labels_output) labels_->free_textures(w.labels_output->textures_to_free);

  // Close 12. A suboptimal surface is configured once after its present.
  if (edge_.after_present()) configure_surface();

  // Close 13.
  if (run_ && w.run_step && w.run_step->step.recording && w.run_step->step.last) {
    return {FrameStatus::Finished{}};
  }
  return {FrameStatus::Drawn{}};
}

}  // namespace qm_render
