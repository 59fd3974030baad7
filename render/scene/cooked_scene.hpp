#pragma once
// The cooked-selection preview: every mesh of an area's cooked selection laid out side by side
// over a dark ground box, meshes the world tints shown twice (tinted, then plain). It builds a
// whole `GpuScene` from the cooked folder once, on the render thread, and gives it with the orbit
// that frames it.

#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include "assets/manifest.hpp"
#include "assets/selection.hpp"
#include "platform/gpu/gpu.hpp"
#include "render/settings.hpp"
#include "render/views.hpp"

namespace qm_render {
class GpuScene;
}

namespace qm_render::scene {

// A filled scene and the orbit that frames what was loaded.
struct PreviewScene {
  std::unique_ptr<GpuScene> scene;
  ViewSpec view{};
};

struct CookedScene {
  // The selection `area` (a full area name, or its short name) from `cooked`: `read`, then a
  // new scene, then `fill`. `backend` is the adapter's backend name, which the scene's
  // submission choice reads. A device without BC textures is refused before anything is read.
  static std::expected<PreviewScene, CookedError> load(qm_gpu::Device& device, qm_gpu::Queue& queue,
                                                       const std::filesystem::path& cooked,
                                                       std::string_view area,
                                                       const SceneSettings& settings,
                                                       std::string_view backend);

  // What is read before a scene is made: the selection and the manifest.
  struct Source {
    qm_assets::CookedSelection selection;
    qm_assets::Manifest manifest;
  };
  static std::expected<Source, CookedError> read(const std::filesystem::path& cooked,
                                                 std::string_view area);
  // Adds the selection's meshes, their instances and the ground box to `scene` and logs the
  // loaded scene; gives the orbit. `start` is when the load began. A listed name the manifest
  // lacks, and a region, are warned about and skipped; other kinds are skipped silently.
  static std::expected<ViewSpec, CookedError> fill(GpuScene& scene,
                                                   const std::filesystem::path& cooked,
                                                   const Source& source, Instant start);
};

}  // namespace qm_render::scene
