// Where the live entities' overhead tags and labels fall on the screen: the ground under each,
// the reach, the viewport, the label's opacity and the labels' order.

#include "render/overhead_projection.hpp"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "render/frame_math.hpp"
#include "render/tests/support/doubles.hpp"

namespace qm_render::testing {
namespace {

using ::testing::ElementsAre;

SharedText text(const char* t) { return std::make_shared<const std::string>(t); }

// A world whose ground is at height 0 everywhere but at x = 99 (no ground there), and a view
// from (0, 2.15, 10) toward (0, 2.15, 0) on a 200 × 100 viewport.
struct Sight {
  RecordingWorld world;
  overheads::ProjectionContext context;

  Sight()
      : context{
            .world = world,
            .eye = {0, 2.15f, 10},
            .view_proj = frame::view_projection(
                CameraView{.eye = {0, 2.15f, 10}, .target = {0, 2.15f, 0}, .far = 100}, 200, 100),
            .viewport = {200, 100}} {
    world.ground = [](double x, double z) -> std::optional<GroundPoint> {
      if (x == 99) return std::nullopt;
      return GroundPoint{static_cast<float>(x), 0.0f, static_cast<float>(z)};
    };
  }
};

TEST(OverheadProjection, ATagStandsAboveTheGroundInsideTheReachAndTheViewport) {
  struct Row {
    const char* name;
    double x, z;
    bool placed;
  };
  const std::vector<Row> rows = {
      {"straight ahead lands in the middle", 0, 0, true}, {"no ground under it", 99, 0, false},
      {"beyond 48 from the eye", 0, -38.5, false},        {"exactly 48 from the eye", 0, -38, true},
      {"just inside the reach", 0, -37.9, true},          {"behind the eye", 0, 20, false},
      {"off the side of the screen", 40, 0, false},
  };
  Sight s;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const EntityRecord entity{.id = 7, .x = row.x, .z = row.z, .tag = text("tag")};
    const auto tag = overheads::project_tag(s.context, entity);
    EXPECT_EQ(tag.has_value(), row.placed);
    if (tag && row.x == 0 && row.z == 0) {
      EXPECT_NEAR(tag->x, 100.0f, 1e-3f);
      EXPECT_NEAR(tag->y, 50.0f, 1e-3f);  // the anchor is at the eye's height
      EXPECT_EQ(tag->tag, entity.tag);
    }
  }
}

TEST(OverheadProjection, AnAnchorOnTheWindowsRightEdgeIsKept) {
  // Through the identity view-projection a point (x, y) lands on pixel ((x + 1) × 100,
  // (1 − y) × 50) of a 200 × 100 window, so x = 1 falls exactly on x = width. The ground at
  // −2.15 puts the anchor at height 0.
  RecordingWorld world;
  world.ground = [](double x, double z) -> std::optional<GroundPoint> {
    return GroundPoint{static_cast<float>(x), -overheads::kAnchorHeight, static_cast<float>(z)};
  };
  const overheads::ProjectionContext context{
      .world = world, .eye = {0, 0, 0}, .view_proj = math::kIdentity, .viewport = {200, 100}};
  const auto edge = overheads::project_tag(context, EntityRecord{.x = 1, .z = 0, .tag = text("t")});
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->x, 200.0f);
  EXPECT_EQ(edge->y, 50.0f);
  EXPECT_FALSE(overheads::project_tag(context, EntityRecord{.x = 1.01, .z = 0, .tag = text("t")}));
}

TEST(OverheadProjection, ALabelsOpacityIsTwiceItsFadeClamped) {
  struct Row {
    float fade;
    float opacity;
  };
  Sight s;
  for (const Row& row : std::vector<Row>{{0.25f, 0.5f},
                                         {2.0f, 1.0f},
                                         {-1.0f, 0.0f},
                                         {std::numeric_limits<float>::quiet_NaN(), 0.0f}}) {
    SCOPED_TRACE(row.fade);
    const EntityRecord entity{.label =
                                  EntityLabel{.text = text("x"), .value = 3, .fade = row.fade}};
    const auto label = overheads::project_label(s.context, entity);
    ASSERT_TRUE(label);
    EXPECT_EQ(label->opacity, row.opacity);
    EXPECT_EQ(label->value, 3.0f);
    EXPECT_NEAR(label->distance, 10.0f, 1e-4f);
  }
  // Without a label there is nothing to place.
  EXPECT_FALSE(overheads::project_label(s.context, EntityRecord{.tag = text("t")}));
}

TEST(OverheadProjection, LabelsSortFarthestFirstAndTagsKeepTheEntitiesOrder) {
  Sight s;
  const std::vector<EntityRecord> entities = {
      {.id = 1,
       .x = 0,
       .z = 0,
       .tag = text("a"),
       .label = EntityLabel{.text = text("mid"), .fade = 1}},
      {.id = 2, .x = 0, .z = 5, .label = EntityLabel{.text = text("near"), .fade = 1}},
      {.id = 3,
       .x = 1,
       .z = -20,
       .tag = text("c"),
       .label = EntityLabel{.text = text("far"), .fade = 1}},
      {.id = 4, .x = 99, .z = 0, .tag = text("d"), .label = EntityLabel{.text = text("none")}},
      {.id = 5, .x = -1, .z = 1, .tag = text("e")},
  };
  std::vector<std::string> order;
  for (const OverheadLabel& l : overheads::collect_labels(s.context, entities)) {
    order.push_back(*l.text);
  }
  EXPECT_THAT(order, ElementsAre("far", "mid", "near"));
  std::vector<std::uint64_t> ids;
  for (const overheads::TagAnchor& t : overheads::collect_tags(s.context, entities)) {
    ids.push_back(t.id);
  }
  EXPECT_THAT(ids, ElementsAre(1, 3, 5));
}

}  // namespace
}  // namespace qm_render::testing
