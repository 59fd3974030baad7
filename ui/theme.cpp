/*
 * Turns theme values into text formats for the named styles and the heading kinds, and evaluates
 * Bézier easing for animation. UiTree's styled_text and heading pass these formats to text, with
 * headings of kind 1 sized by the viewport width. loop_phase maps the tree's time onto an eased
 * rise and fall, repeating every period, and marks the tree as animating.
 */
#include "ui/theme.hpp"

#include <algorithm>
#include <cmath>

#include "ui/tree.hpp"

namespace qm_ui {

namespace {
// One coordinate of a cubic Bézier whose end points are 0 and 1: 3u²t·a + 3ut²·b + t³.
float bez(float a, float b, float t) {
  const float u = 1.0f - t;
  return 3.0f * u * u * t * a + 3.0f * u * t * t * b + t * t * t;
}
}  // namespace

float ease(const Bezier& c, float u) {
  // NaN and values of 0 or less give 0. Bisection needs x to rise with t, which holds when x1 and
  // x2 lie in [0, 1]; on the linear curve {0, 0, 1, 1}, x(0.5) = 0.5, so it stops at once and
  // returns 0.5.
  if (!(u > 0.0f)) return 0.0f;
  if (u >= 1.0f) return 1.0f;
  float t = u, lo = 0.0f, hi = 1.0f;
  for (int i = 0; i < 24; ++i) {
    const float x = bez(c[0], c[2], t);
    if (std::abs(x - u) < 0.00001f) break;
    if (u > x)
      lo = t;
    else
      hi = t;
    t = (lo + hi) * 0.5f;
  }
  return bez(c[1], c[3], t);
}

TextFormat text_style_format(const Theme& th, TextStyle style) {
  TextFormat f;
  switch (style) {
    case TextStyle::Body:
      f.size = th.font_lg, f.line_height = th.leading_body, f.colour = th.text, f.weight = 600,
      f.family = 1;
      break;
    case TextStyle::Lead:
      f.size = th.font_xl, f.line_height = th.leading_body, f.colour = th.text_dim, f.weight = 600,
      f.family = 1;
      break;
    case TextStyle::Eyebrow:
      f.size = th.font_2xs, f.line_height = th.leading_label, f.colour = th.text_dim,
      f.letter_spacing = 0.25f;
      f.weight = 700, f.upper = 1, f.family = 2;
      break;
    case TextStyle::Note:
      f.size = th.font_xs, f.line_height = th.leading_label, f.colour = th.text_dim, f.weight = 400,
      f.family = 2;
      break;
  }
  return f;
}

TextFormat heading_format(const Theme& th, std::uint8_t kind, float viewport_width) {
  TextFormat f;
  switch (kind) {
    case 1:
      // Scales with the viewport between font_3xl and display_max: 800 gives 40, 400 gives 32,
      // 1200 gives 48.
      f.size =
          std::min(std::max(th.font_3xl, viewport_width * th.display_vw / 100.0f), th.display_max);
      f.line_height = th.leading_display, f.colour = th.text_bright, f.weight = 900, f.family = 0;
      f.glow = TextGlow{hex_rgba(0x39C2FF, 89), 26.0f};
      break;
    case 2:
      f.size = th.font_2xl, f.line_height = th.leading_heading, f.colour = th.text_bright,
      f.weight = 700, f.family = 0;
      break;
    case 3:
      f.size = th.font_lg, f.line_height = th.leading_heading, f.colour = th.text_bright,
      f.weight = 700, f.family = 1;
      break;
    case 4:
      f.size = th.font_md, f.line_height = th.leading_heading, f.colour = th.text_bright,
      f.weight = 700, f.family = 1;
      break;
    case 5:
      f.size = th.font_sm, f.line_height = th.leading_label, f.colour = th.text, f.weight = 600,
      f.family = 1;
      break;
    default:
      f.size = th.font_2xs, f.line_height = th.leading_label, f.colour = th.text_dim,
      f.letter_spacing = 0.2f;
      f.weight = 700, f.upper = 1, f.family = 2;
      break;
  }
  return f;
}

std::uint64_t UiTree::styled_text(TextStyle style, std::string_view t) {
  return text(t, text_style_format(theme, style));
}

std::uint64_t UiTree::heading(std::uint8_t kind, std::string_view t) {
  return text(t, heading_format(theme, kind, viewport[0]));
}

float UiTree::loop_phase(double period, double start, const Bezier& curve) {
  // With reduced motion the phase stays 0 and the tree is not marked as animating.
  if (theme.reduced_motion) return 0.0f;
  animating = true;
  double c = std::fmod((time - start) / period, 1.0);
  if (c < 0) c += 1.0;
  const float cf = static_cast<float>(c);
  // c is the fraction of the period elapsed, wrapped into [0, 1); doubling it gives an eased rise
  // over the first half and a fall over the second: period 2 and 1.5 s elapsed give c = 0.75, d =
  // 0.5 and 1 − ease(0.5).
  float d = static_cast<float>(std::fmod(2.0 * c, 1.0));
  d = std::clamp(d, 0.0f, 1.0f);
  const float e = (d == 0.0f || d == 1.0f) ? d : ease(curve, d);
  return cf < 0.5f ? e : 1.0f - e;
}

}  // namespace qm_ui
