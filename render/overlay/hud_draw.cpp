/*
 * Runs one frame of the diagnostic layer for the debug HUD. The lines are built first, from the
 * layer's shown flag, and then the layer runs with DebugWindows::show drawing them, the live
 * status and the picker in the context's default font.
 */
#include "render/overlay/hud_draw.hpp"

#include <string>
#include <vector>

#include "render/overlay/windows.hpp"

namespace qm_render {

gui::GuiOutput DebugHud::draw(gui::GuiLayer& layer, qm_gpu::Device& device, qm_gpu::Queue& queue,
                              qm_gpu::CommandEncoder& encoder,
                              std::array<std::uint32_t, 2> surface_size, float pixels_per_point,
                              const HudStats& stats) {
  const std::vector<std::string> lines = hud_lines(stats, layer.shown());
  return layer.run_frame(device, queue, encoder, surface_size, pixels_per_point,
                         [&] { DebugWindows::show(lines, stats); });
}

}  // namespace qm_render
