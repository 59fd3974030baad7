// The news column: a hero strip with the feature art, the filter row and a scrolled list of the
// feed's entries, or an empty-state panel. The chosen filter goes back to the app after the
// column is built; the scroll offset lives in the toolkit, under the list's id.
#include <cmath>

#include <fmt/format.h>

#include "launcher/app/launcher_app.hpp"
#include "launcher/screen/art.hpp"
#include "launcher/screen/looks.hpp"
#include "launcher/screen/screen.hpp"

namespace qm_launcher::screen {

using namespace looks;
namespace w = qm_ui::widgets;
using qm_ui::TextStyle;
using qm_ui::UiTree;
using qm_ui::layout::Position;

namespace {

// Index 0 means every kind, and index i from 1 matches entries whose kind converts to i − 1, so
// the order after "All" must follow FeedKind's order. The seven labels give filters 0 to 6.
constexpr std::string_view kFilterLabels[] = {"All",           "Previews",    "Updates", "News",
                                              "Announcements", "Maintenance", "Other"};

struct KindBadge {
  std::string_view label;
  w::Tone tone;
};

// Any kind not matched by a case, Other included, gets the Other badge in the dim tone.
KindBadge kind_badge(feed::FeedKind kind) {
  switch (kind) {
    case feed::FeedKind::Preview: return {"Preview", w::Tone::Accent};
    case feed::FeedKind::Update: return {"Update", w::Tone::Good};
    case feed::FeedKind::News: return {"News", w::Tone::Violet};
    case feed::FeedKind::Announcement: return {"Announcement", w::Tone::Warm};
    case feed::FeedKind::Maintenance: return {"Maintenance", w::Tone::Amber};
    case feed::FeedKind::Other: break;
  }
  return {"Other", w::Tone::Dim};
}

// NaN and infinities become 0, so a missing or broken layout height never reaches the clamping
// arithmetic.
float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

// A fixed 120-point strip that never shrinks. The feature art fills it with a shade laid over it,
// and the title sits absolutely near its bottom left. It uses the same "feature" registry slot as
// the home screen's art panel.
void hero(UiTree& tree) {
  qm_ui::Node strip = keyed(tree, "hero");
  strip.layout.size.height = pt(120);
  strip.layout.flex_shrink = 0;
  strip.style = looks::frame();
  with_children(tree, std::move(strip), [&] {
    qm_ui::Node image = fill_parent(tree, "image");
    image.content = qm_ui::content::Image{
        tree.images.get_or_insert_with("feature", [] { return ui_image(feature_image()); }), false};
    tree.push(std::move(image));
    qm_ui::Node shade = fill_parent(tree, "shade");
    shade.style.fill =
        qm_ui::fill::Linear{90, 0, 0.7f, alpha(kBackground, 0.88f), alpha(kBackground, 0.05f)};
    tree.push(std::move(shade));
    qm_ui::Node caption = column(tree, "caption");
    caption.layout.position = Position::Absolute;
    caption.layout.inset.left = pt(28);
    caption.layout.inset.bottom = pt(22);
    caption.layout.align_items = qm_ui::layout::Align::FlexStart;
    gap(caption.layout, 8);
    with_children(tree, std::move(caption), [&] { tree.heading(2, "CINDRAL SPACE"); });
  });
}

}  // namespace

// Out of range gives an empty view, so a filter of 7 or more has no label.
std::string_view filter_label(std::uint8_t filter) {
  return filter < std::size(kFilterLabels) ? kFilterLabels[filter] : std::string_view();
}

// Returns pointers into feed, in feed order, which stay valid only while that vector is unchanged.
// For example, filter 0 keeps every entry, and filter 3 keeps entries whose kind value is 2.
std::vector<const feed::FeedEntry*> filtered_feed(const std::vector<feed::FeedEntry>& feed,
                                                  std::uint8_t filter) {
  std::vector<const feed::FeedEntry*> out;
  for (const feed::FeedEntry& e : feed)
    if (filter == 0 || static_cast<std::uint8_t>(e.kind) + 1 == filter) out.push_back(&e);
  return out;
}

// The wheel delta is subtracted from the stored offset, then clamped to [0, content − viewport].
// With content 900 and viewport 300 the largest offset is 600: stored 100 with wheel −50 gives
// 150, and stored 580 with wheel −40 gives 620, clamped to 600. Content no taller than the
// viewport pins the offset at 0.
float scroll_offset(float stored, float wheel, float viewport, float content) {
  const float most = std::max(finite_or_zero(content) - finite_or_zero(viewport), 0.0f);
  const float offset = std::max(finite_or_zero(stored) - finite_or_zero(wheel), 0.0f);
  return std::min(most, offset);
}

// The thumb's height is the viewport's share of the content scaled to the viewport, and its top
// moves in the same ratio. Viewport 300, content 900 and offset 300 give a height of 100 and a top
// of 100. There is no thumb when the content fits.
std::optional<Thumb> scroll_thumb(float offset, float viewport, float content) {
  // Both heights above 0, or the divisions below would give no number.
  if (!(viewport > 0) || !(content > 0) || !(content - viewport > 0)) return std::nullopt;
  return Thumb{.top = offset / content * viewport, .height = viewport * viewport / content};
}

// ---------------------------------------------------------------- items
void news_items(LauncherApp& app, UiTree& tree, const std::vector<const feed::FeedEntry*>& entries,
                std::vector<Action>& actions) {
  // One row per entry: a growing text column beside a fixed-size thumbnail frame.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const feed::FeedEntry& e = *entries[i];
    qm_ui::Node item;
    // Keyed by position too, so that two equal entries stay two items.
    item.id = qm_ui::node_id_keyed(tree.parent_id(), "news-item", i);
    item.layout.padding = {pt(2), pt(18), pt(14), pt(14)};
    gap(item.layout, 16);
    item.style.bottom_rule = qm_ui::Stroke{kLine, 1};
    with_children(tree, std::move(item), [&] {
      qm_ui::Node text = column(tree, "text");
      text.layout.align_items = qm_ui::layout::Align::FlexStart;
      gap(text.layout, 6);
      // Zero minimum width and basis let the text column narrow below its content's width, so the
      // fixed thumbnail keeps its place.
      text.layout.min_size.width = pt(0);
      text.layout.flex_basis = pt(0);
      text.layout.flex_grow = 1;
      with_children(tree, std::move(text), [&] {
        with_children(tree, centred_row(tree, "meta", 10), [&] {
          const KindBadge kind = kind_badge(e.kind);
          w::badge(tree, w::Badge{.label = kind.label, .tone = kind.tone});
          tree.styled_text(TextStyle::Note, e.date);
        });
        tree.text(e.title, looks::title());
        if (!e.body.empty()) tree.text(e.body, looks::body());
        // The link button exists only for entries that have a link; a click queues OpenLink with
        // that entry's URL.
        if (e.link && w::button(tree, w::Button{.key = "link",
                                                .label = "Read on the site",
                                                .variant = w::Variant::Ghost,
                                                .size = w::Size::Small})
                          .clicked)
          actions.push_back(Action::OpenLink{e.link->url});
      });
      // The frame is pushed for every entry, with or without a picture, so all rows keep the same
      // shape.
      qm_ui::Node frame = keyed(tree, "thumbnail");
      frame.layout.size = {pt(176), pt(99)};
      frame.layout.flex_shrink = 0;
      frame.style = looks::frame();
      with_children(tree, std::move(frame), [&] {
        // With no thumbnail address, or no picture for it yet in app.thumbnails, the frame stays
        // empty; a later build can fill it.
        if (!e.thumbnail) return;
        auto found = app.thumbnails.find(*e.thumbnail);
        if (found == app.thumbnails.end()) return;
        // Registered under its address once: the picture is converted on first sight only.
        const thumbs::Image& picture = found->second;
        // The lambda copies the pixels from app.thumbnails into the registry; it holds picture by
        // reference and is used only during this call.
        const std::uint32_t slot = tree.images.get_or_insert_with(*e.thumbnail, [&] {
          return qm_ui::UiImage{
              .bytes = picture.rgba, .width = picture.width, .height = picture.height};
        });
        qm_ui::Node image = fill_parent(tree, "image");
        image.content = qm_ui::content::Image{slot, false};
        tree.push(std::move(image));
      });
    });
  }
}

// ---------------------------------------------------------------- the list
void news_list(LauncherApp& app, UiTree& tree, const std::vector<const feed::FeedEntry*>& entries,
               std::vector<Action>& actions) {
  // The rects and the stored offset are read before this frame pushes the list, so heights come
  // from an earlier layout. With none yet, both heights count as 0 and the offset comes out 0.
  const qm_ui::NodeId viewport_id = qm_ui::node_id(tree.parent_id(), "news");
  const qm_ui::NodeId content_id = qm_ui::node_id(viewport_id, "content");
  const float m = tree.rect_of(viewport_id).value_or(qm_ui::UiRect{}).height;
  const float c = tree.rect_of(content_id).value_or(qm_ui::UiRect{}).height;
  const std::optional<float> stored = tree.node_state<float>(viewport_id);
  const float offset = scroll_offset(stored.value_or(0), tree.wheel_delta(viewport_id), m, c);
  // The clamped offset is written back only when it is new or changed, which also pulls a stale
  // offset back into range after the list shrinks.
  if (!stored || *stored != offset) tree.set_node_state(viewport_id, offset);

  qm_ui::Node viewport;
  viewport.id = viewport_id;
  viewport.layout.flex_direction = qm_ui::layout::FlexDirection::Column;
  viewport.layout.max_size.height = pt(100000);
  viewport.layout.flex_basis = pt(0);
  viewport.layout.flex_grow = 1;
  viewport.layout.overflow.height = qm_ui::layout::Overflow::Scroll;
  viewport.style.clip = true;
  viewport.hit.scroll = true;
  with_children(tree, std::move(viewport), [&] {
    qm_ui::Node content;
    content.id = content_id;
    content.layout.flex_direction = qm_ui::layout::FlexDirection::Column;
    content.layout.flex_shrink = 0;
    // The content is moved up by the offset rather than scrolled by layout. flex_shrink 0 keeps
    // its height equal to its rows, so the next frame reads the true content height.
    content.style.translate = {0, -offset};
    with_children(tree, std::move(content), [&] { news_items(app, tree, entries, actions); });
    // The thumb is pushed after the content as its sibling, placed absolutely 2 points from the
    // viewport's right edge, so it is not translated with the rows.
    if (auto thumb = scroll_thumb(offset, finite_or_zero(m), finite_or_zero(c))) {
      qm_ui::Node bar = keyed(tree, "thumb");
      bar.layout.position = Position::Absolute;
      bar.layout.inset.right = pt(2);
      bar.layout.inset.top = pt(thumb->top);
      bar.layout.size = {pt(4), pt(thumb->height)};
      bar.style.fill = qm_ui::fill::Solid{alpha(kFaint, 0.6f)};
      bar.style.radius = 2;
      tree.push(std::move(bar));
    }
  });
}

// ---------------------------------------------------------------- the column
void news_panel(LauncherApp& app, UiTree& tree, std::vector<Action>& actions) {
  // The list is filtered with the filter as it stands at the start of the frame, so a click below
  // changes what is shown only from the next frame.
  const auto entries = filtered_feed(app.feed, app.news_filter);
  hero(tree);
  std::uint8_t chosen = app.news_filter;
  qm_ui::Node row = centred_row(tree, "filter", 8);
  row.layout.flex_wrap = qm_ui::layout::FlexWrap::Wrap;
  with_children(tree, std::move(row), [&] {
    // Each button's key carries its index, so the seven buttons get distinct ids; the current
    // filter is drawn as Primary.
    for (std::uint8_t i = 0; i < std::size(kFilterLabels); ++i) {
      const std::string key = fmt::format("filter-{}", i);
      if (w::button(tree, w::Button{.key = key,
                                    .label = kFilterLabels[i],
                                    .variant = i == app.news_filter ? w::Variant::Primary
                                                                    : w::Variant::Ghost,
                                    .size = w::Size::Small})
              .clicked)
        chosen = i;
    }
  });
  // An empty filtered list, from an empty feed or from a filter that matches nothing, shows the
  // message panel instead.
  if (!entries.empty())
    news_list(app, tree, entries, actions);
  else
    w::message_panel(tree,
                     w::MessagePanel{.key = "no-news",
                                     .title = "Nothing here yet",
                                     .body = "Posts appear here when the server publishes them."});
  // Written after the column is built; it shows from the next frame, which the change asks for.
  if (chosen != app.news_filter) {
    app.news_filter = chosen;
    app.note_change();
  }
}

// Zero minimum and basis with grow 1 make the news column take the width the fixed side column
// leaves.
void news_column(LauncherApp& app, UiTree& tree, std::vector<Action>& actions) {
  qm_ui::Node col = column(tree, "news-column");
  gap(col.layout, 16);
  col.layout.min_size = {pt(0), pt(0)};
  col.layout.flex_basis = pt(0);
  col.layout.flex_grow = 1;
  with_children(tree, std::move(col), [&] { news_panel(app, tree, actions); });
}

}  // namespace qm_launcher::screen
