#pragma once
// The renderer's side of the stress scene: synthetic boxes on an orbit camera, drawn either
// directly or through a GPU scene. Built elsewhere; tests use recording doubles.

#include <array>
#include <cstdint>
#include <optional>

#include "platform/gpu/gpu.hpp"
#include "render/views.hpp"

namespace qm_render {

class StressScene {
 public:
  virtual ~StressScene() = default;

  // The view of this frame: the scripted pose when one is given, else the scene's orbit;
  // writes the scene's camera uniform through the queue.
  virtual CameraView orbit_camera(qm_gpu::Queue& queue, std::array<std::uint32_t, 2> render_size,
                                  const std::optional<ViewPose>& pose) = 0;
  // Gives the number of draws.
  virtual std::uint32_t draw(qm_gpu::RenderPassEncoder& pass) = 0;
};

}  // namespace qm_render
