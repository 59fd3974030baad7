#pragma once
// Text as the rest of the toolkit sees it: the fonts, the format of a text, and the cache of
// laid-out texts with the three questions asked of them (size at a wrap width, glyph places,
// caret place).
//
// This is a stand-in with fixed advances: every character is `advance_em` of the font size
// wide (plus the letter spacing) and lines wrap between words. Shaping with real faces
// replaces it behind the same interface.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/raster_mask.hpp"

namespace qm_ui {

// RGBA in sRGB encoding, 0…1, not premultiplied.
using Rgba = std::array<float, 4>;

struct TextGlow {
  Rgba colour{};
  float blur = 0.0f;  // logical units
  bool operator==(const TextGlow&) const = default;
};

struct TextFormat {
  std::optional<TextGlow> glow;
  float size = 16.0f;        // logical units
  float line_height = 1.2f;  // multiple of the size
  float letter_spacing = 0.0f;  // ems
  Rgba colour{1, 1, 1, 1};
  std::uint16_t weight = 400;
  std::uint8_t upper = 0;
  std::uint8_t single_line = 0;
  std::uint8_t centred = 0;
  std::uint8_t family = 0;  // 0 Orbitron, 1 Rajdhani, 2 and above Space Mono
  bool operator==(const TextFormat&) const = default;
};

// The family name a format selects: Rajdhani weights 550 to 649 are a family of their own.
std::string_view family_name(const TextFormat& format);

// The glyph cache key: which glyph of which face, at what size and weight, and in which
// sub-pixel bin of its position. The atlas keeps one mask per key.
struct GlyphKey {
  std::uint32_t font = 0;       // the face's index in the font database
  std::uint32_t glyph = 0;      // the glyph id within the face
  std::uint32_t size_bits = 0;  // the font size in physical pixels, as the bits of an f32
  std::uint16_t weight = 400;
  std::uint8_t flags = 0;       // synthesised bold or italic
  std::uint8_t x_bin = 0;       // horizontal sub-pixel bin
  std::uint8_t y_bin = 0;       // vertical sub-pixel bin
  auto operator<=>(const GlyphKey&) const = default;
};

// The text system. Fonts are registered before the Ui that owns it is made.
class UiFonts {
 public:
  UiFonts() = default;
  // Keeps the file; a file without a face adds nothing (the stand-in keeps every file).
  void add_font(std::vector<std::uint8_t> bytes);
  std::size_t font_count() const { return fonts_.size(); }

  // The coverage of a glyph, placed relative to its pen position; none when the glyph has no
  // image. (Stand-in: no faces are read, so no glyph has an image.)
  std::optional<RasterMask> glyph_mask(const GlyphKey& key);

  // Advance of one character in ems (stand-in metric).
  float advance_em = 0.5f;

 private:
  std::vector<std::vector<std::uint8_t>> fonts_;
};

struct GlyphPlacement {
  std::int32_t x = 0;  // whole physical pixels from the text box's top left
  std::int32_t y = 0;  // on the glyph's baseline
  GlyphKey key;
};

struct CaretPlace {
  float x = 0;
  float top = 0;
  float height = 0;
};

class TextLayout {
 public:
  // (width, height) in physical pixels: the widest line and the last line's bottom.
  std::array<float, 2> measure(const UiFonts& fonts, bool wrap, float width);
  std::vector<GlyphPlacement> glyphs(const UiFonts& fonts, bool wrap, float width);
  CaretPlace caret(std::string_view text, std::uint64_t index) const;

 private:
  friend class TextLayoutCache;
  struct Line {
    std::size_t first = 0;  // byte range of the shown text
    std::size_t end = 0;
    float width = 0;
  };
  void apply_wrap(bool wrap, float width);

  std::string shown_;  // after upper-casing
  float advance_ = 0;
  float line_height_ = 0;
  float font_size_ = 0;
  bool centred_ = false;
  std::optional<float> wrap_width_;
  bool laid_ = false;
  std::vector<Line> lines_;

 public:
  std::uint64_t stamp = 0;
  std::uint64_t shapes = 0;  // how often the text was laid out again (tests)
};

class TextLayoutCache {
 public:
  TextLayout& get(const UiFonts& fonts, std::string_view text, const TextFormat& format, float scale,
                  std::uint64_t stamp);
  // Drops every layout not used with `stamp`.
  void retain(std::uint64_t stamp);
  std::size_t size() const { return layouts_.size(); }

 private:
  struct Key {
    std::string text;
    float size, line_height, letter_spacing, scale;
    std::uint16_t weight;
    std::uint8_t upper, centred, family;
    auto operator<=>(const Key&) const = default;
  };
  std::map<Key, TextLayout> layouts_;
};

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view text);

// A UTF-8 character boundary at or below `i` (clamped to the text).
std::size_t floor_boundary(std::string_view text, std::size_t i);

}  // namespace qm_ui
