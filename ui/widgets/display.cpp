// The widgets that show state rather than take input: divider, badge, notice with its dismiss
// button, status dot, progress bar, loader and message panel.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "base/numeric.hpp"
#include "ui/icons.hpp"
#include "ui/widgets/form.hpp"
#include "ui/widgets/look.hpp"

namespace qm_ui::widgets {

using namespace look;
using layout::Align;
using layout::FlexDirection;

namespace {

// The loader bar and dots move along a symmetric ease-in-out.
constexpr Bezier kInOut{0.42f, 0.0f, 0.58f, 1.0f};

// Builds the single-line, upper-cased, weight-400 format in family 2 that the divider label and
// the badge label share; only the size, line height, letter spacing and colour vary between
// callers.
TextFormat mono_caps(float size, float line_height, float spacing, const Rgba& colour) {
  TextFormat f;
  f.size = size;
  f.line_height = line_height;
  f.letter_spacing = spacing;
  f.weight = 400;
  f.family = 2;
  f.upper = 1;
  f.single_line = 1;
  f.colour = colour;
  return f;
}

// Keeps only the fractional part, always in [0, 1), which turns a steadily growing time into a
// repeating phase: 3.0 s over a 1.2 s period gives 2.5, so 0.5. A negative input also wraps
// forward, since floor(-0.25) is -1 and the result is 0.75.
float fraction(double x) { return static_cast<float>(x - std::floor(x)); }

}  // namespace

Progress Progress::make(std::string_view key, float value) {
  // A value that is not a number counts as empty.
  return Progress{
      .segmented = false, .key = key, .value = value > 0 ? std::min(value, 1.0f) : 0.0f};
}

// ---------------------------------------------------------------- divider and badge
void divider(UiTree& tree, const Divider& d) {
  const Theme& th = tree.theme;
  // A 1 pt tall rule in the theme's line colour. The grow factor decides whether it stretches: two
  // rules with grow 1 split the row's leftover width equally between them.
  auto line = [&](float grow) {
    Node n = node(tree.next_id());
    n.layout.size.height = pt(1);
    n.layout.flex_grow = grow;
    n.style.fill = fill::Solid{th.line};
    return n;
  };
  // Without a label the divider is one non-growing rule with space_xl above and below, and nothing
  // else is pushed.
  if (d.label.empty()) {
    Node n = line(0);
    n.layout.margin.top = n.layout.margin.bottom = pt(th.space_xl);
    tree.push(std::move(n));
    return;
  }
  // A labelled divider is a row with the label between two growing rules. Because both rules grow
  // equally, the label stays centred however wide the row is.
  Node row = node(tree.next_id());
  gap(row.layout, th.space_md);
  row.layout.margin.top = row.layout.margin.bottom = pt(20);
  // The two rules sit on the label's middle rather than its top edge.
  row.layout.align_items = Align::Center;
  with_children(tree, std::move(row), [&] {
    tree.push(line(1));
    tree.text(d.label, mono_caps(11, th.leading_body, 0.18f, th.text_dim));
    tree.push(line(1));
  });
}

void badge(UiTree& tree, const Badge& b) {
  const Theme& th = tree.theme;
  // The tone colour is used for the label and the icon. The border is chosen separately below, and
  // Dim and Muted keep the neutral line colour.
  const Rgba& label = tone_colour(th, b.tone);
  Rgba border = th.line;
  switch (b.tone) {
    case Tone::Accent: border = th.accent_deep; break;
    case Tone::Warm: border = th.warm_deep; break;
    case Tone::Good: border = with_alpha(th.good, 0.45f); break;
    case Tone::Amber: border = with_alpha(th.amber, 0.4f); break;
    case Tone::Violet: border = with_alpha(th.violet, 0.4f); break;
    case Tone::Danger: border = with_alpha(th.danger, 0.4f); break;
    case Tone::Dim:
    case Tone::Muted: break;
  }
  Node row = node(tree.next_id());
  row.style.border = Stroke{border, 1};
  row.style.fill = fill::Solid{with_alpha(th.panel, 0.5f)};
  row.style.radius = th.radius_xs;
  row.layout.padding = edges(9, th.space_xs);
  gap(row.layout, 4);
  row.layout.align_items = Align::Center;
  with_children(tree, std::move(row), [&] {
    // The icon is pushed only when one is set, so a badge can be text alone.
    if (b.icon != kNoIcon) tree.icon(b.icon, 13, label);
    tree.text(b.label, mono_caps(11, th.leading_body, 0.16f, label));
  });
}

// ---------------------------------------------------------------- notice
InteractionFlags dismiss_button(UiTree& tree, NodeId id, float glyph_size) {
  const Theme& th = tree.theme;
  // The interaction flags are read before the node is built. Hover or visible keyboard focus
  // drives h towards 1 over th.fast, and h blends the glyph from the dim text colour to the normal
  // text colour. The flags are returned so the caller can react to a click.
  const InteractionFlags flags = tree.interaction.state(id);
  const float h =
      tree.interaction.animate(id, "hover", (flags.hovered || flags.focus_visible) ? 1.0f : 0.0f,
                               duration(tree, th.fast), th.ease, tree.time);
  Node n = node(id);
  n.layout.padding = edges(th.space_sm, th.space_xs);
  n.style.radius = th.radius_xs;
  // The outline appears only for visible focus, not for hover.
  if (flags.focus_visible) n.style.outline = Outline{th.accent, 2, 2};
  n.layout.align_items = Align::Center;
  // Clickable and focusable, so the button is reachable from the keyboard as well as the pointer.
  n.hit = Hit{.click = true, .focusable = true};
  with_children(tree, std::move(n), [&] {
    TextFormat f;
    f.size = glyph_size;
    f.line_height = 1;
    f.weight = 400;
    f.family = 2;
    f.colour = mix(th.text_dim, th.text, h);
    tree.text("\u00d7", f);
  });
  return flags;
}

InteractionFlags notice(UiTree& tree, const Notice& nt) {
  const Theme& th = tree.theme;
  // The notice's id comes from the parent id and its key, so it is the same on every rebuild. The
  // body, actions and dismiss ids are derived from it, which keeps the dismiss button's
  // interaction state between frames.
  const NodeId id = node_id(tree.parent_id(), nt.key);
  Rgba colour = th.accent;
  std::uint8_t icon = std::to_underlying(BuiltinIcon::Info);
  // The notice kind picks the accent colour and a default icon. Warning and Error share the
  // warning icon and differ only in colour. Any explicit icon then overrides the default.
  switch (nt.kind) {
    case NoticeKind::Success: colour = th.good, icon = std::to_underlying(BuiltinIcon::Tick); break;
    case NoticeKind::Warning:
      colour = th.warm, icon = std::to_underlying(BuiltinIcon::Warning);
      break;
    case NoticeKind::Error:
      colour = th.danger, icon = std::to_underlying(BuiltinIcon::Warning);
      break;
    case NoticeKind::Info: break;
  }
  if (nt.icon != kNoIcon) icon = nt.icon;

  Node row = node(id);
  row.style.border = Stroke{th.line, 1};
  row.style.left_rule = Stroke{colour, 3};
  // A gradient from the kind's colour at alpha 20/255 to the raised background at alpha 128/255,
  // beside a 3 px left rule in the kind's colour.
  row.style.fill = fill::Linear{90, 0, 1, with_alpha(colour, 20.0f / 255),
                                with_alpha(th.bg_raised, 128.0f / 255)};
  row.style.radius = th.radius_sm;
  row.layout.padding = edges(th.space_lg, th.space_md);
  gap(row.layout, 12);
  row.layout.align_items = Align::Center;
  // Left default-constructed when the notice is not dismissible, and returned like that.
  InteractionFlags flags;
  with_children(tree, std::move(row), [&] {
    tree.icon(icon, 18, colour);
    Node body = node(node_id(id, "body"));
    body.layout.flex_direction = FlexDirection::Column;
    body.layout.flex_grow = 1;
    body.layout.flex_shrink = 1;
    // May shrink to nothing, so that a long text wraps instead of widening the notice.
    body.layout.min_size.width = pt(0);
    with_children(tree, std::move(body), [&] {
      TextFormat f;
      f.size = 15;
      f.line_height = th.leading_body;
      f.weight = 400;
      f.family = 1;
      f.colour = th.text;
      tree.text(nt.body, f);
    });
    // The actions callback builds its widgets inside a dedicated row, so they line up between the
    // body and the dismiss button.
    if (nt.actions) {
      Node actions = node(node_id(id, "actions"));
      gap(actions.layout, th.space_sm);
      actions.layout.align_items = Align::Center;
      with_children(tree, std::move(actions), [&] { nt.actions(tree); });
    }
    // Pushed last, so the dismiss button sits at the row's end. Its flags become the notice's
    // result.
    if (nt.dismissible) flags = dismiss_button(tree, node_id(id, "dismiss"), 15);
  });
  return flags;
}

// ---------------------------------------------------------------- status dot and progress
void status_dot(UiTree& tree, const StatusDot& d) {
  const Theme& th = tree.theme;
  // Here Dim is drawn in the accent colour, unlike the other widgets, which pass every tone to
  // tone_colour.
  const Rgba& colour = d.tone == Tone::Dim ? th.accent : tone_colour(th, d.tone);
  Node n = node(tree.next_id());
  n.layout.size = {pt(th.space_sm), pt(th.space_sm)};
  n.style.radius = th.radius_full;
  n.style.fill = fill::Solid{colour};
  // Every tone except Muted gets a soft glow in its own colour.
  if (d.tone != Tone::Muted)
    n.style.shadows.push_back({with_alpha(colour, 179.0f / 255), 0, 0, 7, 0});
  if (d.pulsing) {
    // Runs on a 1.4 s loop. At the peak, where p = 1, opacity falls to 0.6 and scale grows to
    // 1.35.
    const float p = tree.loop_phase(1.4, 0, th.ease);
    n.style.opacity = 1 - 0.4f * p;
    n.style.scale = 1 + 0.35f * p;
  }
  tree.push(std::move(n));
}

void progress(UiTree& tree, const Progress& pr) {
  const Theme& th = tree.theme;
  const NodeId id = node_id(tree.parent_id(), pr.key);
  const Rgba& c = tone_colour(th, pr.tone);

  if (!pr.segmented) {
    // The shown value eases towards pr.value over th.slow, so a change in progress glides instead
    // of jumping. That eased v becomes the fill's width fraction.
    const float v = tree.interaction.animate(id, "value", pr.value, duration(tree, th.slow),
                                             th.ease, tree.time);
    Node track = node(id);
    track.layout.size = {pct(1), pt(10)};
    track.style.border = Stroke{th.line, 1};
    track.style.fill = fill::Solid{with_alpha(th.bg, 179.0f / 255)};
    track.style.radius = th.radius_lg;
    // Clipping keeps the fill and its glow inside the track's rounded shape.
    track.style.clip = true;
    Rgba start = th.line;
    // The gradient's start colour is a deeper or half-alpha shade of the tone. Dim keeps the
    // neutral line colour.
    switch (pr.tone) {
      case Tone::Accent: start = th.accent_deep; break;
      case Tone::Warm: start = th.warm_deep; break;
      case Tone::Good: start = th.good_deep; break;
      case Tone::Amber: start = with_alpha(th.amber, 0.5f); break;
      case Tone::Violet: start = with_alpha(th.violet, 0.5f); break;
      case Tone::Danger: start = th.danger_deep; break;
      case Tone::Muted: start = with_alpha(th.muted, 0.5f); break;
      case Tone::Dim: break;
    }
    with_children(tree, std::move(track), [&] {
      Node bar = node(node_id(id, "fill"));
      bar.layout.size = {pct(v), pct(1)};
      bar.style.fill = fill::Linear{90, 0, 1, start, c};
      const float glow = pr.tone == Tone::Danger ? 115.0f / 255 : 128.0f / 255;
      bar.style.shadows.push_back({with_alpha(c, glow), 0, 0, 12, 0});
      tree.push(std::move(bar));
    });
    return;
  }

  // The number of lit segments is rounded to the nearest whole: 10 segments at 0.34 gives 3.4, so
  // 3, while 0.35 gives 3.5, so 4.
  const std::uint32_t filled = qm::saturate_cast<std::uint32_t>(
      std::round(static_cast<double>(pr.segments) * static_cast<double>(pr.value)));
  Node row = node(id);
  row.layout.size.width = pct(1);
  gap(row.layout, th.space_xs);
  with_children(tree, std::move(row), [&] {
    // An empty segment shows a faint accent whatever the tone.
    const Rgba empty = with_alpha(th.accent, 31.0f / 255);
    for (std::uint32_t i = 0; i < pr.segments; ++i) {
      // Each segment's id comes from its index, so its on/off animation state survives rebuilds. s
      // blends the fill from the faint empty colour to the tone colour, and the glow is added only
      // once s is above 0, with alpha in step with s.
      const NodeId seg_id = node_id_u32(id, i);
      const float s = tree.interaction.animate(seg_id, "on", i < filled ? 1.0f : 0.0f,
                                               duration(tree, th.fast), th.ease, tree.time);
      Node seg = node(seg_id);
      seg.layout.flex_grow = 1;
      seg.layout.size.height = pt(13);
      seg.style.radius = th.radius_xs;
      seg.style.fill = fill::Solid{mix(empty, c, s)};
      if (s > 0) seg.style.shadows.push_back({with_alpha(c, s * 140.0f / 255), 0, 0, 6, 0});
      tree.push(std::move(seg));
    }
  });
}

// ---------------------------------------------------------------- loader
void loader(UiTree& tree, const Loader& l) {
  const Theme& th = tree.theme;
  const Rgba& c = tone_colour(th, l.tone);
  // Under reduced motion every loader is drawn in a fixed pose. Otherwise the tree is marked as
  // animating.
  const bool still = th.reduced_motion;
  if (!still) tree.animating = true;
  // The size index selects the ring's side and thickness from the tables below. The bar and dots
  // ignore it.
  const std::size_t s = size_index(l.size);

  switch (l.kind) {
    case LoaderKind::Bar: {
      Node track = node(tree.next_id());
      track.layout.size = {pct(1), pt(4)};
      track.style.fill = fill::Solid{with_alpha(c, 0.12f)};
      track.style.radius = th.radius_sm;
      track.style.clip = true;
      with_children(tree, std::move(track), [&] {
        // Moved by p of its own width: from just left of the track to past its right edge.
        const float p = still ? -1.0f : 3.5f * ease(kInOut, fraction(tree.time / 1.2)) - 1.0f;
        Node bar = node(tree.next_id());
        // Absolute positioning keeps the moving bar out of the track's flow.
        bar.layout.position = layout::Position::Absolute;
        bar.layout.size = {pct(0.4f), pct(1)};
        bar.style.radius = 3;
        bar.style.shadows.push_back({with_alpha(c, 0.6f), 0, 0, 12, 0});
        bar.style.translate_fraction = {p, 0};
        with_children(tree, std::move(bar), [&] {
          // Two halves, transparent to colour and then colour to transparent, so the bar fades out
          // at both ends.
          for (const bool rising : {true, false}) {
            Node half = node(tree.next_id());
            half.layout.flex_grow = 1;
            half.style.fill = rising ? fill::Linear{90, 0, 1, kTransparent, c}
                                     : fill::Linear{90, 0, 1, c, kTransparent};
            tree.push(std::move(half));
          }
        });
      });
      return;
    }
    case LoaderKind::Dots: {
      Node row = node(tree.next_id());
      gap(row.layout, 7);
      row.layout.align_items = Align::Center;
      with_children(tree, std::move(row), [&] {
        for (int i = 0; i < 3; ++i) {
          Node dot = node(tree.next_id());
          dot.layout.size = {pt(9), pt(9)};
          dot.style.radius = th.radius_full;
          dot.style.fill = fill::Solid{c};
          dot.style.shadows.push_back({with_alpha(c, 0.6f), 0, 0, 8, 0});
          if (still) {
            dot.style.opacity = 0.7f;
          } else {
            // The phase offset grows by 0.15 per dot, staggering the three. Over each 1 s loop, q
            // takes each dot's opacity from 0.25 to 1 and its scale from 0.8 to 1.
            const float q = tree.loop_phase(1.0, i * 0.15, kInOut);
            dot.style.opacity = 0.25f + 0.75f * q;
            dot.style.scale = 0.8f + 0.2f * q;
          }
          tree.push(std::move(dot));
        }
      });
      return;
    }
    // Any kind not handled above also falls through to the ring.
    case LoaderKind::Ring:
    default: {
      // These tables have three entries, so size_index must return below 3 for the ring.
      static constexpr float kSide[] = {20, 34, 48};
      static constexpr float kThickness[] = {2, 3, 4};
      Node ring = node(tree.next_id());
      ring.layout.size = {pt(kSide[s]), pt(kSide[s])};
      // Makes one full turn every 0.8 s: at 0.2 s the fraction is 0.25, which gives π/2. Under
      // reduced motion the angle stays at 0.
      const float centre = still ? 0.0f : fraction(tree.time / 0.8) * 2 * std::numbers::pi_v<float>;
      ring.content = content::Ring{with_alpha(c, 0.18f), c, kThickness[s], centre,
                                   std::numbers::pi_v<float> / 2};
      tree.push(std::move(ring));
      return;
    }
  }
}

// ---------------------------------------------------------------- message panel
void message_panel(UiTree& tree, const MessagePanel& mp) {
  const Theme& th = tree.theme;
  const NodeId id = node_id(tree.parent_id(), mp.key);
  Node col = node(id);
  col.style.border = Stroke{th.line, 1};
  col.style.dashed = true;
  // A dashed, faintly filled column that centres its icon, title, body and actions.
  col.style.fill = fill::Solid{with_alpha(th.bg, 77.0f / 255)};
  col.style.radius = th.radius_md;
  col.layout.flex_direction = FlexDirection::Column;
  col.layout.padding = edges(22, 42);
  col.layout.align_items = Align::Center;
  with_children(tree, std::move(col), [&] {
    if (mp.icon != kNoIcon)
      tree.node(tree.icon(mp.icon, 36, th.accent_deep)).layout.margin.bottom = pt(12);
    TextFormat title;
    title.size = 17;
    title.line_height = th.leading_heading;
    title.weight = 700;
    title.family = 0;
    title.colour = th.text_bright;
    tree.node(tree.text(mp.title, title)).layout.margin.bottom = pt(6);
    TextFormat body;
    body.size = 15;
    body.line_height = 1.5f;
    body.weight = 400;
    body.family = 1;
    body.centred = 1;
    body.colour = th.text_dim;
    Node& b = tree.node(tree.text(mp.body, body));
    // Capping the body's width makes long text wrap into centred lines instead of widening the
    // panel.
    b.layout.max_size.width = pt(310.8f);
    b.layout.margin.bottom = pt(16);
    // Optional actions go in a row with 10 pt gaps below the body.
    if (mp.actions) {
      Node actions = node(node_id(id, "actions"));
      gap(actions.layout, 10);
      with_children(tree, std::move(actions), [&] { mp.actions(tree); });
    }
  });
}

}  // namespace qm_ui::widgets
