// Text layouts: breaking shaped paragraphs into lines at a wrap width, glyph places with their
// sub-pixel bins, caret places, and the cache that keeps each shown text shaped once.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "base/numeric.hpp"
#include "ui/text_engine.hpp"

namespace qm_ui {

std::string_view family_name(const TextFormat& f) {
  if (f.family == 0) return "Orbitron";
  if (f.family == 1) return (f.weight >= 550 && f.weight < 650) ? "Rajdhani SemiBold" : "Rajdhani";
  return "Space Mono";
}

// ---------------------------------------------------------------- fonts

UiFonts::UiFonts() : impl_(std::make_unique<Impl>()) {}
UiFonts::~UiFonts() = default;
UiFonts::UiFonts(UiFonts&&) noexcept = default;
UiFonts& UiFonts::operator=(UiFonts&&) noexcept = default;

void UiFonts::add_font(std::vector<std::uint8_t> bytes) { impl_->add_font(std::move(bytes)); }
std::size_t UiFonts::font_count() const { return impl_->faces.size(); }
FaceInfo UiFonts::face_info(std::uint32_t face) const {
  return face < impl_->faces.size() ? impl_->faces[face].info : FaceInfo{};
}
std::optional<std::uint32_t> UiFonts::match(std::string_view family, std::uint16_t weight) const {
  return impl_->match(family, weight);
}
std::optional<RasterMask> UiFonts::glyph_mask(const GlyphKey& key) {
  return impl_->glyph_mask(key);
}

// ---------------------------------------------------------------- UTF-8

std::size_t floor_boundary(std::string_view text, std::size_t i) {
  i = std::min(i, text.size());
  while (i > 0 && i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len;
    char32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// ---------------------------------------------------------------- lines

TextLayout::TextLayout() : shaped_(std::make_unique<Shaped>()) {}
TextLayout::~TextLayout() = default;
TextLayout::TextLayout(TextLayout&&) noexcept = default;
TextLayout& TextLayout::operator=(TextLayout&&) noexcept = default;

void TextLayout::apply_wrap(bool wrap, float width) {
  Shaped& s = *shaped_;
  std::optional<float> want;
  if (wrap) want = width >= 0 ? width : 0.0f;  // a NaN width counts as 0
  if (s.laid && want == s.wrap) return;
  // Another width between the same breaks: texts that share a layout are often painted in
  // boxes a pixel apart. Centred lines are placed by the width, and so are laid again.
  if (s.laid && want && s.wrap && !s.centred && *want >= s.wrap_fits && *want < s.wrap_breaks) {
    s.wrap = want;
    return;
  }
  if (s.laid) ++relayouts;
  s.laid = true;
  s.wrap = want;
  s.wrap_fits = 0;
  s.wrap_breaks = std::numeric_limits<float>::infinity();
  std::swap(s.lines, s.lines_before);
  s.lines.clear();

  auto metrics_of = [&](std::uint32_t face) {
    for (const auto& [f, m] : s.face_metrics)
      if (f == face) return m;
    return s.default_metrics;
  };
  auto finish = [&](std::uint32_t para, std::uint32_t first, std::uint32_t end, bool soft) {
    Shaped::Line line;
    line.para = para;
    line.first = first;
    line.end = end;
    std::uint32_t visible_end = end;
    if (soft)
      while (visible_end > first && s.glyphs[visible_end - 1].space) --visible_end;
    if (visible_end > first)
      line.width =
          s.glyphs[visible_end - 1].pen + s.glyphs[visible_end - 1].advance - s.glyphs[first].pen;
    std::array<float, 2> m{0, 0};
    if (first == end) m = s.default_metrics;
    for (std::uint32_t g = first; g < end; ++g) {
      const auto gm = metrics_of(s.glyphs[g].face);
      m = {std::max(m[0], gm[0]), std::max(m[1], gm[1])};
    }
    line.top = static_cast<float>(s.lines.size()) * s.line_px;
    line.baseline = line.top + (s.line_px - (m[0] + m[1])) / 2.0f + m[0];
    s.lines.push_back(line);
  };

  for (std::uint32_t p = 0; p < s.paragraphs.size(); ++p) {
    auto& para = s.paragraphs[p];
    para.first_line = static_cast<std::uint32_t>(s.lines.size());
    std::uint32_t start = para.first_glyph;
    // The last break after the line's start; 0 for none, since a break lies after a start.
    std::uint32_t last_break = 0;
    for (std::uint32_t g = para.first_glyph; g < para.end_glyph; ++g) {
      const auto& glyph = s.glyphs[g];
      if (g > start && glyph.break_before) last_break = g;
      // Wrapping by words: a word wider than the line overflows it rather than being split.
      if (want && !glyph.space && last_break != 0) {
        const float extent = glyph.pen + glyph.advance - s.glyphs[start].pen;
        if (extent > *want) {
          s.wrap_breaks = std::min(s.wrap_breaks, extent);
          finish(p, start, last_break, true);
          start = last_break;
          last_break = 0;
        } else {
          s.wrap_fits = std::max(s.wrap_fits, extent);
        }
      }
    }
    finish(p, start, para.end_glyph, false);
    para.end_line = static_cast<std::uint32_t>(s.lines.size());
  }

  if (s.centred) {
    float widest = 0;
    for (const auto& l : s.lines) widest = std::max(widest, l.width);
    const float room = want ? *want : widest;
    for (auto& l : s.lines) l.x = std::max((room - l.width) / 2.0f, 0.0f);
  }
  // Another width often breaks the same lines (a measure at max-content, then the paint at the
  // box's width): the glyphs stay where they were, and so does what their paint kept.
  if (s.lines != s.lines_before) {
    placed_ = false;
    glyph_masks_.complete = false;
    glow_masks_.complete = false;
  }
}

std::array<float, 2> TextLayout::measure(const UiFonts&, bool wrap, float width) {
  apply_wrap(wrap, width);
  const Shaped& s = *shaped_;
  float w = 0;
  for (const auto& l : s.lines) w = std::max(w, l.width);
  return {w, s.lines.empty() ? 0.0f : s.lines.back().top + s.line_px};
}

namespace {

// Whole pixel and quarter-pixel bin of a position: the bin nearest to it, so that a glyph is
// never more than an eighth of a pixel from where it was shaped.
std::pair<std::int32_t, std::uint8_t> binned(float v) {
  const double q = std::floor(static_cast<double>(v) * kSubpixelBins + 0.5);
  const double whole = std::floor(q / kSubpixelBins);
  const double bin = q - whole * kSubpixelBins;
  return {qm::saturate_cast<std::int32_t>(whole),
          static_cast<std::uint8_t>(std::isfinite(bin) ? bin : 0)};
}

}  // namespace

std::vector<GlyphPlacement> TextLayout::glyphs(const UiFonts& fonts, bool wrap, float width) {
  const auto placed = placements(fonts, wrap, width);
  return {placed.begin(), placed.end()};
}

std::span<const GlyphPlacement> TextLayout::placements(const UiFonts&, bool wrap, float width) {
  apply_wrap(wrap, width);
  if (placed_) return placements_;
  placed_ = true;
  const Shaped& s = *shaped_;
  std::vector<GlyphPlacement>& out = placements_;
  out.clear();
  out.reserve(s.glyphs.size());
  const std::uint32_t size_bits = std::bit_cast<std::uint32_t>(s.font_px);
  for (const auto& line : s.lines) {
    if (line.first == line.end) continue;
    const float origin = line.x - s.glyphs[line.first].pen;
    for (std::uint32_t g = line.first; g < line.end; ++g) {
      const auto& glyph = s.glyphs[g];
      const auto [x, x_bin] = binned(origin + glyph.pen + glyph.dx);
      const auto [y, y_bin] = binned(line.baseline - glyph.dy);
      out.push_back(
          {x, y, GlyphKey{glyph.face, glyph.id, size_bits, glyph.weight, 0, x_bin, y_bin}});
    }
  }
  return out;
}

CaretPlace TextLayout::caret(std::string_view text, std::uint64_t index) const {
  const Shaped& s = *shaped_;
  const std::size_t i = static_cast<std::size_t>(std::min<std::uint64_t>(index, text.size()));
  std::size_t para_no = 0;
  for (std::size_t k = 0; k < i; ++k)
    if (text[k] == '\n') ++para_no;
  if (s.lines.empty() || s.paragraphs.empty())
    return {0, static_cast<float>(para_no) * s.line_px, s.line_px};
  // A text other than the layout's could name a paragraph past the last.
  para_no = std::min(para_no, s.paragraphs.size() - 1);
  const auto& para = s.paragraphs[para_no];
  // Glyph ranges are bytes of the whole text, so the offset need not be made line-relative.
  for (std::uint32_t l = para.first_line; l < para.end_line; ++l) {
    const auto& line = s.lines[l];
    for (std::uint32_t g = line.first; g < line.end; ++g) {
      const auto& glyph = s.glyphs[g];
      if (glyph.start <= i && i < glyph.end)
        return {line.x + glyph.pen - s.glyphs[line.first].pen, line.top, s.line_px};
    }
  }
  // At the end of the line: after its last glyph.
  for (std::uint32_t l = para.end_line; l-- > para.first_line;) {
    const auto& line = s.lines[l];
    if (line.first == line.end) continue;
    const auto& last = s.glyphs[line.end - 1];
    return {line.x + last.pen + last.advance - s.glyphs[line.first].pen, line.top, s.line_px};
  }
  // An empty line.
  const auto& line = s.lines[para.first_line];
  return {0, line.top, s.line_px};
}

// ---------------------------------------------------------------- cache

TextLayout& TextLayoutCache::get(const UiFonts& fonts, std::string_view text, const TextFormat& f,
                                 float scale, std::uint64_t stamp) {
  const Shape shape{std::bit_cast<std::uint32_t>(f.size),
                    std::bit_cast<std::uint32_t>(f.line_height),
                    std::bit_cast<std::uint32_t>(f.letter_spacing),
                    std::bit_cast<std::uint32_t>(scale),
                    f.weight,
                    f.upper,
                    f.centred,
                    f.family};
  auto it = layouts_.find(KeyView{text, shape});
  if (it == layouts_.end()) {
    it = layouts_.emplace(Key{std::string(text), shape}, TextLayout{}).first;
    TextLayout& l = it->second;
    shape_text(fonts, text, f, scale, *l.shaped_);
    ++l.shapes;
    l.apply_wrap(false, 0);
  }
  it->second.stamp = stamp;
  return it->second;
}

void TextLayoutCache::retain(std::uint64_t stamp) {
  std::erase_if(layouts_, [&](const auto& e) { return e.second.stamp != stamp; });
}

}  // namespace qm_ui
