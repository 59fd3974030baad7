#include "ui/draw_list.hpp"

#include <algorithm>
#include <cmath>

namespace qm_ui {

namespace {
std::uint32_t to_u32(float v) {
  if (!(v > 0.0f)) return 0;  // negative or not a number
  if (v >= 4294967040.0f) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}
}  // namespace

Vec4 premultiply(const Rgba& c, float opacity) {
  const float a = c[3] * opacity;
  return {c[0] * a, c[1] * a, c[2] * a, a};
}

void UiDrawList::push(const ClipRect& clip, std::uint32_t image_tag, std::uint32_t image_slot,
                      const Quad& quad) {
  const float left = std::round(std::max(clip[0], 0.0f));
  const float top = std::round(std::max(clip[1], 0.0f));
  const float right = std::max(std::round(clip[0] + clip[2]), left);
  const float bottom = std::max(std::round(clip[1] + clip[3]), top);
  const std::uint32_t x = to_u32(left), y = to_u32(top);
  const std::uint32_t r = to_u32(right), b = to_u32(bottom);
  if (r - x == 0 || b - y == 0) return;
  quads.push_back(quad);
  const auto count = static_cast<std::uint32_t>(quads.size());
  if (!batches.empty()) {
    UiDrawBatch& last = batches.back();
    const bool same_clip = last.clip_x == x && last.clip_y == y && last.clip_width == r - x &&
                           last.clip_height == b - y;
    if (same_clip) {
      if (image_tag == 0) {
        last.end = count;
        return;
      }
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
