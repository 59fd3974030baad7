/*
 * Builds the table of scene loaders that construction picks from by scene kind. Each filled entry
 * is a lambda that captures nothing: it passes the borrowed device, queue, cooked folder, settings
 * and backend from the LoadContext to one kind's constructor. It then repacks that constructor's
 * result as LoadedContent or the expected pointer, and passes any failure on unchanged through
 * std::unexpected. The stress, stress_indirect and vehicles entries are not assigned here, so they
 * stay empty std::functions. Each call depends only on its arguments, so the table can be copied
 * and its entries called in any order.
 */
#include "render/loaders.hpp"

#include <algorithm>
#include <string>

#include "render/characters/crowd.hpp"
#include "render/characters/system.hpp"
#include "render/portrait/portrait.hpp"
#include "render/scene/cooked_scene.hpp"
#include "render/scene/gpu_scene.hpp"
#include "render/scene/region_scene.hpp"
#include "render/streaming/litter.hpp"
#include "render/streaming/world.hpp"

namespace qm_render {

// One entry per scene kind; each is filled here by the work that builds that kind's loader.
LoaderTable builtin_loaders() {
  LoaderTable table;
  table.cooked = [](LoadContext& context,
                    const choice::Cooked& c) -> std::expected<LoadedContent, CookedError> {
    auto loaded = scene::CookedScene::load(context.device, context.queue, context.config.cooked_dir,
                                           c.area, context.settings, context.backend);
    // The error is moved, not copied, into the unexpected, and nothing after this line runs on
    // failure.
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    // Only the view and scene are set; every other LoadedContent field keeps its default, which is
    // how a plain cooked area differs from the crowd and line-up results below.
    return LoadedContent{.view = loaded->view, .scene = std::move(loaded->scene)};
  };
  table.region = [](LoadContext& context,
                    const choice::Region& c) -> std::expected<LoadedContent, CookedError> {
    auto loaded = scene::RegionScene::load(context.device, context.queue, context.config.cooked_dir,
                                           c.asset, context.settings, context.backend);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return LoadedContent{.view = loaded->view, .scene = std::move(loaded->scene)};
  };
  // The crowd and line-up scenes: the region with characters dressed before the first frame.
  // Nothing of the crowd builder outlives it, so the seam's crowd stays empty.
  table.crowd = [](LoadContext& context,
                   const choice::Crowd& c) -> std::expected<LoadedContent, CookedError> {
    auto built = characters::crowd::build(context.device, context.queue, context.config.cooked_dir,
                                          c.asset, c.characters, context.settings, context.backend,
                                          context.initial_camera, context.start.jobs);
    if (!built) return std::unexpected(std::move(built.error()));
    // The characters are moved into the same LoadedContent as the region's scene, so both pass to
    // the renderer together.
    return LoadedContent{.view = built->region.view,
                         .scene = std::move(built->region.scene),
                         .characters = std::move(built->characters)};
  };
  table.lineup = [](LoadContext& context,
                    const choice::Lineup& c) -> std::expected<LoadedContent, CookedError> {
    auto built = characters::CharacterSystem::lineup(
        context.device, context.queue, context.config.cooked_dir, c.asset, c.cells,
        context.settings, context.backend, context.initial_camera, context.start.jobs);
    if (!built) return std::unexpected(std::move(built.error()));
    return LoadedContent{.view = built->region.view,
                         .scene = std::move(built->region.scene),
                         .characters = std::move(built->characters)};
  };
  table.characters =
      [](LoadContext& context) -> std::expected<std::unique_ptr<Characters>, CookedError> {
    auto system =
        characters::CharacterSystem::load(context.device, context.queue, context.config.cooked_dir,
                                          context.settings, context.start.jobs);
    if (!system) return std::unexpected(std::move(system.error()));
    // The loaded system is moved out of its expected and converted to the unique_ptr<Characters>
    // this entry returns.
    return std::move(*system);
  };
  // A streamed space: the grid spaces of the cooked folder, the chosen one in place of the found
  // one of its name (or after them), the world and its scene.
  table.space = [](LoadContext& context,
                   const choice::Space& chosen) -> std::expected<LoadedContent, CookedError> {
    streaming::SpaceChoice choice{.spaces =
                                      streaming::space::find_spaces(context.config.cooked_dir)};
    const auto found = std::find_if(choice.spaces.begin(), choice.spaces.end(),
                                    [&](const Space& s) { return s.name == chosen.space.name; });
    // Only the first space with the chosen name is replaced. Example: found spaces a, b, c and a
    // chosen b give index 1; a chosen d is appended and gives index 3.
    if (found != choice.spaces.end()) {
      *found = chosen.space;
      choice.index = static_cast<std::uint64_t>(found - choice.spaces.begin());
    } else {
      choice.spaces.push_back(chosen.space);
      choice.index = choice.spaces.size() - 1;
    }
    // The borrowed string_view is copied into a local std::string, and the scene factory below
    // captures that string by reference.
    const std::string backend(context.backend);
    // The world gets the load reach and the engine's streaming context, plus a factory it calls
    // with its own device, queue and settings to make each GpuScene.
    return streaming::StreamedWorld::create(
        context.device, context.queue, context.config.cooked_dir, choice, context.settings,
        context.config.load_reach, context.start.streaming,
        [&backend](qm_gpu::Device& device, qm_gpu::Queue& queue, const SceneSettings& settings)
            -> std::expected<std::unique_ptr<Scene>, CookedError> {
          auto scene = GpuScene::create(device, queue, settings, backend);
          if (!scene) return std::unexpected(std::move(scene.error()));
          // Converts the GpuScene pointer to the base Scene pointer that the world expects.
          return std::unique_ptr<Scene>(std::move(*scene));
        });
  };
  // Never fails: a cooked folder without a readable manifest gives litter that draws nothing.
  table.litter = [](LoadContext& context) -> std::expected<std::unique_ptr<Litter>, CookedError> {
    return std::make_unique<litter::PlacedLitter>(litter::load(context.config.cooked_dir));
  };
  // Unlike the other entries, this one reports shader errors, and it takes the portrait source by
  // value so it can move it into the renderer.
  table.portrait = [](LoadContext& context, std::shared_ptr<PortraitSource> source)
      -> std::expected<std::unique_ptr<Portrait>, shaders::ShaderError> {
    auto made = portrait::PortraitRenderer::create(context.device, std::move(source),
                                                   context.config.cooked_dir);
    if (!made) return std::unexpected(std::move(made.error()));
    return std::unique_ptr<Portrait>(std::move(*made));
  };
  return table;
}

}  // namespace qm_render
