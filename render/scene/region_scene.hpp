#pragma once
// The single-region preview: one cooked region as the world would show it (terrain set,
// pieces, placed instances, tint palettes and separately cooked models), built into a whole
// `GpuScene` once, on the render thread, with the orbit that frames it.

#include <optional>

#include "assets/chunk.hpp"
#include "assets/container.hpp"
#include "assets/manifest.hpp"
#include "render/scene/cooked_scene.hpp"

namespace qm_render::scene {

struct RegionScene {
  // The region asset `asset` from `cooked`: `read`, then a new scene, then `fill`; the crowd
  // and line-up scenes start from it too. A device without BC textures is refused before
  // anything is read.
  static std::expected<PreviewScene, CookedError> load(qm_gpu::Device& device, qm_gpu::Queue& queue,
                                                       const std::filesystem::path& cooked,
                                                       std::string_view asset,
                                                       const SceneSettings& settings,
                                                       std::string_view backend);

  // What is read before a scene is made: the manifest and the region's chunk (which borrows
  // the container's bytes).
  struct Source {
    qm_assets::Manifest manifest;
    qm_assets::CookedContainer container;
    std::optional<qm_assets::ChunkAsset> chunk;
  };
  static std::expected<std::unique_ptr<Source>, CookedError> read(
      const std::filesystem::path& cooked, std::string_view asset);
  // Adds the region's terrain set, pieces, palettes, models and instances to `scene` and logs
  // the loaded scene; gives the orbit. `start` is when the load began.
  static std::expected<ViewSpec, CookedError> fill(GpuScene& scene,
                                                   const std::filesystem::path& cooked,
                                                   std::string_view asset, const Source& source,
                                                   Instant start);
};

}  // namespace qm_render::scene
