// Kept apart from the rest of the Vulkan backend: Xlib's headers define macros (Success, None,
// Status) that would clash with the GPU layer's names.

#define VK_USE_PLATFORM_XCB_KHR
#include "platform/gpu/vk/x11_surface.hpp"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>

namespace qm_gpu::detail {

std::optional<X11Surface> create_x11_surface(VkInstance instance, SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return std::nullopt;
  const auto create = reinterpret_cast<PFN_vkCreateXcbSurfaceKHR>(
      vkGetInstanceProcAddr(instance, "vkCreateXcbSurfaceKHR"));
  if (create == nullptr) return std::nullopt;

  xcb_connection_t* connection = xcb_connect(XDisplayString(info.info.x11.display), nullptr);
  if (xcb_connection_has_error(connection) != 0) {
    xcb_disconnect(connection);
    return std::nullopt;
  }
  X11Surface made{.connection = X11Connection(connection, [](void* c) {
                    xcb_disconnect(static_cast<xcb_connection_t*>(c));
                  })};
  const VkXcbSurfaceCreateInfoKHR create_info{
      .sType = VK_STRUCTURE_TYPE_XCB_SURFACE_CREATE_INFO_KHR,
      .connection = connection,
      .window = static_cast<xcb_window_t>(info.info.x11.window),
  };
  if (create(instance, &create_info, nullptr, &made.surface) != VK_SUCCESS) return std::nullopt;
  return made;
}

}  // namespace qm_gpu::detail
