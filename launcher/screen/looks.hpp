#pragma once
// The launcher's looks in one place: its colours (sRGB, alpha applied), text looks, the frame
// and card panels, and the small layout shorthands every screen builder uses.

#include <cstdint>
#include <string_view>

#include "ui/theme.hpp"
#include "ui/tree.hpp"

namespace qm_launcher::screen::looks {

using qm_ui::hex_rgba;
using qm_ui::Rgba;

inline constexpr Rgba kBackground = hex_rgba(0x070B14);
inline constexpr Rgba kPanel = hex_rgba(0x0C1322);
inline constexpr Rgba kRaised = hex_rgba(0x101A2E);
inline constexpr Rgba kLine = hex_rgba(0x1D2C47);
inline constexpr Rgba kFaint = hex_rgba(0x4A5B71);
inline constexpr Rgba kDim = hex_rgba(0x687D95);
inline constexpr Rgba kText = hex_rgba(0x7C93AD);
inline constexpr Rgba kBright = hex_rgba(0xEAF4FF);

// A colour with the alpha given as a fraction.
constexpr Rgba alpha(Rgba c, float a) {
  c[3] = a;
  return c;
}

// Text looks (family 0 Orbitron, 1 Rajdhani, 2 Space Mono).
qm_ui::TextFormat title();    // Rajdhani 17, 700, 1.25, #EAF4FF
qm_ui::TextFormat body();     // Rajdhani 15, 500, 1.52, #687D95
qm_ui::TextFormat account();  // Rajdhani 15, 600, 1.4, #7C93AD
qm_ui::TextFormat footer();   // Space Mono 13, 400, 1.4, #4A5B71 at 0.55
qm_ui::TextFormat value();    // Space Mono 13, 700, 1.4, #7C93AD

// Panel looks: the frame (solid, clips) and the card (a top-to-bottom gradient).
qm_ui::NodeStyle frame();
qm_ui::NodeStyle card();

inline qm_ui::layout::Length pt(float v) { return qm_ui::layout::Length::points(v); }
inline qm_ui::layout::Length pct(float fraction) {
  return qm_ui::layout::Length::percent(fraction);
}
inline qm_ui::layout::Edges<qm_ui::layout::Length> edges(float left_right, float top_bottom) {
  return {pt(left_right), pt(left_right), pt(top_bottom), pt(top_bottom)};
}
inline void gap(qm_ui::layout::Style& s, float g) { s.gap = {pt(g), pt(g)}; }

// A node keyed under the open parent, with the layout defaults.
qm_ui::Node keyed(const qm_ui::UiTree& tree, std::string_view key);

// A keyed node laid over the whole of its parent.
qm_ui::Node fill_parent(const qm_ui::UiTree& tree, std::string_view key);
// The same laid out as a column.
qm_ui::Node column(const qm_ui::UiTree& tree, std::string_view key);
// A row whose items are centred across it, with a gap both ways.
qm_ui::Node centred_row(const qm_ui::UiTree& tree, std::string_view key, float gap_both);

// Pushes `n`, runs `body` with it open, then closes it.
template <class Body>
std::uint64_t with_children(qm_ui::UiTree& tree, qm_ui::Node n, Body&& body) {
  const std::uint64_t index = tree.push(std::move(n));
  tree.open(index);
  body();
  tree.close();
  return index;
}

}  // namespace qm_launcher::screen::looks
