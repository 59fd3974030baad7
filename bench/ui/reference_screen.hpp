/*
 * Supplies a font set and an app whose frame method emits the whole screen into a UiTree each time
 * it is called. Each node's id comes from node_id of the current parent and a key, so keys
 * repeated under different parents, such as thumb or art, stay apart, while siblings take numbered
 * keys. Every open is matched by a close in reverse order, and nodes pushed without open stay
 * leaves. After each frame, nodes holds the tree's node count, which the benchmarks report as a
 * counter.
 */
#pragma once
// The toolkit's reference screen: a launcher-sized screen of about 500 nodes (header, a list
// of news items with thumbnails, a grid of cards), built from widgets-free nodes. The UI
// benchmarks time it, and the launcher's screen benchmarks compare their cost per node with it.

#include <memory>
#include <string>

#include "ui/fonts/launcher_fonts.hpp"
#include "ui/ui.hpp"

namespace qm_bench {

using namespace qm_ui;
using layout::Length;

// Each call makes a new UiFonts and registers the launcher fonts into it, so callers that want one
// shared set must keep the returned pointer.
inline std::shared_ptr<UiFonts> launcher_fonts() {
  auto f = std::make_shared<UiFonts>();
  register_launcher_fonts(*f);
  return f;
}

struct LauncherLikeApp {
  // Zero until the first frame, then set at its end from the tree's size.
  int nodes = 0;

  // Returns a node with only its id set, derived from the parent now open and the key; callers
  // fill in its layout, style and hit.
  Node container(UiTree& t, std::string_view key) {
    Node n;
    n.id = node_id(t.parent_id(), key);
    return n;
  }

  void frame(UiTree& t) {
    const Theme& th = t.theme;
    Node root = container(t, "screen");
    root.layout.flex_direction = layout::FlexDirection::Column;
    root.layout.size = {Length::percent(1), Length::percent(1)};
    root.style.fill = fill::Solid{th.bg};
    // push adds the node and open makes it the parent of every later push until the matching
    // close.
    t.open(t.push(root));

    Node header = container(t, "header");
    header.layout.padding = {Length::points(24), Length::points(24), Length::points(12),
                             Length::points(12)};
    header.layout.gap.width = Length::points(12);
    header.layout.align_items = layout::Align::Center;
    header.style.bottom_rule = Stroke{th.line, 1};
    t.open(t.push(header));
    t.heading(2, "CINDRAL SPACE");
    for (int i = 0; i < 5; ++i) {
      // Keys tab0 to tab4 keep the five tabs' ids apart under the same header.
      Node tab = container(t, "tab" + std::to_string(i));
      tab.layout.padding = {Length::points(8), Length::points(8), Length::points(4),
                            Length::points(4)};
      tab.hit = Hit{.click = true, .focusable = true};
      tab.style.radius = th.radius_sm;
      tab.style.fill = fill::Solid{th.panel};
      t.open(t.push(tab));
      t.styled_text(TextStyle::Eyebrow, "Section");
      t.close();
    }
    t.close();

    Node body = container(t, "body");
    body.layout.flex_grow = 1;
    body.layout.gap.width = Length::points(16);
    body.layout.padding = {Length::points(24), Length::points(24), Length::points(24),
                           Length::points(24)};
    t.open(t.push(body));

    Node side = container(t, "side");
    side.layout.flex_direction = layout::FlexDirection::Column;
    side.layout.size.width = Length::points(320);
    side.layout.gap.height = Length::points(8);
    side.style.clip = true;
    side.hit.scroll = true;
    t.open(t.push(side));
    for (int i = 0; i < 47; ++i) {
      Node item = container(t, "news" + std::to_string(i));
      item.layout.gap.width = Length::points(8);
      item.layout.padding = {Length::points(8), Length::points(8), Length::points(8),
                             Length::points(8)};
      item.style.fill = fill::Solid{th.bg_raised};
      item.style.left_rule = Stroke{th.accent, 2};
      item.hit = Hit{.click = true, .focusable = true};
      t.open(t.push(item));
      Node thumb = container(t, "thumb");
      thumb.layout.size = {Length::points(64), Length::points(40)};
      thumb.content = content::Image{0, false};
      // Pushed without open, so the thumbnail stays a leaf and texts becomes its sibling.
      t.push(thumb);
      Node texts = container(t, "texts");
      texts.layout.flex_direction = layout::FlexDirection::Column;
      // Lets the text column give up width when the item's row is wider than the 320-point side
      // list.
      texts.layout.flex_shrink = 1;
      t.open(t.push(texts));
      t.heading(4, "Patch notes for the coming season");
      t.styled_text(TextStyle::Note, "Two days ago · 4 minute read");
      t.close();
      t.close();
    }
    t.close();

    Node grid = container(t, "grid");
    grid.layout.flex_grow = 1;
    grid.layout.flex_wrap = layout::FlexWrap::Wrap;
    grid.layout.gap = {Length::points(12), Length::points(12)};
    grid.layout.align_content = layout::AlignContent::FlexStart;
    t.open(t.push(grid));
    // With a basis of 220 and 12-point gaps, a 1216-point-wide grid fits five cards per row (5 ×
    // 220 + 4 × 12 = 1148, while six would need 1380), and grow 1 stretches each row's cards to
    // fill it.
    for (int i = 0; i < 48; ++i) {
      Node card = container(t, "card" + std::to_string(i));
      card.layout.flex_direction = layout::FlexDirection::Column;
      card.layout.flex_basis = Length::points(220);
      card.layout.flex_grow = 1;
      card.layout.padding = {Length::points(12), Length::points(12), Length::points(12),
                             Length::points(12)};
      card.layout.gap.height = Length::points(6);
      card.style.border = Stroke{th.line, 1};
      card.style.radius = th.radius_md;
      card.style.shadows = {Shadow{th.black, 0, 4, 12, 0}};
      card.hit = Hit{.click = true, .focusable = true};
      t.open(t.push(card));
      Node art = container(t, "art");
      // No size is set, so the art's height follows from its width at 16:9.
      art.layout.aspect_ratio = 16.0f / 9.0f;
      art.content = content::Image{0, false};
      t.push(art);
      t.heading(3, "Outpost");
      t.styled_text(TextStyle::Body,
                    "A frontier station on the rim, open to every pilot this week.");
      t.icon(1, 16, th.accent);
      t.close();
    }
    // Closes the grid, then the body, then the screen root, the reverse of their opens.
    t.close();
    t.close();
    t.close();
    // Read after the last close, so it counts the nodes that heading, styled_text and icon added
    // as well.
    nodes = static_cast<int>(t.nodes.size());
  }
  // Returns true unconditionally, whatever the frame built.
  bool needs_frame() { return true; }
};

}  // namespace qm_bench
