#pragma once
// Helpers the widget sources share: colour arithmetic, layout shorthands and the tone table.
// Private to ui/widgets.

#include <algorithm>
#include <cstdint>

#include "ui/theme.hpp"
#include "ui/tree.hpp"
#include "ui/widgets/form.hpp"

namespace qm_ui::widgets::look {

inline constexpr Rgba kTransparent{0, 0, 0, 0};

inline Rgba with_alpha(Rgba c, float alpha) {
  c[3] = alpha;
  return c;
}

// a blended toward b by t, all four components.
inline Rgba mix(const Rgba& a, const Rgba& b, float t) {
  return {a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t,
          a[3] + (b[3] - a[3]) * t};
}

inline layout::Length pt(float v) { return layout::Length::points(v); }
inline layout::Length pct(float fraction) { return layout::Length::percent(fraction); }

inline layout::Edges<layout::Length> edges(float left_right, float top_bottom) {
  return {pt(left_right), pt(left_right), pt(top_bottom), pt(top_bottom)};
}

// Row or column gap: the gap between items along the main axis of a row is the column gap.
inline void gap(layout::Style& s, float g) { s.gap = {pt(g), pt(g)}; }

// Duration of a transition: none under reduced motion.
inline float duration(const UiTree& tree, float seconds) {
  return tree.theme.reduced_motion ? 0.0f : seconds;
}

inline std::size_t size_index(Size s) {
  return std::min<std::size_t>(static_cast<std::size_t>(s), 2);
}

// The tone's colour: text_dim, accent, warm, good, amber, violet, danger, muted.
inline const Rgba& tone_colour(const Theme& th, Tone tone) {
  switch (tone) {
    case Tone::Accent: return th.accent;
    case Tone::Warm: return th.warm;
    case Tone::Good: return th.good;
    case Tone::Amber: return th.amber;
    case Tone::Violet: return th.violet;
    case Tone::Danger: return th.danger;
    case Tone::Muted: return th.muted;
    case Tone::Dim: break;
  }
  return th.text_dim;
}

// A container node with the given id and the layout defaults.
inline Node node(NodeId id) {
  Node n;
  n.id = id;
  return n;
}

// Pushes `n`, runs `body` with it open, then closes it.
template <class Body>
std::uint64_t with_children(UiTree& tree, Node n, Body&& body) {
  const std::uint64_t index = tree.push(std::move(n));
  tree.open(index);
  body();
  tree.close();
  return index;
}

}  // namespace qm_ui::widgets::look
