// Painting text again from what the last paint kept: an unchanged text asks the atlas for
// nothing, a changed one asks again, and either way the draw list is the one a first paint of
// the same screen gives.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/tests/test_app.hpp"
#include "ui/tests/ui_probe.hpp"

namespace qm_ui {
namespace {

using layout::Length;
using testing::launcher_fonts;
using testing::TestApp;

// A glowing display heading, a wrapping paragraph in a column of `column` units and notes.
struct Page {
  float column = 300;

  void build(UiTree& t) const {
    Node root;
    root.id = node_id(t.parent_id(), "page");
    root.layout.flex_direction = layout::FlexDirection::Column;
    root.layout.size = {Length::percent(1), Length::percent(1)};
    t.open(t.push(root));
    t.heading(1, "CINDRAL");
    Node col;
    col.id = node_id(t.parent_id(), "column");
    col.layout.flex_direction = layout::FlexDirection::Column;
    col.layout.size.width = Length::points(column);
    t.open(t.push(col));
    t.styled_text(TextStyle::Body,
                  "A frontier station on the rim, open to every pilot this week and the next.");
    for (int i = 0; i < 3; ++i) t.styled_text(TextStyle::Note, "Two days ago · 4 minute read");
    t.close();
    t.close();
  }
};

// The atlas texture as the uploads so far have written it.
struct AtlasImage {
  std::vector<std::uint8_t> texels =
      std::vector<std::uint8_t>(std::size_t{UiAtlas::kSide} * UiAtlas::kSide, 0);
  void apply(const std::vector<AtlasUpload>& uploads) {
    for (const AtlasUpload& up : uploads)
      for (std::uint32_t y = 0; y < up.height; ++y)
        std::copy_n(up.bytes.begin() + std::ptrdiff_t{y} * up.width, up.width,
                    texels.begin() + std::ptrdiff_t{up.y + y} * UiAtlas::kSide + up.x);
  }
  // The texels a quad's uv spans: what the quad draws, wherever the atlas put it.
  std::vector<std::uint8_t> under(const Quad& q) const {
    std::vector<std::uint8_t> out;
    for (auto y = static_cast<std::uint32_t>(q.uv[1]); y < static_cast<std::uint32_t>(q.uv[3]); ++y)
      for (auto x = static_cast<std::uint32_t>(q.uv[0]); x < static_cast<std::uint32_t>(q.uv[2]);
           ++x)
        out.push_back(texels[std::size_t{y} * UiAtlas::kSide + x]);
    return out;
  }
};

struct PageUi {
  Ui ui{launcher_fonts()};
  Page page;
  TestApp app;
  AtlasImage atlas;
  explicit PageUi(float column = 300) {
    page.column = column;
    app.build = [this](UiTree& t) { page.build(t); };
    app.wants_frame = true;
  }
  const UiDrawList& frame() {
    const UiFrame f = ui.frame(app, Viewport{640, 480, 1, 1}, 0);
    atlas.apply(f.atlas_uploads);
    return *f.draw_list;
  }
  std::uint64_t lookups() const { return UiProbe::atlas(ui).lookups(); }
};

// The same quads and batches, a mask quad's uv aside: two atlases with different histories
// place a mask in different places, so a mask quad must draw the same texels instead.
void expect_same_draw_list(const UiDrawList& got, const AtlasImage& got_atlas,
                           const UiDrawList& want, const AtlasImage& want_atlas) {
  ASSERT_EQ(got.quads.size(), want.quads.size());
  for (std::size_t i = 0; i < want.quads.size(); ++i) {
    Quad g = got.quads[i], w = want.quads[i];
    if (w.params[0] == KIND_MASK) {
      EXPECT_EQ(got_atlas.under(g), want_atlas.under(w)) << "quad " << i;
      EXPECT_EQ(g.uv[2] - g.uv[0], w.uv[2] - w.uv[0]) << "quad " << i;
      EXPECT_EQ(g.uv[3] - g.uv[1], w.uv[3] - w.uv[1]) << "quad " << i;
      g.uv = w.uv = {};
    }
    EXPECT_EQ(g, w) << "quad " << i;
  }
  EXPECT_EQ(got.batches, want.batches);
}

TEST(TextPaint, AnUnchangedTextIsPaintedAgainWithoutAskingTheAtlas) {
  PageUi p;
  const UiDrawList first = p.frame();
  const std::uint64_t asked = p.lookups();
  std::size_t masks = 0;
  for (const Quad& q : first.quads) masks += q.params[0] == KIND_MASK ? 1 : 0;
  ASSERT_GT(masks, 100u) << "the glyphs and the heading's glow";
  // The three equal notes share one text layout: the second and third ask nothing already.
  EXPECT_GT(asked, 50u);
  EXPECT_LT(asked, masks);
  for (int frame = 0; frame < 2; ++frame) {
    EXPECT_EQ(p.frame().quads, first.quads) << "frame " << frame;
    EXPECT_EQ(p.ui.draw_list().batches, first.batches);
    EXPECT_EQ(p.lookups(), asked) << "frame " << frame;
  }
}

TEST(TextPaint, ARewrappedTextAsksTheAtlasAgainAndPaintsAsAFirstPaintDoes) {
  PageUi p(300);
  p.frame();
  for (float column : {240.0f, 300.0f, 241.0f}) {
    p.page.column = column;
    const std::uint64_t before = p.lookups();
    const UiDrawList& got = p.frame();
    EXPECT_GT(p.lookups(), before) << "at " << column;
    PageUi fresh(column);
    expect_same_draw_list(got, p.atlas, fresh.frame(), fresh.atlas);
  }
  // The heading and the notes kept their lines: only the paragraph asks again.
  const std::uint64_t before = p.lookups();
  p.page.column = 300;
  p.frame();
  const std::uint64_t paragraph = p.lookups() - before;
  EXPECT_GT(paragraph, 60u);
  EXPECT_LT(paragraph, 80u) << "only the paragraph's glyphs";
}

// A label whose looks each case changes, between a heading and a paragraph that stay as they
// are, in a column that can be moved and faded without a new layout.
struct Labelled {
  std::string label = "Outpost 7";
  TextFormat format = [] {
    TextFormat f;
    f.size = 18;
    f.family = 1;
    f.colour = {0.8f, 0.9f, 1, 1};
    return f;
  }();
  float ui_scale = 1;
  float shift = 0;
  float opacity = 1;
  bool badge = false;   // an icon before the texts: every quad after it moves up the list
  bool as_box = false;  // the label's node is a box instead, and the label comes last
  bool evict = false;   // before the next frame the atlas drops every mask and fills again

  void build(UiTree& t) const {
    Node root;
    root.id = node_id(t.parent_id(), "page");
    root.layout.flex_direction = layout::FlexDirection::Column;
    root.layout.size = {Length::percent(1), Length::percent(1)};
    t.open(t.push(root));
    if (badge) t.icon(1, 16, {1, 1, 1, 1});
    Node col;
    col.id = node_id(t.parent_id(), "column");
    col.layout.flex_direction = layout::FlexDirection::Column;
    col.layout.size.width = Length::points(300);
    col.style.translate = {shift, 0};
    col.style.opacity = opacity;
    t.open(t.push(col));
    t.heading(1, "CINDRAL");
    if (as_box) {
      Node b;
      b.id = t.next_id();
      b.layout.size = {Length::points(40), Length::points(22)};
      b.style.fill = fill::Solid{{1, 0, 0, 1}};
      t.push(std::move(b));
    } else {
      t.text(label, format);
    }
    t.styled_text(TextStyle::Body,
                  "A frontier station on the rim, open to every pilot this week and the next.");
    if (as_box) t.text(label, format);
    t.text(std::string_view("Outpost 8"), format);
    t.close();
    t.close();
  }
};

struct LabelledUi {
  Ui ui{launcher_fonts()};
  Labelled screen;
  TestApp app;
  AtlasImage atlas;
  explicit LabelledUi(Labelled s) : screen(std::move(s)) {
    app.build = [this](UiTree& t) { screen.build(t); };
    app.wants_frame = true;
  }
  const UiDrawList& frame() {
    if (screen.evict) {
      // A mask as large as the atlas pushes every mask out; a small one then takes the first
      // place, so that the masks painted next land elsewhere.
      UiAtlas& a = UiProbe::atlas(ui);
      const auto blank = [](std::uint32_t side) {
        return RasterMask{std::vector<std::uint8_t>(std::size_t{side} * side, 0), side, side};
      };
      a.advance_frame();
      a.store(PathMaskKey{1, 1, 1}, blank(UiAtlas::kSide - 2));
      a.advance_frame();
      a.store(PathMaskKey{2, 2, 2}, blank(5));
      screen.evict = false;
    }
    const UiFrame f = ui.frame(app, Viewport{640, 480, 1, screen.ui_scale}, 0);
    atlas.apply(f.atlas_uploads);
    return *f.draw_list;
  }
};

struct LabelChange {
  const char* name;
  std::function<void(Labelled&)> change;
};

// A painted text's quads are kept in the draw list while what decides them stays; whatever
// changes one of them, the frame after the change, and the frame after that, are what a first
// paint of the changed screen gives.
TEST(TextPaint, KeptQuadsFollowEveryChangeOfWhatDecidesThem) {
  const std::vector<LabelChange> cases = {
      {"text of the same length", [](Labelled& s) { s.label = "Outpost 9"; }},
      {"text painted elsewhere already", [](Labelled& s) { s.label = "Outpost 8"; }},
      {"colour",
       [](Labelled& s) {
         s.format.colour = {1, 0.5f, 0, 1};
       }},
      {"weight", [](Labelled& s) { s.format.weight = 700; }},
      {"glow",
       [](Labelled& s) {
         s.format.glow = TextGlow{{1, 0, 0, 0.5f}, 6};
       }},
      {"opacity", [](Labelled& s) { s.opacity = 0.5f; }},
      {"position", [](Labelled& s) { s.shift = 3; }},
      {"scale", [](Labelled& s) { s.ui_scale = 1.5f; }},
      {"quads before it", [](Labelled& s) { s.badge = true; }},
      {"atlas emptied", [](Labelled& s) { s.evict = true; }},
      {"a box in its place", [](Labelled& s) { s.as_box = true; }},
  };
  for (const LabelChange& c : cases) {
    SCOPED_TRACE(c.name);
    LabelledUi p{Labelled{}};
    p.frame();
    p.frame();
    c.change(p.screen);
    Labelled changed = p.screen;
    changed.evict = false;
    for (int frame = 0; frame < 2; ++frame) {
      const UiDrawList& got = p.frame();
      LabelledUi fresh{changed};
      expect_same_draw_list(got, p.atlas, fresh.frame(), fresh.atlas);
    }
  }
}

// The quads of a text painted two paints ago may have been written over since, even where
// the text comes back to the same place with the same looks and its glyphs were painted in
// between (elsewhere).
TEST(TextPaint, ATextBackAfterAFrameWithoutItIsPaintedAgain) {
  LabelledUi p{Labelled{}};
  p.frame();
  const std::vector<Quad> before = p.frame().quads;
  p.screen.as_box = true;
  const std::vector<Quad> between = p.frame().quads;
  ASSERT_NE(between, before);
  p.screen.as_box = false;
  EXPECT_EQ(p.frame().quads, before);
  LabelledUi fresh{Labelled{}};
  expect_same_draw_list(p.ui.draw_list(), p.atlas, fresh.frame(), fresh.atlas);
}

// Icons are painted again from the entry their node had last paint, while the icon and its
// size are the same: no lookup, and the quads a first paint gives.
TEST(IconPaint, AnUnchangedIconAsksTheAtlasNothingAndAChangedOneAsksAgain) {
  struct Icons {
    std::uint8_t second = 2;
    float size = 16;
    void build(UiTree& t) const {
      t.icon(1, 16, Rgba{1, 1, 1, 1});
      t.icon(second, size, Rgba{1, 0.5f, 0, 1});
    }
  };
  auto frame = [](Ui& ui, TestApp& app, AtlasImage& atlas) -> const UiDrawList& {
    const UiFrame f = ui.frame(app, Viewport{640, 480, 1, 1}, 0);
    atlas.apply(f.atlas_uploads);
    return *f.draw_list;
  };
  Icons icons;
  Ui ui{launcher_fonts()};
  TestApp app;
  app.wants_frame = true;
  app.build = [&](UiTree& t) { icons.build(t); };
  AtlasImage atlas;
  const UiDrawList first = frame(ui, app, atlas);
  ASSERT_EQ(first.quads.size(), 2u);
  const std::uint64_t asked = UiProbe::atlas(ui).lookups();
  EXPECT_EQ(frame(ui, app, atlas).quads, first.quads);
  EXPECT_EQ(UiProbe::atlas(ui).lookups(), asked);
  for (auto [second, size] : {std::pair<std::uint8_t, float>{2, 24}, {3, 24}, {3, 16}}) {
    SCOPED_TRACE(size);
    icons.second = second;
    icons.size = size;
    const std::uint64_t before = UiProbe::atlas(ui).lookups();
    const UiDrawList& got = frame(ui, app, atlas);
    EXPECT_EQ(UiProbe::atlas(ui).lookups(), before + 1) << "the changed icon only";
    Ui fresh{launcher_fonts()};
    TestApp fresh_app;
    fresh_app.wants_frame = true;
    fresh_app.build = app.build;
    AtlasImage fresh_atlas;
    expect_same_draw_list(got, atlas, frame(fresh, fresh_app, fresh_atlas), fresh_atlas);
  }
}

}  // namespace
}  // namespace qm_ui
