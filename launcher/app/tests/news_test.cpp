// The news column through the UI-tree harness: the hero, the filters, the empty state, the
// scrolled list with its thumb, the items and their thumbnails.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "launcher/app/tests/harness.hpp"
#include "launcher/screen/screen.hpp"

namespace qm_launcher::testing {
namespace {

using Lines = std::vector<std::string>;

const KeyPath kColumn{"home", "main", "news-column"};
const KeyPath kViewport{"home", "main", "news-column", "news"};
const KeyPath kContent{"home", "main", "news-column", "news", "content"};
const KeyPath kThumb{"home", "main", "news-column", "news", "thumb"};

feed::FeedEntry item(feed::FeedKind kind, std::string title, std::string body = "",
                     std::optional<std::string> link = std::nullopt,
                     std::optional<std::string> thumbnail = std::nullopt) {
  feed::FeedEntry e;
  e.kind = kind;
  e.date = "2026-03-04";
  e.title = std::move(title);
  e.body = std::move(body);
  if (link) e.link = feed::FeedLink{*link, "example.com"};
  e.thumbnail = std::move(thumbnail);
  return e;
}

void signed_in(Harness& h, std::vector<feed::FeedEntry> feed) {
  LauncherApp& a = h.app();
  a.account = dev_account();
  a.branch = "dev";
  a.branch_status = {branch::BranchStatus::Unconfirmed, branch::BranchStatus::Open};
  a.update_branch = 1;
  a.account_state = 2;
  a.update = checked("b1", "b1");
  a.feed = std::move(feed);
}

std::vector<feed::FeedEntry> one_of_each() {
  using K = feed::FeedKind;
  return {item(K::News, "n1"),         item(K::Preview, "p1"),     item(K::Update, "u1"),
          item(K::Announcement, "a1"), item(K::Maintenance, "m1"), item(K::Other, "o1"),
          item(K::News, "n2")};
}

std::vector<feed::FeedEntry> many(int count) {
  std::vector<feed::FeedEntry> out;
  for (int i = 0; i < count; ++i)
    out.push_back(item(feed::FeedKind::Update, "Item " + std::to_string(i),
                       "A line of body text for the item, long enough to take some room."));
  return out;
}

qm_ui::NodeId item_id(const Harness& h, std::size_t i) {
  return qm_ui::node_id_keyed(h.id_of(kContent), "news-item", i);
}

// The titles of the listed items, in order.
Lines titles(const Harness& h, std::size_t count) {
  Lines out;
  for (std::size_t i = 0; i < count; ++i) {
    const Lines t = h.texts(item_id(h, i));
    if (t.size() >= 3) out.push_back(t[2]);  // the badge, the date, then the title
  }
  return out;
}

float stored_offset(Harness& h) {
  auto& states = h.ui().interaction().node_states;
  auto it = states.find(h.id_of(kViewport));
  if (it == states.end()) return -1;
  return std::any_cast<float>(it->second);
}

TEST(NewsColumn, TheSevenFilters) {
  struct Case {
    std::uint8_t filter;
    std::string label;
    Lines titles;
  };
  const Case cases[] = {
      {0, "All", {"n1", "p1", "u1", "a1", "m1", "o1", "n2"}},
      {1, "Previews", {"p1"}},
      {2, "Updates", {"u1"}},
      {3, "News", {"n1", "n2"}},
      {4, "Announcements", {"a1"}},
      {5, "Maintenance", {"m1"}},
      {6, "Other", {"o1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(screen::filter_label(c.filter), c.label);
    Harness h;
    signed_in(h, one_of_each());
    h.app().news_filter = c.filter;
    h.frame();
    EXPECT_EQ(titles(h, 7), c.titles) << c.label;
    // The chosen filter's button has the primary look, the others the ghost look.
    for (std::uint8_t i = 0; i < 7; ++i) {
      const qm_ui::Node* b = h.find(under(kColumn, {"filter", "filter-" + std::to_string(i)}));
      ASSERT_NE(b, nullptr);
      const auto* fill = std::get_if<qm_ui::fill::Solid>(&b->style.fill);
      ASSERT_NE(fill, nullptr);
      EXPECT_EQ((*fill).colour[3] > 0, i == c.filter) << c.label << " button " << int(i);
    }
  }
  EXPECT_EQ(screen::filter_label(7), "");
}

TEST(NewsColumn, HeroFilterRowAndBadges) {
  Harness h;
  signed_in(h, one_of_each());
  h.frame();
  EXPECT_EQ(h.texts(under(kColumn, {"hero"})), Lines{"CINDRAL SPACE"});
  EXPECT_EQ(h.rect(under(kColumn, {"hero"})).height, 120);
  EXPECT_EQ(h.texts(under(kColumn, {"filter"})),
            (Lines{"All", "Previews", "Updates", "News", "Announcements", "Maintenance", "Other"}));
  const Lines badges = {"News",        "Preview", "Update", "Announcement",
                        "Maintenance", "Other",   "News"};
  for (std::size_t i = 0; i < badges.size(); ++i)
    EXPECT_EQ(h.texts(item_id(h, i))[0], badges[i]) << i;
  EXPECT_EQ(h.texts(item_id(h, 0))[1], "2026-03-04");
}

TEST(NewsColumn, AFilterClickShowsOnTheVeryNextFrame) {
  Harness h;
  signed_in(h, one_of_each());
  h.settle();
  h.click(under(kColumn, {"filter", "filter-3"}));
  EXPECT_TRUE(h.frame());
  EXPECT_EQ(h.app().news_filter, 3);
  EXPECT_EQ(titles(h, 7).size(), 7u) << "the click's own frame still shows the old filter";
  EXPECT_TRUE(h.frame());  // no input: the app asks
  EXPECT_EQ(titles(h, 7), (Lines{"n1", "n2"}));
}

TEST(NewsColumn, NothingHereYet) {
  struct Case {
    std::string name;
    std::vector<feed::FeedEntry> feed;
    std::uint8_t filter;
  };
  const Case cases[] = {
      {"an empty feed", {}, 0},
      {"nothing of the kind", {item(feed::FeedKind::News, "n")}, 5},
  };
  for (const Case& c : cases) {
    Harness h;
    signed_in(h, c.feed);
    h.app().news_filter = c.filter;
    h.frame();
    EXPECT_FALSE(h.has(kViewport)) << c.name;
    EXPECT_EQ(h.texts(under(kColumn, {"no-news"})),
              (Lines{"Nothing here yet", "Posts appear here when the server publishes them."}))
        << c.name;
    EXPECT_EQ(h.child_ids(under(kColumn, {"filter"})).size(), 7u) << c.name;
  }
}

TEST(NewsColumn, ShortContentGivesNoThumbAndDoesNotScroll) {
  Harness h;
  signed_in(h, {item(feed::FeedKind::News, "only")});
  h.settle();
  EXPECT_FALSE(h.has(kThumb));
  h.wheel(kViewport, -400);
  h.settle();
  EXPECT_EQ(stored_offset(h), 0.0f);
  EXPECT_FALSE(h.has(kThumb));
  EXPECT_EQ(h.find(kContent)->style.translate[1], 0.0f);
}

TEST(NewsColumn, ScrollingClampsAndTheThumbFollows) {
  Harness h;
  signed_in(h, many(12));
  h.settle();
  const float m = h.rect(kViewport).height;
  const float c = h.rect(kContent).height;
  ASSERT_GT(c, m);
  ASSERT_TRUE(h.has(kThumb));
  auto thumb_at = [&](float offset) {
    const qm_ui::Node* t = h.find(kThumb);
    ASSERT_NE(t, nullptr);
    EXPECT_FLOAT_EQ(t->layout.inset.top.value, offset / c * m);
    EXPECT_FLOAT_EQ(t->layout.size.height.value, m * m / c);
    EXPECT_EQ(t->layout.inset.right, qm_ui::layout::Length::points(2));
    EXPECT_EQ(t->layout.size.width, qm_ui::layout::Length::points(4));
  };
  thumb_at(0);
  h.wheel(kViewport, -100);
  h.settle();
  EXPECT_EQ(stored_offset(h), 100.0f);
  EXPECT_EQ(h.find(kContent)->style.translate[1], -100.0f);
  thumb_at(100);
  // Past the end: clamped to the most the content allows.
  h.wheel(kViewport, -100000);
  h.settle();
  EXPECT_EQ(stored_offset(h), c - m);
  thumb_at(c - m);
  // Back past the start: 0.
  h.wheel(kViewport, 1e9f);
  h.settle();
  EXPECT_EQ(stored_offset(h), 0.0f);
}

TEST(NewsColumn, ANarrowerFilterClampsTheStoredOffset) {
  Harness h;
  auto feed = many(12);
  feed.push_back(item(feed::FeedKind::News, "alone"));
  signed_in(h, feed);
  h.settle();
  h.wheel(kViewport, -100000);
  h.settle();
  ASSERT_GT(stored_offset(h), 0.0f);
  h.click(under(kColumn, {"filter", "filter-3"}));
  h.settle();
  EXPECT_EQ(titles(h, 13), Lines{"alone"});
  EXPECT_EQ(stored_offset(h), 0.0f);
  EXPECT_FALSE(h.has(kThumb));
}

TEST(NewsColumn, OffsetsAndThumbsFromAnyNumbers) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float stored, wheel, viewport, content, want;
  };
  const Case offsets[] = {
      {0, -50, 100, 300, 50},   {150, -100, 100, 300, 200}, {50, 80, 100, 300, 0},
      {nan, -10, 100, 300, 10}, {10, nan, 100, 300, 10},    {inf, 0, 100, 300, 0},
      {10, -inf, 100, 300, 10}, {10, 0, nan, 300, 10},      {10, 0, 100, nan, 0},
      {10, 0, 300, 100, 0},
  };
  for (const Case& c : offsets) {
    const float got = screen::scroll_offset(c.stored, c.wheel, c.viewport, c.content);
    EXPECT_EQ(got, c.want) << c.stored << " " << c.wheel << " " << c.viewport << " " << c.content;
  }
  EXPECT_FALSE(screen::scroll_thumb(0, 0, 300));
  EXPECT_FALSE(screen::scroll_thumb(0, 100, 0));
  EXPECT_FALSE(screen::scroll_thumb(0, 100, 100));
  EXPECT_FALSE(screen::scroll_thumb(0, nan, 300));
  const auto t = screen::scroll_thumb(50, 100, 400);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->top, 12.5f);
  EXPECT_EQ(t->height, 25.0f);
}

TEST(NewsItems, EqualEntriesAreTwoItems) {
  Harness h;
  signed_in(
      h, {item(feed::FeedKind::News, "same", "body"), item(feed::FeedKind::News, "same", "body")});
  h.frame();
  ASSERT_NE(item_id(h, 0), item_id(h, 1));
  EXPECT_EQ(h.child_ids(kContent), (std::vector<qm_ui::NodeId>{item_id(h, 0), item_id(h, 1)}));
  EXPECT_EQ(h.texts(item_id(h, 0)), h.texts(item_id(h, 1)));
}

TEST(NewsItems, ALinkWithoutABody) {
  Harness h;
  signed_in(h, {item(feed::FeedKind::Announcement, "Patch day", "", "https://example.com/patch")});
  h.settle();
  EXPECT_EQ(h.texts(item_id(h, 0)),
            (Lines{"Announcement", "2026-03-04", "Patch day", "Read on the site"}));
  h.jobs().take();
  const qm_ui::NodeId link = qm_ui::node_id(qm_ui::node_id(item_id(h, 0), "text"), "link");
  h.click(link);
  h.frame();
  EXPECT_EQ(h.jobs().take(), Lines{"open_link url=https://example.com/patch"});
}

TEST(NewsItems, TheThumbnailFrameAndItsPicture) {
  Harness h;
  signed_in(h, {item(feed::FeedKind::News, "with", "", std::nullopt, "https://img.example/1.png"),
                item(feed::FeedKind::News, "none")});
  h.frame();
  const qm_ui::NodeId frame0 = qm_ui::node_id(item_id(h, 0), "thumbnail");
  const qm_ui::NodeId frame1 = qm_ui::node_id(item_id(h, 1), "thumbnail");
  for (auto f : {frame0, frame1}) {
    const auto r = h.rect(f);
    EXPECT_EQ(r.width, 176);
    EXPECT_EQ(r.height, 99);
    EXPECT_TRUE(h.find(f)->children.empty()) << "no picture yet";
  }
  // The picture arrives: shown under its address, converted once.
  h.app().apply(jobs::Thumbnail{"https://img.example/1.png",
                                thumbs::Image{std::vector<std::uint8_t>(4 * 3 * 4, 7), 4, 3}});
  h.app().note_change();
  h.frame();
  const qm_ui::Node* frame = h.find(frame0);
  ASSERT_EQ(frame->children.size(), 1u);
  const qm_ui::Node& image = qm_ui::UiProbe::nodes(h.ui())[frame->children[0]];
  EXPECT_EQ(image.id, qm_ui::node_id(frame0, "image"));
  const auto* content = std::get_if<qm_ui::content::Image>(&image.content);
  ASSERT_NE(content, nullptr);
  EXPECT_FALSE(content->contain);
  EXPECT_EQ(h.ui().images().sizes().at(content->slot),
            (std::pair<std::uint32_t, std::uint32_t>{4, 3}));
  const auto slots = h.ui().images().sizes().size();
  h.app().note_change();
  h.frame();
  EXPECT_EQ(h.ui().images().sizes().size(), slots);
  EXPECT_TRUE(h.find(frame1)->children.empty());
}

TEST(NewsItems, LongTextsWrapInsideTheItem) {
  Harness h;
  std::string title(200, 'W');
  for (std::size_t i = 9; i < title.size(); i += 10) title[i] = ' ';
  std::string body;
  while (body.size() < 4000) body += "lorem ipsum dolor ";
  signed_in(h, {item(feed::FeedKind::News, title, body)});
  h.frame();
  const auto col = h.rect(item_id(h, 0));
  const auto texts = h.find(qm_ui::node_id(item_id(h, 0), "text"));
  ASSERT_NE(texts, nullptr);
  for (auto c : texts->children) {
    const auto& box = qm_ui::UiProbe::node_rects(h.ui())[c].box;
    EXPECT_LE(box[0] + box[2], col.x + col.width - 18 - 176) << "a text reaches past its column";
  }
}

}  // namespace
}  // namespace qm_launcher::testing
