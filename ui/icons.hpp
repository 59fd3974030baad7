#pragma once
// The built-in icons and path icons as coverage masks for the atlas.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "ui/raster_mask.hpp"
#include "ui/tree.hpp"

namespace qm_ui {

enum class BuiltinIcon : std::uint8_t {
  Rocket,
  Planet,
  Cube,
  Fuel,
  Bolt,
  Signal,
  Link,
  Warning,
  Tick,
  Cross,
  Gear,
  Search,
  Info,
  Plus,
  Minus,
};
inline constexpr std::size_t kBuiltinIconCount = 15;

// Built-in icons are drawn in a 24 × 24 view box; strokes are this many units wide.
inline constexpr float kIconViewBox = 24.0f;
inline constexpr float kIconStroke = 1.6f;

struct IconPart {
  std::string_view path;  // SVG path data
  bool stroked = false;   // else filled
};

// The parts of a built-in icon; empty for an index past the table.
std::span<const IconPart> icon_parts(std::uint8_t index);

// The icon at side × side pixels, each part drawn alone and combined by the larger coverage.
// None for an unknown index, a side of 0 or past what the atlas can hold, or nothing drawn.
std::optional<RasterMask> icon_mask(std::uint8_t index, std::uint32_t side);

// The key of a path icon's mask at paint scale `s`: SipHash-1-3 over the path text, its
// stroke, its view box and the scale.
std::uint64_t path_hash(const PathIcon& icon, float s);

// The path scaled from its view box to width × height pixels, stroked (stroke width · s
// pixels) or filled. None for malformed path data, a size of 0 or past what the atlas can
// hold, an empty view box, or nothing drawn.
std::optional<RasterMask> path_mask(const PathIcon& icon, std::uint32_t width, std::uint32_t height,
                                    float s);

}  // namespace qm_ui
