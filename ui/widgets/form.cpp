// The controls: button, field, select field, select, text input and checkbox.
#include "ui/widgets/form.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/messages/key_codes.hpp"
#include "ui/widgets/look.hpp"

namespace qm_ui::widgets {

using namespace look;
using layout::Align;
using layout::FlexDirection;

namespace {

// The button's hover follows its own, gentler curve rather than the theme's ease.
constexpr Bezier kButtonHoverCurve{0.25f, 0.1f, 0.25f, 1.0f};
// Length of the hover fade, passed through duration() like the other timings here.
constexpr float kButtonHoverSeconds = 0.18f;
// One full turn of the busy spinner; at tree.time 1.05 s that is 1.5 turns, so the arc sits at pi.
constexpr float kSpinnerTurnSeconds = 0.7f;
// The caret is shown for one period and hidden for the next, counted from the last edit.
constexpr double kBlinkSeconds = 0.53;
constexpr std::string_view kBullet = "\u2022";

// Halfway toward its own luminance grey; alpha unchanged.
Rgba greyed(const Rgba& c) {
  // Rec. 709 luminance weights. Pure red (1,0,0,1) gives l = 0.2126, so the result is (0.606,
  // 0.106, 0.106, 1).
  const float l = 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
  return {(c[0] + l) / 2, (c[1] + l) / 2, (c[2] + l) / 2, c[3]};
}

// In UTF-8, continuation bytes have 10 in their top two bits, so skipping them leaves one byte per
// code point.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Counts code points rather than bytes, so "é" (two bytes) counts as 1.
std::size_t char_count(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return !continuation(c); }));
}

// One bullet per code point, so a five-letter word with one two-byte letter still becomes five
// bullets (15 bytes).
void append_masked(std::string& out, std::string_view s) {
  for (std::size_t n = char_count(s); n > 0; --n) out.append(kBullet);
}

// The shared look of text inputs and selects; f is the control's focus value.
void control_look(const Theme& th, NodeStyle& style, float f, bool error, bool disabled) {
  // The border blends from line to accent as the focus value f goes from 0 to 1, and an error
  // overrides it with danger.
  style.border = Stroke{error ? th.danger : mix(th.line, th.accent, f), 1};
  // An error glow is present even without focus and strengthens from 36/255 to 56/255 alpha.
  // Without an error, the accent glow appears only once f is above zero.
  if (error)
    style.shadows.push_back({with_alpha(th.danger, 36.0f / 255 + f * 20.0f / 255), 0, 0, 0, 3});
  else if (f > 0)
    style.shadows.push_back({with_alpha(th.accent, f * 36.0f / 255), 0, 0, 0, 3});
  // Fill alpha rises from 0.6 at rest to about 0.85 at full focus.
  style.fill = fill::Solid{with_alpha(th.bg, 0.6f + f * 64.0f / 255)};
  style.radius = th.radius_sm;
  style.opacity = disabled ? 0.5f : 1.0f;
}

Outline focus_ring(const Theme& th) { return Outline{th.accent, 2, 2}; }

// The label row and the hint or error line of fields and select fields.
void field_label(UiTree& tree, std::string_view label, bool required, bool error) {
  // With no label, no row is built at all, so the required asterisk is not shown either.
  if (label.empty()) return;
  const Theme& th = tree.theme;
  Node row = node(tree.next_id());
  row.layout.margin.bottom = pt(7);
  row.layout.align_items = Align::Center;
  with_children(tree, std::move(row), [&] {
    TextFormat f;
    f.size = 11;
    f.line_height = th.leading_label;
    f.letter_spacing = 0.18f;
    f.weight = 400;
    f.family = 2;
    f.upper = 1;
    f.colour = error ? th.danger : th.accent_soft;
    tree.text(label, f);
    if (required) {
      f.colour = th.danger;
      // The asterisk reuses the label's format with only its colour changed.
      tree.node(tree.text("*", f)).layout.margin.left = pt(4);
    }
  });
}

void field_note(UiTree& tree, std::string_view hint, std::string_view error) {
  // An error replaces the hint, so the hint shows only while there is no error.
  const std::string_view shown = error.empty() ? hint : error;
  if (shown.empty()) return;
  const Theme& th = tree.theme;
  TextFormat f;
  f.size = 13;
  f.line_height = th.leading_body;
  f.weight = 400;
  f.family = 1;
  f.colour = error.empty() ? th.text_dim : th.danger;
  tree.node(tree.text(shown, f)).layout.margin.top = pt(6);
}

// Callers pass the id made from the control's key, so the column carries that id.
Node field_column(UiTree& tree, NodeId id) {
  Node col = node(id);
  col.layout.flex_direction = FlexDirection::Column;
  col.layout.max_size.width = pt(420);
  col.layout.margin.bottom = pt(tree.theme.space_xs);
  return col;
}

}  // namespace

// The caret is clamped to the text's length and passed through floor_boundary before it splits the
// text, and the preedit goes in at that split. Unmasked, the caret stays in front of the preedit.
// Masked, each piece turns into bullets and the caret becomes a byte offset into the bullet
// string: text "abc", caret 2 and preedit "x" give four bullets (12 bytes) with the caret at 6.
ShownText shown_text(std::string_view text, std::uint64_t caret, std::string_view preedit,
                     bool masked) {
  const std::size_t c =
      floor_boundary(text, static_cast<std::size_t>(std::min<std::uint64_t>(caret, text.size())));
  ShownText out;
  if (!masked) {
    out.text.reserve(text.size() + preedit.size());
    out.text.append(text.substr(0, c)).append(preedit).append(text.substr(c));
    out.caret = c;
    return out;
  }
  append_masked(out.text, text.substr(0, c));
  out.caret = out.text.size();
  append_masked(out.text, preedit);
  append_masked(out.text, text.substr(c));
  return out;
}

// ---------------------------------------------------------------- button
InteractionFlags button(UiTree& tree, const Button& b) {
  const Theme& th = tree.theme;
  const NodeId id = node_id(tree.parent_id(), b.key);
  // Busy and disabled buttons read no interaction state, so they show no hover, press or focus
  // ring and return empty flags.
  const bool live = !b.disabled && !b.busy;
  const InteractionFlags flags = live ? tree.interaction.state(id) : InteractionFlags{};
  // h is the eased hover progress from 0 to 1; it drives the colour mixes and the glow below.
  const float h =
      tree.interaction.animate(id, "hover", flags.hovered ? 1.0f : 0.0f,
                               duration(tree, kButtonHoverSeconds), kButtonHoverCurve, tree.time);

  // c is the variant's base colour, used for the label, the border and the glow. rest and hovered
  // are the two background ends that h blends between.
  Rgba c = th.accent, rest, hovered;
  bool glows = true;
  switch (b.variant) {
    case Variant::Ghost:
      rest = kTransparent, hovered = with_alpha(c, 26.0f / 255), glows = false;
      break;
    case Variant::Warm:
      c = th.warm;
      rest = with_alpha(c, 36.0f / 255), hovered = with_alpha(c, 61.0f / 255);
      break;
    case Variant::Danger:
      c = th.danger;
      rest = kTransparent, hovered = with_alpha(c, 26.0f / 255);
      break;
    case Variant::Primary:
    // Any variant not listed falls back to the Primary look.
    default: rest = with_alpha(c, 36.0f / 255), hovered = with_alpha(c, 61.0f / 255); break;
  }
  Rgba label_colour = c;
  Rgba border = b.variant == Variant::Ghost ? mix(th.line, c, h) : c;
  Rgba background = mix(rest, hovered, h);
  // A disabled button is greyed halfway toward luminance and drawn at 0.4 opacity further down.
  if (b.disabled) {
    label_colour = greyed(label_colour);
    border = greyed(border);
    background = greyed(background);
  }

  // Each table below has three entries, so size_index is relied on to return 0 to 2.
  const std::size_t s = size_index(b.size);
  static constexpr float kLabelSize[] = {11, 12, 13};
  static constexpr float kPadX[] = {13, 20, 26};
  static constexpr float kPadY[] = {7, 11, 14};
  static constexpr float kIconOnlyPad[] = {8, 11, 14};
  const bool icon_only = b.label.empty();

  Node n = node(id);
  NodeStyle& st = n.style;
  st.border = Stroke{border, 1};
  st.fill = fill::Solid{background};
  st.radius = th.radius_sm;
  // Ghost buttons never glow; other buttons grow a blurred glow up to 128/255 alpha as h reaches
  // 1.
  if (glows && h > 0) st.shadows.push_back({with_alpha(c, h * 128.0f / 255), 0, 0, 16, -4});
  if (b.disabled) st.opacity = 0.4f;
  // A press nudges the button down by one point.
  if (flags.pressed) st.translate = {0, 1};
  if (flags.focus_visible) st.outline = focus_ring(th);
  // Icon-only buttons get equal padding on every side, so they come out square.
  n.layout.padding =
      icon_only ? edges(kIconOnlyPad[s], kIconOnlyPad[s]) : edges(kPadX[s], kPadY[s]);
  gap(n.layout, 8);
  n.layout.flex_grow = 0;
  n.layout.flex_shrink = 0;
  n.layout.align_items = Align::Center;
  // Only live buttons become hit targets; busy and disabled ones take no clicks and no focus.
  if (live) n.hit = Hit{.click = true, .focusable = true};

  with_children(tree, std::move(n), [&] {
    // An icon on its own is 18; next to a label it is 4 larger than the label text, so 16 at the
    // middle size.
    if (b.icon != kNoIcon) tree.icon(b.icon, icon_only ? 18.0f : kLabelSize[s] + 4, label_colour);
    if (!icon_only) {
      TextFormat f;
      f.size = kLabelSize[s];
      f.line_height = 1.48f;
      f.letter_spacing = 0.18f;
      f.weight = 700;
      f.family = 2;
      f.upper = 1;
      // A busy button keeps its label for its width.
      f.colour = b.busy ? with_alpha(label_colour, 0) : label_colour;
      tree.text(b.label, f);
    }
    if (b.busy) {
      // Insets of 50% place the spinner's corner at the button's centre. The -8 margins, about
      // half its 15 pt side, pull it back so it sits centred.
      Node spin = node(node_id(id, "spinner"));
      spin.layout.size = {pt(15), pt(15)};
      spin.layout.position = layout::Position::Absolute;
      spin.layout.inset.left = pct(0.5f);
      spin.layout.inset.top = pct(0.5f);
      spin.layout.margin.left = pt(-8);
      spin.layout.margin.top = pt(-8);
      spin.layout.flex_shrink = 0;
      float centre = 0;
      // Under reduced motion the arc stays at angle 0 and no further frames are requested.
      // Otherwise animating keeps the tree rebuilding so the arc turns.
      if (!th.reduced_motion) {
        const double turns = tree.time / kSpinnerTurnSeconds;
        // Keeps only the fractional part of the turn count and converts it to radians.
        centre = static_cast<float>(turns - std::floor(turns)) * 2 * std::numbers::pi_v<float>;
        tree.animating = true;
      }
      // The transparent arc is the gap that turns.
      spin.content = content::Ring{c, kTransparent, 2, centre, std::numbers::pi_v<float> / 2};
      tree.push(std::move(spin));
    }
  });
  return flags;
}

// ---------------------------------------------------------------- fields
InputResult field(UiTree& tree, const Field& fd, std::string& text) {
  // The same id is given to the inner input, so its interaction state and edits are keyed by the
  // field's key.
  const NodeId id = node_id(tree.parent_id(), fd.key);
  const bool error = !fd.error.empty();
  InputResult out;
  with_children(tree, field_column(tree, id), [&] {
    field_label(tree, fd.label, fd.required, error);
    // Fields are always single-line, with no minimum height.
    out = text_input(tree,
                     TextInput{.placeholder = fd.placeholder,
                               .id = id,
                               .min_height = 0,
                               .disabled = fd.disabled,
                               .masked = fd.masked,
                               .multiline = false,
                               .max_bytes = fd.max_bytes},
                     text, error);
    field_note(tree, fd.hint, fd.error);
  });
  return out;
}

InteractionFlags select_field(UiTree& tree, const SelectField& fd, std::size_t& selected) {
  const NodeId id = node_id(tree.parent_id(), fd.key);
  const bool error = !fd.error.empty();
  InteractionFlags out;
  with_children(tree, field_column(tree, id), [&] {
    field_label(tree, fd.label, fd.required, error);
    // The select gets the field's id, so its remembered highlight and open state follow the
    // field's key.
    out = select(tree,
                 Select{.options = fd.options,
                        .size = fd.size,
                        .disabled = fd.disabled,
                        .open_by_default = fd.open_by_default},
                 id, selected, error);
    field_note(tree, fd.hint, fd.error);
  });
  return out;
}

// ---------------------------------------------------------------- text input
InputResult text_input(UiTree& tree, const TextInput& in, std::string& text, bool error) {
  const Theme& th = tree.theme;
  const NodeId id = in.id;
  InputResult out;
  EditResult edit;
  // A disabled input reads no state and takes no edits, so out reports no change and the text is
  // left as it is.
  if (!in.disabled) {
    out.flags = tree.interaction.state(id);
    edit = tree.interaction.edit_text(id, text, in.masked, tree.time, in.max_bytes);
    out.changed = edit.changed;
  }

  Caret caret = Caret::None;
  // The caret is drawn only while the input has focus.
  if (out.flags.focused) {
    caret = Caret::Shown;
    if (!th.reduced_motion) {
      // The blink clock restarts at the last edit, so the caret is visible right after typing.
      // With since = 1.2, k = 2 is even, so the caret is shown and the next wake is last_edit +
      // 1.59.
      const double since = std::max(tree.time - tree.interaction.last_edit, 0.0);
      const double k = std::floor(since / kBlinkSeconds);
      if (std::fmod(k, 2.0) != 0) caret = Caret::Hidden;
      // The next rebuild lands on the next blink edge.
      tree.wake_at_time(tree.interaction.last_edit + (k + 1) * kBlinkSeconds);
    }
  }

  const float f = tree.interaction.animate(id, "focus", out.flags.focused ? 1.0f : 0.0f,
                                           duration(tree, th.fast), th.ease, tree.time);

  TextFormat format;
  format.size = 16;
  format.line_height = in.multiline ? 1.5f : 1.28f;
  format.weight = 600;
  format.family = 1;
  format.single_line = in.multiline ? 0 : 1;
  format.colour = th.text;
  ShownText shown;
  // The placeholder is used only when there is neither text nor preedit, and it is drawn in the
  // faint colour.
  if (text.empty() && edit.preedit.empty()) {
    shown.text = std::string(in.placeholder);
    format.colour = th.text_faint;
  } else {
    shown = shown_text(text, edit.caret, edit.preedit, in.masked);
  }

  Node box = node(id);
  control_look(th, box.style, f, error, in.disabled);
  box.layout.size.width = pct(1);
  box.layout.min_size.height = pt(in.min_height);
  box.layout.padding = edges(13, 11);
  if (in.multiline)
    box.layout.flex_direction = FlexDirection::Column;
  else
    box.layout.align_items = Align::Center;
  // Only an enabled input is a text hit target; the multiline flag is passed along to it.
  if (!in.disabled)
    box.hit = Hit{.click = true, .focusable = true, .text = true, .multiline = in.multiline};

  with_children(tree, std::move(box), [&] {
    Node t = node(node_id(id, "text"));
    t.layout.flex_grow = 1;
    UiTree::set_text(t, content::Text{std::move(shown.text), shown.caret, caret, format});
    tree.push(std::move(t));
  });
  return out;
}

// ---------------------------------------------------------------- select
InteractionFlags select(UiTree& tree, const Select& sel, NodeId id, std::size_t& selected,
                        bool error) {
  const Theme& th = tree.theme;
  Interaction& in = tree.interaction;
  // A disabled select reads no interaction state and ignores keys and clicks below.
  const InteractionFlags flags = sel.disabled ? InteractionFlags{} : in.state(id);
  const std::size_t count = sel.options.size();
  // An empty list gives last = 0, which is not a valid option. Reads of selected and highlighted
  // are therefore guarded with < count.
  const std::size_t last = count == 0 ? 0 : count - 1;
  const NodeId list_id = node_id(id, "list");

  // Interaction memory keeps a pair per select: the highlight and an optional open flag. Until a
  // pair exists, the highlight starts at the selection and the open state at open_by_default.
  std::size_t highlighted = selected;
  bool open = sel.open_by_default;
  if (auto it = in.memory.find(id); it != in.memory.end()) {
    highlighted = static_cast<std::size_t>(it->second.first);
    open = it->second.second.value_or(sel.open_by_default);
  }
  // These copies are compared at the end to detect a change made during this build.
  const std::size_t was_highlighted = highlighted;
  const bool was_open = open;

  if (!sel.disabled) {
    namespace key = qm_engine::key;
    // Keys are queued with their target, and this select handles only those aimed at its own id.
    for (const auto& [target, code] : in.keys) {
      if (target != id) continue;
      // Keys move the highlight while the list is open and the selection itself while closed.
      std::size_t& index = open ? highlighted : selected;
      // Each step is clamped to the list: ArrowDown on the last option stays put and ArrowUp on 0
      // stays at 0. Escape only closes the list and leaves the selection alone.
      if (code == key::End)
        index = last;
      else if (code == key::Home)
        index = 0;
      else if (code == key::ArrowDown)
        index = std::min(index + 1, last);
      else if (code == key::ArrowUp)
        index = index == 0 ? 0 : index - 1;
      else if (code == key::Escape)
        open = false;
    }
    // A click on the control toggles the list. Opening resets the highlight to the current
    // selection; closing commits the highlight as the selection.
    if (flags.clicked) {
      if (open) {
        // The remembered highlight may be past a list that has since shrunk: pick no option
        // that is not there.
        if (highlighted < count) selected = highlighted;
        open = false;
      } else {
        highlighted = selected;
        open = true;
      }
    }
    // Option rows are polled even while the list is closed. Hovering moves the highlight only
    // while the list is open, and a click on a row selects it and closes the list.
    for (std::size_t i = 0; i < count; ++i) {
      const InteractionFlags o = in.state(node_id_indexed(list_id, i));
      if (open && o.hovered) highlighted = i;
      if (o.clicked) {
        selected = i;
        open = false;
      }
    }
    // A press anywhere but on the select or its list closes the list.
    if (open && in.press) {
      // The outer optional means a press happened. An empty inner value means the press landed on
      // no node, and that counts as outside.
      const std::optional<NodeId>& on = *in.press;
      bool inside = on && (*on == id || *on == list_id);
      for (std::size_t i = 0; on && !inside && i < count; ++i)
        inside = *on == node_id_indexed(list_id, i);
      if (!inside) open = false;
    }
  }

  // The state is written back on every build so that the next build starts from it.
  in.memory[id] = {highlighted, open};
  // If the highlight or open state changed during this build, a rebuild is requested right away so
  // the drawn frame matches the new state.
  if (highlighted != was_highlighted || open != was_open) tree.wake_at_time(tree.time);

  // The control keeps its focused look while the list is open, even without focus.
  const float f = tree.interaction.animate(id, "focus", (open || flags.focused) ? 1.0f : 0.0f,
                                           duration(tree, th.fast), th.ease, tree.time);
  const std::size_t s = size_index(sel.size);
  static constexpr float kTextSize[] = {14, 16, 18};
  static constexpr float kPadY[] = {8, 11, 14};
  static constexpr float kPadX[] = {11, 13, 16};
  TextFormat value_format;
  value_format.size = kTextSize[s];
  value_format.line_height = 1.28f;
  value_format.weight = 600;
  value_format.family = 1;
  value_format.single_line = 1;
  value_format.colour = th.text;

  Node control = node(id);
  control_look(th, control.style, f, error, sel.disabled);
  if (flags.focus_visible) control.style.outline = focus_ring(th);
  control.layout.size.width = pct(1);
  control.layout.padding = edges(kPadX[s], kPadY[s]);
  gap(control.layout, 9);
  control.layout.align_items = Align::Center;
  if (!sel.disabled)
    control.hit = Hit{.click = true, .hover = true, .focusable = true, .arrows = true};

  with_children(tree, std::move(control), [&] {
    Node value = node(node_id(id, "value"));
    value.layout.flex_grow = 1;
    // An out-of-range selection, including any selection in an empty list, shows as an empty
    // label.
    std::string label = selected < count ? std::string(sel.options[selected]) : std::string();
    UiTree::set_text(value, content::Text{std::move(label), 0, Caret::None, value_format});
    tree.push(std::move(value));
    tree.path_icon(PathIcon{1.6f, "M1 1l5 5 5-5", {12, 8}}, {12, 8}, th.accent);
    // While the list is closed, only the value and the chevron are built.
    if (!open) return;

    Node list = node(list_id);
    // The list floats just below the control: top inset 100% plus a 4 pt margin. The -1 side
    // insets make it span the control's 1 pt border too.
    list.style.floating = true;
    list.style.border = Stroke{th.line, 1};
    list.style.fill = fill::Solid{th.bg_raised};
    list.style.radius = th.radius_sm;
    list.style.shadows.push_back({with_alpha(th.black, 230.0f / 255), 0, 12, 30, -16});
    list.layout.position = layout::Position::Absolute;
    list.layout.inset.left = pt(-1);
    list.layout.inset.right = pt(-1);
    list.layout.inset.top = pct(1);
    list.layout.margin.top = pt(4);
    list.layout.flex_direction = FlexDirection::Column;
    list.layout.padding = edges(th.space_xs, th.space_xs);
    if (!sel.disabled) list.hit = Hit{.hover = true};
    with_children(tree, std::move(list), [&] {
      for (std::size_t i = 0; i < count; ++i) {
        Node row = node(node_id_indexed(list_id, i));
        if (!sel.disabled) row.hit = Hit{.click = true};
        row.layout.align_items = Align::Center;
        row.style.radius = th.radius_xs;
        // Rows are padded 4 less across and 3 less down than the control, so 9 by 8 at the middle
        // size.
        row.layout.padding = edges(kPadX[s] - 4, kPadY[s] - 3);
        // The selected row gets a tint. The highlight is shown only through text colour, and it
        // takes priority over the selected colour.
        if (i == selected) row.style.fill = fill::Solid{with_alpha(th.accent, 26.0f / 255)};
        with_children(tree, std::move(row), [&] {
          TextFormat option_format = value_format;
          option_format.colour = i == highlighted ? th.accent
                                 : i == selected  ? th.text_bright
                                                  : th.text;
          tree.text(sel.options[i], option_format);
        });
      }
    });
  });
  return flags;
}

// ---------------------------------------------------------------- checkbox
InteractionFlags checkbox(UiTree& tree, const Checkbox& cb, bool& checked) {
  const Theme& th = tree.theme;
  const NodeId id = node_id(tree.parent_id(), cb.key);
  const InteractionFlags flags = cb.disabled ? InteractionFlags{} : tree.interaction.state(id);
  // Clicking a mixed box always sets checked to true; otherwise a click toggles it. Because on
  // also counts mixed, the box keeps looking on until the caller clears mixed.
  if (flags.clicked) checked = cb.mixed ? true : !checked;
  const bool on = checked || cb.mixed;
  const float v = tree.interaction.animate(id, "on", on ? 1.0f : 0.0f, duration(tree, th.fast),
                                           th.ease, tree.time);
  // The tick fades on its own 0.12 s track, separate from the box colour.
  const float tick = tree.interaction.animate(id, "tick", on ? 1.0f : 0.0f, duration(tree, 0.12f),
                                              th.ease, tree.time);

  Node row = node(id);
  gap(row.layout, cb.large ? 10.0f : th.space_sm);
  row.layout.align_items = Align::Center;
  if (cb.disabled)
    row.style.opacity = 0.45f;
  else
    row.hit = Hit{.click = true, .focusable = true};

  with_children(tree, std::move(row), [&] {
    const float side = cb.large ? 20.0f : 16.0f;
    Node box = node(node_id(id, "box"));
    box.layout.size = {pt(side), pt(side)};
    box.style.border = Stroke{mix(th.line, th.accent, v), 1};
    Rgba fill = mix(th.bg, th.accent, v);
    // Fill alpha falls from 0.6 to about 0.16 as v reaches 1, so the accent shows through only
    // lightly.
    fill[3] = 0.6f - v * 112.0f / 255;
    box.style.fill = fill::Solid{fill};
    box.style.radius = th.radius_sm;
    if (flags.focus_visible)
      box.style.shadows.push_back({with_alpha(th.accent, 56.0f / 255), 0, 0, 0, 3});
    with_children(tree, std::move(box), [&] {
      const float icon = cb.large ? 18.0f : 14.0f;
      // A mixed box draws a dash and any other box draws a check, each path laid out for its box
      // size.
      const std::string_view path = cb.large ? (cb.mixed ? "M4 9h10" : "M3.1 9L7.3 13.2L14.4 6.1")
                                             : (cb.mixed ? "M2 7h10" : "M1.1 7L5.3 11.2L12.4 4.1");
      // The tick's alpha is the accent's own alpha scaled by the tick animation, so it is
      // invisible when off.
      tree.path_icon(PathIcon{2.0f, path, {icon, icon}}, {icon, icon},
                     with_alpha(th.accent, th.accent[3] * tick));
    });
    TextFormat f;
    f.size = cb.large ? 16.0f : 14.0f;
    f.line_height = th.leading_body;
    f.weight = 600;
    f.family = 1;
    f.single_line = 1;
    f.colour = th.text;
    tree.text(cb.label, f);
  });
  return flags;
}

}  // namespace qm_ui::widgets
