// Texts come from the news feed and from typing: whatever the bytes and the format, shaping,
// wrapping, glyph places and carets must stay finite and inside the layout, and every glyph
// key must name a registered face.
//
// Input: eight bytes of format (size, line height, letter spacing, weight, flags, family,
// scale, wrap width), then the text.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ui/fonts/launcher_fonts.hpp"
#include "ui/text.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

qm_ui::UiFonts& fonts() {
  static qm_ui::UiFonts f = [] {
    qm_ui::UiFonts made;
    qm_ui::register_launcher_fonts(made);
    return made;
  }();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  qm_ui::TextFormat f;
  f.size = 1.0f + static_cast<float>(data[0] % 64);
  f.line_height = static_cast<float>(data[1]) / 64.0f;
  f.letter_spacing = (static_cast<float>(data[2]) - 128.0f) / 256.0f;
  f.weight = static_cast<std::uint16_t>(100 + (data[3] % 9) * 100 + (data[3] >= 200 ? 49 : 0));
  f.upper = data[4] & 1;
  f.centred = (data[4] >> 1) & 1;
  f.single_line = (data[4] >> 2) & 1;
  f.family = data[5] % 4;
  const float scale = 0.5f + static_cast<float>(data[6] % 8) * 0.25f;
  const float width = static_cast<float>(data[7]) * 4.0f;
  const std::string_view text(reinterpret_cast<const char*>(data + 8), size - 8);

  auto& db = fonts();
  qm_ui::TextLayoutCache cache;
  qm_ui::TextLayout& layout = cache.get(db, text, f, scale, 1);
  const bool wrap = !f.single_line;
  const auto m = layout.measure(db, wrap, width);
  check(std::isfinite(m[0]) && std::isfinite(m[1]) && m[0] >= 0 && m[1] >= 0);
  const auto glyphs = layout.glyphs(db, wrap, width);
  check(layout.shapes == 1);
  for (const auto& g : glyphs) {
    check(g.key.font < db.font_count());
    check(g.key.x_bin < qm_ui::kSubpixelBins && g.key.y_bin < qm_ui::kSubpixelBins);
    // Baselines lie within the lines, give or take a glyph's height when lines are squeezed,
    // and marks stacked on one base move by about an em each (a mark takes two bytes or more).
    const float stacked = static_cast<float>(text.size() / 2);
    check(std::abs(static_cast<float>(g.y)) <= m[1] + (2 + stacked) * f.size * scale + 1);
  }
  for (std::size_t i = 0; i <= text.size() + 1; ++i) {
    const qm_ui::CaretPlace c = layout.caret(text, i);
    check(std::isfinite(c.x) && std::isfinite(c.top) && std::isfinite(c.height));
    check(c.top >= 0 && c.top + c.height <= m[1] + 1e-3f * (1 + m[1]));
  }
  // A few masks, as the atlas would ask for them.
  for (std::size_t i = 0; i < glyphs.size() && i < 3; ++i) {
    const auto mask = db.glyph_mask(glyphs[i].key);
    check(mask.has_value() && mask->coverage.size() == std::size_t{mask->width} * mask->height);
  }
  cache.retain(2);
  check(cache.size() == 0);
  return 0;
}
