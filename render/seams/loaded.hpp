#pragma once
// What a loaded scene brings the renderer: the preview view settings, the camera rig of a
// streamed world, the scene, and the world, crowd, characters and vehicles it may have.
// Loaded content exists only once a real loader returns it.

#include <memory>
#include <optional>
#include <vector>

#include "render/camera.hpp"
#include "render/seams/characters.hpp"
#include "render/seams/scene.hpp"
#include "render/seams/world.hpp"
#include "render/space.hpp"
#include "render/views.hpp"

namespace qm_render {

struct LoadedContent {
  ViewSpec view{};
  std::optional<Camera> rig{};
  std::unique_ptr<Scene> scene{};
  std::unique_ptr<World> world{};  // a streamed space only
  std::unique_ptr<Crowd> crowd{};  // a crowd scene only
  std::unique_ptr<Characters> characters{};
  std::unique_ptr<Vehicles> vehicles{};
  // The spaces the debug space picker lists (a streamed world's); empty: no picker.
  std::vector<Space> spaces{};
};

}  // namespace qm_render
