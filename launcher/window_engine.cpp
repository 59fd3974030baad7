// The real engine behind the window roads: the SDL window and event loop, the GPU layer's
// instance and surface, and the renderer.
#include "engine/platform_gpu.hpp"
#include "launcher/window.hpp"
#include "render/renderer.hpp"

namespace qm_launcher {

WindowEngine real_window_engine() {
  return WindowEngine{
      .run =
          [](qm_engine::EngineConfig config, qm_engine::RendererFactory factory) {
            return qm_engine::run(std::move(config), std::move(factory));
          },
      .gpu = qm_engine::platform_gpu(),
      .builder = qm_render::renderer_builder(),
  };
}

}  // namespace qm_launcher
