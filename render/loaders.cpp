#include "render/loaders.hpp"

#include "render/characters/system.hpp"
#include "render/portrait/portrait.hpp"
#include "render/streaming/litter.hpp"

namespace qm_render {

// One entry per scene kind; each is filled here by the work that builds that kind's loader.
LoaderTable builtin_loaders() {
  LoaderTable table;
  table.characters =
      [](LoadContext& context) -> std::expected<std::unique_ptr<Characters>, CookedError> {
    auto system =
        characters::CharacterSystem::load(context.device, context.queue, context.config.cooked_dir,
                                          context.settings, context.start.jobs);
    if (!system) return std::unexpected(std::move(system.error()));
    return std::move(*system);
  };
  // Never fails: a cooked folder without a readable manifest gives litter that draws nothing.
  table.litter = [](LoadContext& context) -> std::expected<std::unique_ptr<Litter>, CookedError> {
    return std::make_unique<litter::PlacedLitter>(litter::load(context.config.cooked_dir));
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
