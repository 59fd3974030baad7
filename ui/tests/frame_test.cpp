// Ui::frame: when it rebuilds, when it keeps the layout, and what it takes from the tree.
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/tests/test_app.hpp"
#include "ui/tests/ui_probe.hpp"

namespace qm_ui {
namespace {

using namespace qm_ui::testing;

// The viewport is 400 by 300 with both scale factors at 1, so logical units equal pixels.
constexpr Viewport kView{400, 300, 1, 1};

TEST(Frame, RebuildDecisions) {
  Ui ui{nullptr};
  TestApp app;
  // At this point the app sets no wake time, no animation and no wants_frame, so the next frame
  // keeps everything.
  EXPECT_TRUE(ui.frame(app, kView, 0).rebuilt);  // the first frame always rebuilds
  const auto still = ui.frame(app, kView, 0.1);
  EXPECT_FALSE(still.rebuilt);
  EXPECT_FALSE(still.relaid);
  // A kept frame hands back the Ui's own standing draw list, not a new one.
  EXPECT_EQ(still.draw_list, &ui.draw_list());
  app.wants_frame = true;
  EXPECT_TRUE(ui.frame(app, kView, 0.2).rebuilt);
  app.wants_frame = false;
  // A change to the UI scale alone makes the frame lay out again. It also counts as a build: the
  // frames at 0, 0.2 and 0.3 make three.
  EXPECT_TRUE(ui.frame(app, {400, 300, 1, 2}, 0.3).relaid);  // the UI scale alone
  EXPECT_EQ(app.frames, 3);
  // A NaN scale never compares equal to the stored one, so every such frame rebuilds.
  EXPECT_TRUE(ui.frame(app, {400, 300, NAN, 1}, 0.4).rebuilt);
  EXPECT_TRUE(ui.frame(app, {400, 300, NAN, 1}, 0.5).rebuilt);  // never settles on a non-number
}

TEST(Frame, WakeTimeAndAnimatingTrees) {
  Ui ui{nullptr};
  TestApp app;
  bool animate = true;
  app.build = [&](UiTree& t) {
    // A wake time of 2.0 is set on every build, and loop_phase keeps the tree animating while
    // animate holds.
    t.wake_at_time(2.0);
    if (animate) t.loop_phase(1.0, 0.0, t.theme.ease);
  };
  ui.frame(app, kView, 0);
  EXPECT_TRUE(ui.frame(app, kView, 0.5).rebuilt);
  animate = false;
  // This frame still rebuilds because the tree was animating. With animate false, nothing is left
  // to drive rebuilds until the wake time.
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
  // The two scale factors multiply: 2 × 1.5 = 3. So the logical viewport is 400 / 3 by 300 / 3 =
  // 100.
  ui.frame(app, {400, 300, 2, 1.5f}, 0);
  EXPECT_EQ(seen, (std::array<float, 2>{400.0f / 3, 100}));
  // Half of 133.3 logical units is 66.7, and times 3 gives 200 px. The height of 20 points times 3
  // gives 60 px.
  EXPECT_EQ(UiProbe::layout_boxes(ui)[1].box, (ClipRect{0, 0, 200, 60}));
  colour = {0, 1, 0, 1};
  app.wants_frame = true;
  const auto again = ui.frame(app, {400, 300, 2, 1.5f}, 1);
  EXPECT_TRUE(again.rebuilt);
  // Only the fill changed, so the layout is kept while the new colour still reaches the quad.
  EXPECT_FALSE(again.relaid);
  EXPECT_EQ(ui.draw_list().quads[0].fill, (Vec4{0, 1, 0, 1}));
}

TEST(Frame, TextLeavesAreMeasuredAndTheirChildrenNotLaidOut) {
  Ui ui{launcher_fonts()};
  TestApp app;
  TextFormat f;
  f.size = 10;
  f.line_height = 2;
  // At size 10 each letter is 6.12 units, and a line height of 2 gives lines of 20.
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
  // 9 × 6.12 = 55.08, which rounds to 55 px.
  EXPECT_EQ(b[2], std::round(9 * 6.12f));  // layout boxes are whole pixels
  EXPECT_EQ(b[3], 40);
  // The box pushed inside the text leaf gets an all-zero box, and only one text layout exists.
  EXPECT_EQ(UiProbe::layout_boxes(ui)[3].box, (ClipRect{0, 0, 0, 0}));
  EXPECT_EQ(UiProbe::text_layout_count(ui), 1u);
}

TEST(Frame, ZoomScalesTheSubtreeAboutItsOrigin) {
  Ui ui{nullptr};
  TestApp app;
  app.build = [&](UiTree& t) {
    // A zoom of 0.5 about the centre turns the 100 by 100 box at (100, 100) into a 50 by 50 box
    // around (150, 150), which is {125, 125, 50, 50}.
    Node z = box(t, "zoom", 100, 100, 100, 100);
    z.style.zoom = 0.5f;
    z.style.zoom_origin = {0.5f, 0.5f};
    t.open(t.push(z));
    t.push(box(t, "child", 0, 0, 20, 20));
    t.close();
  };
  ui.frame(app, kView, 0);
  EXPECT_EQ(UiProbe::layout_boxes(ui)[1].box, (ClipRect{125, 125, 50, 50}));
  // The child's 20 by 20 box at the zoom's origin is scaled by the same 0.5 and placed from (125,
  // 125). The child carries that zoom as its factor.
  EXPECT_EQ(UiProbe::layout_boxes(ui)[2].box, (ClipRect{125, 125, 10, 10}));
  EXPECT_EQ(UiProbe::layout_boxes(ui)[2].factor, 0.5f);
}

TEST(Frame, RectQueriesSettleWithinTwoFrames) {
  Ui ui{nullptr};
  TestApp app;
  std::optional<UiRect> got;
  app.build = [&](UiTree& t) {
    // The first build asks for a rect before any layout exists, so it gets nothing. The frame
    // after the layout then rebuilds to deliver the rect.
    got = t.rect_of(node_id(0, "x"));
    t.rect_of(node_id(0, "missing"));
    t.push(box(t, "x", 10, 20, 30, 40));
  };
  ui.frame(app, {400, 300, 2, 1}, 0);
  EXPECT_FALSE(got.has_value());
  EXPECT_TRUE(ui.frame(app, {400, 300, 2, 1}, 0.1).rebuilt);  // forced by the new rectangle
  // The rect is in logical units: at scale 2 the node's box is {10, 20, 30, 40}, not the pixel
  // values.
  EXPECT_EQ(got, std::optional<UiRect>(UiRect{10, 20, 30, 40}));
  // Once the rect it asked for is stable, and the missing id still has no rect, nothing more
  // forces a rebuild.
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
  // No build has read the anchors yet, so setting them does not force a frame.
  EXPECT_FALSE(ui.frame(app, kView, 0.1).rebuilt);
  read = true;
  app.wants_frame = true;
  // This forced build reads the anchors, so any later change to them matters.
  ui.frame(app, kView, 0.2);
  app.wants_frame = false;
  ui.set_anchors({{1, 5, 5}});
  // Setting anchors equal to those already read keeps the frame, while a changed value forces one.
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
  // A change made by the tree is handed out once, with both the panel place and reduced motion.
  // The theme takes on reduced motion too.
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
  // A reduced-motion value from set_prefs that matches the current one forces nothing. A differing
  // value forces a rebuild but is not reported back as a change.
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
  // The first insert of key "a" yields one upload. The forced rebuild inserts the same key and
  // pixels again and uploads nothing.
  EXPECT_EQ(ui.frame(app, kView, 0).image_uploads.size(), 1u);
  app.wants_frame = true;
  EXPECT_TRUE(ui.frame(app, kView, 1).image_uploads.empty());
}

// Rows of cells, each with a text: `texts[r]` gives row r's texts. A leaf row gets no cells.
struct Grid {
  // Row r's texts; an empty row is a leaf with no cells.
  std::vector<std::vector<std::string>> texts;
  void build(UiTree& t) const {
    for (std::size_t r = 0; r < texts.size(); ++r) {
      Node row;
      // Each row's id is indexed under the current parent by its row number, so rows keep their
      // ids when shapes change around them.
      row.id = node_id_indexed(t.parent_id(), r);
      t.open(t.push(std::move(row)));
      for (const std::string& text : texts[r]) t.text(text, TextFormat{});
      t.close();
    }
  }
};

// A rebuild takes the children lists and texts of an earlier tree's nodes for its own: whatever
// the shapes in turn, every node holds exactly what a first build of its screen gives.
TEST(Frame, ATreeBuiltInTheStorageOfEarlierOnesHoldsWhatItWasGiven) {
  const std::string long_text(80, 'x');
  // The shapes vary in rows, cells and text length, including texts longer than a small-string
  // buffer. Shape 3 repeats shape 0, so shape 0 is built again in storage shaped by the shapes in
  // between, and the last shape has no rows at all.
  const std::vector<Grid> shapes = {
      {{{"a", "b", "c"}, {long_text, "a text longer than fifteen bytes"}, {}}},
      {{{}, {"z"}, {"y", "x", "w", "v", "u"}, {long_text + long_text}}},
      {{{"only"}}},
      {{{"a", "b", "c"}, {long_text, "a text longer than fifteen bytes"}, {}}},
      {{}},
  };
  Ui ui{nullptr};
  TestApp app;
  // wants_frame makes every frame rebuild, and the time i moves forward each frame.
  app.wants_frame = true;
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    SCOPED_TRACE(i);
    app.build = [&](UiTree& t) { shapes[i].build(t); };
    ui.frame(app, kView, static_cast<double>(i));
    // A separate Ui built once from the same screen gives the expected nodes.
    Ui fresh{nullptr};
    TestApp fresh_app;
    fresh_app.build = app.build;
    fresh.frame(fresh_app, kView, 0);
    const auto& got = UiProbe::nodes(ui);
    const auto& want = UiProbe::nodes(fresh);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t n = 0; n < want.size(); ++n) {
      EXPECT_EQ(got[n].id, want[n].id) << n;
      EXPECT_EQ(got[n].parent, want[n].parent) << n;
      EXPECT_EQ(got[n].children, want[n].children) << n;
      EXPECT_EQ(got[n].content, want[n].content) << n;
    }
  }
}

// A single node change: name labels the trace, change edits the node after the baseline frame, and
// relays states whether that change must lay out again.
struct NodeChange {
  const char* name;
  std::function<void(Node&)> change;
  bool relays;
};

// What a kept layout is checked against: everything that places a node, and nothing else.
TEST(Frame, EveryLayoutFieldDecidesWhetherTheLayoutIsKept) {
  using layout::Length;
  const auto nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<NodeChange> cases = {
      {"display", [](Node& n) { n.layout.display = layout::Display::None; }, true},
      {"position", [](Node& n) { n.layout.position = layout::Position::Relative; }, true},
      {"box sizing", [](Node& n) { n.layout.box_sizing = layout::BoxSizing::ContentBox; }, true},
      {"inset", [](Node& n) { n.layout.inset.bottom = Length::points(1); }, true},
      {"width", [](Node& n) { n.layout.size.width = Length::points(51); }, true},
      {"height unit", [](Node& n) { n.layout.size.height = Length::percent(40); }, true},
      {"min size", [](Node& n) { n.layout.min_size.height = Length::points(1); }, true},
      {"max size", [](Node& n) { n.layout.max_size.width = Length::points(90); }, true},
      {"aspect ratio", [](Node& n) { n.layout.aspect_ratio = 2.0f; }, true},
      {"margin", [](Node& n) { n.layout.margin.right = Length::points(2); }, true},
      {"padding", [](Node& n) { n.layout.padding.top = Length::points(3); }, true},
      {"border", [](Node& n) { n.layout.border.left = Length::points(1); }, true},
      {"gap", [](Node& n) { n.layout.gap.height = Length::points(4); }, true},
      {"flex basis", [](Node& n) { n.layout.flex_basis = Length::points(10); }, true},
      {"flex grow", [](Node& n) { n.layout.flex_grow = 1; }, true},
      {"flex shrink", [](Node& n) { n.layout.flex_shrink = 0; }, true},
      {"scrollbar", [](Node& n) { n.layout.scrollbar_width = 6; }, true},
      {"overflow", [](Node& n) { n.layout.overflow.height = layout::Overflow::Scroll; }, true},
      {"direction", [](Node& n) { n.layout.flex_direction = layout::FlexDirection::Column; }, true},
      {"wrap", [](Node& n) { n.layout.flex_wrap = layout::FlexWrap::Wrap; }, true},
      {"align items", [](Node& n) { n.layout.align_items = layout::Align::Center; }, true},
      {"align self", [](Node& n) { n.layout.align_self = layout::Align::FlexEnd; }, true},
      {"align content", [](Node& n) { n.layout.align_content = layout::AlignContent::Center; },
       true},
      {"justify", [](Node& n) { n.layout.justify_content = layout::Justify::Center; }, true},
      {"a flex grow that is not a number", [=](Node& n) { n.layout.flex_grow = nan; }, true},
      {"border stroke width",
       [](Node& n) {
         // Every case starts from a one-unit white border. A width change counts as layout, while
         // the colour-only case below does not.
         n.style.border = Stroke{{1, 1, 1, 1}, 2};
       },
       true},
      {"left rule",
       [](Node& n) {
         n.style.left_rule = Stroke{{1, 1, 1, 1}, 1};
       },
       true},
      {"bottom rule",
       [](Node& n) {
         n.style.bottom_rule = Stroke{{1, 1, 1, 1}, 1};
       },
       true},
      {"zoom", [](Node& n) { n.style.zoom = 1.5f; }, true},
      {"zoom origin",
       [](Node& n) {
         n.style.zoom_origin = {0.5f, 0};
       },
       true},
      {"fill",
       [](Node& n) {
         n.style.fill = fill::Solid{{0, 1, 0, 1}};
       },
       false},
      {"border colour",
       [](Node& n) {
         n.style.border = Stroke{{1, 0, 0, 1}, 1};
       },
       false},
      {"translate",
       [](Node& n) {
         n.style.translate = {4, 4};
       },
       false},
      {"opacity", [](Node& n) { n.style.opacity = 0.5f; }, false},
      {"hit", [](Node& n) { n.hit.click = true; }, false},
  };
  // Each case gets a fresh Ui and runs the baseline twice, then the changed node twice.
  for (const NodeChange& c : cases) {
    SCOPED_TRACE(c.name);
    bool changed = false;
    TestApp app;
    app.wants_frame = true;
    app.build = [&](UiTree& t) {
      Node n = box(t, "subject", 10, 10, 50, 30);
      n.style.border = Stroke{{1, 1, 1, 1}, 1};
      if (changed) c.change(n);
      t.push(std::move(n));
    };
    Ui ui{nullptr};
    ui.frame(app, kView, 0);
    // Repeating an identical node keeps the layout, so this confirms that the baseline frame
    // settles.
    EXPECT_FALSE(ui.frame(app, kView, 0.1).relaid);
    changed = true;
    EXPECT_EQ(ui.frame(app, kView, 0.2).relaid, c.relays);
    // A value that never equals itself is never kept.
    const bool nan_again = std::string_view(c.name) == "a flex grow that is not a number";
    // The second frame with the change has nothing new, so the layout is kept, except when the
    // change is NaN, which never equals its stored copy.
    EXPECT_EQ(ui.frame(app, kView, 0.3).relaid, nan_again);
  }
}

// A style is compared as its bytes: what a cleared aspect ratio leaves must be what an unset one
// is, and a style that repeats itself with a negative zero is kept.
TEST(Frame, AClearedAspectRatioIsAnUnsetOne) {
  int frame = 0;
  TestApp app;
  app.wants_frame = true;
  app.build = [&](UiTree& t) {
    Node n = box(t, "subject", 10, 10, 50, 30);
    // In frame 1 the aspect ratio is set and then cleared, which must leave the node equal to
    // frame 0's.
    if (frame == 1) {
      n.layout.aspect_ratio = 2.0f;
      n.layout.aspect_ratio = std::nullopt;
    }
    // From frame 2 the flex grow is -0.0. Frame 2 may relay, but repeating it in frame 3 must keep
    // the layout.
    if (frame >= 2) n.layout.flex_grow = -0.0f;
    t.push(std::move(n));
  };
  Ui ui{nullptr};
  ui.frame(app, kView, 0);
  frame = 1;
  EXPECT_FALSE(ui.frame(app, kView, 0.1).relaid);
  // Entry 1 is the pushed subject, and its aspect ratio is unset after being cleared.
  EXPECT_FALSE(UiProbe::nodes(ui)[1].layout.aspect_ratio);
  frame = 2;
  ui.frame(app, kView, 0.2);
  EXPECT_FALSE(ui.frame(app, kView, 0.3).relaid);
}

// Positional ids are remembered by index between rebuilds: one at the same index under another
// parent is that parent's.
TEST(Frame, APositionalIdFollowsItsParentAcrossRebuilds) {
  std::string_view key = "first";
  TestApp app;
  app.wants_frame = true;
  app.build = [&](UiTree& t) {
    // The parent's id comes from key, which changes between frames, while its two children are
    // positional.
    Node n = box(t, key, 0, 0, 50, 30);
    t.open(t.push(std::move(n)));
    t.text("label", TextFormat{});
    t.icon(1, 8, Rgba{1, 1, 1, 1});
    t.close();
  };
  Ui ui{nullptr};
  // The parent is keyed "first", then "second", then "first" twice, so positional ids are checked
  // across a change of parent and a return to it.
  for (std::string_view k : {"first", "second", "first", "first"}) {
    SCOPED_TRACE(k);
    key = k;
    // wants_frame makes each frame rebuild, even though the time stays at 0.
    ui.frame(app, kView, 0);
    const auto& nodes = UiProbe::nodes(ui);
    ASSERT_EQ(nodes.size(), 4u);
    const NodeId parent = node_id(0, k);
    EXPECT_EQ(nodes[1].id, parent);
    // The text and the icon take the indexes 2 and 3 under whichever parent id this frame has.
    EXPECT_EQ(nodes[2].id, node_id_indexed(parent, 2));
    EXPECT_EQ(nodes[3].id, node_id_indexed(parent, 3));
  }
}

}  // namespace
}  // namespace qm_ui
