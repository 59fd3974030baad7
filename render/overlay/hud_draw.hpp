#pragma once
// The debug HUD's frame: the overlay's lines from the frame's figures, then one frame of the
// diagnostic GUI layer with the debug windows as its body. The renderer calls it early in its
// frame, only when the overlay is shown, the space picker is open or a live status is present,
// and draws the output with `GuiLayer::paint` in its "overlay" pass.

#include <array>
#include <cstdint>

#include "platform/gpu/gpu.hpp"
#include "render/gui/layer.hpp"
#include "render/overlay/hud.hpp"

namespace qm_render {

class DebugHud {
 public:
  // `layer` is the diagnostic layer: its `shown` flag decides whether the overlay has lines.
  static gui::GuiOutput draw(gui::GuiLayer& layer, qm_gpu::Device& device, qm_gpu::Queue& queue,
                             qm_gpu::CommandEncoder& encoder,
                             std::array<std::uint32_t, 2> surface_size, float pixels_per_point,
                             const HudStats& stats);
};

}  // namespace qm_render
