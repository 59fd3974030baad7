#pragma once
// The render-setting enumerations and their texts, as logs and the debug HUD print them.

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace qm_render {

// How the night lights are binned and drawn.
enum class LightMode : std::uint8_t { Tile = 0, Point = 1, Off = 2 };
// What the sun shadows draw.
enum class ShadowMode : std::uint8_t { On = 0, Cascades = 1, Off = 2 };
// The ground a space stands on; a void space has no sky, no bloom and no sky cover.
enum class SpaceGround : std::uint8_t { PlanetaryFlat = 0, Void = 1 };
// How the scene's texture table binds its textures.
enum class TextureTableMode : std::uint8_t { BindingArray = 0, ArrayTextures = 1 };

// "tile", "point", "off"
std::string_view text(LightMode mode);
// "on", "cascades", "off"
std::string_view text(ShadowMode mode);
// "planetary-flat", "void"
std::string_view text(SpaceGround ground);
// "binding array", "array textures"
std::string_view text(TextureTableMode mode);

// The modes the debug keys step through: tile -> point -> off -> tile, and
// on -> cascades -> off -> on.
LightMode next(LightMode mode);
ShadowMode next(ShadowMode mode);

}  // namespace qm_render

template <class E>
requires std::is_same_v<E, qm_render::LightMode> || std::is_same_v<E, qm_render::ShadowMode> ||
    std::is_same_v<E, qm_render::SpaceGround> || std::is_same_v<E, qm_render::TextureTableMode>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  auto format(E value, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(qm_render::text(value), ctx);
  }
};
