#pragma once
// Checks and Vulkan regions for copies between buffers and textures, shared by the queue's
// writes and the encoder's copies.

#include <optional>
#include <string>

#include "platform/gpu/vk/internal.hpp"

namespace qm_gpu::detail {

// Whether `layout` describes `size` texels of `format` inside `buffer_size` bytes; with
// `aligned_rows`, rows must also start at multiples of kCopyBytesPerRowAlignment.
std::optional<std::string> check_texel_layout(const TexelCopyBufferLayout& layout,
                                              TextureFormat format, const Extent3d& size,
                                              std::uint64_t buffer_size, bool aligned_rows);
// Whether the region lies inside the texture's mip level and layers.
std::optional<std::string> check_texture_region(const TextureImpl& texture,
                                                const TexelCopyTextureInfo& info,
                                                const Extent3d& size);
VkBufferImageCopy image_copy_region(const TexelCopyBufferLayout& layout, const TextureImpl& texture,
                                    const TexelCopyTextureInfo& info, const Extent3d& size);
// The extent Vulkan takes for a checked copy of `size`: copies of block-compressed levels are
// given in whole blocks (WebGPU's rule), but Vulkan ends one that reaches a level's padded edge
// at the level's own edge (a 2x2 level is copied as 2x2, not as its 4x4 block).
VkExtent3D vulkan_copy_extent(const TextureImpl& texture, const TexelCopyTextureInfo& info,
                              const Extent3d& size);

}  // namespace qm_gpu::detail
