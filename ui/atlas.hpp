#pragma once
// The atlas of glyph, glow and icon masks as the paint walk sees it. A stand-in: it keeps the
// frame stamp and the uploads list and makes no masks yet, so glyphs and icons draw nothing.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "ui/text.hpp"

namespace qm_ui {

struct AtlasUpload {
  std::vector<std::uint8_t> bytes;  // width × height coverage bytes, row by row
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct AtlasMask {
  std::uint64_t stamp = 0;
  float uv[4] = {0, 0, 0, 0};  // left, top, right, bottom in atlas texels
  std::int32_t left = 0;       // placement; top is measured upwards from the pen position
  std::int32_t top = 0;
  float width = 0;  // drawn size in pixels
  float height = 0;
};

class UiAtlas {
 public:
  static constexpr std::uint32_t kSide = 2048;

  void advance_frame() { ++stamp_; }
  std::uint64_t frame_stamp() const { return stamp_; }
  std::vector<AtlasUpload> take_uploads() { return std::exchange(uploads_, {}); }

  // Masks for the paint walk; none while nothing can be rasterised.
  std::optional<AtlasMask> glyph(const GlyphKey&) { return std::nullopt; }
  std::optional<AtlasMask> glow(const GlyphKey&, float) { return std::nullopt; }
  std::optional<AtlasMask> icon(std::uint8_t, std::uint32_t) { return std::nullopt; }
  std::optional<AtlasMask> path(std::uint32_t, std::uint32_t, std::uint64_t) { return std::nullopt; }

 private:
  std::uint64_t stamp_ = 0;
  std::vector<AtlasUpload> uploads_;
};

}  // namespace qm_ui
