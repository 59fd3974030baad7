// The font database (registered faces only), weight matching, fallback order, shaping with
// HarfBuzz and glyph rasterising with FreeType.
//
// Sections: faces and names · matching · glyph masks · shaping

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <linebreak.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <freetype/ftbitmap.h>
#include <freetype/ftsnames.h>
#include <freetype/ttnameid.h>
#include <freetype/tttables.h>
#include <hb-ft.h>

#include "base/assert.hpp"
#include "base/log.hpp"
#include "base/numeric.hpp"
#include "ui/text_engine.hpp"

namespace qm_ui {

namespace {

constexpr const char* kTextTarget = "qm_ui::text";

// ---------------------------------------------------------------- faces and names

bool same_name(std::string_view a, std::string_view b) {
  // ASCII-only case folding: bytes outside A–Z, including every byte of a multi-byte UTF-8
  // character, must match exactly, so "ROBOTO" equals "roboto" but "É" does not equal "é".
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) {
             return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return lower(x) == lower(y);
         });
}

void append_utf8(std::string& out, char32_t c) {
  char buf[4];
  std::int32_t n = 0;
  UBool error = false;
  // U8_APPEND sets error and writes nothing for a surrogate or a value above 0x10FFFF, so such a
  // character is dropped; four bytes hold any valid code point.
  U8_APPEND(buf, n, 4, c, error);
  if (!error) out.append(buf, static_cast<std::size_t>(n));
}

// A name-table string in English: Windows names (UTF-16BE) first, US English preferred, then
// Macintosh Roman names (taken as Latin-1, which agrees for the ASCII that family names use).
std::optional<std::string> sfnt_name(FT_Face face, FT_UShort name_id) {
  const FT_UInt count = FT_Get_Sfnt_Name_Count(face);
  std::optional<std::string> windows_any, mac;
  // Every entry is scanned: a US English Windows name returns at once; otherwise the first Windows
  // name of any language and the first Mac Roman name are kept, and the Windows one wins.
  for (FT_UInt i = 0; i < count; ++i) {
    FT_SfntName n;
    if (FT_Get_Sfnt_Name(face, i, &n) != 0 || n.name_id != name_id) continue;
    if (n.platform_id == TT_PLATFORM_MICROSOFT &&
        (n.encoding_id == TT_MS_ID_UNICODE_CS || n.encoding_id == TT_MS_ID_UCS_4)) {
      std::string s;
      // Big-endian pairs of bytes; an odd final byte is ignored.
      for (FT_UInt k = 0; k + 1 < n.string_len; k += 2) {
        char32_t c = static_cast<char32_t>(n.string[k] << 8 | n.string[k + 1]);
        // A high surrogate followed by a low one is combined, e.g. D83D DE00 gives 0x10000 + (0x3D
        // << 10) + 0x200 = 0x1F600; an unpaired surrogate reaches append_utf8, which drops it.
        if (c >= 0xD800 && c <= 0xDBFF && k + 3 < n.string_len) {
          const char32_t lo = static_cast<char32_t>(n.string[k + 2] << 8 | n.string[k + 3]);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
            k += 2;
          }
        }
        append_utf8(s, c);
      }
      if (n.language_id == TT_MS_LANGID_ENGLISH_UNITED_STATES) return s;
      if (!windows_any) windows_any = std::move(s);
    } else if (n.platform_id == TT_PLATFORM_MACINTOSH && n.encoding_id == TT_MAC_ID_ROMAN && !mac) {
      std::string s;
      for (FT_UInt k = 0; k < n.string_len; ++k) append_utf8(s, n.string[k]);
      mac = std::move(s);
    }
  }
  return windows_any ? windows_any : mac;
}

FaceInfo describe_face(FT_Face face) {
  FaceInfo info;
  // The typographic family groups faces beyond the four styles a family name can hold
  // ("Orbitron Black" names its typographic family "Orbitron").
  if (auto f = sfnt_name(face, TT_NAME_ID_TYPOGRAPHIC_FAMILY))
    info.family = *f;
  else if (auto g = sfnt_name(face, TT_NAME_ID_FONT_FAMILY))
    info.family = *g;
  else if (face->family_name)
    info.family = face->family_name;
  // usWeightClass is used only from a table FreeType does not mark with version 0xFFFF and only in
  // the range 1 to 1000; otherwise the bold style flag picks 700 or 400.
  const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
  if (os2 && os2->version != 0xFFFF && os2->usWeightClass >= 1 && os2->usWeightClass <= 1000)
    info.weight = os2->usWeightClass;
  else
    info.weight = (face->style_flags & FT_STYLE_FLAG_BOLD) ? 700 : 400;
  info.italic = (face->style_flags & FT_STYLE_FLAG_ITALIC) != 0;
  return info;
}

}  // namespace

// The HarfBuzz buffer is created once and reused, cleared, for every run that shape_text shapes.
UiFonts::Impl::Impl() {
  if (FT_Init_FreeType(&library) != 0) throw std::runtime_error("FreeType could not start");
  buffer = hb_buffer_create();
}

// Each HarfBuzz font is destroyed before its FreeType face because the HarfBuzz face under it
// holds a reference to that FT_Face; the library goes last since every face was opened from it.
UiFonts::Impl::~Impl() {
  for (auto& f : faces) {
    hb_font_destroy(f.hb);
    FT_Done_Face(f.ft);
  }
  hb_buffer_destroy(buffer);
  FT_Done_FreeType(library);
}

void UiFonts::Impl::add_font(std::vector<std::uint8_t> bytes) {
  // Shared by every face of the file, because FreeType reads a memory face in place and the bytes
  // must outlive each FT_Face.
  auto file = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  FT_Long count = 1;
  std::size_t added = 0;
  FT_Error error = 0;
  // count starts at 1 and is reset from the first face's num_faces, so a collection loads indices
  // 0 to num_faces − 1, clamped to 1..256; if face 0 fails to open, count stays 1 and the file
  // yields nothing.
  for (FT_Long i = 0; i < count; ++i) {
    FT_Face ft = nullptr;
    error = FT_New_Memory_Face(library, file->data(), static_cast<FT_Long>(file->size()), i, &ft);
    if (error != 0) continue;
    if (i == 0) count = std::clamp<FT_Long>(ft->num_faces, 1, 256);
    // Bitmap-only faces and a zero em size are skipped: there would be no outline to scale and the
    // metrics below divide by the em size.
    if (!FT_IS_SCALABLE(ft) || ft->units_per_EM == 0) {
      FT_Done_Face(ft);
      continue;
    }
    Face face;
    face.file = file;
    face.ft = ft;
    // hb_font_create takes its own reference to the HarfBuzz face, so the local one is released at
    // once.
    hb_face_t* hf = hb_ft_face_create_referenced(ft);
    face.hb = hb_font_create(hf);
    hb_face_destroy(hf);
    face.info = describe_face(ft);
    face.units_per_em = static_cast<float>(ft->units_per_EM);
    // Metrics are kept in ems; FreeType's descender is negative below the baseline, so descent
    // comes out positive, e.g. −200 in a 1000-unit em gives 0.2.
    face.ascent = static_cast<float>(ft->ascender) / face.units_per_em;
    face.descent = -static_cast<float>(ft->descender) / face.units_per_em;
    // A scale equal to the em size makes HarfBuzz report positions in font units, which shape_text
    // turns into pixels.
    hb_font_set_scale(face.hb, ft->units_per_EM, ft->units_per_EM);
    faces.push_back(std::move(face));
    ++added;
  }
  // Only a file with no usable face is reported; error is the last FreeType error, which is 0 when
  // faces opened but were all skipped as unscalable.
  if (added == 0)
    QM_WARN(kTextTarget, "a font file has no face that can be read; it is left out",
            {"bytes", file->size()}, {"error", error});
}

// ---------------------------------------------------------------- matching

std::optional<std::uint32_t> UiFonts::Impl::match(std::string_view family,
                                                  std::uint16_t weight) const {
  // Upright faces of the family; an italic-only family serves as it is.
  auto in_family = [&](const Face& f, bool italic) {
    return f.info.italic == italic && same_name(f.info.family, family);
  };
  // With no upright face of the family, matching runs over its italic faces instead.
  bool italic = false;
  if (std::none_of(faces.begin(), faces.end(), [&](const Face& f) { return in_family(f, false); }))
    italic = true;
  std::vector<std::uint16_t> weights;
  for (const auto& f : faces)
    if (in_family(f, italic)) weights.push_back(f.info.weight);
  if (weights.empty()) return std::nullopt;
  std::sort(weights.begin(), weights.end());
  weights.erase(std::unique(weights.begin(), weights.end()), weights.end());
  const int want = weight;
  auto first_up = [&](int from, int to) -> std::optional<int> {  // ascending in [from, to]
    for (int w : weights)
      if (w >= from && w <= to) return w;
    return std::nullopt;
  };
  auto first_down = [&](int from, int to) -> std::optional<int> {  // descending in [to, from]
    for (auto it = weights.rbegin(); it != weights.rend(); ++it)
      if (*it <= from && *it >= to) return *it;
    return std::nullopt;
  };
  std::optional<int> chosen;
  // Weight choice follows the CSS font-matching rule: a wanted weight of 400 to 500 tries heavier
  // up to 500, then lighter, then above 500; lighter wants search down first, heavier wants up
  // first. With weights {300, 600}: 450 gives 300, 550 gives 600, 350 gives 300.
  if (want >= 400 && want <= 500) {
    chosen = first_up(want, 500);
    if (!chosen) chosen = first_down(want - 1, 0);
    if (!chosen) chosen = first_up(501, 0xFFFF);
  } else if (want < 400) {
    chosen = first_down(want, 0);
    if (!chosen) chosen = first_up(want + 1, 0xFFFF);
  } else {
    chosen = first_up(want, 0xFFFF);
    if (!chosen) chosen = first_down(want - 1, 0);
  }
  // Every branch ends with a search over all remaining weights, so chosen is always set; the
  // lowest-indexed face of that weight is returned, which makes it rank first in fallback_order.
  for (std::uint32_t i = 0; i < faces.size(); ++i)
    if (in_family(faces[i], italic) && faces[i].info.weight == *chosen) return i;
  return std::nullopt;
}

std::vector<std::uint32_t> UiFonts::Impl::fallback_order(std::uint32_t primary) const {
  const FaceInfo& p = faces[primary].info;
  // Sort key: the exact match (same family, weight and slant) first, then the rest of the family,
  // then other families; within those by weight distance, a slant difference adding 1000; then by
  // index. For a 700 upright primary, a 400 italic of the same family ranks (1, 1300, i).
  auto rank = [&](std::uint32_t i) {
    const FaceInfo& f = faces[i].info;
    const bool family = same_name(f.family, p.family);
    const bool exact = family && f.weight == p.weight && f.italic == p.italic;
    const int distance = std::abs(static_cast<int>(f.weight) - static_cast<int>(p.weight)) +
                         (f.italic != p.italic ? 1000 : 0);
    return std::make_tuple(exact ? 0 : family ? 1 : 2, distance, i);
  };
  std::vector<std::uint32_t> order(faces.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return rank(a) < rank(b); });
  return order;
}

// ---------------------------------------------------------------- glyph masks

std::vector<std::uint8_t> mask_coverage(BitmapKind kind, const std::uint8_t* rows,
                                        std::uint32_t width, std::uint32_t height,
                                        std::int64_t pitch) {
  // One coverage byte per pixel, rows packed at width with no padding.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    // pitch may be negative; the caller passes the top row, so adding pitch always moves down one
    // row.
    const std::uint8_t* row = rows + static_cast<std::int64_t>(y) * pitch;
    std::uint8_t* dst = out.data() + static_cast<std::size_t>(y) * width;
    for (std::uint32_t x = 0; x < width; ++x) {
      switch (kind) {
        case BitmapKind::Grey: dst[x] = row[x]; break;
        // Mono rows pack eight pixels per byte, leftmost in the high bit: pixel 10 is bit 5 of
        // byte 1.
        case BitmapKind::Mono: dst[x] = (row[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0; break;
        case BitmapKind::SubPixel:
          // Subpixel rows hold three samples per pixel, averaged into one coverage value.
          dst[x] = static_cast<std::uint8_t>((row[3 * x] + row[3 * x + 1] + row[3 * x + 2]) / 3);
          break;
        // Colour pixels are four bytes with alpha last; only alpha is kept as coverage.
        case BitmapKind::Colour: dst[x] = row[4 * x + 3]; break;
      }
    }
  }
  return out;
}

std::optional<RasterMask> UiFonts::Impl::glyph_mask(const GlyphKey& key) {
  if (key.font >= faces.size()) return std::nullopt;
  // The size travels in the key as the bits of a float and is restored bit for bit; a zero,
  // negative, NaN or infinite size gives no mask.
  const float size = std::bit_cast<float>(key.size_bits);
  if (!(size > 0) || !std::isfinite(size)) return std::nullopt;
  FT_Face ft = faces[key.font].ft;
  // 26.6 fixed point at 72 dpi, so points equal pixels: 16.5 px becomes 1056.
  const auto size_26_6 =
      qm::saturate_cast<FT_F26Dot6>(std::round(static_cast<double>(size) * 64.0));
  if (size_26_6 <= 0 || FT_Set_Char_Size(ft, size_26_6, 0, 72, 72) != 0) return std::nullopt;
  // The bin's quarter-pixel offset, right and down (FreeType's y axis points up).
  FT_Vector delta{64 / kSubpixelBins * (key.x_bin % kSubpixelBins),
                  -(64 / kSubpixelBins) * (key.y_bin % kSubpixelBins)};
  // The transform stays on the face, so every path after this resets it before returning;
  // otherwise later loads through this face would be shifted.
  FT_Set_Transform(ft, nullptr, &delta);
  // Unhinted, so that the outline matches the unhinted advances it was shaped with.
  const FT_Error loaded = FT_Load_Glyph(ft, key.glyph, FT_LOAD_NO_HINTING | FT_LOAD_COLOR);
  // Outline glyphs are rendered to 8-bit grey; glyphs that load as bitmaps (embedded images,
  // colour ones included because of FT_LOAD_COLOR) are used as loaded.
  if (loaded == 0 && ft->glyph->format != FT_GLYPH_FORMAT_BITMAP) {
    if (FT_Render_Glyph(ft->glyph, FT_RENDER_MODE_NORMAL) != 0) {
      FT_Set_Transform(ft, nullptr, nullptr);
      return std::nullopt;
    }
  }
  FT_Set_Transform(ft, nullptr, nullptr);
  // A failed load is acted on only after the transform has been reset.
  if (loaded != 0) return std::nullopt;
  const FT_Bitmap& bm = ft->glyph->bitmap;
  RasterMask mask;
  // The bearings are set before the empty-image return, so a blank glyph still carries them.
  mask.left = ft->glyph->bitmap_left;
  mask.top = ft->glyph->bitmap_top;
  if (bm.rows == 0 || bm.width == 0) return mask;  // an empty image: a space
  std::int64_t pitch = bm.pitch;
  const std::uint8_t* first_row = bm.buffer;
  if (pitch < 0)
    first_row -= pitch * (static_cast<std::int64_t>(bm.rows) - 1);  // rows stored bottom-up
  switch (bm.pixel_mode) {
    case FT_PIXEL_MODE_GRAY:
      mask.width = bm.width;
      mask.coverage = mask_coverage(BitmapKind::Grey, first_row, bm.width, bm.rows, pitch);
      break;
    case FT_PIXEL_MODE_MONO:
      mask.width = bm.width;
      mask.coverage = mask_coverage(BitmapKind::Mono, first_row, bm.width, bm.rows, pitch);
      break;
    case FT_PIXEL_MODE_LCD:
      // LCD bitmaps hold three bytes per pixel across, so the mask is a third of the bitmap's
      // width.
      mask.width = bm.width / 3;
      mask.coverage = mask_coverage(BitmapKind::SubPixel, first_row, mask.width, bm.rows, pitch);
      break;
    case FT_PIXEL_MODE_BGRA:
      mask.width = bm.width;
      mask.coverage = mask_coverage(BitmapKind::Colour, first_row, bm.width, bm.rows, pitch);
      break;
    default: {
      // Two- and four-bit grey: let FreeType widen it to a byte a texel.
      FT_Bitmap grey;
      FT_Bitmap_Init(&grey);
      if (FT_Bitmap_Convert(library, &bm, &grey, 1) != 0) {
        FT_Bitmap_Done(library, &grey);
        return std::nullopt;
      }
      // FT_Bitmap_Convert gives values 0 to num_grays − 1, stretched here to 0–255: 2-bit data has
      // num_grays 4, so 2 becomes 2 × 255 / 3 = 170. The max keeps a one-level bitmap from
      // dividing by zero.
      const int levels = std::max(grey.num_grays - 1, 1);
      for (unsigned y = 0; y < grey.rows; ++y)
        for (unsigned x = 0; x < grey.width; ++x) {
          auto& v = grey.buffer[static_cast<std::int64_t>(y) * grey.pitch + x];
          v = static_cast<std::uint8_t>(v * 255 / levels);
        }
      mask.width = grey.width;
      mask.coverage =
          mask_coverage(BitmapKind::Grey, grey.buffer, grey.width, grey.rows, grey.pitch);
      FT_Bitmap_Done(library, &grey);
    }
  }
  mask.height = bm.rows;
  return mask;
}

// ---------------------------------------------------------------- shaping

namespace {

// The text as it is shaped: controls as spaces (a font has no picture for them) except the CR
// of a CR LF, which is dropped, bytes that are not UTF-8 as U+FFFD, upper-cased when asked;
// with each shown byte's source character.
struct ShownText {
  std::string text;
  std::vector<std::uint32_t> src_start;  // per shown byte: where its source character starts
  std::vector<std::uint32_t> src_end;    // per shown byte: where its source character ends
};

// LF is kept because shape_text splits paragraphs on it; C0 controls, DEL, C1 controls and the
// line and paragraph separators become spaces.
bool shown_as_space(char32_t c) {
  if (c == '\n') return false;
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return true;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

ShownText make_shown(std::string_view src, bool upper) {
  ShownText out;
  out.text.reserve(src.size());
  std::int32_t i = 0;
  // ICU's macros index with int32_t, so input is cut at INT32_MAX bytes.
  const auto n = static_cast<std::int32_t>(std::min<std::size_t>(src.size(), INT32_MAX));
  const auto* s = reinterpret_cast<const std::uint8_t*>(src.data());
  while (i < n) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // Only a CR directly followed by LF is dropped; a lone CR is a control and becomes a space.
    if (c == '\r' && i < n && s[i] == '\n') {
      // A Windows line end is one line break: the CR shows nothing.
    } else if (c < 0) {
      append_utf8(out.text, 0xFFFD);
    } else if (shown_as_space(static_cast<char32_t>(c))) {
      out.text.push_back(' ');
    } else if (upper && c < 0x80) {
      out.text.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A')
                                              : static_cast<char>(c));
    } else if (upper) {
      // Full mapping: one character may become several ("ß" → "SS"). British English has
      // no context-dependent upper-casing, so one character at a time gives the same text.
      UChar in[2];
      std::int32_t in_len = 0;
      U16_APPEND_UNSAFE(in, in_len, c);
      UChar up[8];
      UErrorCode err = U_ZERO_ERROR;
      const std::int32_t up_len = u_strToUpper(up, 8, in, in_len, "en_GB", &err);
      // On failure, including an upper-case form longer than eight UTF-16 units, the character is
      // kept as it was.
      if (U_FAILURE(err)) {
        append_utf8(out.text, static_cast<char32_t>(c));
      } else {
        for (std::int32_t k = 0; k < up_len;) {
          UChar32 u;
          U16_NEXT(up, k, up_len, u);
          append_utf8(out.text, static_cast<char32_t>(u));
        }
      }
    } else {
      out.text.append(src.data() + start, static_cast<std::size_t>(i - start));
    }
    // Every shown byte appended for this source character maps to its whole source range: "ß" at
    // bytes 4–5 upper-cased to "SS" gives two shown bytes, each with start 4 and end 6; a dropped
    // CR adds no bytes, so nothing maps to it.
    out.src_start.resize(out.text.size(), static_cast<std::uint32_t>(start));
    out.src_end.resize(out.text.size(), static_cast<std::uint32_t>(i));
  }
  return out;
}

// Characters that stay with the preceding base when a face is chosen: combining marks,
// default-ignorable code points such as ZWJ and variation selectors, and emoji skin-tone
// modifiers.
bool joins_previous(UChar32 c) {
  const auto type = u_charType(c);
  return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK ||
         type == U_COMBINING_SPACING_MARK ||
         u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
         u_hasBinaryProperty(c, UCHAR_EMOJI_MODIFIER);
}

// libunibreak's tables must be set up before any break query; call_once makes this happen once
// across threads.
void line_breaks_once() {
  static std::once_flag once;
  std::call_once(once, [] { init_linebreak(); });
}

// Same-length stand-ins for what the library cannot take: a regional indicator (F0 9F 87 A6
// to F0 9F 87 BF) becomes U+20000 (F0 A0 80 80, an ideograph, which breaks on both sides as a
// flag does), and U+FFFF (EF BF BF) becomes U+FFFD (EF BF BD).
bool is_regional_indicator(std::span<const std::uint8_t> t, std::size_t i) {
  return i + 3 < t.size() && t[i] == 0xF0 && t[i + 1] == 0x9F && t[i + 2] == 0x87 &&
         t[i + 3] >= 0xA6 && t[i + 3] <= 0xBF;
}

bool is_ffff(std::span<const std::uint8_t> t, std::size_t i) {
  return i + 2 < t.size() && t[i] == 0xEF && t[i + 1] == 0xBF && t[i + 2] == 0xBF;
}

}  // namespace

void line_breaks(std::span<const std::uint8_t> text, std::span<char> breaks) {
  line_breaks_once();
  QM_ASSERT(breaks.size() >= text.size(), "one break value per byte");
  if (text.empty()) return;
  // The copy is made only when a substitution is needed; substitutions keep byte lengths, so the
  // break values line up with the caller's text.
  std::vector<std::uint8_t> safe;
  std::vector<std::size_t> flags;  // byte offsets of regional indicators
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_regional_indicator(text, i)) {
      if (safe.empty()) safe.assign(text.begin(), text.end());
      flags.push_back(i);
      std::memcpy(safe.data() + i, "\xF0\xA0\x80\x80", 4);
      i += 3;
    } else if (is_ffff(text, i)) {
      if (safe.empty()) safe.assign(text.begin(), text.end());
      safe[i + 2] = 0xBD;
      i += 2;
    }
  }
  const std::uint8_t* bytes = safe.empty() ? text.data() : safe.data();
  set_linebreaks_utf8(bytes, text.size(), "en", breaks.data());
  // Flags are pairs of indicators: no break inside a pair (an odd indicator of a run joins the
  // one after it).
  std::size_t run = 0;
  // run counts indicators that directly follow one another, 4 bytes apart. The second, fourth and
  // so on of a run forbid a break before them by marking the last byte of the indicator before;
  // indicators at 0, 4 and 8 set only breaks[3]. flags[k] − 1 cannot underflow, since an odd run
  // position has a predecessor.
  for (std::size_t k = 0; k < flags.size(); ++k) {
    const bool follows = k > 0 && flags[k - 1] + 4 == flags[k];
    run = follows ? run + 1 : 0;
    if (run % 2 == 1) breaks[flags[k] - 1] = LINEBREAK_NOBREAK;
  }
}

void shape_text(const UiFonts& fonts, std::string_view text, const TextFormat& format, float scale,
                TextLayout::Shaped& out) {
  UiFonts::Impl& db = fonts.impl();
  line_breaks_once();
  float font_px = format.size * scale;
  // A non-positive, NaN or infinite size becomes 0, which also zeroes line height, spacing and
  // every scaled advance.
  if (!(font_px > 0) || !std::isfinite(font_px)) font_px = 0;
  out.font_px = font_px;
  out.line_px = format.line_height * font_px;
  if (!std::isfinite(out.line_px) || out.line_px < 0) out.line_px = 0;
  out.centred = format.centred != 0;
  // Letter spacing is a fraction of the pixel size: 0.25 at 12 px gives 3 px per cluster.
  float spacing = format.letter_spacing * font_px;
  if (!std::isfinite(spacing)) spacing = 0;

  const ShownText shown = make_shown(text, format.upper != 0);
  // With no face of the family, fallback order is built around face 0; with no faces at all, order
  // stays empty and every paragraph gets no glyphs.
  const std::optional<std::uint32_t> primary = db.match(family_name(format), format.weight);
  std::vector<std::uint32_t> order;
  if (primary)
    order = db.fallback_order(*primary);
  else if (!db.faces.empty())
    order = db.fallback_order(0);
  // The front of the order is the primary face itself, since it is the lowest-indexed exact match.
  const std::uint32_t main_face = order.empty() ? 0 : order.front();
  auto face_metrics = [&](std::uint32_t face) {
    return std::array<float, 2>{db.faces[face].ascent * font_px, db.faces[face].descent * font_px};
  };
  if (!order.empty()) out.default_metrics = face_metrics(main_face);

  std::vector<char> breaks;
  std::vector<std::uint32_t> char_face;  // per shown byte of the paragraph, the face chosen
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(shown.text.data());
  std::size_t para_start = 0;
  while (true) {
    // Text is split at each LF, which is never shaped; a trailing LF or two LFs in a row give an
    // empty paragraph whose first_glyph equals its end_glyph.
    const std::size_t nl = shown.text.find('\n', para_start);
    const std::size_t para_end = nl == std::string::npos ? shown.text.size() : nl;
    const auto len = static_cast<std::int32_t>(para_end - para_start);
    const std::uint8_t* p = bytes + para_start;
    TextLayout::Shaped::Paragraph para;
    para.first_glyph = static_cast<std::uint32_t>(out.glyphs.size());

    if (len > 0 && !order.empty()) {
      breaks.assign(static_cast<std::size_t>(len), LINEBREAK_NOBREAK);
      line_breaks({p, static_cast<std::size_t>(len)}, breaks);

      // Which face each character comes from: the first in fallback order that holds the
      // whole cluster (a base and its marks), else the first holding the base, else the
      // primary face (whose missing-glyph box shows).
      char_face.assign(static_cast<std::size_t>(len), main_face);
      std::int32_t i = 0;
      while (i < len) {
        const std::int32_t cluster_start = i;
        UChar32 base;
        U8_NEXT(p, i, len, base);
        std::vector<UChar32> parts;  // marks that are drawn, checked together with the base
        std::int32_t j = i;
        while (j < len) {
          std::int32_t k = j;
          UChar32 c;
          U8_NEXT(p, k, len, c);
          if (c < 0 || !joins_previous(c)) break;
          // Default-ignorables extend the cluster but are not required of the face.
          if (!u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) parts.push_back(c);
          j = k;
        }
        std::optional<std::uint32_t> chosen;
        for (std::uint32_t f : order)
          if (db.has_char(f, static_cast<char32_t>(base)) &&
              std::all_of(parts.begin(), parts.end(),
                          [&](UChar32 m) { return db.has_char(f, static_cast<char32_t>(m)); })) {
            chosen = f;
            break;
          }
        if (!chosen)
          for (std::uint32_t f : order)
            if (db.has_char(f, static_cast<char32_t>(base))) {
              chosen = f;
              break;
            }
        // All bytes of the cluster, base and marks, take one face, so no run boundary falls inside
        // a cluster.
        std::fill(char_face.begin() + cluster_start, char_face.begin() + j,
                  chosen.value_or(main_face));
        i = j;
      }

      // Shape each run of one face, with the whole paragraph as context.
      std::int32_t run = 0;
      while (run < len) {
        std::int32_t run_end = run + 1;
        while (run_end < len && char_face[static_cast<std::size_t>(run_end)] ==
                                    char_face[static_cast<std::size_t>(run)])
          ++run_end;
        const std::uint32_t face = char_face[static_cast<std::size_t>(run)];
        const auto& f = db.faces[face];
        // The shared buffer is cleared for each run, so one run's glyphs must be copied out before
        // the next run is shaped.
        hb_buffer_t* buf = db.buffer;
        hb_buffer_clear_contents(buf);
        // The whole paragraph is passed as text with only [run, run_end) as the item, so HarfBuzz
        // sees the neighbouring characters as context and reports clusters as paragraph byte
        // offsets.
        hb_buffer_add_utf8(buf, reinterpret_cast<const char*>(p), len, static_cast<unsigned>(run),
                           run_end - run);
        // Direction and language are set first, so guessing fills in only the script.
        hb_buffer_set_direction(buf, HB_DIRECTION_LTR);
        static const hb_language_t british = hb_language_from_string("en-GB", -1);
        hb_buffer_set_language(buf, british);
        hb_buffer_guess_segment_properties(buf);
        hb_shape(f.hb, buf, nullptr, 0);
        unsigned count = 0;
        const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &count);
        const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &count);
        // Font units to pixels: with a 1000-unit em at 16 px, k is 0.016 and an advance of 600
        // units becomes 9.6 px.
        const float k = font_px / f.units_per_em;
        // Each face used is recorded once, with its ascent and descent in pixels.
        if (std::none_of(out.face_metrics.begin(), out.face_metrics.end(),
                         [&](const auto& m) { return m.first == face; }))
          out.face_metrics.emplace_back(face, face_metrics(face));
        for (unsigned g = 0; g < count; ++g) {
          TextLayout::Shaped::Glyph glyph;
          glyph.face = face;
          glyph.id = info[g].codepoint;
          glyph.weight = f.info.weight;
          glyph.advance = static_cast<float>(pos[g].x_advance) * k;
          glyph.dx = static_cast<float>(pos[g].x_offset) * k;
          glyph.dy = static_cast<float>(pos[g].y_offset) * k;
          glyph.start = info[g].cluster;  // paragraph byte for now; mapped below
          out.glyphs.push_back(glyph);
        }
        run = run_end;
      }
    }

    // Cluster ends, letter spacing, break chances and source byte ranges.
    const std::uint32_t first = para.first_glyph;
    const auto end = static_cast<std::uint32_t>(out.glyphs.size());
    // Clusters are copied out because the loop below overwrites glyph.start with source offsets
    // while still reading neighbouring clusters.
    std::vector<std::uint32_t> cl(end - first);  // shaped clusters: paragraph bytes
    for (std::uint32_t g = first; g < end; ++g) cl[g - first] = out.glyphs[g].start;
    std::vector<std::uint32_t> cluster_end(end - first);
    std::uint32_t next = static_cast<std::uint32_t>(len);
    // Walking backwards, a cluster ends where the next different cluster starts, or at the
    // paragraph end: clusters 0, 0, 3, 5 in a 7-byte paragraph end at 3, 3, 5 and 7. The max keeps
    // each end after its start.
    for (std::uint32_t g = end; g-- > first;) {
      const std::uint32_t c = cl[g - first];
      if (g + 1 < end && cl[g + 1 - first] != c) next = cl[g + 1 - first];
      cluster_end[g - first] = std::max(next, c + 1);
    }
    float pen = 0;
    for (std::uint32_t g = first; g < end; ++g) {
      auto& glyph = out.glyphs[g];
      const std::uint32_t c = cl[g - first];
      const std::uint32_t c_end = cluster_end[g - first];
      const bool cluster_first = g == first || cl[g - 1 - first] != c;
      const bool cluster_last = g + 1 == end || cl[g + 1 - first] != c;
      // Spacing goes after the last glyph of a cluster only, so a base with its marks widens once.
      if (cluster_last) glyph.advance += spacing;
      // breaks[c − 1] is the value after the byte before the cluster, so only a cluster's first
      // glyph can allow a break, and never at the paragraph start.
      glyph.break_before =
          cluster_first && c > 0 &&
          (breaks[c - 1] == LINEBREAK_ALLOWBREAK || breaks[c - 1] == LINEBREAK_MUSTBREAK);
      std::int32_t at = static_cast<std::int32_t>(c);
      UChar32 ch;
      U8_NEXT(p, at, len, ch);
      // Whitespace is judged by the cluster's first character.
      glyph.space = ch >= 0 && u_isUWhiteSpace(ch);
      // pen restarts at 0 for each paragraph and includes the added spacing.
      glyph.pen = pen;
      pen += glyph.advance;
      // The paragraph offsets become source byte offsets: the start of the source character behind
      // the cluster's first shown byte and the end of the one behind its last; the min keeps that
      // last index inside the paragraph.
      glyph.start = shown.src_start[para_start + c];
      glyph.end = shown.src_end[para_start +
                                std::min<std::size_t>(c_end, static_cast<std::size_t>(len)) - 1];
    }
    para.end_glyph = end;
    out.paragraphs.push_back(para);
    if (nl == std::string::npos) break;
    para_start = nl + 1;
  }
}

}  // namespace qm_ui
