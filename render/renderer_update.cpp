// The frame's update phase: scripted input and the shot sequence, the live-entity source, the
// camera and the day, and for loaded content the world block, hearing, characters, the sky
// cover and grade, the water copy, the draw lists and the frame's statistics. Everything runs
// on the render thread between the acquisition and the passes.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <variant>

#include "base/assert.hpp"
#include "base/log.hpp"
#include "engine/input.hpp"
#include "render/frame_work.hpp"
#include "render/overhead_projection.hpp"
#include "render/overlay/hud.hpp"
#include "render/overlay/hud_draw.hpp"
#include "render/renderer.hpp"

namespace qm_render {

using Clock = Renderer::Clock;

namespace {

Duration update_time_since(Clock::time_point start) {
  return std::chrono::duration_cast<Duration>(Clock::now() - start);
}

// A world coordinate to its cell: rounded half away from zero, saturated.
std::int64_t cell_of(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

ViewPose pose_of(const capture::CameraPose& pose) {
  return ViewPose{.eye = pose.position, .target = pose.target};
}

float aspect_of(Extent2 size) {
  return static_cast<float>(size.width) /
         static_cast<float>(std::max<std::uint32_t>(size.height, 1));
}

}  // namespace

// ---- What the host hands the renderer ----

std::expected<void, RenderError> UpdatePhase::adopt(Renderer& r, RendererExtras& extras,
                                                    LoadContext& context) {
  UpdateState& state = r.update_;
  const LoaderTable& loaders = extras.loaders;
  auto* loaded = std::get_if<LoadedContent>(&r.content_);

  // A streamed space runs its jobs on the engine's pool; its characters come with a hook
  // object.
  if (loaded && loaded->scene && std::holds_alternative<choice::Space>(context.config.scene)) {
    loaded->scene->replace_shared(context.start.jobs);
    if (extras.source && loaders.characters) {
      auto characters = loaders.characters(context);
      if (characters) {
        loaded->characters = std::move(*characters);
      } else {
        QM_WARN(kRendererTarget,
                fmt::format("live entities won't draw: {}", characters.error().to_string()));
      }
    }
    if (extras.source && loaders.vehicles) loaded->vehicles = loaders.vehicles(context);
  }

  if (extras.portrait) {
    QM_ASSERT(static_cast<bool>(loaders.portrait), "the loader table has no portrait entry");
    auto portrait = loaders.portrait(context, extras.portrait);
    if (!portrait)
      return std::unexpected(RenderError{RenderError::Shader{std::move(portrait.error())}});
    state.portrait = std::move(*portrait);
  }

  if (extras.source) {
    // Without a litter loader the hook object runs without litter.
    if (loaders.litter) {
      auto litter = loaders.litter(context);
      if (!litter) {
        return std::unexpected(RenderError{RenderError::Cooked{std::move(litter.error())}});
      }
      state.litter = std::move(*litter);
    }
    state.source = std::move(extras.source);
  }

  if (extras.sound) state.hearing.emplace(Hearing{.sink = std::move(extras.sound)});
  return {};
}

// ---- Scripted input, the sequence and the sink's clock ----

void UpdatePhase::script(Renderer& r, FrameWork& w) {
  if (!r.run_ || !w.run_step) return;
  const capture::ScriptStep& step = w.run_step->step;

  // Scripted input takes the road live input takes, with the run's own translation state.
  for (const qm_engine::InputEvent& event : r.run_->due_input(step, r.scale_factor_)) {
    const bool taken = r.dispatch_input(event);
    for (const qm_engine::AppEvent& app :
         qm_engine::input::translate(r.run_->scripted_translation(), event, taken)) {
      r.apply_app_event(app);
    }
  }

  // The shot sequence: stepped while recording, held at its start during the warm-up.
  if (r.sequence_) {
    std::optional<capture::SequenceSample> sample;
    if (step.recording) {
      std::vector<capture::ShotEvent> events;
      sample = capture::Sequence::step(*r.sequence_, step.time, events, step.last);
      for (const capture::ShotEvent& event : events) {
        if (const auto* marker = std::get_if<capture::MarkerEvent>(&event.event)) {
          r.run_->marker(marker->name, w.number, event.shot);
        } else if (const auto* sound = std::get_if<capture::SoundEvent>(&event.event)) {
          w.sounds.push_back(QueuedSound{.name = sound->sound, .tile = sound->at});
        }
      }
    } else if (!r.sequence_->finished) {
      sample = r.sequence_->sequence.sample(0.0f);
    }
    if (sample) {
      w.scripted_pose = pose_of(sample->pose);
      w.sequence_minutes = sample->time_of_day;
      w.sample.shot = static_cast<std::uint16_t>(
          std::min<std::size_t>(sample->shot, std::numeric_limits<std::uint16_t>::max()));
    }
  }
  if (!w.scripted_pose && step.camera) w.scripted_pose = pose_of(*step.camera);

  // The sink follows the script's clock on recorded steps.
  if (r.update_.hearing) {
    hearing::clock(*r.update_.hearing,
                   step.recording ? std::optional<float>(step.time) : std::nullopt);
  }
}

// ---- The live-entity source ----

void UpdatePhase::live(Renderer& r, FrameWork& w) {
  if (r.update_.source) w.live = r.update_.source->frame(w.now);
}

// ---- The debug HUD ----

void UpdatePhase::hud(Renderer& r, FrameWork& w) {
  if (!r.hud_) return;
  UpdateState& state = r.update_;
  const LiveResult* live = w.live ? &*w.live : nullptr;
  const bool picker_open = state.picker && state.picker->open;
  const bool status = live != nullptr && live->live_status.has_value();
  if (!r.hud_->shown() && !picker_open && !status) return;

  const Clock::time_point start = Clock::now();
  std::vector<PickerRow> rows;
  if (picker_open) rows = picker_rows(*state.picker);
  HudStats stats{.history = r.history_, .timings = r.timings_};
  if (picker_open) stats.picker_rows = std::span<const PickerRow>(rows);
  if (live && live->live_line) stats.live_line = *live->live_line;
  if (live && live->live_status) stats.live_status = *live->live_status;
  stats.backend = r.backend_name_;
  stats.adapter = r.adapter_name_;
  stats.present_mode = r.present_mode();
  if (auto* loaded = std::get_if<LoadedContent>(&r.content_); loaded && loaded->scene) {
    stats.shadows = loaded->scene->hud_shadows();
    stats.instances = loaded->scene->hud_instances();
    if (loaded->characters) stats.animation = loaded->characters->animation();
    if (loaded->world) stats.world = &loaded->world->residency();
  }
  w.hud_output = DebugHud::draw(*r.hud_, r.device_, r.queue_, w.encoder,
                                {r.surface_config_.width, r.surface_config_.height},
                                static_cast<float>(r.scale_factor_), stats);
  // Its buffers start the frame's list of extra buffers.
  for (qm_gpu::CommandBuffer& buffer : w.hud_output->command_buffers) {
    w.extra_buffers.push_back(std::move(buffer));
  }
  w.hud_output->command_buffers.clear();
  w.prepared[index(Pass::Overlay)] += update_time_since(start);
}

// ---- Camera, day, world, hearing, characters, grade, draw lists ----

namespace {

// The frame's view of loaded content, after the source's space and focus.
CameraView loaded_camera(Renderer& r, LoadedContent& loaded, FrameWork& w, UpdateState& state,
                         bool has_run) {
  const LiveResult* live = w.live ? &*w.live : nullptr;
  if (loaded.world && live) {
    SpacePicker* picker = state.picker ? &*state.picker : nullptr;
    if (picker && live->space && live->focus && *live->space != picker->selected &&
        *live->space < picker->spaces.size()) {
      picker->selected = *live->space;
      EnteredSpace entered = loaded.world->enter(
          *loaded.scene, picker->spaces[*live->space],
          SpaceStart{.x = live->focus->x, .y = live->focus->y, .level = live->focus->level});
      loaded.view = entered.view;
      loaded.rig = entered.rig;
    }
    if (loaded.rig && live->focus) {
      loaded.rig->set_preset(live->close_preset);
      loaded.rig->set_focus(live->focus->x, live->focus->y, live->focus->level);
      if (live->heading) loaded.rig->turn_to(*live->heading);
    }
  }

  const bool scripted = w.scripted_pose.has_value();
  const bool source_focus = live != nullptr && live->focus.has_value();
  w.rig_steered = loaded.rig && !scripted && (!has_run || source_focus);
  CameraView view;
  if (w.rig_steered) {
    const bool picker_over_list =
        state.picker && state.picker->open && !state.picker->spaces.empty();
    loaded.rig->update(w.dt, !picker_over_list, loaded.world.get());
    view = loaded.rig->view();
  } else if (scripted || (!loaded.rig && (!has_run || source_focus))) {
    view = views::orbit(loaded.view, w.scripted_pose, w.now);
  } else {
    view = views::fixed(loaded.view, w.now);
  }

  // The pick view input dispatch hands the source, and the source's camera.
  if (w.rig_steered && live && w.render_size) {
    state.pick = frame::pick_view(*loaded.rig, w.render_size->width, w.render_size->height,
                                  r.scale_factor());
    if (state.source) state.source->camera(loaded.rig->yaw, state.pick->view);
  }
  return view;
}

}  // namespace

void UpdatePhase::scene(Renderer& r, FrameWork& w) {
  UpdateState& state = r.update_;
  const Extent2 size = w.render_size.value_or(Extent2{});

  if (auto* stress = std::get_if<content::Stress>(&r.content_)) {
    w.view = stress->scene->orbit_camera(r.queue_, {size.width, size.height}, w.scripted_pose);
  }

  auto* loaded = std::get_if<LoadedContent>(&r.content_);
  if (loaded == nullptr || !loaded->scene) {
    // Without a world the sink hears silence once; the sequence's cues play without position.
    if (state.hearing) hearing::frame(*state.hearing, w.now, nullptr, w.sounds);
    return;
  }
  Scene& scene = *loaded->scene;
  World* world = loaded->world.get();
  const LiveResult* live = w.live ? &*w.live : nullptr;
  const bool recording_step = w.run_step && w.run_step->step.recording;

  // Clocks: the camera's dt (capped), the world's step time (the script's while recording).
  w.dt = frame::camera_dt(r.last_frame_, w.now);
  r.last_frame_ = w.now;
  w.step_seconds = state.step_clock.step(
      recording_step ? std::optional<float>(w.run_step->step.time) : std::nullopt, w.dt);

  CameraView view = loaded_camera(r, *loaded, w, state, r.run_.has_value());

  // The day: the hour and daylight share, re-sampled only when the pair changes.
  SceneLighting& light = scene.lighting();
  std::optional<frame::DayTime> source_day;
  std::optional<double> source_clock;
  if (live && live->time_of_day) {
    source_day =
        frame::DayTime{.hour = live->time_of_day->hour, .daylight = live->time_of_day->daylight};
    source_clock = live->time_of_day->clock;
  }
  const double clock = frame::day_clock(
      source_clock, w.run_step ? std::optional<float>(w.run_step->step.time) : std::nullopt,
      std::chrono::duration<double>(w.now - r.created_).count());
  w.day = frame::day_time(frame::DayInputs{.source = source_day,
                                           .sequence_minutes = w.sequence_minutes,
                                           .start_minutes = r.start_minutes_,
                                           .day_speed = r.day_speed_,
                                           .clock = clock,
                                           .day_length_minutes = light.input.day_length,
                                           .daylight = light.input.daylight});
  frame::refresh_day(light, w.day, clock);

  // The world block.
  if (world != nullptr) {
    r.device_.poll(qm_gpu::PollType::Poll);
    const Clock::time_point start = Clock::now();
    const std::array<double, 3> eye{view.eye[0], view.eye[1], view.eye[2]};
    const std::array<double, 3> subject{view.target[0], view.target[1], view.target[2]};
    const WorldUpdate updated = world->update(scene, view);
    view = updated.view;
    w.sample.origin_moved = updated.flag != 0;

    RoofProbe probe{.subject = subject};
    if (loaded->rig) {
      probe.focus = {loaded->rig->cell_x, loaded->rig->cell_y};
      probe.level = loaded->rig->level;
    } else {
      probe.focus = {cell_of(view.target[0]), cell_of(view.target[2])};
    }
    if (live) {
      for (std::size_t i = 0; i < probe.points.size(); ++i) {
        if (const auto& p = live->roof_points[i]) {
          probe.points[i] = std::array<std::int64_t, 2>{cell_of((*p)[0]), cell_of((*p)[1])};
        }
      }
    }
    const capture::RoofMode roofs = r.sequence_ ? r.sequence_->roofs : capture::RoofMode{};
    world->update_roofs(scene, probe, eye, r.scene_draw_flag_, roofs);
    if (live && live->clear_marks) world->clear_entity_marks();
    w.collected = world->collect_frame(scene, live ? &live->entities : nullptr,
                                       r.sequence_ ? &r.sequence_->doors : nullptr, w.step_seconds);
    scene.update_night_lights(r.device_, r.queue_, *world, *w.collected, light.input.sky);
    w.sample.stream_cpu = update_time_since(start);

    std::shared_ptr<const VehicleLights> vehicle_lights;
    if (live) {
      world->sync_instances(scene, *state.source, *live);
      const std::optional<std::uint64_t> space =
          state.picker ? std::optional<std::uint64_t>(state.picker->selected) : std::nullopt;
      if (state.litter && live->litter) state.litter->sync(scene, space, *live->litter, *world);
      if (loaded->vehicles) {
        vehicle_lights =
            loaded->vehicles->update(scene, space, live->vehicles, *world, w.step_seconds, w.now);
      }
    }
    scene.update_point_lights(r.device_, r.queue_, vehicle_lights);
    if (loaded->characters && live) {
      loaded->characters->redress(scene, live->entities, live->cast, loaded->vehicles.get(),
                                  *world);
    }
  }

  // Hearing: a gather with the world, else silence once; then the sequence's cues.
  if (state.hearing) {
    if (world != nullptr) {
      const GatherInput input{
          .world = *world,
          .frame = *w.collected,
          .entities = live ? std::span<const EntityRecord>(live->entities)
                           : std::span<const EntityRecord>(),
          .vehicles = live ? std::span<const VehicleRecord>(live->vehicles)
                           : std::span<const VehicleRecord>(),
          .eye = view.eye,
          .target = view.target,
          .night = static_cast<float>(frame::night_weight(w.day.hour, w.day.daylight)),
          .sky = light.input.sky};
      hearing::frame(*state.hearing, w.now, &input, w.sounds);
    } else {
      hearing::frame(*state.hearing, w.now, nullptr, w.sounds);
    }
  }

  // Characters.
  if (loaded->characters) {
    loaded->characters->update(scene, w.step_seconds, view, static_cast<float>(size.height),
                               frame::kFovY);
    const CharacterCounters counters = loaded->characters->counters();
    w.sample.animate_cpu = counters.animation_cpu;
    w.sample.animate_busy = counters.animation_busy;
    w.sample.merges_landed = counters.merges_landed;
    w.sample.characters_swapped = counters.swapped;
    w.sample.characters_skinned = counters.skinned;
    w.sample.skinned_vertices = counters.skinned_vertices;
  }

  // Sky cover, the sun on screen and the frame's grade.
  const float target = frame::sky_cover_target(world != nullptr,
                                               world != nullptr && world->open_sky(), light.ground);
  const float cover = state.sky_cover.step(target, w.dt);
  const float aspect = aspect_of(size);
  const std::array<float, 3> sun =
      scene.sun_screen(view.eye, view.target, frame::kFovY, aspect, light.day.sun_direction);
  // This build's day sample carries no bloom value of its own: it counts as 0.
  w.bloom_weight = frame::bloom_weight(light.ground, 0.0f, r.post_->bloom() != nullptr);
  w.exposure = light.day.exposure;
  w.grade = scene.frame_lighting(light.day.look.grade, sun, aspect, cover);

  // The water's copy of the scene follows the targets.
  if (const auto& targets = r.post_->targets()) {
    const Extent2 t = targets->size();
    scene.water_resize_scene_copy(r.device_, targets->colour_view(), targets->depth_view(),
                                  {t.width, t.height}, targets->generation());
  }

  // The draw lists.
  scene.set_light_stats(r.run_ && r.run_->settings().script.light_stats);
  const DrawRebuild rebuilt = scene.record_scene_draws(
      r.device_, r.queue_, {size.width, size.height}, view,
      r.post_->has_taa() ? std::optional<std::array<float, 2>>(w.jitter) : std::nullopt);
  w.sample.list_rebuilt = rebuilt.list;
  w.sample.characters_rebuilt = rebuilt.characters;
  const LightStats stats = scene.light_stats();
  w.sample.point_lights = stats.point_lights;
  w.sample.shadowed_lights = stats.shadowed_lights;
  w.sample.froxel_lights_mean = stats.froxel_lights_mean;
  w.sample.froxel_lights_lit_mean = stats.froxel_lights_lit_mean;
  w.sample.froxel_lights_max = stats.froxel_lights_max;

  // Particles: with a particle pass and a world; the time goes to the particle row.
  if (r.particles_ && world != nullptr) {
    const Clock::time_point start = Clock::now();
    r.particles_->prepare(r.device_, r.queue_, *r.post_,
                          {.view = view,
                           .render_size = size,
                           .jitter = w.jitter,
                           .lighting = light,
                           .hour = w.day.hour,
                           .daylight = w.day.daylight},
                          *world);
    w.prepared[index(Pass::Particles)] += update_time_since(start);
    w.particles_prepared = true;
  }

  // Statistics: the cascades redrawn, the scene's GPU bytes and what the world streamed.
  const std::span<const CascadeFlags> cascades = scene.cascades();
  for (std::size_t i = 0; i < std::min<std::size_t>(cascades.size(), 4); ++i) {
    if (cascades[i].redraw) w.sample.shadow_cascades |= static_cast<std::uint8_t>(1U << i);
  }
  if (world != nullptr) {
    ResidencyReport& residency = world->residency();
    residency.gpu_bytes = scene.gpu_bytes();
    residency.gpu_high_water_bytes = std::max(residency.gpu_high_water_bytes, residency.gpu_bytes);
    w.sample.streamed_bytes = world->streamed_bytes();
  }
  w.view = view;

  // The overhead labels, the tags' anchors for the UI and the ground marker.
  if (live && world != nullptr && w.render_size) {
    const Clock::time_point start = Clock::now();
    const double scale = r.scale_factor();
    const overheads::ProjectionContext context{
        .world = *world,
        .eye = view.eye,
        .view_proj = frame::view_projection(view, size.width, size.height),
        .viewport = {static_cast<float>(size.width / scale),
                     static_cast<float>(size.height / scale)}};
    OverheadLabels labels{.labels = overheads::collect_labels(context, live->entities)};
    if (r.ui_) {
      for (const overheads::TagAnchor& tag : overheads::collect_tags(context, live->entities)) {
        w.tag_anchors.push_back(qm_ui::Anchor{.key = tag.id, .x = tag.x, .y = tag.y});
      }
    }
    if (live->marker) {
      if (const auto ground = world->ground_height((*live->marker)[0], (*live->marker)[1])) {
        // The painter takes the marker's points in physical pixels.
        labels.prism = ground_marker::screen_ellipse(
            *ground, context.view_proj,
            {static_cast<float>(size.width), static_cast<float>(size.height)});
      }
    }
    if (!labels.labels.empty() || labels.prism) {
      w.labels_output = overheads::run_frame(*r.labels_, r.device_, r.queue_, w.encoder,
                                             {r.surface_config_.width, r.surface_config_.height},
                                             static_cast<float>(scale), labels);
      for (qm_gpu::CommandBuffer& buffer : w.labels_output->command_buffers) {
        w.extra_buffers.push_back(std::move(buffer));
      }
      w.labels_output->command_buffers.clear();
    }
    w.prepared[index(Pass::Overheads)] += update_time_since(start);
  }
}

}  // namespace qm_render
