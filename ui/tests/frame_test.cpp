// Ui::frame: when it rebuilds, when it keeps the layout, and what it takes from the tree.
#include <cmath>

#include <gtest/gtest.h>

#include "ui/tests/test_app.hpp"
#include "ui/tests/ui_probe.hpp"

namespace qm_ui {
namespace {

using namespace qm_ui::testing;

constexpr Viewport kView{400, 300, 1, 1};

TEST(Frame, RebuildDecisions) {
  Ui ui{nullptr};
  TestApp app;
  EXPECT_TRUE(ui.frame(app, kView, 0).rebuilt);  // the first frame always rebuilds
  const auto still = ui.frame(app, kView, 0.1);
  EXPECT_FALSE(still.rebuilt);
  EXPECT_FALSE(still.relaid);
  EXPECT_EQ(still.draw_list, &ui.draw_list());
  app.wants_frame = true;
  EXPECT_TRUE(ui.frame(app, kView, 0.2).rebuilt);
  app.wants_frame = false;
  EXPECT_TRUE(ui.frame(app, {400, 300, 1, 2}, 0.3).relaid);  // the UI scale alone
  EXPECT_EQ(app.frames, 3);
  EXPECT_TRUE(ui.frame(app, {400, 300, NAN, 1}, 0.4).rebuilt);
  EXPECT_TRUE(ui.frame(app, {400, 300, NAN, 1}, 0.5).rebuilt);  // never settles on a non-number
}

TEST(Frame, WakeTimeAndAnimatingTrees) {
  Ui ui{nullptr};
  TestApp app;
  bool animate = true;
  app.build = [&](UiTree& t) {
    t.wake_at_time(2.0);
    if (animate) t.loop_phase(1.0, 0.0, t.theme.ease);
  };
  ui.frame(app, kView, 0);
  EXPECT_TRUE(ui.frame(app, kView, 0.5).rebuilt);
  animate = false;
  ui.frame(app, kView, 0.6);
  EXPECT_FALSE(ui.frame(app, kView, 1.9).rebuilt);
  EXPECT_TRUE(ui.frame(app, kView, 2.0).rebuilt);  // time ≥ wake_at
}

TEST(Frame, ColourOnlyChangesKeepTheLayoutAndTheLogicalViewportFollowsTheScale) {
  Ui ui{nullptr};
  TestApp app;
  Rgba colour{1, 0, 0, 1};
  std::array<float, 2> seen{};
  app.build = [&](UiTree& t) {
    seen = t.viewport;
    Node n;
    n.id = node_id(0, "panel");
    n.layout.size = {layout::Length::percent(0.5f), layout::Length::points(20)};
    n.style.fill = fill::Solid{colour};
    t.push(n);
  };
  ui.frame(app, {400, 300, 2, 1.5f}, 0);
  EXPECT_EQ(seen, (std::array<float, 2>{400.0f / 3, 100}));
  EXPECT_EQ(UiProbe::layout_boxes(ui)[1].box, (ClipRect{0, 0, 200, 60}));
  colour = {0, 1, 0, 1};
  app.wants_frame = true;
  const auto again = ui.frame(app, {400, 300, 2, 1.5f}, 1);
  EXPECT_TRUE(again.rebuilt);
  EXPECT_FALSE(again.relaid);
  EXPECT_EQ(ui.draw_list().quads[0].fill, (Vec4{0, 1, 0, 1}));
}

TEST(Frame, TextLeavesAreMeasuredAndTheirChildrenNotLaidOut) {
  Ui ui{launcher_fonts()};
  TestApp app;
  TextFormat f;
  f.size = 10;
  f.line_height = 2;
  f.family = 2;  // Space Mono: every letter 0.612 em wide
  app.build = [&](UiTree& t) {
    Node column;
    column.layout.flex_direction = layout::FlexDirection::Column;
    column.layout.size.width = layout::Length::points(60);
    column.layout.align_items = layout::Align::FlexStart;
    t.open(t.push(column));
    const auto text = t.text("aaaa bbbb cccc", f);
    t.open(text);
    t.push(box(t, "inside", 0, 0, 50, 50));
    t.close();
    t.close();
  };
  ui.frame(app, kView, 0);
  // Wrapped at 60 units (61 pixels): "aaaa bbbb " then "cccc"; two lines of 20, as wide as
  // nine letters (the space at the wrap hangs).
  const auto& b = UiProbe::layout_boxes(ui)[2].box;
  EXPECT_EQ(b[2], std::round(9 * 6.12f));  // layout boxes are whole pixels
  EXPECT_EQ(b[3], 40);
  EXPECT_EQ(UiProbe::layout_boxes(ui)[3].box, (ClipRect{0, 0, 0, 0}));
  EXPECT_EQ(UiProbe::text_layout_count(ui), 1u);
}

TEST(Frame, ZoomScalesTheSubtreeAboutItsOrigin) {
  Ui ui{nullptr};
  TestApp app;
  app.build = [&](UiTree& t) {
    Node z = box(t, "zoom", 100, 100, 100, 100);
    z.style.zoom = 0.5f;
    z.style.zoom_origin = {0.5f, 0.5f};
    t.open(t.push(z));
    t.push(box(t, "child", 0, 0, 20, 20));
    t.close();
  };
  ui.frame(app, kView, 0);
  EXPECT_EQ(UiProbe::layout_boxes(ui)[1].box, (ClipRect{125, 125, 50, 50}));
  EXPECT_EQ(UiProbe::layout_boxes(ui)[2].box, (ClipRect{125, 125, 10, 10}));
  EXPECT_EQ(UiProbe::layout_boxes(ui)[2].factor, 0.5f);
}

TEST(Frame, RectQueriesSettleWithinTwoFrames) {
  Ui ui{nullptr};
  TestApp app;
  std::optional<UiRect> got;
  app.build = [&](UiTree& t) {
    got = t.rect_of(node_id(0, "x"));
    t.rect_of(node_id(0, "missing"));
    t.push(box(t, "x", 10, 20, 30, 40));
  };
  ui.frame(app, {400, 300, 2, 1}, 0);
  EXPECT_FALSE(got.has_value());
  EXPECT_TRUE(ui.frame(app, {400, 300, 2, 1}, 0.1).rebuilt);  // forced by the new rectangle
  EXPECT_EQ(got, std::optional<UiRect>(UiRect{10, 20, 30, 40}));
  EXPECT_FALSE(ui.frame(app, {400, 300, 2, 1}, 0.2).rebuilt);
}

TEST(Frame, AnchorsForceARebuildOnlyWhenReadAndChanged) {
  Ui ui{nullptr};
  TestApp app;
  bool read = false;
  app.build = [&](UiTree& t) {
    if (read) t.read_anchors();
  };
  ui.frame(app, kView, 0);
  ui.set_anchors({{1, 5, 5}});
  EXPECT_FALSE(ui.frame(app, kView, 0.1).rebuilt);
  read = true;
  app.wants_frame = true;
  ui.frame(app, kView, 0.2);
  app.wants_frame = false;
  ui.set_anchors({{1, 5, 5}});
  EXPECT_FALSE(ui.frame(app, kView, 0.3).rebuilt);
  ui.set_anchors({{1, 5, 6}});
  EXPECT_TRUE(ui.frame(app, kView, 0.4).rebuilt);
}

TEST(Frame, PreferencesFromTheTree) {
  Ui ui{nullptr};
  TestApp app;
  app.build = [&](UiTree& t) {
    t.panel_places.emplace_back("chat", PanelPlace{1, 2, 1});
    t.reduced_motion = true;
  };
  ui.frame(app, kView, 0);
  auto change = ui.take_prefs_change();
  ASSERT_TRUE(change.has_value());
  EXPECT_TRUE(change->reduced_motion);
  EXPECT_EQ(change->panels.at("chat"), (PanelPlace{1, 2, 1}));
  EXPECT_TRUE(UiProbe::theme(ui).reduced_motion);
  EXPECT_FALSE(ui.take_prefs_change().has_value());
  // Setting the same reduced-motion value from the file forces nothing.
  app.build = [](UiTree&) {};
  ui.frame(app, kView, 0.1);
  ClientPrefs p;
  p.reduced_motion = true;
  ui.set_prefs(p);
  EXPECT_FALSE(ui.frame(app, kView, 0.2).rebuilt);
  p.reduced_motion = false;
  ui.set_prefs(p);
  EXPECT_TRUE(ui.frame(app, kView, 0.3).rebuilt);
  EXPECT_FALSE(ui.take_prefs_change().has_value());
}

TEST(Frame, ImageUploadsAreHandedOverOnce) {
  Ui ui{nullptr};
  TestApp app;
  app.build = [&](UiTree& t) {
    t.images.insert("a", UiImage{std::vector<std::uint8_t>(4, 9), 1, 1});
  };
  EXPECT_EQ(ui.frame(app, kView, 0).image_uploads.size(), 1u);
  app.wants_frame = true;
  EXPECT_TRUE(ui.frame(app, kView, 1).image_uploads.empty());
}

}  // namespace
}  // namespace qm_ui
