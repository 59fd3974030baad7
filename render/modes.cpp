/*
 * Maps the render-setting enumerations to their printed names and steps the light and shadow modes
 * through their debug-key cycles. Each switch returns for every named enumerator, and the code
 * after it catches out-of-range bytes.
 */
#include "render/modes.hpp"

namespace qm_render {

// A byte outside an enumeration (cast in from elsewhere) prints as "?".
std::string_view text(LightMode mode) {
  switch (mode) {
    case LightMode::Tile: return "tile";
    case LightMode::Point: return "point";
    case LightMode::Off: return "off";
  }
  return "?";
}

std::string_view text(ShadowMode mode) {
  switch (mode) {
    case ShadowMode::On: return "on";
    case ShadowMode::Cascades: return "cascades";
    case ShadowMode::Off: return "off";
  }
  return "?";
}

std::string_view text(SpaceGround ground) {
  switch (ground) {
    case SpaceGround::PlanetaryFlat: return "planetary-flat";
    case SpaceGround::Void: return "void";
  }
  return "?";
}

std::string_view text(TextureTableMode mode) {
  switch (mode) {
    case TextureTableMode::BindingArray: return "binding array";
    case TextureTableMode::ArrayTextures: return "array textures";
  }
  return "?";
}

LightMode next(LightMode mode) {
  switch (mode) {
    case LightMode::Tile: return LightMode::Point;
    case LightMode::Point: return LightMode::Off;
    // Off leaves the switch here, and so does any out-of-range byte, so both restart the cycle at
    // Tile.
    case LightMode::Off: break;
  }
  return LightMode::Tile;
}

ShadowMode next(ShadowMode mode) {
  switch (mode) {
    case ShadowMode::On: return ShadowMode::Cascades;
    case ShadowMode::Cascades: return ShadowMode::Off;
    // Off and any out-of-range byte both fall through to On, so the cycle restarts.
    case ShadowMode::Off: break;
  }
  return ShadowMode::On;
}

}  // namespace qm_render
