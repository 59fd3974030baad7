#pragma once
// A character's view level (0 finest, 2 coarsest) from its distance to the viewer: the number
// of switch distances it lies beyond. A character placed or first submitted takes the plain
// count; one already submitted moves only once it is 1.5 m past a switch distance, so that one
// standing near a switch is not merged again every frame.
//
// CPU code; every comparison is strict, so a NaN distance (a character at a NaN position) is at
// level 0.

#include <array>
#include <cstdint>
#include <optional>

#include "render/characters/merge_jobs.hpp"
#include "render/characters/palette.hpp"
#include "render/views.hpp"

namespace qm_render::characters {

// Metres on either side of a switch distance in which a submitted character keeps its level.
inline constexpr float kLevelBand = 1.5f;

// What the level choice reads: the forced level, and the view of the last update.
struct LevelView {
  std::optional<std::uint64_t> forced{};
  bool viewer_known = false;
  Vec3f viewer{};
  float view_height = 0;  // pixels
  float fov = 0;          // vertical, radians
};

namespace levels {

// The switch distances of levels 1 and 2 for a view `view_height` pixels high.
std::array<float, 2> switch_distances(float view_height, float fov);
// From the viewer to the transform's translation.
float distance(const Vec3f& viewer, const Transform& transform);
// [d > D1 + 1.5] + [d > D2 + 1.5].
std::uint64_t from_distance(float distance, const std::array<float, 2>& switches);
// [d > D1 + (c >= 1 ? -1.5 : +1.5)] + [d > D2 + (c = 2 ? -1.5 : +1.5)].
std::uint64_t banded(float distance, const std::array<float, 2>& switches, std::uint64_t current);

// The level a character placed (or not yet submitted) at `transform` starts at: the forced
// level, else the count of switch distances once a viewer is known; none before the first
// viewer (the level is not determined yet).
std::optional<std::uint64_t> first(const LevelView& view, const Transform& transform);
// The level a submitted character at `current` should be at: the forced level, else the
// banded count; none before the first viewer.
std::optional<std::uint64_t> target(const LevelView& view, const Transform& transform,
                                    std::uint64_t current);
// A character's present level: that of its pending key when it has one, else of its key.
std::uint64_t present(const MergeKey& key, const std::optional<MergeKey>& pending);

}  // namespace levels
}  // namespace qm_render::characters
