/*
 * Turns clip rectangles and quads into a UiDrawList's quads and batches. Clips round to
 * whole-pixel scissors, cached by their bit pattern so that runs under one clip skip the rounding.
 * push and extend then lengthen the last batch when its scissor and image allow, or open a new
 * one, and write quads from size() on, so a rewound list reuses its storage.
 */
#include "ui/draw_list.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "ui/round.hpp"

namespace qm_ui {

namespace {
std::uint32_t to_u32(float v) {
  // Values too large for 32 bits saturate instead of overflowing the cast.
  if (!(v > 0.0f)) return 0;  // negative or not a number
  if (v >= 4294967040.0f) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}
}  // namespace

namespace {
// A clip in whole pixels: left, top, right, bottom.
struct Scissor {
  std::uint32_t x, y, r, b;
  bool empty() const { return r - x == 0 || b - y == 0; }
  bool same_as(const UiDrawBatch& batch) const {
    return batch.clip_x == x && batch.clip_y == y && batch.clip_width == r - x &&
           batch.clip_height == b - y;
  }
};

Scissor scissor(const ClipRect& clip) {
  const float left = round_pixel(std::max(clip[0], 0.0f));
  const float top = round_pixel(std::max(clip[1], 0.0f));
  // Right and bottom are held at or past left and top, so sizes never go negative and a clip lying
  // wholly above or left of the origin becomes empty.
  const float right = std::max(round_pixel(clip[0] + clip[2]), left);
  const float bottom = std::max(round_pixel(clip[1] + clip[3]), top);
  return {to_u32(left), to_u32(top), to_u32(right), to_u32(bottom)};
}
}  // namespace

std::array<std::uint32_t, 4> UiDrawList::scissor_of(const ClipRect& clip) {
  const auto bits = std::bit_cast<std::array<std::uint32_t, 4>>(clip);
  if (!has_last_clip_ || bits != last_clip_bits_) {
    const Scissor sc = scissor(clip);
    has_last_clip_ = true;
    last_clip_bits_ = bits;
    last_scissor_ = {sc.x, sc.y, sc.r, sc.b};
  }
  return last_scissor_;
}

bool UiDrawList::extend(const ClipRect& clip, std::uint32_t count) {
  const auto [sx, sy, sr, sb] = scissor_of(clip);
  const Scissor sc{sx, sy, sr, sb};
  if (sc.empty()) return false;
  if (count == 0) return true;
  const std::uint32_t first = size();
  // Grows only when needed: quads past size() from the last paint stay for the caller to keep.
  if (quads.size() < first + std::size_t{count}) quads.resize(first + std::size_t{count});
  if (!batches.empty() && sc.same_as(batches.back()))
    batches.back().end = first + count;  // a batch that had an image keeps it
  else
    batches.push_back({0, 0, sc.x, sc.y, sc.r - sc.x, sc.b - sc.y, first, first + count});
  return true;
}

void UiDrawList::push(const ClipRect& clip, std::uint32_t image_tag, std::uint32_t image_slot,
                      const Quad& quad) {
  const auto [x, y, r, b] = scissor_of(clip);
  const Scissor sc{x, y, r, b};
  if (sc.empty()) return;
  const std::uint32_t at = size();
  if (at < quads.size())
    quads[at] = quad;
  else
    quads.push_back(quad);
  const std::uint32_t count = at + 1;
  if (!batches.empty()) {
    UiDrawBatch& last = batches.back();
    if (sc.same_as(last)) {
      if (image_tag == 0) {
        last.end = count;
        return;
      }
      // An image joins a batch that had none or that samples the same slot; a different slot under
      // the same clip opens a new batch.
      if (last.image_tag == 0 || last.image_slot == image_slot) {
        last.end = count;
        last.image_tag = 1;
        last.image_slot = image_slot;
        return;
      }
    }
  }
  batches.push_back({image_tag, image_tag ? image_slot : 0, x, y, r - x, b - y, count - 1, count});
}

}  // namespace qm_ui
