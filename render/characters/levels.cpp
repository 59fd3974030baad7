/*
 * Works out a character's view level from its distance to the viewer. The two switch distances
 * come from the part-level distances for levels 1 and 2 at the view's height and field of view.
 * Either a forced level or one of two counts gives the result. A plain count is used for a first
 * placement, and a banded count for a character already at a level.
 */
#include "render/characters/levels.hpp"

#include <cmath>

#include "assets/character.hpp"

namespace qm_render::characters::levels {

std::array<float, 2> switch_distances(float view_height, float fov) {
  return {qm_assets::part_level_distance(1, fov, view_height),
          qm_assets::part_level_distance(2, fov, view_height)};
}

// Reads column 3 of the transform's first three rows as the translation, and returns the
// straight-line distance to the viewer.
float distance(const Vec3f& viewer, const Transform& transform) {
  const float dx = transform[0][3] - viewer[0];
  const float dy = transform[1][3] - viewer[1];
  const float dz = transform[2][3] - viewer[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

std::uint64_t from_distance(float distance, const std::array<float, 2>& switches) {
  return std::uint64_t{distance > switches[0] + kLevelBand} +
         std::uint64_t{distance > switches[1] + kLevelBand};
}

// The band lowers the threshold of a switch the character has already passed and raises it
// otherwise. With switches 10 and 30 at level 1, a distance of 9 still exceeds 8.5 and stays at 1.
// From level 0, a distance of 11 does not exceed 11.5 and stays at 0.
std::uint64_t banded(float distance, const std::array<float, 2>& switches, std::uint64_t current) {
  const float first = switches[0] + (current >= 1 ? -kLevelBand : kLevelBand);
  const float second = switches[1] + (current == 2 ? -kLevelBand : kLevelBand);
  return std::uint64_t{distance > first} + std::uint64_t{distance > second};
}

// A forced level wins even before any viewer is known.
std::optional<std::uint64_t> first(const LevelView& view, const Transform& transform) {
  if (view.forced) return view.forced;
  if (!view.viewer_known) return std::nullopt;
  return from_distance(distance(view.viewer, transform),
                       switch_distances(view.view_height, view.fov));
}

std::optional<std::uint64_t> target(const LevelView& view, const Transform& transform,
                                    std::uint64_t current) {
  if (view.forced) return view.forced;
  if (!view.viewer_known) return std::nullopt;
  return banded(distance(view.viewer, transform), switch_distances(view.view_height, view.fov),
                current);
}

// The pending key takes precedence, because it is the level a merge in flight is moving to.
std::uint64_t present(const MergeKey& key, const std::optional<MergeKey>& pending) {
  return pending ? pending->level() : key.level();
}

}  // namespace qm_render::characters::levels
