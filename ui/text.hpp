#pragma once
// Text as the rest of the toolkit sees it: the fonts, the format of a text, and the cache of
// laid-out texts with the three questions asked of them (size at a wrap width, glyph places,
// caret place).
//
// Faces are read with FreeType (which also reads WOFF2) and shaped with HarfBuzz; lines break
// where libunibreak allows; upper case is ICU's full mapping. Only registered faces exist:
// a character the chosen face lacks is taken from another registered face that has it.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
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
  float size = 16.0f;           // logical units
  float line_height = 1.2f;     // multiple of the size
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
  std::uint8_t flags = 0;  // synthesised bold or italic (never set: faces are used as they are)
  std::uint8_t x_bin = 0;  // horizontal sub-pixel bin: a quarter pixel each
  std::uint8_t y_bin = 0;  // vertical sub-pixel bin: a quarter pixel each
  auto operator<=>(const GlyphKey&) const = default;
};

// Sub-pixel bins per pixel in each direction.
inline constexpr int kSubpixelBins = 4;

// One face in the font database, as registered.
struct FaceInfo {
  std::string family;  // the typographic family when the face names one, else its family
  std::uint16_t weight = 400;
  bool italic = false;
};

// The text system. Fonts are registered before the Ui that owns it is made; afterwards it is
// used by one thread at a time.
class UiFonts {
 public:
  UiFonts();
  ~UiFonts();
  UiFonts(UiFonts&&) noexcept;
  UiFonts& operator=(UiFonts&&) noexcept;

  // Loads every face of the file (TrueType, OpenType, WOFF or WOFF2, collections too). A file
  // without a readable face adds nothing; a warning is logged.
  void add_font(std::vector<std::uint8_t> bytes);
  // The number of faces registered.
  std::size_t font_count() const;
  FaceInfo face_info(std::uint32_t face) const;

  // The face a family and weight select: the family's upright faces matched by weight the way
  // CSS does (400 tries up to 500 first, above 500 tries heavier first, below 400 lighter
  // first). Several faces of one family and weight (a font split by character range) all
  // serve; this is the first registered.
  std::optional<std::uint32_t> match(std::string_view family, std::uint16_t weight) const;

  // The coverage of a glyph, placed relative to its pen position (top measured upwards), for
  // the atlas; a 0 × 0 mask for a glyph with an empty image (a space); none when the key names
  // no glyph of a registered face.
  std::optional<RasterMask> glyph_mask(const GlyphKey& key);

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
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

// The atlas entries a paint of a layout's glyphs used (ui/atlas.hpp), one per glyph, kept for
// the next paint of the same glyphs: they hold while the atlas generation they were made at
// does, so an unchanged text is painted without asking the atlas again.
struct MaskRun {
  bool complete = false;         // every glyph got an entry
  std::uint64_t generation = 0;  // the atlas generation the entries belong to
  std::uint32_t sigma_bits = 0;  // glows: the blur the masks were made for
  std::uint32_t drawn = 0;       // entries with a mask
  std::uint64_t serial = 0;      // names this filling of the entries: new each time they are made
  std::uint64_t stamped = 0;     // the atlas frame stamp the entries were last marked used at
  std::vector<std::uint32_t> entries;
};

class TextLayout {
 public:
  TextLayout();
  ~TextLayout();
  TextLayout(TextLayout&&) noexcept;
  TextLayout& operator=(TextLayout&&) noexcept;

  // (width, height) in physical pixels: the widest line and the last line's bottom.
  std::array<float, 2> measure(const UiFonts& fonts, bool wrap, float width);
  // The glyphs in line order; spaces included (they have empty masks).
  std::vector<GlyphPlacement> glyphs(const UiFonts& fonts, bool wrap, float width);
  // The same glyphs, kept with the layout: valid until the next call with another wrap state.
  std::span<const GlyphPlacement> placements(const UiFonts& fonts, bool wrap, float width);
  // What the last paint of the current placements drew with: the glyphs' and the glows'
  // masks. Emptied whenever the placements change.
  MaskRun& glyph_masks() { return glyph_masks_; }
  MaskRun& glow_masks() { return glow_masks_; }
  // `text` is the text the layout was made from (before upper-casing); `index` a byte index
  // on a character boundary of it, past the end meaning the end. Uses the wrap state last
  // applied.
  CaretPlace caret(std::string_view text, std::uint64_t index) const;

  std::uint64_t stamp = 0;
  std::uint64_t shapes = 0;     // how often the text was shaped (once, when made)
  std::uint64_t relayouts = 0;  // how often lines were broken again for a new wrap state

  struct Shaped;

 private:
  friend class TextLayoutCache;
  void apply_wrap(bool wrap, float width);

  std::unique_ptr<Shaped> shaped_;
  std::vector<GlyphPlacement> placements_;
  bool placed_ = false;  // placements_ belong to the current lines
  MaskRun glyph_masks_;
  MaskRun glow_masks_;
};

class TextLayoutCache {
 public:
  // Shapes and inserts the text when its key is new; stamps it either way. The reference stays
  // valid until `retain` drops the entry.
  TextLayout& get(const UiFonts& fonts, std::string_view text, const TextFormat& format,
                  float scale, std::uint64_t stamp);
  // Drops every layout not used with `stamp`.
  void retain(std::uint64_t stamp);
  std::size_t size() const { return layouts_.size(); }

 private:
  // Floats are compared by their bits, so that every value (a NaN too) orders strictly.
  struct Shape {
    std::uint32_t size, line_height, letter_spacing, scale;
    std::uint16_t weight;
    std::uint8_t upper, centred, family;
    auto operator<=>(const Shape&) const = default;
  };
  struct Key {
    std::string text;  // before upper-casing
    Shape shape;
  };
  struct KeyView {
    std::string_view text;
    Shape shape;
  };
  struct Less {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      const int c = std::string_view(a.text).compare(std::string_view(b.text));
      return c != 0 ? c < 0 : a.shape < b.shape;
    }
  };
  std::map<Key, TextLayout, Less> layouts_;
};

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view text);

// A UTF-8 character boundary at or below `i` (clamped to the text).
std::size_t floor_boundary(std::string_view text, std::size_t i);

}  // namespace qm_ui
