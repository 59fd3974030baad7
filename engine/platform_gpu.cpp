#include "engine/platform_gpu.hpp"

namespace qm_engine {

GpuConnector platform_gpu() {
  return [](const std::shared_ptr<Window>& window,
            GpuBackend backend) -> std::expected<GpuTargets, std::string> {
    // The GPU layer has only its Vulkan backend; backend_for_choice never asks for another.
    if (backend != GpuBackend::Vulkan) {
      return std::unexpected(std::string("the GPU layer has no backend but Vulkan"));
    }
    if (!window) {
      return std::unexpected(std::string("there is no window"));
    }
    auto instance = qm_gpu::Instance::create();
    if (!instance) {
      return std::unexpected(instance.error().to_string());
    }
    auto surface = instance->create_surface(qm_gpu::WindowHandle{window->native_handle()});
    if (!surface) {
      return std::unexpected(surface.error().to_string());  // the instance goes with this scope
    }
    return GpuTargets{
        .window = window, .instance = std::move(*instance), .surface = std::move(*surface)};
  };
}

}  // namespace qm_engine
