#pragma once
// The draw list's naming rules that the material conversion shares.

#include <cstdint>
#include <string_view>

namespace qm_render::scene::draws {

// Tint keys by material name: a material's `tint_key` picks that entry of a palette.
inline constexpr std::uint32_t KEY_LEAF = 1;
inline constexpr std::uint32_t KEY_POD = 2;
inline constexpr std::uint32_t KEY_WOOD = 3;
inline constexpr std::uint32_t KEY_STONE = 4;
inline constexpr std::uint32_t KEY_ROCK = 5;

// The tint key of a material name: its part before the first ".", lower-cased by Unicode's
// full mapping (so "ROC" and the Kelvin sign make "rock"), as leaf 1, pod 2, wood 3, stone 4,
// rock 5, anything else 0.
std::uint32_t name_key(std::string_view name);

}  // namespace qm_render::scene::draws
