#pragma once
// Window surfaces of X11 windows on an X connection of their own.
//
// Vulkan's X11 presentation talks to the server over the connection its surface was made
// with. Made through SDL, that is the window's own connection, whose event loop then wakes for
// every reply and completion of every present and finds nothing of its own: at 60 frames a
// second it spins a core. On a connection of its own the surface's traffic stays with the
// render thread.

#include <memory>
#include <optional>

#include <vulkan/vulkan.h>

struct SDL_Window;

namespace qm_gpu::detail {

// An X connection a surface was made on, closed when the last holder lets go (after the
// surface is destroyed).
using X11Connection = std::shared_ptr<void>;

struct X11Surface {
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  X11Connection connection;
};

// A surface for `window` on a new connection to its display; none when the window is not an
// X11 one, the instance cannot make XCB surfaces or the display cannot be reached (then the
// caller makes the surface the usual way).
std::optional<X11Surface> create_x11_surface(VkInstance instance, SDL_Window* window);

}  // namespace qm_gpu::detail
