#include "render/loaders.hpp"

#include "render/characters/system.hpp"
#include "render/portrait/portrait.hpp"
#include "render/scene/cooked_scene.hpp"
#include "render/scene/gpu_scene.hpp"
#include "render/scene/region_scene.hpp"

namespace qm_render {

// One entry per scene kind; each is filled here by the work that builds that kind's loader.
LoaderTable builtin_loaders() {
  LoaderTable table;
  table.cooked = [](LoadContext& context,
                    const choice::Cooked& c) -> std::expected<LoadedContent, CookedError> {
    auto loaded = scene::CookedScene::load(context.device, context.queue, context.config.cooked_dir,
                                           c.area, context.settings, context.backend);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return LoadedContent{.view = loaded->view, .scene = std::move(loaded->scene)};
  };
  table.region = [](LoadContext& context,
                    const choice::Region& c) -> std::expected<LoadedContent, CookedError> {
    auto loaded = scene::RegionScene::load(context.device, context.queue, context.config.cooked_dir,
                                           c.asset, context.settings, context.backend);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return LoadedContent{.view = loaded->view, .scene = std::move(loaded->scene)};
  };
  table.characters =
      [](LoadContext& context) -> std::expected<std::unique_ptr<Characters>, CookedError> {
    auto system =
        characters::CharacterSystem::load(context.device, context.queue, context.config.cooked_dir,
                                          context.settings, context.start.jobs);
    if (!system) return std::unexpected(std::move(system.error()));
    return std::move(*system);
  };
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
