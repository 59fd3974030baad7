// Our flexbox engine against the boxes headless Chromium produced for the same cases
// (tools/layout_ref: cases.json, expected.json, and record.mjs that regenerates the latter).
#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ui/layout.hpp"
#include "ui/tests/words_measure.hpp"

namespace qm_ui::layout {
namespace {

using nlohmann::json;

// A missing file is reported with EXPECT, not ASSERT, so it is recorded as a failure. Its empty
// text then goes to json::parse, which throws on it.
nlohmann::json read_json(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

// Turns a CSS length string into a Length: "auto", a percentage as a fraction ("50%" gives 0.5),
// or pixels as points ("12px" gives 12). Anything else fails the test and yields a default Length.
Length length(const std::string& v) {
  if (v == "auto") return Length::auto_();
  if (v.ends_with("%")) return Length::percent(std::stof(v.substr(0, v.size() - 1)) / 100.0f);
  if (v.ends_with("px")) return Length::points(std::stof(v.substr(0, v.size() - 2)));
  ADD_FAILURE() << "unknown length " << v;
  return {};
}

Align align(const std::string& v) {
  // map::at throws std::out_of_range on a value missing from the table.
  static const std::map<std::string, Align> table{
      {"stretch", Align::Stretch}, {"flex-start", Align::FlexStart}, {"flex-end", Align::FlexEnd},
      {"center", Align::Center},   {"baseline", Align::Baseline},    {"auto", Align::Auto}};
  return table.at(v);
}

// The CSS properties the cases use, applied to our style record.
Style style_of(const json& props) {
  // Every value is a JSON string, numeric ones included, so flex-grow "2" goes through std::stof.
  // A style that is not an object leaves the default.
  Style s;
  if (!props.is_object()) return s;
  for (const auto& [k, jv] : props.items()) {
    const std::string v = jv.get<std::string>();
    // Shorthands set all four edges to the same length. In the chain below, "overflow" with any
    // value hides both axes, and any display other than "none" or position other than "absolute"
    // falls back to Flex or Relative.
    auto all = [&](Edges<Length>& e) { e = {length(v), length(v), length(v), length(v)}; };
    if (k == "width")
      s.size.width = length(v);
    else if (k == "height")
      s.size.height = length(v);
    else if (k == "min-width")
      s.min_size.width = length(v);
    else if (k == "min-height")
      s.min_size.height = length(v);
    else if (k == "max-width")
      s.max_size.width = length(v);
    else if (k == "max-height")
      s.max_size.height = length(v);
    else if (k == "padding")
      all(s.padding);
    else if (k == "padding-left")
      s.padding.left = length(v);
    else if (k == "margin")
      all(s.margin);
    else if (k == "margin-left")
      s.margin.left = length(v);
    else if (k == "margin-right")
      s.margin.right = length(v);
    else if (k == "margin-top")
      s.margin.top = length(v);
    else if (k == "margin-bottom")
      s.margin.bottom = length(v);
    else if (k == "border")
      all(s.border);
    else if (k == "left")
      s.inset.left = length(v);
    else if (k == "right")
      s.inset.right = length(v);
    else if (k == "top")
      s.inset.top = length(v);
    else if (k == "bottom")
      s.inset.bottom = length(v);
    else if (k == "column-gap")
      s.gap.width = length(v);
    else if (k == "row-gap")
      s.gap.height = length(v);
    else if (k == "flex-grow")
      s.flex_grow = std::stof(v);
    else if (k == "flex-shrink")
      s.flex_shrink = std::stof(v);
    else if (k == "flex-basis")
      s.flex_basis = length(v);
    else if (k == "aspect-ratio")
      s.aspect_ratio = std::stof(v);
    else if (k == "position")
      s.position = v == "absolute" ? Position::Absolute : Position::Relative;
    else if (k == "display")
      s.display = v == "none" ? Display::None : Display::Flex;
    else if (k == "overflow")
      s.overflow = {Overflow::Hidden, Overflow::Hidden};
    else if (k == "flex-direction") {
      static const std::map<std::string, FlexDirection> t{
          {"row", FlexDirection::Row},
          {"column", FlexDirection::Column},
          {"row-reverse", FlexDirection::RowReverse},
          {"column-reverse", FlexDirection::ColumnReverse}};
      s.flex_direction = t.at(v);
    } else if (k == "flex-wrap") {
      // Any value other than the two wrap values means no wrap.
      s.flex_wrap = v == "wrap"           ? FlexWrap::Wrap
                    : v == "wrap-reverse" ? FlexWrap::WrapReverse
                                          : FlexWrap::NoWrap;
    } else if (k == "align-items")
      s.align_items = align(v);
    else if (k == "align-self")
      s.align_self = align(v);
    else if (k == "align-content") {
      static const std::map<std::string, AlignContent> t{
          {"stretch", AlignContent::Stretch},
          {"flex-start", AlignContent::FlexStart},
          {"flex-end", AlignContent::FlexEnd},
          {"center", AlignContent::Center},
          {"space-between", AlignContent::SpaceBetween},
          {"space-around", AlignContent::SpaceAround},
          {"space-evenly", AlignContent::SpaceEvenly}};
      s.align_content = t.at(v);
    } else if (k == "justify-content") {
      static const std::map<std::string, Justify> t{{"flex-start", Justify::FlexStart},
                                                    {"flex-end", Justify::FlexEnd},
                                                    {"center", Justify::Center},
                                                    {"space-between", Justify::SpaceBetween},
                                                    {"space-around", Justify::SpaceAround},
                                                    {"space-evenly", Justify::SpaceEvenly}};
      s.justify_content = t.at(v);
    } else
      ADD_FAILURE() << "unknown property " << k;
  }
  return s;
}

using qm_ui::testing::measure_words;
using qm_ui::testing::Words;

// `was`, when given, names each node's previous self, in the order of `order`.
NodeRef build(LayoutTree& tree, const json& node, std::vector<Words>& words,
              std::vector<NodeRef>& order, const std::function<NodeRef()>& was = {}) {
  // Builds depth first and records each node in pre-order, parent before its children, the order
  // in which the expected boxes are indexed. A node with "words" becomes a measured leaf whose
  // context is its index in `words`.
  const Style style = style_of(node.contains("style") ? node["style"] : json{});
  // Without `was`, no node is carried.
  auto previous = [&]() { return was ? std::optional<NodeRef>(was()) : std::nullopt; };
  if (node.contains("words")) {
    const auto& w = node["words"];
    // The case's three word values, kept in order.
    words.push_back({w[0].get<int>(), w[1].get<float>(), w[2].get<float>()});
    NodeRef r = tree.new_measured(style, words.size() - 1, previous());
    order.push_back(r);
    return r;
  }
  // A container reserves its slot before its children are built, so it comes before them in
  // `order` even though its ref exists only after theirs.
  const std::size_t slot = order.size();
  order.push_back(0);
  // The container asks for its previous self before its children too, so previous selves are used
  // up in the same pre-order as `order`.
  const std::optional<NodeRef> self = previous();
  std::vector<NodeRef> kids;
  if (node.contains("children"))
    for (const auto& c : node["children"]) kids.push_back(build(tree, c, words, order, was));
  auto r = tree.new_node(style, kids, self);
  // EXPECT is used because this function returns a value, and gtest's ASSERT needs a void
  // function.
  EXPECT_TRUE(r.has_value());
  order[slot] = *r;
  return *r;
}

struct Case {
  std::string name;
  json root;
  json boxes;
};

std::vector<Case> load_cases() {
  // QM_LAYOUT_REF_DIR is a string literal joined with the file name at compile time.
  const json cases = read_json(QM_LAYOUT_REF_DIR "/cases.json");
  const json expected = read_json(QM_LAYOUT_REF_DIR "/expected.json");
  std::vector<Case> out;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Cases and their expected boxes are paired by index, so a name mismatch means the two files
    // are out of step.
    EXPECT_EQ(cases[i]["name"], expected["cases"][i]["name"]);
    out.push_back(
        {cases[i]["name"].get<std::string>(), cases[i]["root"], expected["cases"][i]["boxes"]});
  }
  return out;
}

// Each node's box within 1/64 unit of the one Chromium gave.
void expect_chromium_boxes(const LayoutTree& tree, const std::vector<NodeRef>& order,
                           const Case& c) {
  // The tolerance is 1/64 of a unit, the "quarter of a sixteenth" in the test's name.
  constexpr float kTolerance = 1.0f / 64.0f;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Result& r = tree.layout(order[i]);
    const auto& b = c.boxes[i];
    EXPECT_NEAR(r.x, b[0].get<float>(), kTolerance) << "node " << i << " x";
    EXPECT_NEAR(r.y, b[1].get<float>(), kTolerance) << "node " << i << " y";
    EXPECT_NEAR(r.width, b[2].get<float>(), kTolerance) << "node " << i << " width";
    EXPECT_NEAR(r.height, b[3].get<float>(), kTolerance) << "node " << i << " height";
  }
}

class BrowserTable : public ::testing::TestWithParam<Case> {};

TEST_P(BrowserTable, MatchesChromiumWithinAQuarterOfASixteenth) {
  const Case& c = GetParam();
  LayoutTree tree;
  std::vector<Words> words;
  std::vector<NodeRef> order;
  const NodeRef root = build(tree, c.root, words, order);
  auto measure = [&](std::uint64_t ctx, Size<std::optional<float>> known,
                     Size<AvailableSpace> avail) {
    return measure_words(words.at(ctx), known, avail);
  };
  // Each case sits in a 2000 × 2000 block in the page, which its percentages of the root refer to.
  ASSERT_TRUE(tree.compute(root, {AvailableSpace::definite(2000), AvailableSpace::definite(2000)},
                           measure));
  // One expected box per node, in pre-order.
  ASSERT_EQ(order.size(), c.boxes.size());
  expect_chromium_boxes(tree, order, c);
}

// The same case built again with every node naming its previous self, laid out at other sizes
// from the answers kept so far: each layout gives the boxes of a fresh tree at that size, and
// the original size again gives Chromium's boxes without measuring anything.
TEST_P(BrowserTable, KeptAnswersGiveTheBoxesOfAFreshLayout) {
  // The first layout is at 2000 by 2000. Each later step rebuilds with every node naming its
  // counterpart from the step before, then lays out at 1500 by 2000, at 2000 by 1200, and finally
  // at 2000 by 2000 again.
  const Case& c = GetParam();
  LayoutTree tree;
  std::vector<Words> words;
  std::vector<NodeRef> order;
  NodeRef root = build(tree, c.root, words, order);
  int calls = 0;
  auto measure = [&](std::uint64_t ctx, Size<std::optional<float>> known,
                     Size<AvailableSpace> avail) {
    ++calls;
    return measure_words(words.at(ctx), known, avail);
  };
  auto at = [](float w, float h) {
    return Size<AvailableSpace>{AvailableSpace::definite(w), AvailableSpace::definite(h)};
  };
  ASSERT_TRUE(tree.compute(root, at(2000, 2000), measure));
  for (const auto& [w, h] : {std::pair{1500.0f, 2000.0f}, {2000.0f, 1200.0f}, {2000.0f, 2000.0f}}) {
    // The previous refs, handed back one per node in build's pre-order.
    const std::vector<NodeRef> before = order;
    // The rebuilt words have the same values, and measure still reads the first `words`, which
    // match them.
    std::vector<Words> again_words;
    order.clear();
    tree.clear();
    std::size_t next = 0;
    root = build(tree, c.root, again_words, order, [&]() { return before.at(next++); });
    // Reset on each step, so after the loop the count covers only the last layout, which is at the
    // first layout's size.
    calls = 0;
    ASSERT_TRUE(tree.compute(root, at(w, h), measure));
    // The reference is a new tree with no counterparts, laid out directly at this size.
    LayoutTree fresh;
    std::vector<Words> fresh_words;
    std::vector<NodeRef> fresh_order;
    const NodeRef fresh_root = build(fresh, c.root, fresh_words, fresh_order);
    ASSERT_TRUE(fresh.compute(
        fresh_root, at(w, h),
        [&](std::uint64_t ctx, Size<std::optional<float>> known, Size<AvailableSpace> avail) {
          return measure_words(fresh_words.at(ctx), known, avail);
        }));
    for (std::size_t i = 0; i < order.size(); ++i) {
      EXPECT_TRUE(tree.carried(order[i])) << "node " << i;
      const Result& got = tree.layout(order[i]);
      const Result& want = fresh.layout(fresh_order[i]);
      EXPECT_EQ(got.x, want.x) << "node " << i << " at " << w << " x " << h;
      EXPECT_EQ(got.y, want.y) << "node " << i << " at " << w << " x " << h;
      EXPECT_EQ(got.width, want.width) << "node " << i << " at " << w << " x " << h;
      EXPECT_EQ(got.height, want.height) << "node " << i << " at " << w << " x " << h;
    }
  }
  // The last step returns to 2000 by 2000, an answer kept from the first layout, so nothing is
  // measured.
  EXPECT_EQ(calls, 0);
  expect_chromium_boxes(tree, order, c);
}

INSTANTIATE_TEST_SUITE_P(Layout, BrowserTable, ::testing::ValuesIn(load_cases()),
                         [](const auto& case_info) { return case_info.param.name; });

TEST(LayoutTree, RefusesAMissingChild) {
  // The tree is empty, so ref 7 names no node.
  LayoutTree tree;
  const NodeRef kids[] = {7};
  auto r = tree.new_node(Style{}, kids);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "child node 7 does not exist");
}

TEST(LayoutTree, ReportsBorderAndPaddingAndGivesMeasureTheKnownWidth) {
  LayoutTree tree;
  Style leaf;
  // Edges run left, right, top, bottom, as the padding checks below show.
  leaf.padding = {Length::points(2), Length::points(3), Length::points(4), Length::points(5)};
  // Context 42 comes back to the measure unchanged.
  const NodeRef text = tree.new_measured(leaf, 42);
  Style root;
  root.size = {Length::points(100), Length::points(50)};
  root.flex_direction = FlexDirection::Column;
  root.border = {Length::points(1), Length::points(1), Length::points(1), Length::points(1)};
  const NodeRef kids[] = {text};
  const NodeRef r = *tree.new_node(root, kids);
  std::vector<std::optional<float>> widths;
  ASSERT_TRUE(
      tree.compute(r, {AvailableSpace::definite(100), AvailableSpace::definite(50)},
                   [&](std::uint64_t ctx, Size<std::optional<float>> known, Size<AvailableSpace>) {
                     EXPECT_EQ(ctx, 42u);
                     widths.push_back(known.width);
                     return Size<float>{10, 7};
                   }));
  // The child's 98 units of width, minus 2 and 3 of padding, leave the 93 that the measure is
  // given. Its height is 7 measured plus 4 top and 5 bottom padding.
  const Result& t = tree.layout(text);
  // The root's 1-unit border offsets the child on both axes.
  EXPECT_EQ(t.x, 1);
  EXPECT_EQ(t.y, 1);
  EXPECT_EQ(t.width, 98);   // stretched across the column
  EXPECT_EQ(t.height, 16);  // 7 measured + 9 padding
  EXPECT_EQ(t.padding.left, 2);
  EXPECT_EQ(t.padding.bottom, 5);
  EXPECT_EQ(tree.layout(r).border.top, 1);
  // The stretched width reaches the measure as the known content width.
  EXPECT_THAT(widths, ::testing::Contains(std::optional<float>(93)));
}

TEST(LayoutTree, AStretchedItemsMinimumHeightIsTakenAtItsStretchedWidth) {
  // A news-list shape: column > column > row [text column (basis 0, grows) | 176 x 99 box].
  // The row's automatic minimum height is its min-content height at the width the stretch
  // gives it, so the text wraps at 608 px (one line), not at its narrowest (twelve lines).
  LayoutTree tree;
  // Lays out 600 units of text whose longest word is 50. At width w it takes ceil(600 / w) lines
  // of 20, so 608 gives one line (20) and 50 gives twelve lines (240). With no known width and
  // neither definite nor min-content space, it answers a single 600-wide line.
  auto measure = [](std::uint64_t, Size<std::optional<float>> known,
                    Size<AvailableSpace> avail) -> Size<float> {
    std::optional<float> w = known.width;
    if (!w && avail.width.is_definite()) w = avail.width.value;
    if (!w && avail.width.kind == AvailableSpace::Kind::MinContent) w = 0.0f;
    if (!w) return {600, 20};
    const float width = std::max(*w, 50.0f);  // its longest word
    return {std::min(600.0f, width), std::ceil(600 / width) * 20};
  };
  const NodeRef text = tree.new_measured(Style{}, 1);
  Style text_column;
  text_column.flex_direction = FlexDirection::Column;
  text_column.align_items = Align::FlexStart;
  text_column.min_size.width = Length::points(0);
  // A basis of 0 and a min width of 0 let the column take exactly what the row leaves: 800 − 16
  // gap − 176 box = 608.
  text_column.flex_basis = Length::points(0);
  text_column.flex_grow = 1;
  const NodeRef texts[] = {text};
  const NodeRef col = *tree.new_node(text_column, texts);
  Style box;
  box.size = {Length::points(176), Length::points(99)};
  box.flex_shrink = 0;
  const NodeRef thumb = tree.new_leaf(box);
  Style row;
  row.gap = {Length::points(16), Length::points(16)};
  const NodeRef row_kids[] = {col, thumb};
  const NodeRef item = *tree.new_node(row, row_kids);
  Style content;
  content.flex_direction = FlexDirection::Column;
  content.flex_shrink = 0;
  const NodeRef items[] = {item};
  const NodeRef list = *tree.new_node(content, items);
  Style viewport;
  viewport.flex_direction = FlexDirection::Column;
  viewport.size = {Length::points(800), Length::points(400)};
  const NodeRef lists[] = {list};
  const NodeRef root = *tree.new_node(viewport, lists);
  ASSERT_TRUE(
      tree.compute(root, {AvailableSpace::definite(800), AvailableSpace::definite(400)}, measure));
  // The row is as tall as the 99 box, not the 240 that the narrowest wrap would give.
  EXPECT_EQ(tree.layout(item).height, 99);
  EXPECT_EQ(tree.layout(col).width, 608);
  EXPECT_EQ(tree.layout(col).height, 99);
  EXPECT_EQ(tree.layout(text).height, 20);
  EXPECT_EQ(tree.layout(list).height, 99);
}

TEST(LayoutTree, AnAbsoluteListBelowItsFieldTakesItsContentsHeight) {
  // A drop-down's shape: a 346 x 44 field, and under it (top 100 %, 4 px apart, one pixel wider
  // each side) a column list with 5 px padding and rows of 37 and 36. No room is left below the
  // field inside it, yet the list's automatic height is its content's, as in CSS: 5 + 37 + 36 + 5.
  LayoutTree tree;
  std::vector<NodeRef> rows;
  for (float h : {37.0f, 36.0f}) {
    Style row;
    row.size.height = Length::points(h);
    rows.push_back(tree.new_leaf(row));
  }
  Style list;
  list.position = Position::Absolute;
  // Insets of -1 on the left and right stretch the list one unit past each side of the field: 346
  // + 2 = 348 wide, at x = -1.
  list.inset.left = Length::points(-1);
  list.inset.right = Length::points(-1);
  // A top of 100 % of the 44-unit field, plus the 4 margin, puts the list at y = 48.
  list.inset.top = Length::percent(1);
  list.margin.top = Length::points(4);
  list.flex_direction = FlexDirection::Column;
  list.padding = {Length::points(5), Length::points(5), Length::points(5), Length::points(5)};
  const NodeRef l = *tree.new_node(list, rows);
  Style field;
  field.size = {Length::points(346), Length::points(44)};
  const NodeRef lists[] = {l};
  const NodeRef f = *tree.new_node(field, lists);
  ASSERT_TRUE(tree.compute(f, {AvailableSpace::definite(346), AvailableSpace::definite(44)},
                           [](std::uint64_t, Size<std::optional<float>>, Size<AvailableSpace>) {
                             return Size<float>{};
                           }));
  const Result& r = tree.layout(l);
  EXPECT_EQ(r.x, -1);
  EXPECT_EQ(r.y, 48);
  EXPECT_EQ(r.width, 348);
  EXPECT_EQ(r.height, 83);
  // Measured relative to the list: 5 of padding plus the 37 of the first row.
  EXPECT_EQ(tree.layout(rows[1]).y, 42);
}

}  // namespace
}  // namespace qm_ui::layout
