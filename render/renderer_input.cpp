// The renderer's side of input between frames: input dispatch, the application events and
// the text-input area the render loop forwards to the window.

#include <variant>

#include "render/frame_math.hpp"
#include "render/modes.hpp"
#include "render/renderer.hpp"

namespace qm_render {

std::optional<qm_engine::ImeArea> Renderer::ui_window_request() {
  if (!ui_) return std::nullopt;
  const auto area = ui_->ui().ime_area();
  if (!area) return std::nullopt;
  return qm_engine::ImeArea{(*area)[0], (*area)[1], (*area)[2], (*area)[3]};
}

bool Renderer::dispatch_input(const qm_engine::InputEvent& event) {
  unshown_ = true;  // input is answered with a frame even when the UI ignores it
  const bool taken = ui_ ? ui_->ui().handle_input(event) : false;
  // The live-entity source hears every event, with the last pick view and the world.
  if (update_.source) {
    auto* loaded = std::get_if<LoadedContent>(&content_);
    update_.source->input(event, taken, update_.pick ? &*update_.pick : nullptr,
                          loaded ? loaded->world.get() : nullptr);
  }
  return taken;
}

void Renderer::apply_app_event(const qm_engine::AppEvent& event) {
  unshown_ = true;  // Redraw among them: the window lost what it showed
  if (const auto* resized = event.get_if<qm_engine::AppEvent::Resized>()) {
    // Applied by the next frame; a size without an area has no present interval after it.
    edge_.set_pending({resized->width, resized->height});
    if (resized->width == 0 || resized->height == 0) history_.forget_previous_end();
  } else if (const auto* scale = event.get_if<qm_engine::AppEvent::ScaleFactor>()) {
    scale_factor_ = frame::usable_scale_factor(scale->scale);
  } else if (event.get_if<qm_engine::AppEvent::ToggleOverlay>()) {
    hud_->toggle_shown();
  } else if (const auto* picker = event.get_if<qm_engine::AppEvent::Picker>()) {
    if (update_.picker) update_.picker->apply(picker->op, std::get_if<LoadedContent>(&content_));
  } else {
    // The rest act on a loaded scene only.
    auto* loaded = std::get_if<LoadedContent>(&content_);
    if (!loaded) return;
    Scene* scene = loaded->scene.get();
    if (event.get_if<qm_engine::AppEvent::CycleShadowMode>()) {
      if (scene) scene->cycle_shadow_mode();
    } else if (event.get_if<qm_engine::AppEvent::CycleLightMode>()) {
      if (scene) scene->set_lights(next(scene->light_mode()));
    } else if (const auto* step = event.get_if<qm_engine::AppEvent::ShadowStep>()) {
      if (scene) scene->nudge_pcf(step->step);
    } else if (const auto* camera = event.get_if<qm_engine::AppEvent::Camera>()) {
      if (loaded->rig) loaded->rig->apply_input(camera->input);
    }
  }
}

}  // namespace qm_render
