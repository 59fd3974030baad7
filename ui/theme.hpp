#pragma once
// The built-in theme: colours, text sizes, spacings, radii, durations and the easing curve of
// every screen, and the four named text styles.

#include <array>
#include <cstdint>

#include "ui/text.hpp"

namespace qm_ui {

// A cubic Bézier timing function from (0, 0) to (1, 1): x1, y1, x2, y2.
using Bezier = std::array<float, 4>;

// The eased value of progress u: bisection on the curve's x (first guess u, at most 24 halvings,
// tolerance 0.00001), then its y. B(0) = 0 and B(1) = 1.
float ease(const Bezier& curve, float u);

constexpr Rgba hex_rgba(std::uint32_t rgb, std::uint32_t alpha = 255) {
  return {static_cast<float>((rgb >> 16) & 0xff) / 255.0f,
          static_cast<float>((rgb >> 8) & 0xff) / 255.0f, static_cast<float>(rgb & 0xff) / 255.0f,
          static_cast<float>(alpha) / 255.0f};
}

struct Theme {
  Rgba bg = hex_rgba(0x070B14);
  Rgba bg_raised = hex_rgba(0x0C1322);
  Rgba panel = hex_rgba(0x101A2E);
  Rgba line = hex_rgba(0x1D2C47);
  Rgba accent = hex_rgba(0x39C2FF);
  Rgba accent_deep = hex_rgba(0x1C6E96);
  Rgba accent_soft = hex_rgba(0x2F9BD1);
  Rgba warm = hex_rgba(0xFF8A3D);
  Rgba warm_deep = hex_rgba(0x9C4F23);
  Rgba text = hex_rgba(0x7C93AD);
  Rgba text_dim = hex_rgba(0x687D95);
  Rgba text_bright = hex_rgba(0xEAF4FF);
  Rgba text_faint = hex_rgba(0x4A5B71);
  Rgba muted = hex_rgba(0x3A4760);
  Rgba accent_wash = hex_rgba(0x39C2FF, 15);
  Rgba good = hex_rgba(0x46D39A);
  Rgba good_deep = hex_rgba(0x2A6B51);
  Rgba slate = hex_rgba(0x8B9BB4);
  Rgba accent_alt = hex_rgba(0x39C2FF);
  Rgba good_alt = hex_rgba(0x46D39A);
  Rgba pink = hex_rgba(0xFF5FB0);
  Rgba violet = hex_rgba(0xB39CFF);
  Rgba amber = hex_rgba(0xE6B450);
  Rgba danger = hex_rgba(0xFF5F6D);
  Rgba danger_deep = hex_rgba(0x7A2630);
  Bezier ease{0.2f, 0.8f, 0.2f, 1.0f};
  Rgba black = hex_rgba(0x000000);
  float font_2xs = 12;
  float font_xs = 13;
  float font_sm = 14;
  float font_md = 15;
  float font_lg = 16;
  float font_xl = 18;
  float font_2xl = 22;
  float font_3xl = 32;
  float display_vw = 5;
  float display_max = 48;
  float leading_display = 1.1f;
  float leading_heading = 1.25f;
  float leading_label = 1.4f;
  float leading_body = 1.52f;
  float space_xs = 4;
  float space_sm = 8;
  float space_md = 12;
  float space_lg = 16;
  float space_xl = 20;
  float space_2xl = 24;
  float radius_xs = 2;
  float radius_sm = 3;
  float radius_md = 5;
  float radius_lg = 6;
  float radius_full = 999;
  float fast = 0.15f;  // seconds
  float slow = 0.24f;  // seconds
  bool reduced_motion = false;
};

enum class TextStyle : std::uint8_t { Body = 0, Lead = 1, Eyebrow = 2, Note = 3 };

TextFormat text_style_format(const Theme& theme, TextStyle style);
// Heading kinds 0 to 5 (anything else is 0); kind 1 is sized by the viewport width (logical).
TextFormat heading_format(const Theme& theme, std::uint8_t kind, float viewport_width);

}  // namespace qm_ui
