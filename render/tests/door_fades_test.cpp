#include "render/streaming/door_fades.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace qm_render::streaming {
namespace {

TEST(DoorFades, NewGroupTakesItsTargetAtOnce) {
  DoorFadeTable fades;
  const DoorOpenStates open{{"gate", true}};
  const auto r = fade_door_groups({{"gate", 1}}, &open, nullptr, fades, 0.1f);
  EXPECT_EQ(r.at("gate"), 1.0f);
  EXPECT_EQ(fades.at("gate").seen, 1);
}

TEST(DoorFades, SmoothGroupMovesTwiceTheRatePerStep) {
  DoorFadeTable fades{{"gate", {0.0f, 1}}};
  const DoorOpenStates open{{"gate", true}};
  const float rate = 0.15f;  // 2r = 0.3: ceil(1 / 0.3) = 4 steps
  std::vector<float> seen;
  for (int i = 0; i < 5; ++i) {
    seen.push_back(fade_door_groups({{"gate", 1}}, &open, nullptr, fades, rate).at("gate"));
  }
  EXPECT_FLOAT_EQ(seen[0], 0.3f);
  EXPECT_FLOAT_EQ(seen[1], 0.6f);
  EXPECT_LT(seen[2], 1.0f);
  EXPECT_EQ(seen[3], 1.0f);  // never passes the target
  EXPECT_EQ(seen[4], 1.0f);
  // Closing again moves down the same way.
  const DoorOpenStates shut{{"gate", false}};
  EXPECT_FLOAT_EQ(fade_door_groups({{"gate", 1}}, &shut, nullptr, fades, rate).at("gate"), 0.7f);
}

TEST(DoorFades, ClearFlagJumps) {
  DoorFadeTable fades{{"gate", {0.0f, 1}}};
  const DoorOpenStates open{{"gate", true}};
  EXPECT_EQ(fade_door_groups({{"gate", 0}}, &open, nullptr, fades, 0.01f).at("gate"), 1.0f);
}

TEST(DoorFades, LookupOrderAndUnknownGroups) {
  DoorFadeTable fades{{"gate", {0.0f, 1}}, {"hatch", {0.4f, 1}}};
  const DoorOpenStates first{{"gate", false}};
  const DoorOpenStates second{{"gate", true}, {"vault", true}};
  const auto r =
      fade_door_groups({{"gate", 0}, {"hatch", 1}, {"vault", 0}}, &first, &second, fades, 0.1f);
  EXPECT_EQ(r.at("gate"), 0.0f);   // the first table wins
  EXPECT_EQ(r.at("vault"), 1.0f);  // found in the second
  EXPECT_FALSE(r.contains("hatch"));
  EXPECT_EQ(fades.at("hatch").openness, 0.4f);  // untouched
  const auto none = fade_door_groups({{"gate", 1}}, nullptr, nullptr, fades, 0.1f);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace qm_render::streaming
