// The level choice at a 1,080-pixel view and 40 degrees, where the switch distances are
// D1 = 22.5 m and D2 = 45 m.

#include "render/characters/levels.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "assets/character.hpp"

namespace qm_render::characters {
namespace {

constexpr float kHeight = 1080.0f;
constexpr float kFov = 0.6981317f;
const float kD1 = qm_assets::part_level_distance(1, kFov, kHeight);
const float kD2 = qm_assets::part_level_distance(2, kFov, kHeight);

Transform placed_at(float x, float y = 0, float z = 0) {
  return Transform{{{1, 0, 0, x}, {0, 1, 0, y}, {0, 0, 1, z}}};
}

LevelView view(std::optional<std::uint64_t> forced = std::nullopt) {
  return LevelView{.forced = forced,
                   .viewer_known = true,
                   .viewer = {0, 0, 0},
                   .view_height = kHeight,
                   .fov = kFov};
}

MergeKey model(std::uint64_t level) { return MergeKey{MergeKey::Model{.set = 0, .level = level}}; }

TEST(CharacterLevels, TheSwitchDistances) {
  EXPECT_NEAR(kD1, 22.5f, 1e-3f);
  EXPECT_NEAR(kD2, 45.0f, 1e-3f);
  EXPECT_EQ(levels::switch_distances(kHeight, kFov), (std::array<float, 2>{kD1, kD2}));
}

TEST(CharacterLevels, FirstLevelCountsTheSwitchesPassedByMoreThanTheBand) {
  struct Case {
    float distance;
    std::uint64_t level;
  };
  const Case cases[] = {
      {0.0f, 0},
      {kD1 + 1.5f, 0},  // strictly greater is needed
      {std::nextafter(kD1 + 1.5f, 1e9f), 1},
      {kD2 + 1.5f, 1},
      {std::nextafter(kD2 + 1.5f, 1e9f), 2},
      {1000.0f, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(levels::first(view(), placed_at(c.distance)), c.level) << c.distance;
    // Any direction from the viewer counts alike.
    EXPECT_EQ(levels::first(view(), placed_at(0, 0, -c.distance)), c.level) << c.distance;
  }
}

TEST(CharacterLevels, SubmittedCharactersMoveOnlyPastTheBand) {
  struct Case {
    float distance;
    std::uint64_t current;
    std::uint64_t target;
  };
  const Case cases[] = {
      {kD1 - 1.4f, 1, 1},                      // within the band below D1: stays
      {kD1 - 1.6f, 1, 0}, {kD1 + 1.4f, 0, 0},  // within the band above D1: stays
      {kD1 + 1.6f, 0, 1}, {kD2 - 1.4f, 2, 2}, {kD2 - 1.6f, 2, 1},
      {kD2 + 1.4f, 1, 1}, {kD2 + 1.6f, 1, 2}, {kD2 + 1.6f, 0, 2},  // far beyond both at once
      {1.0f, 2, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(levels::target(view(), placed_at(c.distance), c.current), c.target)
        << c.distance << " from level " << c.current;
  }
}

TEST(CharacterLevels, TheBandComparesAgainstThePendingKey) {
  EXPECT_EQ(levels::present(model(1), std::nullopt), 1u);
  EXPECT_EQ(levels::present(model(1), model(0)), 0u);
  // Drawn at 1 while 0 is pending: at D1 + 1.4 m the pending key's level holds.
  const std::uint64_t current = levels::present(model(1), model(0));
  EXPECT_EQ(levels::target(view(), placed_at(kD1 + 1.4f), current), 0u);
  EXPECT_EQ(levels::target(view(), placed_at(kD1 + 1.4f), 1), 1u);
}

TEST(CharacterLevels, AForcedLevelWinsAndNoViewerDecidesNothing) {
  EXPECT_EQ(levels::first(view(2), placed_at(0)), 2u);
  EXPECT_EQ(levels::target(view(0), placed_at(1000), 2), 0u);
  LevelView unknown = view();
  unknown.viewer_known = false;
  EXPECT_EQ(levels::first(unknown, placed_at(1000)), std::nullopt);
  EXPECT_EQ(levels::target(unknown, placed_at(1000), 0), std::nullopt);
  unknown.forced = 1;
  EXPECT_EQ(levels::first(unknown, placed_at(0)), 1u);
  EXPECT_EQ(levels::target(unknown, placed_at(0), 0), 1u);
}

// Positions from the host's entities may be NaN or infinite: a NaN distance fails every
// comparison (level 0); an infinite one lies beyond both switches. Nothing reaches an integer
// conversion.
TEST(CharacterLevels, NotFinitePositionsAndViews) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    Transform transform;
    Vec3f viewer;
    float height;
    std::uint64_t level;
  };
  const Case cases[] = {
      {"NaN position", placed_at(nan), {0, 0, 0}, kHeight, 0},
      {"NaN in one axis", placed_at(1000, nan, 0), {0, 0, 0}, kHeight, 0},
      {"NaN viewer", placed_at(1000), {nan, 0, 0}, kHeight, 0},
      {"infinite position", placed_at(inf), {0, 0, 0}, kHeight, 2},
      {"infinite position and viewer", placed_at(inf), {inf, 0, 0}, kHeight, 0},
      {"NaN view height", placed_at(1000), {0, 0, 0}, nan, 0},
      {"infinite view height", placed_at(1000), {0, 0, 0}, inf, 0},
  };
  for (const Case& c : cases) {
    LevelView v = view();
    v.viewer = c.viewer;
    v.view_height = c.height;
    EXPECT_EQ(levels::first(v, c.transform), c.level) << c.name;
    for (std::uint64_t current = 0; current <= 2; ++current) {
      EXPECT_EQ(levels::target(v, c.transform, current), c.level) << c.name << " " << current;
    }
  }
}

}  // namespace
}  // namespace qm_render::characters
