#pragma once
// What the renderer keeps for the frame's update phase across frames, and the objects a host
// may hand it (the live-entity source, the sound sink, the portrait). Internal to the
// renderer; the update phase itself is in renderer_update.cpp.

#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "render/frame_math.hpp"
#include "render/frame_passes.hpp"
#include "render/hearing.hpp"
#include "render/seams/litter.hpp"
#include "render/seams/live_source.hpp"
#include "render/seams/portrait.hpp"
#include "render/settings.hpp"
#include "render/space_picker.hpp"
#include "render/timings.hpp"

namespace qm_render {

class Renderer;
struct FrameWork;
struct RendererExtras;
struct LoadContext;

struct UpdateState {
  std::unique_ptr<LiveSource> source{};  // the host's hook object
  std::unique_ptr<Litter> litter{};      // loaded with the hook object, when this build can
  std::unique_ptr<Portrait> portrait{};
  std::optional<Hearing> hearing{};  // with the host's sound sink
  std::optional<SpacePicker> picker{};
  std::optional<frame::PickView> pick{};  // from the last frame the rig steered
  frame::StepClock step_clock{};
  frame::SkyCover sky_cover{};
  std::vector<Pass> last_passes{};  // the passes the last frame recorded, in order
  ResolveFlags last_resolve{};      // and which HDR pass resolved it
};

// The update phase's steps, in the frame's order (each is silent when its parts are absent).
struct UpdatePhase {
  // At construction: a space's shared job pool and characters (with a hook object), the
  // portrait, the litter and the hook object, the hearing with the sink.
  static std::expected<void, RenderError> adopt(Renderer& r, RendererExtras& extras,
                                                LoadContext& context);
  // Scripted input, the shot sequence and the sink's clock, after the script clock.
  static void script(Renderer& r, FrameWork& w);
  // The live-entity source's report.
  static void live(Renderer& r, FrameWork& w);
  // The debug HUD's frame, while the overlay is shown, the picker is open or the source has
  // a status.
  static void hud(Renderer& r, FrameWork& w);
  // The camera, the day, the world block, hearing, characters, sky cover and grade, the water
  // copy, the draw lists and the frame's statistics.
  static void scene(Renderer& r, FrameWork& w);
};

}  // namespace qm_render
