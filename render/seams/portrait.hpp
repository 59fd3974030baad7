#pragma once
// The renderer's side of the dialogue portrait: drawn into its own target each frame and
// shown by the UI pass as image id 0xFFFFFFFF. Built elsewhere; tests use recording doubles.

#include <cstdint>
#include <optional>

#include "platform/gpu/gpu.hpp"

namespace qm_render {

// The image id under which the UI pass shows the portrait.
inline constexpr std::uint32_t kPortraitImage = 0xFFFFFFFF;

// What the host shares with the portrait (who speaks, how they look); the portrait's type.
struct PortraitSource;

class Portrait {
 public:
  virtual ~Portrait() = default;

  // The resolved portrait of this frame, when there is one.
  virtual std::optional<qm_gpu::TextureView> draw(qm_gpu::Device& device, qm_gpu::Queue& queue,
                                                  qm_gpu::CommandEncoder& encoder) = 0;
};

}  // namespace qm_render
