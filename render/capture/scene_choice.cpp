/*
 * Maps a capture script's scene to the renderer's scene of the same kind by visiting the variant
 * and copying each kind's payload. A Lineup's cells are converted with to_lineup_cells, and a
 * Space is resolved by name through the caller's lookup. Only an unknown space name and the Levels
 * kind fail, each with a text reason.
 */
#include "render/capture/scene_choice.hpp"

#include <type_traits>

#include <fmt/format.h>

namespace qm_render::capture {

std::expected<SceneChoice, std::string> scene_choice(const ScriptScene& scene,
                                                     const SpaceLookup& lookup) {
  return std::visit(
      [&](const auto& kind) -> std::expected<SceneChoice, std::string> {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, scene::Triangle>) {
          return choice::Triangle{};
        } else if constexpr (std::is_same_v<K, scene::Blank>) {
          return choice::Blank{};
        } else if constexpr (std::is_same_v<K, scene::Stress>) {
          return choice::Stress{.draws = kind.draws, .path = kind.path};
        } else if constexpr (std::is_same_v<K, scene::Cooked>) {
          return choice::Cooked{.area = kind.area};
        } else if constexpr (std::is_same_v<K, scene::Region>) {
          return choice::Region{.asset = kind.asset};
        } else if constexpr (std::is_same_v<K, scene::Crowd>) {
          return choice::Crowd{.asset = kind.asset, .characters = kind.characters};
        } else if constexpr (std::is_same_v<K, scene::Lineup>) {
          return choice::Lineup{.asset = kind.asset, .cells = to_lineup_cells(kind.cells)};
        } else if constexpr (std::is_same_v<K, scene::Space>) {
          // An empty lookup function counts as knowing no space, so the call gives the "no space
          // named" error instead of calling an empty std::function.
          std::optional<Space> space = lookup ? lookup(kind.space) : std::nullopt;
          if (!space) {
            return std::unexpected(fmt::format("no space named {}", kind.space));
          }
          return choice::Space{.space = std::move(*space)};
        } else {
          // Any kind without a branch above lands here, so adding a kind to ScriptScene without
          // its own branch stops the build at this assertion.
          static_assert(std::is_same_v<K, scene::Levels>);
          return std::unexpected(std::string(
              "the levels scene has no renderer scene, so a levels script can be read and "
              "checked but not run"));
        }
      },
      scene);
}

}  // namespace qm_render::capture
