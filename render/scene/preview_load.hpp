#pragma once
// The steps the preview scenes share when they load: a device without BC textures is refused
// before anything is read, then the source is read, a new scene made and the source added.

#include <chrono>
#include <expected>
#include <string_view>
#include <utility>

#include "platform/gpu/gpu.hpp"
#include "render/scene/cooked_scene.hpp"
#include "render/scene/gpu_scene.hpp"
#include "render/settings.hpp"

namespace qm_render::scene {

// `read()` gives the source or a `CookedError`; `fill(scene, source, start)` adds the source to
// the new scene and gives the orbit, `start` being when the load began.
template <class Read, class Fill>
std::expected<PreviewScene, CookedError> load_preview(qm_gpu::Device& device, qm_gpu::Queue& queue,
                                                      const SceneSettings& settings,
                                                      std::string_view backend, Read&& read,
                                                      Fill&& fill) {
  if (!device.features().contains(qm_gpu::Feature::TextureCompressionBc)) {
    return std::unexpected(CookedError{CookedError::NoBc{}});
  }
  const Instant start = std::chrono::steady_clock::now();
  auto source = read();
  if (!source) return std::unexpected(std::move(source.error()));
  auto made = GpuScene::create(device, queue, settings, backend);
  if (!made) return std::unexpected(std::move(made.error()));
  auto view = fill(**made, *source, start);
  if (!view) return std::unexpected(std::move(view.error()));
  return PreviewScene{.scene = std::move(*made), .view = *view};
}

}  // namespace qm_render::scene
