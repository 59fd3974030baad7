#include "ui/text.hpp"

#include <algorithm>
#include <cmath>

namespace qm_ui {

std::string_view family_name(const TextFormat& f) {
  if (f.family == 0) return "Orbitron";
  if (f.family == 1) return (f.weight >= 550 && f.weight < 650) ? "Rajdhani SemiBold" : "Rajdhani";
  return "Space Mono";
}

void UiFonts::add_font(std::vector<std::uint8_t> bytes) {
  if (!bytes.empty()) fonts_.push_back(std::move(bytes));
}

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

namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t chars(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return !continuation(c); }));
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

void TextLayout::apply_wrap(bool wrap, float width) {
  const std::optional<float> want = wrap ? std::optional<float>(std::max(width, 0.0f)) : std::nullopt;
  if (laid_ && want == wrap_width_) return;
  laid_ = true;
  wrap_width_ = want;
  ++shapes;
  lines_.clear();
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = shown_.find('\n', start);
    const std::size_t para_end = nl == std::string::npos ? shown_.size() : nl;
    // Greedy word wrap within the paragraph.
    std::size_t line_start = start;
    std::size_t i = start;
    std::size_t last_break = std::string::npos;
    float w = 0;
    while (i < para_end) {
      std::size_t next = i + 1;
      while (next < para_end && continuation(shown_[next])) ++next;
      if (shown_[i] == ' ') last_break = next;
      w += advance_;
      if (want && w > *want + 0.001f && last_break != std::string::npos && last_break > line_start &&
          last_break <= i) {
        std::string_view seg(shown_.data() + line_start, last_break - line_start);
        lines_.push_back({line_start, last_break, advance_ * static_cast<float>(chars(seg))});
        line_start = last_break;
        last_break = std::string::npos;
        w = advance_ * static_cast<float>(chars(std::string_view(shown_.data() + line_start, next - line_start)));
      }
      i = next;
    }
    std::string_view seg(shown_.data() + line_start, para_end - line_start);
    lines_.push_back({line_start, para_end, advance_ * static_cast<float>(chars(seg))});
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}

std::optional<RasterMask> UiFonts::glyph_mask(const GlyphKey&) { return std::nullopt; }

std::array<float, 2> TextLayout::measure(const UiFonts&, bool wrap, float width) {
  apply_wrap(wrap, width);
  float w = 0;
  for (const auto& l : lines_) w = std::max(w, l.width);
  return {w, line_height_ * static_cast<float>(lines_.size())};
}

std::vector<GlyphPlacement> TextLayout::glyphs(const UiFonts&, bool wrap, float width) {
  apply_wrap(wrap, width);
  std::vector<GlyphPlacement> out;
  const float baseline_in_line = (line_height_ + font_size_ * 0.7f) / 2.0f;
  for (std::size_t li = 0; li < lines_.size(); ++li) {
    const auto& l = lines_[li];
    float x = centred_ && wrap_width_ ? (*wrap_width_ - l.width) / 2.0f : 0.0f;
    for (std::size_t i = l.first; i < l.end;) {
      std::size_t next = i + 1;
      while (next < l.end && continuation(shown_[next])) ++next;
      if (shown_[i] != ' ')
        out.push_back({static_cast<std::int32_t>(std::lround(x)),
                       static_cast<std::int32_t>(std::lround(line_height_ * static_cast<float>(li) + baseline_in_line)),
                       GlyphKey{.glyph = static_cast<unsigned char>(shown_[i])}});
      x += advance_;
      i = next;
    }
  }
  return out;
}

CaretPlace TextLayout::caret(std::string_view text, std::uint64_t index) const {
  const std::size_t i = static_cast<std::size_t>(std::min<std::uint64_t>(index, text.size()));
  std::size_t line_no = 0, line_start = 0;
  for (std::size_t k = 0; k < i; ++k)
    if (text[k] == '\n') {
      ++line_no;
      line_start = k + 1;
    }
  const float x = advance_ * static_cast<float>(chars(text.substr(line_start, i - line_start)));
  return {x, line_height_ * static_cast<float>(line_no), line_height_};
}

TextLayout& TextLayoutCache::get(const UiFonts& fonts, std::string_view text, const TextFormat& f, float scale,
                                 std::uint64_t stamp) {
  Key key{std::string(text), f.size, f.line_height, f.letter_spacing, scale, f.weight, f.upper, f.centred, f.family};
  auto [it, inserted] = layouts_.try_emplace(std::move(key));
  TextLayout& l = it->second;
  if (inserted) {
    l.shown_ = f.upper ? ascii_upper(text) : std::string(text);
    l.font_size_ = f.size * scale;
    l.advance_ = (fonts.advance_em + f.letter_spacing) * l.font_size_;
    l.line_height_ = f.line_height * l.font_size_;
    l.centred_ = f.centred != 0;
  }
  l.stamp = stamp;
  return l;
}

void TextLayoutCache::retain(std::uint64_t stamp) {
  std::erase_if(layouts_, [&](const auto& e) { return e.second.stamp != stamp; });
}

}  // namespace qm_ui
