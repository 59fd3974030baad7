// The one part of the water's looks that touches the device.
#include <algorithm>
#include <cstddef>

#include "base/assert.hpp"
#include "platform/gpu/gpu.hpp"
#include "render/lights/water_look.hpp"

namespace qm_render::water_look {

qm_gpu::TextureView texture_with_mips(qm_gpu::Device& device, qm_gpu::Queue& queue,
                                      std::string_view label, qm_gpu::TextureFormat format,
                                      std::span<const std::uint8_t> base,
                                      std::uint32_t bytes_per_texel) {
  const std::size_t expected = std::size_t{kSide} * kSide * bytes_per_texel;
  QM_ASSERT(base.size() == expected, "the base of {} holds {} bytes, not {} ({} a texel)", label,
            base.size(), expected, bytes_per_texel);
  const auto chain = mip_chain(base, kSide, bytes_per_texel);
  const qm_gpu::Texture texture = device.create_texture({
      .label = std::string(label),
      .size = {kSide, kSide, 1},
      .mip_level_count = static_cast<std::uint32_t>(chain.size()),
      .format = format,
      .usage = qm_gpu::TextureUsage::CopyDst | qm_gpu::TextureUsage::TextureBinding,
  });
  for (std::uint32_t level = 0; level < chain.size(); ++level) {
    const std::uint32_t side = std::max(kSide >> level, 1u);
    // Queue writes take rows packed, with no 256-byte alignment.
    queue.write_texture(
        {.texture = texture, .mip_level = level}, std::as_bytes(std::span(chain[level])),
        {.bytes_per_row = side * bytes_per_texel, .rows_per_image = side}, {side, side, 1});
  }
  return texture.create_view();
}

}  // namespace qm_render::water_look
