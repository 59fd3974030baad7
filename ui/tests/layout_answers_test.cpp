// The layout engine's kept answers: a node is measured once per question, an unchanged subtree
// is not laid out again, and what is carried over always gives the boxes a fresh layout gives.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/tests/test_app.hpp"
#include "ui/tests/ui_probe.hpp"
#include "ui/tests/words_measure.hpp"

namespace qm_ui {
namespace {

using layout::AvailableSpace;
using layout::LayoutTree;
using layout::Length;
using layout::NodeRef;
using layout::Size;
using layout::Style;
using testing::launcher_fonts;
using testing::measure_words;
using testing::TestApp;
using testing::Words;

// ---------------------------------------------------------------- the engine alone

// A page of nested flex containers over wrapping texts: a header row, a column of list items
// (row: fixed thumbnail, shrinking text column) and a wrapping grid of growing cards.
struct Page {
  // One entry per measured text, indexed by its context. It is filled on the first build only, so
  // a test's edit to an entry survives later builds.
  std::vector<Words> words;
  std::vector<NodeRef> nodes;       // every node, in creation order
  std::vector<NodeRef> texts;       // the measured leaves; texts[i] has context i
  // Entries start at ~0, the mark for a node never seen as a child, so the root keeps that value.
  std::vector<NodeRef> parent_of;   // by NodeRef
  // Zeroed by every build, so the counts cover only the computes since the last build.
  std::vector<int> calls;           // measure calls per context
  // Counterparts are matched by position, so each build must create its nodes in exactly the same
  // order.
  std::vector<NodeRef> prev_nodes;  // the previous build's nodes, in the same order
  NodeRef root = 0;

  // Builds the page; with `carry` each node names its counterpart of the previous build,
  // except the text `changed` (if any), which is measured anew.
  void build(LayoutTree& tree, bool carry, int changed = -1) {
    prev_nodes = nodes;
    nodes.clear();
    texts.clear();
    parent_of.clear();
    tree.clear();
    std::size_t next = 0;
    // Takes a slot even when nothing is carried, which keeps later nodes aligned with their
    // counterparts.
    auto was = [&]() -> std::optional<NodeRef> {
      const std::size_t i = next++;
      if (!carry || i >= prev_nodes.size()) return std::nullopt;
      return prev_nodes[i];
    };
    auto record = [&](NodeRef r) {
      nodes.push_back(r);
      // node() later overwrites this mark for each child.
      if (parent_of.size() <= r) parent_of.resize(r + 1, ~NodeRef{0});
      return r;
    };
    auto text = [&](std::size_t context) {
      const auto w = was();
      const bool same = static_cast<int>(context) != changed;
      // The changed text gets no counterpart, so it is measured afresh. Its slot has still been
      // taken by was() above.
      const NodeRef r = record(tree.new_measured(Style{}, context, same ? w : std::nullopt));
      texts.push_back(r);
      return r;
    };
    auto node = [&](const Style& s, std::vector<NodeRef> kids) {
      const NodeRef r = record(*tree.new_node(s, kids, was()));
      for (NodeRef k : kids) {
        if (parent_of.size() <= k) parent_of.resize(k + 1);
        parent_of[k] = r;
      }
      return r;
    };

    // Contexts run in creation order: 0 to 3 for the header, 4 to 27 for the twelve list items
    // (two texts each), and 28 to 47 for the ten cards, 48 in all.
    std::size_t context = 0;
    std::vector<NodeRef> header_kids;
    for (int i = 0; i < 4; ++i) header_kids.push_back(text(context++));
    Style header;
    header.gap.width = Length::points(12);
    header.padding = {Length::points(8), Length::points(8), Length::points(4), Length::points(4)};
    std::vector<NodeRef> items;
    for (int i = 0; i < 12; ++i) {
      Style thumb;
      thumb.size = {Length::points(64), Length::points(40)};
      thumb.flex_shrink = 0;
      // The thumbnail is a fixed 64 by 40 and kept from shrinking, so the text column beside it
      // takes whatever the row gives up.
      const NodeRef t = record(tree.new_leaf(thumb, was()));
      const NodeRef a = text(context++);
      const NodeRef b = text(context++);
      Style col;
      col.flex_direction = layout::FlexDirection::Column;
      const NodeRef c = node(col, {a, b});
      Style item;
      item.gap.width = Length::points(8);
      item.padding = {Length::points(8), Length::points(8), Length::points(8), Length::points(8)};
      items.push_back(node(item, {t, c}));
    }
    Style side;
    side.flex_direction = layout::FlexDirection::Column;
    side.size.width = Length::points(320);
    side.gap.height = Length::points(8);
    const NodeRef side_node = node(side, items);
    std::vector<NodeRef> cards;
    for (int i = 0; i < 10; ++i) {
      Style art;
      art.aspect_ratio = 16.0f / 9.0f;
      const NodeRef a = record(tree.new_leaf(art, was()));
      const NodeRef h = text(context++);
      const NodeRef b = text(context++);
      Style card;
      card.flex_direction = layout::FlexDirection::Column;
      // Cards start at 220 wide, grow into the leftover width and wrap into rows within the grid.
      card.flex_basis = Length::points(220);
      card.flex_grow = 1;
      card.padding = {Length::points(12), Length::points(12), Length::points(12),
                      Length::points(12)};
      cards.push_back(node(card, {a, h, b}));
    }
    Style grid;
    grid.flex_grow = 1;
    grid.flex_wrap = layout::FlexWrap::Wrap;
    grid.gap = {Length::points(12), Length::points(12)};
    grid.align_content = layout::AlignContent::FlexStart;
    const NodeRef grid_node = node(grid, cards);
    Style body;
    body.flex_grow = 1;
    body.gap.width = Length::points(16);
    const NodeRef body_node = node(body, {side_node, grid_node});
    // The header is created after the body, so creation order differs from the order on screen.
    // The root comes last.
    const NodeRef header_node = node(header, header_kids);
    Style page;
    page.flex_direction = layout::FlexDirection::Column;
    // percent takes a fraction, so 1 means the full available size.
    page.size = {Length::percent(1), Length::percent(1)};
    root = node(page, {header_node, body_node});
    // The first build makes one entry per context. The count cycles through 3, 5, … 15 across
    // every seven texts, and the second value cycles through 7, 8, 9 across every three.
    if (words.empty())
      for (std::size_t i = 0; i < context; ++i)
        words.push_back({3 + static_cast<int>(i % 7) * 2, 7 + static_cast<float>(i % 3), 14});
    calls.assign(words.size(), 0);
  }

  void compute(LayoutTree& tree, float width) {
    // The test fails if the layout reports failure. Each measure call is counted for its context
    // before the shared words measure answers it.
    ASSERT_TRUE(tree.compute(
        root, {AvailableSpace::definite(width), AvailableSpace::definite(900)},
        [&](std::uint64_t ctx, Size<std::optional<float>> known, Size<AvailableSpace> avail) {
          ++calls[ctx];
          return measure_words(words[ctx], known, avail);
        }));
  }

  int total_calls() const {
    int n = 0;
    for (int c : calls) n += c;
    return n;
  }
};

// The boxes of a fresh tree of the same page, laid out once at `width`.
std::vector<layout::Result> fresh_boxes(const Page& like, float width) {
  // The reference layout uses a separate tree, built with no counterparts and laid out once with
  // the same words, so no kept answer can affect it.
  Page p;
  p.words = like.words;
  LayoutTree tree;
  p.build(tree, false);
  p.compute(tree, width);
  std::vector<layout::Result> out;
  for (NodeRef r : p.nodes) out.push_back(tree.layout(r));
  return out;
}

void expect_same_boxes(const LayoutTree& tree, const Page& p,
                       const std::vector<layout::Result>& want) {
  // Boxes are compared exactly, with no tolerance, so carried answers must reproduce the fresh
  // boxes bit for bit.
  ASSERT_EQ(p.nodes.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& got = tree.layout(p.nodes[i]);
    EXPECT_EQ(got.x, want[i].x) << "node " << i;
    EXPECT_EQ(got.y, want[i].y) << "node " << i;
    EXPECT_EQ(got.width, want[i].width) << "node " << i;
    EXPECT_EQ(got.height, want[i].height) << "node " << i;
  }
}

TEST(LayoutAnswers, ASecondLayoutOfAnUnchangedTreeMeasuresNothing) {
  LayoutTree tree;
  Page p;
  p.build(tree, false);
  p.compute(tree, 1600);
  // The first layout measures every text at least once.
  EXPECT_GT(p.total_calls(), 0);
  for (int c : p.calls) EXPECT_GE(c, 1);
  const auto boxes = fresh_boxes(p, 1600);
  expect_same_boxes(tree, p, boxes);

  // The counts are cleared by hand because no build happens before this compute.
  p.calls.assign(p.calls.size(), 0);
  p.compute(tree, 1600);
  EXPECT_EQ(p.total_calls(), 0);
  expect_same_boxes(tree, p, boxes);

  // The same page built again, every node naming its previous self.
  p.build(tree, true);
  // carried reports true for every node, since each one named its counterpart.
  for (NodeRef r : p.nodes) EXPECT_TRUE(tree.carried(r)) << r;
  p.compute(tree, 1600);
  EXPECT_EQ(p.total_calls(), 0);
  expect_same_boxes(tree, p, boxes);
}

TEST(LayoutAnswers, RootWidthChangesMeasureEachTextAtMostTwiceAndMatchAFreshLayout) {
  LayoutTree tree;
  Page p;
  p.build(tree, false);
  p.compute(tree, 1600);
  // The widths alternate around 1600 and then jump to 1280. Each rebuild carries every node, and
  // no text may be measured more than twice in one layout.
  for (float width : {1601.0f, 1600.0f, 1601.0f, 1280.0f, 1600.0f}) {
    p.build(tree, true);
    p.compute(tree, width);
    for (std::size_t i = 0; i < p.calls.size(); ++i)
      EXPECT_LE(p.calls[i], 2) << "text " << i << " at width " << width;
    expect_same_boxes(tree, p, fresh_boxes(p, width));
  }
  // Both widths of the alternation are remembered: going back measures nothing.
  p.build(tree, true);
  // After the loop, both 1600 and 1601 have been laid out. build resets the counts, so the check
  // below covers only the compute at 1600.
  p.compute(tree, 1601);
  p.build(tree, true);
  p.compute(tree, 1600);
  EXPECT_EQ(p.total_calls(), 0);
}

TEST(LayoutAnswers, AChangedTextIsMeasuredWithItsFlexSiblingsOnly) {
  LayoutTree tree;
  Page p;
  p.build(tree, false);
  p.compute(tree, 1600);
  // The first text of the fifth list item grows to many more words.
  const int changed = 4 + 2 * 4;
  p.words[changed].count = 40;
  p.build(tree, true, changed);
  // Only the path from the changed leaf to the root starts afresh.
  std::set<NodeRef> path;
  // Walks parent_of from the changed text upward. The root is added separately because the loop
  // stops at it.
  for (NodeRef r = p.texts[changed]; r != p.root; r = p.parent_of[r]) path.insert(r);
  path.insert(p.root);
  // Nodes on the path are expected to be uncarried even though each of them named its counterpart.
  // Every other node is carried.
  for (NodeRef r : p.nodes) EXPECT_EQ(tree.carried(r), !path.contains(r)) << r;

  p.compute(tree, 1600);
  EXPECT_GE(p.calls[changed], 1);
  int measured = 0;
  for (std::size_t i = 0; i < p.texts.size(); ++i) {
    if (p.calls[i] == 0) continue;
    ++measured;
    // A measured text hangs off the path: the changed one or a sibling of a node on it.
    EXPECT_TRUE(path.contains(p.parent_of[p.texts[i]])) << "text " << i;
  }
  EXPECT_LE(measured, 2);  // the changed text and the other text of its column
  expect_same_boxes(tree, p, fresh_boxes(p, 1600));
}

TEST(LayoutAnswers, AHiddenSubtreeIsLaidOutAgainWhenShown) {
  // Hiding zeroes a subtree's results; showing it again under the same question must not take
  // the zeroed boxes for the layout it had.
  LayoutTree tree;
  Style leaf;
  leaf.size = {Length::points(30), Length::points(20)};
  // Builds leaf a inside w (100 wide) inside m, whose display is the parameter, under a root.
  // `nodes` returns the four refs in that order. When carrying, it also supplies the previous refs
  // by the same index.
  auto build = [&](layout::Display display, bool carry, std::vector<NodeRef>& nodes) {
    const auto prev = nodes;
    tree.clear();
    auto was = [&](std::size_t i) {
      return carry ? std::optional<NodeRef>(prev[i]) : std::nullopt;
    };
    const NodeRef a = tree.new_leaf(leaf, was(0));
    const NodeRef kids_a[] = {a};
    Style wrap;
    wrap.size.width = Length::points(100);
    const NodeRef w = *tree.new_node(wrap, kids_a, was(1));
    Style mid;
    mid.display = display;
    const NodeRef kids_w[] = {w};
    const NodeRef m = *tree.new_node(mid, kids_w, was(2));
    const NodeRef kids_m[] = {m};
    const NodeRef root = *tree.new_node(Style{}, kids_m, was(3));
    nodes = {a, w, m, root};
  };
  std::vector<NodeRef> nodes;
  build(layout::Display::Flex, false, nodes);
  ASSERT_TRUE(
      tree.compute(nodes[3], {AvailableSpace::definite(200), AvailableSpace::definite(200)}));
  EXPECT_EQ(tree.layout(nodes[0]).width, 30);
  // With m hidden, a's box reads as zero.
  build(layout::Display::None, true, nodes);
  ASSERT_TRUE(
      tree.compute(nodes[3], {AvailableSpace::definite(200), AvailableSpace::definite(200)}));
  EXPECT_EQ(tree.layout(nodes[0]).width, 0);
  // Shown again in the same 200 by 200 space, w is carried, yet the boxes that follow must be
  // those of a real layout.
  build(layout::Display::Flex, true, nodes);
  EXPECT_TRUE(tree.carried(nodes[1]));
  ASSERT_TRUE(
      tree.compute(nodes[3], {AvailableSpace::definite(200), AvailableSpace::definite(200)}));
  EXPECT_EQ(tree.layout(nodes[0]).width, 30);
  EXPECT_EQ(tree.layout(nodes[0]).height, 20);
  EXPECT_EQ(tree.layout(nodes[1]).width, 100);
}

// ---------------------------------------------------------------- through the Ui

// A launcher-like screen with real fonts; `edited` replaces the text of one list item's title.
struct Screen {
  // Index of the list item whose title becomes `edit`; -1 leaves every title unchanged.
  int edited = -1;
  std::string edit = "Patch notes for the coming season, rewritten at length for the test";
  // Applied only to the header's style.
  float zoom = 1;

  // Each open is matched by a close, so the tree is balanced again when build returns.
  void build(UiTree& t) {
    const Theme& th = t.theme;
    Node root;
    root.id = node_id(t.parent_id(), "screen");
    root.layout.flex_direction = layout::FlexDirection::Column;
    root.layout.size = {Length::percent(1), Length::percent(1)};
    t.open(t.push(root));
    Node header;
    header.id = node_id(t.parent_id(), "header");
    header.layout.gap.width = Length::points(12);
    header.style.zoom = zoom;
    t.open(t.push(header));
    t.heading(2, "CINDRAL SPACE");
    for (int i = 0; i < 4; ++i) t.styled_text(TextStyle::Eyebrow, "Section");
    t.close();
    Node body;
    body.id = node_id(t.parent_id(), "body");
    body.layout.flex_grow = 1;
    body.layout.gap.width = Length::points(16);
    t.open(t.push(body));
    Node side;
    side.id = node_id(t.parent_id(), "side");
    side.layout.flex_direction = layout::FlexDirection::Column;
    side.layout.size.width = Length::points(320);
    t.open(t.push(side));
    for (int i = 0; i < 12; ++i) {
      Node item;
      item.id = node_id(t.parent_id(), "news" + std::to_string(i));
      item.layout.gap.width = Length::points(8);
      t.open(t.push(item));
      Node thumb;
      thumb.id = node_id(t.parent_id(), "thumb");
      thumb.layout.size = {Length::points(64), Length::points(40)};
      t.push(thumb);
      Node texts;
      texts.id = node_id(t.parent_id(), "texts");
      texts.layout.flex_direction = layout::FlexDirection::Column;
      t.open(t.push(texts));
      // Only the edited item's title differs from the others.
      t.styled_text(TextStyle::Body, i == edited ? edit : "Patch notes for the coming season");
      t.styled_text(TextStyle::Note, "Two days ago · 4 minute read");
      t.close();
      t.close();
    }
    t.close();
    Node grid;
    grid.id = node_id(t.parent_id(), "grid");
    grid.layout.flex_grow = 1;
    grid.layout.flex_wrap = layout::FlexWrap::Wrap;
    grid.layout.gap = {Length::points(12), Length::points(12)};
    t.open(t.push(grid));
    for (int i = 0; i < 12; ++i) {
      Node card;
      card.id = node_id(t.parent_id(), "card" + std::to_string(i));
      card.layout.flex_direction = layout::FlexDirection::Column;
      card.layout.flex_basis = Length::points(220);
      card.layout.flex_grow = 1;
      card.style.border = Stroke{th.line, 1};
      t.open(t.push(card));
      t.styled_text(TextStyle::Body, "A frontier station on the rim, open to every pilot.");
      t.icon(1, 16, th.accent);
      t.close();
    }
    t.close();
    t.close();
    t.close();
  }
};

struct ScreenUi {
  Ui ui{launcher_fonts()};
  Screen screen;
  TestApp app;
  ScreenUi() {
    app.build = [this](UiTree& t) { screen.build(t); };
    app.wants_frame = true;
  }
  // Every frame uses height 900 and time 0; only the width varies.
  UiFrame frame(std::uint32_t width) { return ui.frame(app, Viewport{width, 900, 1, 1}, 0); }
};

// The reference is a new Ui, given a copy of the screen and laid out once at `width`.
std::vector<LayoutBox> fresh_ui_boxes(const Screen& screen, std::uint32_t width) {
  ScreenUi fresh;
  fresh.screen = screen;
  fresh.frame(width);
  return UiProbe::layout_boxes(fresh.ui);
}

void expect_same_ui_boxes(const Ui& ui, const std::vector<LayoutBox>& want) {
  // Both the outer box and the content box must match exactly, node for node.
  const auto& got = UiProbe::layout_boxes(ui);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].box, want[i].box) << "node " << i;
    EXPECT_EQ(got[i].content, want[i].content) << "node " << i;
  }
}

bool is_text(const Node& n) { return std::holds_alternative<content::Text>(n.content); }

TEST(UiLayoutAnswers, AZoomChangeLaysOutAgainWithoutMeasuring) {
  ScreenUi s;
  s.frame(1600);
  // Per-node measure counts, indexed the same way as UiProbe::nodes.
  const auto& measures = UiProbe::measures(s.ui);
  ASSERT_FALSE(measures.empty());
  for (std::size_t i = 0; i < measures.size(); ++i)
    if (is_text(UiProbe::nodes(s.ui)[i])) {
      EXPECT_GE(measures[i], 1u) << i;
    }
  // Zoom changes only the header's style.
  s.screen.zoom = 0.5f;
  const auto again = s.frame(1600);
  EXPECT_TRUE(again.relaid);
  // The relayout after the zoom measured no node at all, text or not.
  for (std::size_t i = 0; i < measures.size(); ++i) EXPECT_EQ(measures[i], 0u) << "node " << i;
  expect_same_ui_boxes(s.ui, fresh_ui_boxes(s.screen, 1600));
}

TEST(UiLayoutAnswers, ARootWidthChangeMeasuresEachTextAtMostTwice) {
  ScreenUi s;
  s.frame(1600);
  // The width changes by 1 unit and then by 100. Each change must relay out, measure each node at
  // most twice and match a fresh layout.
  for (std::uint32_t width : {1601u, 1600u, 1500u}) {
    EXPECT_TRUE(s.frame(width).relaid);
    const auto& measures = UiProbe::measures(s.ui);
    for (std::size_t i = 0; i < measures.size(); ++i)
      EXPECT_LE(measures[i], 2u) << "node " << i << " at width " << width;
    expect_same_ui_boxes(s.ui, fresh_ui_boxes(s.screen, width));
  }
}

TEST(UiLayoutAnswers, EditingADeepTextMeasuresOnlyItsPathAndFlexSiblings) {
  ScreenUi s;
  s.frame(1600);
  s.screen.edited = 5;
  EXPECT_TRUE(s.frame(1600).relaid);
  const auto& nodes = UiProbe::nodes(s.ui);
  const auto& measures = UiProbe::measures(s.ui);
  // The edited text: the first text whose content is the edit.
  std::size_t edited = nodes.size();
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (const auto* t = std::get_if<content::Text>(&nodes[i].content);
        t && t->text == s.screen.edit) {
      edited = i;
      break;
    }
  ASSERT_LT(edited, nodes.size());
  // nodes.size() marks "no parent", which ends the upward walk at the root.
  std::vector<std::size_t> parent(nodes.size(), nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i)
    for (std::uint64_t c : nodes[i].children) parent[c] = i;
  std::set<std::size_t> path;
  for (std::size_t n = edited; n < nodes.size(); n = parent[n]) path.insert(n);
  EXPECT_GE(measures[edited], 1u);
  std::size_t texts = 0, measured = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!is_text(nodes[i])) continue;
    ++texts;
    if (measures[i] == 0) continue;
    ++measured;
    // A measured text must be either the edited one or hang directly off a node on the edited
    // text's path.
    EXPECT_TRUE(i == edited || path.contains(parent[i])) << "node " << i << " was measured";
  }
  // The build calls styled_text 40 times, so at most 2 measured texts is a small share of them.
  EXPECT_GT(texts, 30u);
  EXPECT_LE(measured, 2u);
  expect_same_ui_boxes(s.ui, fresh_ui_boxes(s.screen, 1600));
}

}  // namespace
}  // namespace qm_ui
