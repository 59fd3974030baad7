#pragma once
// Small records the post chain's parts share.

#include <cstdint>
#include <optional>

#include "platform/gpu/gpu.hpp"

namespace qm_render {

struct Extent2 {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Extent2&) const = default;
};

using TimestampWrites = std::optional<qm_gpu::PassTimestampWrites>;

// A texture and its default view.
struct Texture2 {
  qm_gpu::Texture texture;
  qm_gpu::TextureView view;
};

}  // namespace qm_render
