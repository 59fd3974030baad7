#pragma once
// The draw list a rebuild hands the UI pass: instanced quads in physical pixels with
// premultiplied sRGB colours, cut into batches that share one clip rectangle and one image.

#include <array>
#include <cstdint>
#include <vector>

#include "ui/text.hpp"

namespace qm_ui {

inline constexpr float KIND_BOX = 0;
inline constexpr float KIND_SHADOW = 1;
inline constexpr float KIND_MASK = 2;
inline constexpr float KIND_RING = 3;
inline constexpr float KIND_IMAGE = 4;

using Vec4 = std::array<float, 4>;

// One GPU instance: ten four-float vectors, read by the "ui" program at locations 0 to 9.
struct Quad {
  Vec4 rect{};
  Vec4 radii{};
  Vec4 fill{};
  Vec4 fill_end{};
  Vec4 border{};
  Vec4 rule{};
  Vec4 widths{};
  Vec4 uv{};
  Vec4 params{};
  Vec4 gradient{};
  bool operator==(const Quad&) const = default;
};
static_assert(sizeof(Quad) == 160, "the quad is a GPU record of 160 bytes");

struct UiDrawBatch {
  std::uint32_t image_tag = 0;  // 1: samples the registry image in image_slot
  std::uint32_t image_slot = 0;
  std::uint32_t clip_x = 0;
  std::uint32_t clip_y = 0;
  std::uint32_t clip_width = 0;
  std::uint32_t clip_height = 0;
  std::uint32_t first = 0;
  std::uint32_t end = 0;
  bool operator==(const UiDrawBatch&) const = default;
};

using ClipRect = std::array<float, 4>;  // x, y, width, height

struct UiDrawList {
  std::vector<Quad> quads;
  std::vector<UiDrawBatch> batches;

  void clear() {
    quads.clear();
    batches.clear();
  }
  // The quads drawn: all of `quads`, except during a paint over the last one.
  std::uint32_t size() const { return batches.empty() ? 0 : batches.back().end; }
  // Starts a paint over the last one. Its quads stay where they lie until written over, so that
  // a run that repeats the last paint's at the same place can be kept without writing it again
  // (`extend`); finish() drops what this paint did not reach.
  void rewind() { batches.clear(); }
  void finish() { quads.resize(size()); }
  // Adds a quad under a clip (dropped when the clip rounds to nothing) and keeps the batches.
  void push(const ClipRect& clip, std::uint32_t image_tag, std::uint32_t image_slot,
            const Quad& quad);
  // Opens a run of `count` quads without an image under one clip, batched as `count` pushes
  // would be. True when the clip holds pixels: quads[first, first + count), first being size()
  // before the call, then exist for the caller to fill (or to keep, when they are the last
  // paint's run at the same place); false when the clip rounds to nothing: the run is empty.
  bool extend(const ClipRect& clip, std::uint32_t count);

 private:
  // The last clip in whole pixels (left, top, right, bottom): siblings share their clip.
  std::array<std::uint32_t, 4> scissor_of(const ClipRect& clip);
  std::array<std::uint32_t, 4> last_clip_bits_{};
  std::array<std::uint32_t, 4> last_scissor_{};
  bool has_last_clip_ = false;
};

// A colour premultiplied by its alpha under an accumulated opacity.
inline Vec4 premultiply(const Rgba& c, float opacity) {
  const float a = c[3] * opacity;
  return {c[0] * a, c[1] * a, c[2] * a, a};
}

}  // namespace qm_ui
