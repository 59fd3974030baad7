#pragma once
// Inside the text system, shared by the font database (text_fonts.cpp) and the layouts
// (text.cpp). Not included outside qm_ui.

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb.h>

#include "ui/text.hpp"

namespace qm_ui {

struct UiFonts::Impl {
  struct Face {
    std::shared_ptr<const std::vector<std::uint8_t>>
        file;  // FreeType reads from it for the face's life
    FT_Face ft = nullptr;
    hb_font_t* hb = nullptr;  // shapes in font units (the scale is the face's units per em)
    FaceInfo info;
    float units_per_em = 1000;
    float ascent = 0;   // per em, positive upwards
    float descent = 0;  // per em, positive downwards
  };

  Impl();
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void add_font(std::vector<std::uint8_t> bytes);
  std::optional<std::uint32_t> match(std::string_view family, std::uint16_t weight) const;
  // Faces in the order a character is looked for: the primary face's own family and weight
  // (every file of a font split by character range), the rest of its family nearest in weight
  // first, then every other face, nearest in weight first.
  std::vector<std::uint32_t> fallback_order(std::uint32_t primary) const;
  bool has_char(std::uint32_t face, char32_t c) const {
    return FT_Get_Char_Index(faces[face].ft, c) != 0;
  }
  std::optional<RasterMask> glyph_mask(const GlyphKey& key);

  FT_Library library = nullptr;
  hb_buffer_t* buffer = nullptr;  // reused by every shaping call
  std::vector<Face> faces;
};

// A texel format FreeType can hand back, turned into one byte of coverage a texel: plain
// coverage as it is, sub-pixel (three bytes a texel) as the mean of the three, colour
// (BGRA) as its alpha, one-bit as 0 or 255. `pitch` is the signed row stride in bytes.
enum class BitmapKind { Grey, Mono, SubPixel, Colour };
std::vector<std::uint8_t> mask_coverage(BitmapKind kind, const std::uint8_t* rows,
                                        std::uint32_t width, std::uint32_t height,
                                        std::int64_t pitch);

// A shaped text: glyphs per paragraph (the text between line breaks) and the lines they are
// broken into for the current wrap state.
struct TextLayout::Shaped {
  struct Glyph {
    std::uint32_t face = 0;
    std::uint32_t id = 0;
    std::uint16_t weight = 400;
    bool space = false;                // whitespace: hangs at the end of a wrapped line
    bool break_before = false;         // a line may start here
    float pen = 0;                     // pen x from the paragraph's start, pixels
    float advance = 0;                 // letter spacing included
    float dx = 0, dy = 0;              // offset from the pen; dy upwards
    std::uint32_t start = 0, end = 0;  // byte range in the source text (before upper-casing)
  };
  struct Paragraph {
    std::uint32_t first_glyph = 0, end_glyph = 0;
    std::uint32_t first_line = 0, end_line = 0;
  };
  struct Line {
    std::uint32_t para = 0;
    std::uint32_t first = 0, end = 0;  // glyph range
    float width = 0;                   // pixels, whitespace hanging at a wrap excluded
    float x = 0;                       // left edge (alignment)
    float top = 0;
    float baseline = 0;
    bool operator==(const Line&) const = default;
  };

  std::vector<Glyph> glyphs;
  std::vector<Paragraph> paragraphs;
  std::vector<Line> lines;
  std::vector<Line> lines_before;  // the lines before the last re-wrap (their capacity reused)
  std::vector<std::pair<std::uint32_t, std::array<float, 2>>>
      face_metrics;                        // face → ascent, descent (pixels)
  std::array<float, 2> default_metrics{};  // the primary face's, for lines without glyphs
  float font_px = 0;
  float line_px = 0;
  bool centred = false;
  bool laid = false;
  std::optional<float> wrap;  // the width lines were broken at; none for unwrapped
  // The widths that break the same lines as `wrap` did: from the widest extent that was let
  // stay on its line up to, not including, the narrowest one that was broken off.
  float wrap_fits = 0;
  float wrap_breaks = std::numeric_limits<float>::infinity();
};

// Line-break opportunities of one paragraph of UTF-8 (any bytes), one LINEBREAK_* value per
// byte (the value stands at the last byte of each character), as libunibreak computes them.
// The libunibreak this system is built with aborts on regional indicators (flags) and takes
// U+FFFF for the end of its text; both are handled here, so no outside text can stop the
// process.
void line_breaks(std::span<const std::uint8_t> text, std::span<char> breaks);

// Shapes `text` (the source, any bytes) for a format at a scale, into glyphs and paragraphs;
// the lines are left to the caller.
void shape_text(const UiFonts& fonts, std::string_view text, const TextFormat& format, float scale,
                TextLayout::Shaped& out);

}  // namespace qm_ui
