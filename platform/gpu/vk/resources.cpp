// Buffers, textures, views, samplers, bind groups, layouts, shader modules, pipelines and
// query sets. Each creation call checks its descriptor first, one rule per guard, and only
// then reaches Vulkan.
//
// Sections: destructors; texel copies; Buffer; Texture; Sampler; Bind group layouts and bind
// groups; Shader modules; Pipelines (constants; pipelines against their shaders; a render
// pipeline in named steps); Query sets; Queue texture writes.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>

#include <fmt/format.h>

#include "base/log.hpp"
#include "platform/gpu/vk/internal.hpp"
#include "platform/gpu/vk/texel_copy.hpp"
#include "platform/wgsl/translate.hpp"

namespace qm_gpu {
namespace detail {

// ---- destructors: each object releases its Vulkan handles; submitted work keeps a
// reference to what it uses, so by now nothing on the device uses them.

BufferImpl::~BufferImpl() {
  // A buffer without a core has no handles to release. The buffer is destroyed before its memory
  // goes back to the allocator, so the range is never handed out again while still bound.
  if (!core) return;
  if (buffer) vkDestroyBuffer(core->device, buffer, nullptr);
  core->allocator->free(memory);
}

// A texture not marked owned releases neither its image nor its memory here. As with buffers, the
// image is destroyed before its memory is given back.
TextureImpl::~TextureImpl() {
  if (!core || !owned) return;
  if (image) vkDestroyImage(core->device, image, nullptr);
  core->allocator->free(memory);
}

TextureViewImpl::~TextureViewImpl() {
  if (core && view) vkDestroyImageView(core->device, view, nullptr);
}
SamplerImpl::~SamplerImpl() {
  if (core && sampler) vkDestroySampler(core->device, sampler, nullptr);
}
// The layout's kept sets are freed while its handle is still alive; once it is destroyed, a new
// layout could receive the same handle value and would otherwise inherit those sets.
BindGroupLayoutImpl::~BindGroupLayoutImpl() {
  if (!core || !layout) return;
  core->descriptors->forget(layout);
  vkDestroyDescriptorSetLayout(core->device, layout, nullptr);
}
// The set goes to the DescriptorAllocator, which may keep it for the next bind group of the same
// layout instead of freeing it.
BindGroupImpl::~BindGroupImpl() {
  if (core && descriptors.set) core->descriptors->free(descriptors);
}
PipelineLayoutImpl::~PipelineLayoutImpl() {
  if (core && layout) vkDestroyPipelineLayout(core->device, layout, nullptr);
}
// module is the one module of SPIR-V source; WGSL source instead gives each entry point a Vulkan
// module of its own in own, and both kinds are released.
ShaderModuleImpl::~ShaderModuleImpl() {
  if (core && module) vkDestroyShaderModule(core->device, module, nullptr);
  for (const auto& e : entry_points)
    if (core && e.own) vkDestroyShaderModule(core->device, e.own, nullptr);
}
RenderPipelineImpl::~RenderPipelineImpl() {
  if (core && pipeline) vkDestroyPipeline(core->device, pipeline, nullptr);
}
ComputePipelineImpl::~ComputePipelineImpl() {
  if (core && pipeline) vkDestroyPipeline(core->device, pipeline, nullptr);
}
QuerySetImpl::~QuerySetImpl() {
  if (core && pool) vkDestroyQueryPool(core->device, pool, nullptr);
}

// A linear scan over the entries; null when the layout has no such binding, which the bind group
// and pipeline checks turn into their messages.
const BindGroupLayoutEntry* BindGroupLayoutImpl::find(std::uint32_t binding) const {
  for (const auto& e : entries) {
    if (e.binding == binding) return &e;
  }
  return nullptr;
}

namespace {

// Objects of a size come one after another from slabs, in the order they are made, and a freed
// one serves the next of its size; the memory stays with the pool.
class LinePool {
 public:
  static constexpr std::size_t kSlabBytes = 256 * 1024;
  // Each line count has its own free list at index lines - 1; a freed block of that count is
  // reused first, otherwise the block is cut from the current slab. The count must lie in
  // 1..kPooledLines, which take_lines ensures.
  void* take(std::size_t lines) {
    std::lock_guard guard(mutex_);
    std::vector<void*>& list = free_[lines - 1];
    if (!list.empty()) {
      void* block = list.back();
      list.pop_back();
      return block;
    }
    const std::size_t bytes = lines * kCacheLine;
    // A slab tail shorter than the request is left unused and a fresh cache-line-aligned slab
    // starts, so the bump pointer only moves forward; slabs are never freed.
    if (static_cast<std::size_t>(end_ - next_) < bytes) {
      next_ = static_cast<std::byte*>(::operator new (kSlabBytes, std::align_val_t{kCacheLine}));
      end_ = next_ + kSlabBytes;
    }
    void* block = next_;
    next_ += bytes;
    return block;
  }
  // Nothing is freed: the block waits on its line count's list, so it must come back with the same
  // count it was taken with.
  void give(void* block, std::size_t lines) {
    std::lock_guard guard(mutex_);
    free_[lines - 1].push_back(block);
  }

 private:
  std::mutex mutex_;
  std::array<std::vector<void*>, kPooledLines> free_;
  std::byte* next_ = nullptr;
  std::byte* end_ = nullptr;
};

LinePool& line_pool() {
  static LinePool* pool = new LinePool();  // never destroyed: objects may outlive statics
  return *pool;
}

// Whole cache lines, rounded up, with at least one so that a zero-byte object still gets a block
// of its own.
std::size_t lines_of(std::size_t bytes) {
  return std::max<std::size_t>((bytes + kCacheLine - 1) / kCacheLine, 1);
}

}  // namespace

// Objects longer than kPooledLines lines bypass the pool and use aligned operator new; give_lines
// must be passed the same byte count so that it takes the same path and the same list.
void* take_lines(std::size_t bytes) {
  const std::size_t lines = lines_of(bytes);
  if (lines > kPooledLines) return ::operator new (bytes, std::align_val_t{kCacheLine});
  return line_pool().take(lines);
}

void give_lines(void* memory, std::size_t bytes) {
  const std::size_t lines = lines_of(bytes);
  // Sized, aligned delete matching the aligned new in take_lines.
  if (lines > kPooledLines) return ::operator delete (memory, bytes, std::align_val_t{kCacheLine});
  line_pool().give(memory, lines);
}

namespace {

// Every creation call starts here: the object is tied to the device's core and a weak reference to
// the device, and it is returned to the caller even when a later check fails, with valid left
// unset.
template <class T>
std::shared_ptr<T> make_object(DeviceImpl& d, const std::string& label) {
  auto o = make_lined<T>();
  o->core = d.core;
  o->device = d.weak_from_this();
  o->label = label;
  return o;
}

// The end of a message on a failed allocation: why, when it is not plain lack of memory.
std::string memory_failure(VkResult r) {
  if (r == VK_ERROR_TOO_MANY_OBJECTS) return ": the device's memory allocations are all in use";
  if (r == VK_ERROR_OUT_OF_DEVICE_MEMORY || r == VK_ERROR_OUT_OF_HOST_MEMORY) return "";
  return fmt::format(" ({})", vk_result_name(r));
}

// The sample type a format is read with by nature; formats not listed read as filterable float.
TextureSampleType natural_sample_type(TextureFormat f) {
  switch (f) {
    case TextureFormat::R8Uint:
    case TextureFormat::R32Uint: return TextureSampleType::Uint;
    case TextureFormat::Depth32Float: return TextureSampleType::Depth;
    case TextureFormat::R32Float:
    case TextureFormat::Rgba32Float: return TextureSampleType::UnfilterableFloat;
    default: return TextureSampleType::Float;
  }
}

// An exact match fits, as does an unfilterable-float layout holding a float or depth format:
// Depth32Float fits a depth or unfilterable-float layout, while R32Float fits only
// unfilterable-float and never a float one.
bool sample_type_fits(TextureSampleType layout, TextureFormat format) {
  const TextureSampleType natural = natural_sample_type(format);
  if (layout == natural) return true;
  if (layout == TextureSampleType::UnfilterableFloat) {
    return natural == TextureSampleType::Float || natural == TextureSampleType::Depth;
  }
  return false;
}

bool is_integer(TextureFormat f) {
  return f == TextureFormat::R8Uint || f == TextureFormat::R32Uint;
}

// Transfer source and destination are always set: create_texture zeroes every new image with a
// clear or a buffer copy, and texel copies read and write images through transfers.
VkImageUsageFlags vk_texture_usage(TextureUsages u) {
  VkImageUsageFlags out = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  if (u.contains(TextureUsage::TextureBinding)) out |= VK_IMAGE_USAGE_SAMPLED_BIT;
  if (u.contains(TextureUsage::StorageBinding)) out |= VK_IMAGE_USAGE_STORAGE_BIT;
  return out;
}

// Only optimal-tiling features are read because every image here is created with optimal tiling.
VkFormatFeatureFlags format_features(const DeviceCore& core, TextureFormat f) {
  VkFormatProperties props;
  vkGetPhysicalDeviceFormatProperties(core.physical, to_vk(f), &props);
  return props.optimalTilingFeatures;
}

VkSamplerAddressMode to_vk(AddressMode m) {
  switch (m) {
    case AddressMode::ClampToEdge: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    case AddressMode::Repeat: return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    case AddressMode::MirrorRepeat: return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
  }
  return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
}

VkFilter to_vk(FilterMode m) {
  return m == FilterMode::Linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
}

// Anything that is not a buffer, sampler or sampled texture is taken as a storage texture; a
// dynamic offset picks the dynamic buffer types.
VkDescriptorType descriptor_type(const BindGroupLayoutEntry& e) {
  if (auto* b = std::get_if<BufferBindingLayout>(&e.type)) {
    if (b->type == BufferBindingType::Uniform) {
      return b->has_dynamic_offset ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC
                                   : VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    }
    return b->has_dynamic_offset ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC
                                 : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  }
  if (std::holds_alternative<SamplerBindingLayout>(e.type)) return VK_DESCRIPTOR_TYPE_SAMPLER;
  if (std::holds_alternative<TextureBindingLayout>(e.type)) return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
  return VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
}

VkShaderStageFlags vk_stages(ShaderStages s) {
  VkShaderStageFlags out = 0;
  if (s.contains(ShaderStage::Vertex)) out |= VK_SHADER_STAGE_VERTEX_BIT;
  if (s.contains(ShaderStage::Fragment)) out |= VK_SHADER_STAGE_FRAGMENT_BIT;
  if (s.contains(ShaderStage::Compute)) out |= VK_SHADER_STAGE_COMPUTE_BIT;
  return out;
}

// Joins every field of an entry into text; a layout's key is these keys in binding order, so two
// layouts whose sorted entries match field for field get the same key.
std::string entry_key(const BindGroupLayoutEntry& e) {
  std::string key =
      fmt::format("{}:{}:{}:{}:", e.binding, e.visibility.bits(), e.count, e.type.index());
  std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, BufferBindingLayout>) {
          key += fmt::format("{}{}{}", static_cast<int>(t.type), t.has_dynamic_offset,
                             t.min_binding_size);
        } else if constexpr (std::is_same_v<T, SamplerBindingLayout>) {
          key += fmt::format("{}", static_cast<int>(t.type));
        } else if constexpr (std::is_same_v<T, TextureBindingLayout>) {
          key += fmt::format("{}{}{}", static_cast<int>(t.sample_type),
                             static_cast<int>(t.view_dimension), t.multisampled);
        } else {
          key += fmt::format("{}{}{}", static_cast<int>(t.access), static_cast<int>(t.format),
                             static_cast<int>(t.view_dimension));
        }
      },
      e.type);
  return key + ";";
}

// One level per bit of the larger side: 256 gives 9 levels (256 down to 1), 300 gives 9 as well,
// and 1 gives 1.
std::uint32_t max_mips(std::uint32_t w, std::uint32_t h) {
  return static_cast<std::uint32_t>(std::bit_width(std::max(w, h)));
}

}  // namespace

// Queries through the *2 entry points so that the driver's dedicated-allocation wishes come back
// too; wanted and preferred flags are left as the caller set them.
void buffer_requirements(const DeviceCore& core, VkBuffer buffer, MemoryRequest& request) {
  VkMemoryDedicatedRequirements dedicated{.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS};
  VkMemoryRequirements2 req{.sType = VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2, .pNext = &dedicated};
  VkBufferMemoryRequirementsInfo2 info{.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_REQUIREMENTS_INFO_2,
                                       .buffer = buffer};
  vkGetBufferMemoryRequirements2(core.device, &info, &req);
  request.requirements = req.memoryRequirements;
  request.tiling = Tiling::Linear;
  request.dedicated = dedicated.prefersDedicatedAllocation || dedicated.requiresDedicatedAllocation;
  request.buffer = buffer;
}

// The image counterpart of buffer_requirements: images are of the optimal-tiling kind for the
// granularity rule between neighbouring resources in a block.
void image_requirements(const DeviceCore& core, VkImage image, MemoryRequest& request) {
  VkMemoryDedicatedRequirements dedicated{.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS};
  VkMemoryRequirements2 req{.sType = VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2, .pNext = &dedicated};
  VkImageMemoryRequirementsInfo2 info{.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2,
                                      .image = image};
  vkGetImageMemoryRequirements2(core.device, &info, &req);
  request.requirements = req.memoryRequirements;
  request.tiling = Tiling::Optimal;
  request.dedicated = dedicated.prefersDedicatedAllocation || dedicated.requiresDedicatedAllocation;
  request.image = image;
}

// ---- texel copies

std::optional<std::string> check_texel_layout(const TexelCopyBufferLayout& layout,
                                              TextureFormat format, const Extent3d& size,
                                              std::uint64_t buffer_size, bool aligned_rows) {
  // Returns the first broken rule as a message, or none; rows and row bytes are counted in whole
  // blocks of the format, so the checks hold for compressed formats too.
  const FormatInfo fi = format_info(format);
  if (size.width % fi.block_width != 0 || size.height % fi.block_height != 0) {
    return fmt::format("copy size {}x{} is not a whole number of {}x{} blocks of {}", size.width,
                       size.height, fi.block_width, fi.block_height, to_string(format));
  }
  const std::uint64_t rows = size.height / fi.block_height;
  const std::uint64_t row_bytes = std::uint64_t{size.width / fi.block_width} * fi.block_bytes;
  const std::uint64_t layers = size.depth_or_array_layers;
  if (layout.offset % fi.block_bytes != 0) {
    return fmt::format("buffer offset {} is not a multiple of the {}-byte block of {}",
                       layout.offset, fi.block_bytes, to_string(format));
  }
  // A single row of a single layer needs no pitch, so bytes_per_row may be left out only then.
  if (!layout.bytes_per_row && (rows > 1 || layers > 1)) {
    return std::string("bytes_per_row is needed for a copy of more than one row");
  }
  if (layout.bytes_per_row) {
    if (aligned_rows && *layout.bytes_per_row % kCopyBytesPerRowAlignment != 0) {
      return fmt::format("bytes_per_row {} is not a multiple of {}", *layout.bytes_per_row,
                         kCopyBytesPerRowAlignment);
    }
    if (*layout.bytes_per_row < row_bytes) {
      return fmt::format("bytes_per_row {} is less than the {} bytes of a row",
                         *layout.bytes_per_row, row_bytes);
    }
  }
  // rows_per_image may likewise be left out only for a copy of one layer.
  if (!layout.rows_per_image && layers > 1) {
    return std::string("rows_per_image is needed for a copy of more than one layer");
  }
  if (layout.rows_per_image && *layout.rows_per_image < rows) {
    return fmt::format("rows_per_image {} is less than the {} rows of the copy",
                       *layout.rows_per_image, rows);
  }
  // An empty copy reads nothing, so it passes whatever offset and buffer size it has.
  if (rows == 0 || layers == 0 || row_bytes == 0) return std::nullopt;
  const std::uint64_t bpr = layout.bytes_per_row.value_or(static_cast<std::uint32_t>(row_bytes));
  const std::uint64_t rpi = layout.rows_per_image.value_or(static_cast<std::uint32_t>(rows));
  // The last row of the last layer needs only its own bytes, not a whole pitch: with bytes_per_row
  // 256, rows_per_image 4, 4 rows of 64 bytes and 2 layers, needed is 256·4·1 + 256·3 + 64 = 1,856
  // bytes.
  const std::uint64_t needed = bpr * rpi * (layers - 1) + bpr * (rows - 1) + row_bytes;
  // Testing the offset first keeps buffer_size - offset from wrapping below zero.
  if (layout.offset > buffer_size || needed > buffer_size - layout.offset) {
    return fmt::format("the copy needs bytes {}..{}, beyond the {} bytes available", layout.offset,
                       layout.offset + needed, buffer_size);
  }
  return std::nullopt;
}

// Checks a copy region against one mip level of the texture and returns the first broken rule; the
// 64-bit sums keep origin plus size from overflowing.
std::optional<std::string> check_texture_region(const TextureImpl& t,
                                                const TexelCopyTextureInfo& info,
                                                const Extent3d& size) {
  const std::string what = name_of("texture", t.label);
  if (t.destroyed) return fmt::format("{} is destroyed", what);
  if (info.mip_level >= t.mip_levels) {
    return fmt::format("mip level {} is beyond the {} levels of {}", info.mip_level, t.mip_levels,
                       what);
  }
  const FormatInfo fi = format_info(t.format);
  const std::uint64_t w = std::max<std::uint32_t>(t.size.width >> info.mip_level, 1);
  const std::uint64_t h = std::max<std::uint32_t>(t.size.height >> info.mip_level, 1);
  // Block-compressed levels are addressed in whole blocks.
  const std::uint64_t pw = (w + fi.block_width - 1) / fi.block_width * fi.block_width;
  const std::uint64_t ph = (h + fi.block_height - 1) / fi.block_height * fi.block_height;
  if (std::uint64_t{info.origin.x} + size.width > pw ||
      std::uint64_t{info.origin.y} + size.height > ph ||
      std::uint64_t{info.origin.z} + size.depth_or_array_layers > t.size.depth_or_array_layers) {
    return fmt::format("region ({}, {}, {}) + {}x{}x{} lies outside mip level {} of {} ({}x{}x{})",
                       info.origin.x, info.origin.y, info.origin.z, size.width, size.height,
                       size.depth_or_array_layers, info.mip_level, what, w, h,
                       t.size.depth_or_array_layers);
  }
  if (info.origin.x % fi.block_width != 0 || info.origin.y % fi.block_height != 0) {
    return fmt::format("origin ({}, {}) is not on a block corner of {}", info.origin.x,
                       info.origin.y, to_string(t.format));
  }
  // Multisampled textures are refused for every copy, and a depth-only aspect needs a format with
  // depth.
  if (t.samples > 1) return fmt::format("{} is multisampled and cannot be copied", what);
  if (info.aspect == TextureAspect::DepthOnly && !fi.depth) {
    return fmt::format("{} has no depth aspect", what);
  }
  return std::nullopt;
}

// Vulkan counts row length and image height in texels, the caller in bytes and rows of blocks:
// bytes_per_row 256 with 8-byte 4×4 blocks is 32 blocks, so 128 texels. A missing pitch becomes 0,
// which Vulkan reads as tightly packed.
VkBufferImageCopy image_copy_region(const TexelCopyBufferLayout& layout, const TextureImpl& t,
                                    const TexelCopyTextureInfo& info, const Extent3d& size) {
  const FormatInfo fi = format_info(t.format);
  const std::uint32_t row_texels =
      layout.bytes_per_row ? *layout.bytes_per_row / fi.block_bytes * fi.block_width : 0;
  const std::uint32_t image_rows =
      layout.rows_per_image ? *layout.rows_per_image * fi.block_height : 0;
  // The origin's z picks the first array layer; the image offset's z stays 0 and the extent's
  // depth 1 because every image here is 2D.
  return VkBufferImageCopy{.bufferOffset = layout.offset,
                           .bufferRowLength = row_texels,
                           .bufferImageHeight = image_rows,
                           .imageSubresource = {.aspectMask = aspect_of(t.format),
                                                .mipLevel = info.mip_level,
                                                .baseArrayLayer = info.origin.z,
                                                .layerCount = size.depth_or_array_layers},
                           .imageOffset = {static_cast<std::int32_t>(info.origin.x),
                                           static_cast<std::int32_t>(info.origin.y), 0},
                           .imageExtent = vulkan_copy_extent(t, info, size)};
}

// Clips the copy to the level's real size: an 8×8 copy at the origin of a 5×5 level becomes a 5×5
// extent, while a copy well inside the level keeps its size; std::min on the origin keeps the
// subtraction from wrapping.
VkExtent3D vulkan_copy_extent(const TextureImpl& t, const TexelCopyTextureInfo& info,
                              const Extent3d& size) {
  const std::uint32_t w = std::max<std::uint32_t>(t.size.width >> info.mip_level, 1);
  const std::uint32_t h = std::max<std::uint32_t>(t.size.height >> info.mip_level, 1);
  // The region was checked to lie inside the padded level, on block corners, so the origin
  // is inside the level itself.
  return {std::min(size.width, w - std::min(info.origin.x, w)),
          std::min(size.height, h - std::min(info.origin.y, h)), 1};
}

}  // namespace detail

using namespace detail;

// ---- Buffer

Buffer Device::create_buffer(const BufferDescriptor& desc) {
  // Each guard below reports a validation error and returns the buffer with valid unset; Vulkan is
  // reached only after all of them pass, and driver failures are reported by their error kind
  // instead.
  DeviceImpl& d = *impl_;
  auto b = make_object<BufferImpl>(d, desc.label);
  b->size = desc.size;
  b->usage = desc.usage;
  const std::string what = name_of("buffer", desc.label);
  auto fail = [&](std::string message) {
    d.validation(fmt::format("create_buffer: {}: {}", what, message));
    return Buffer(b);
  };
  if (desc.usage.empty()) return fail("the usage is empty");
  if (desc.size > d.limits.max_buffer_size) {
    return fail(
        fmt::format("size {} exceeds max_buffer_size {}", desc.size, d.limits.max_buffer_size));
  }
  // The usage must be a subset of map-read plus copy-dst: map-read with copy-dst passes, map-read
  // with uniform fails.
  if (desc.usage.contains(BufferUsage::MapRead) &&
      !BufferUsages::from_bits(BufferUsages(BufferUsage::MapRead).bits() |
                               BufferUsages(BufferUsage::CopyDst).bits())
           .contains(desc.usage)) {
    return fail("map-read may only be combined with copy-dst");
  }
  if (desc.usage.contains(BufferUsage::MapWrite) &&
      !(BufferUsage::MapWrite | BufferUsage::CopySrc).contains(desc.usage)) {
    return fail("map-write may only be combined with copy-src");
  }
  // uncleared_bytes counts leading bytes the creator writes itself; the zeroing below starts past
  // them.
  if (desc.uncleared_bytes > desc.size) {
    return fail(
        fmt::format("{} uncleared bytes exceed its size {}", desc.uncleared_bytes, desc.size));
  }
  if (desc.mapped_at_creation && desc.size % 4 != 0) {
    return fail(fmt::format("mapped at creation, its size {} must be a multiple of 4", desc.size));
  }

  // Transfer source and destination are always set: the zero fill below and the staging copy in
  // unmap both need them.
  VkBufferUsageFlags usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  if (desc.usage.contains(BufferUsage::Index)) usage |= VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
  if (desc.usage.contains(BufferUsage::Vertex)) usage |= VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
  if (desc.usage.contains(BufferUsage::Uniform)) usage |= VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
  if (desc.usage.contains(BufferUsage::Storage)) usage |= VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  if (desc.usage.contains(BufferUsage::Indirect)) usage |= VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT;
  // Vulkan has no empty buffers; a zero-sized one gets four bytes nobody can reach.
  const std::uint64_t vk_size = std::max<std::uint64_t>((desc.size + 3) / 4 * 4, 4);
  VkBufferCreateInfo info{.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                          .size = vk_size,
                          .usage = usage,
                          .sharingMode = VK_SHARING_MODE_EXCLUSIVE};
  VkResult r = vkCreateBuffer(d.core->device, &info, nullptr, &b->buffer);
  if (r != VK_SUCCESS) {
    d.report(kind_of(r), fmt::format("create_buffer: {}: {}", what, vk_result_name(r)));
    return Buffer(b);
  }
  d.core->name(VK_OBJECT_TYPE_BUFFER, reinterpret_cast<std::uint64_t>(b->buffer), desc.label);
  const bool mappable = desc.usage.intersects(BufferUsage::MapRead | BufferUsage::MapWrite);
  MemoryRequest request;
  buffer_requirements(*d.core, b->buffer, request);
  // Mappable buffers must get host-visible memory; reads prefer cached memory as well, writes
  // coherent memory. Other buffers only prefer device-local memory, so a device without it still
  // gets one.
  if (mappable) {
    request.wanted = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    request.preferred =
        desc.usage.contains(BufferUsage::MapRead)
            ? VK_MEMORY_PROPERTY_HOST_CACHED_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT
            : VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  } else {
    request.preferred = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  }
  auto memory = d.core->allocator->allocate(request);
  if (!memory) {
    d.report(kind_of(memory.error()), fmt::format("create_buffer: {}: no memory for {} bytes{}",
                                                  what, desc.size, memory_failure(memory.error())));
    return Buffer(b);
  }
  b->memory = *memory;
  // On a failed bind the buffer keeps its memory in b->memory, so the destructor still gives it
  // back.
  r = vkBindBufferMemory(d.core->device, b->buffer, b->memory.memory, b->memory.offset);
  if (r != VK_SUCCESS) {
    d.report(kind_of(r),
             fmt::format("create_buffer: {}: binding its memory: {}", what, vk_result_name(r)));
    return Buffer(b);
  }
  // New buffers read as zero, as WebGPU promises. Memory the host sees is cleared here: no
  // work on the device still uses a range that has been freed.
  // Fills work in whole words: a cleared range starts on one.
  const std::uint64_t cleared_from = desc.uncleared_bytes / 4 * 4;
  // Only when every word belongs to the creator: a size of 12 with 12 uncleared bytes gives 12 ≥
  // 12.
  if (cleared_from >= vk_size) {
    // The creator writes every byte.
  } else if (b->memory.host) {
    // Host-visible memory is zeroed directly and flushed, which the allocator treats as a no-op on
    // coherent memory.
    std::memset(b->memory.host + cleared_from, 0, vk_size - cleared_from);
    d.core->allocator->flush(b->memory, cleared_from, vk_size - cleared_from);
  } else {
    // Memory the host cannot see is zeroed by a fill recorded in the pending command buffer;
    // without one the buffer comes back with valid unset. VK_WHOLE_SIZE runs to vk_size, a whole
    // number of words.
    VkCommandBuffer cb = d.pending_cb();
    if (!cb) return Buffer(b);
    vkCmdFillBuffer(cb, b->buffer, cleared_from, VK_WHOLE_SIZE, 0);
    // The pending work keeps a reference to the buffer, so it outlives the fill even if the caller
    // drops it at once.
    d.pending.use(b);
  }
  // host is set only for mappable buffers, even when other buffers happen to sit in host-visible
  // memory.
  if (mappable) b->host = b->memory.host;
  b->valid = true;
  // A mappable buffer is mapped over its own memory; any other gets a zeroed staging buffer of its
  // size, which unmap copies into it.
  if (desc.mapped_at_creation) {
    if (!mappable) {
      std::vector<std::byte> zeros(desc.size);
      b->staging = d.staging(zeros);
      if (!b->staging) {
        b->valid = false;
        d.report(ErrorKind::OutOfMemory,
                 fmt::format("create_buffer: {}: no memory for its upload", what));
        return Buffer(b);
      }
    }
    // The buffer starts mapped for writing over its whole size, with no map_async needed.
    b->map_state = MapState::Mapped;
    b->map_mode = MapMode::Write;
    b->map_offset = 0;
    b->map_size = desc.size;
  }
  return Buffer(b);
}

std::uint64_t Buffer::size() const { return impl_->size; }
BufferUsages Buffer::usage() const { return impl_->usage; }
MapState Buffer::map_state() const { return impl_->map_state; }

// Without a live device nothing is queued and the callback is dropped. Every failure below still
// queues the callback, with a validation status, so the caller always hears back.
void Buffer::map_async(MapMode mode, std::uint64_t offset, std::uint64_t size,
                       MapCallback callback) {
  auto d = lock(*impl_);
  if (!d) return;
  BufferImpl& b = *impl_;
  const std::string what = name_of("buffer", b.label);
  auto fail = [&](std::string message) {
    d->validation(fmt::format("map_async: {}: {}", what, message));
    d->maps.push_back({impl_, 0, std::move(callback), MapStatus::ValidationError});
  };
  if (!b.valid) return fail("the buffer is invalid");
  if (b.destroyed) return fail("the buffer is destroyed");
  if (b.map_state != MapState::Unmapped) return fail("the buffer is already mapped or pending");
  if (mode == MapMode::Read && !b.usage.contains(BufferUsage::MapRead)) {
    return fail("reading needs the map-read usage");
  }
  if (mode == MapMode::Write && !b.usage.contains(BufferUsage::MapWrite)) {
    return fail("writing needs the map-write usage");
  }
  if (offset % 8 != 0 || size % 4 != 0) {
    return fail(fmt::format("offset {} must be a multiple of 8 and size {} of 4", offset, size));
  }
  // Testing the offset first keeps b.size - offset from wrapping.
  if (offset > b.size || size > b.size - offset) {
    return fail(
        fmt::format("bytes {}..{} lie outside its {} bytes", offset, offset + size, b.size));
  }
  // The buffer stays pending until its queued entry resolves; the entry carries b.last_serial, the
  // serial of the last submission that used the buffer.
  b.map_state = MapState::Pending;
  b.map_mode = mode;
  b.map_offset = offset;
  b.map_size = size;
  d->maps.push_back({impl_, b.last_serial, std::move(callback), MapStatus::Success});
}

std::span<std::byte> Buffer::mapped_range(std::uint64_t offset, std::uint64_t size) {
  BufferImpl& b = *impl_;
  auto d = lock(b);
  // A staging buffer mirrors the whole buffer from byte 0, so base + offset addresses the same
  // byte whichever is used.
  std::byte* base = b.staging ? b.staging->host : b.host;
  if (b.map_state != MapState::Mapped || base == nullptr) {
    if (d) d->validation(fmt::format("mapped_range: {} is not mapped", name_of("buffer", b.label)));
    return {};
  }
  // Three tests that cannot wrap: with the map at 16 for 32 bytes, offset 24 with size 24 passes
  // (24 - 16 = 8 ≤ 32, 24 ≤ 32 - 8) and size 25 fails.
  if (offset < b.map_offset || offset - b.map_offset > b.map_size ||
      size > b.map_size - (offset - b.map_offset)) {
    if (d) {
      d->validation(fmt::format(
          "mapped_range: bytes {}..{} lie outside the mapped bytes {}..{} of {}", offset,
          offset + size, b.map_offset, b.map_offset + b.map_size, name_of("buffer", b.label)));
    }
    return {};
  }
  return {base + offset, static_cast<std::size_t>(size)};
}

void Buffer::unmap() {
  BufferImpl& b = *impl_;
  auto d = lock(b);
  if (!d) return;
  // Unmapping a pending map marks every queued map of this buffer aborted, so their callbacks
  // report that instead of success.
  if (b.map_state == MapState::Pending) {
    b.map_state = MapState::Unmapped;
    for (auto& m : d->maps) {
      if (m.buffer == impl_) m.status = MapStatus::Aborted;
    }
    return;
  }
  // Once mapped, a staging buffer is copied into the buffer, a write map over the buffer's own
  // memory is flushed, and a read map needs nothing.
  if (b.map_state != MapState::Mapped) return;
  b.map_state = MapState::Unmapped;
  if (b.staging) {
    VkCommandBuffer cb = d->pending_cb();
    // Without a command buffer the staging is dropped and whatever the caller wrote into it is
    // lost.
    if (!cb) {
      b.staging = nullptr;
      return;
    }
    full_barrier(cb);
    VkBufferCopy region{.srcOffset = 0, .dstOffset = 0, .size = std::max<std::uint64_t>(b.size, 4)};
    // The region is at least 4 bytes, but a zero-sized buffer skips the copy entirely.
    if (b.size > 0) vkCmdCopyBuffer(cb, b.staging->buffer, b.buffer, 1, &region);
    d->pending.use(b.staging);
    d->pending.use(impl_);
    b.staging = nullptr;
  } else if (b.map_mode == MapMode::Write) {
    d->core->allocator->flush(b.memory, b.map_offset, b.map_size);
  }
}

// Only marks the buffer destroyed; its Vulkan handles stay until the last reference goes and the
// destructor runs.
void Buffer::destroy() {
  if (impl_->map_state != MapState::Unmapped) unmap();
  impl_->destroyed = true;
}

// ---- Texture

Texture Device::create_texture(const TextureDescriptor& desc) {
  DeviceImpl& d = *impl_;
  auto t = make_object<TextureImpl>(d, desc.label);
  t->size = desc.size;
  t->format = desc.format;
  t->usage = desc.usage;
  t->mip_levels = desc.mip_level_count;
  t->samples = desc.sample_count;
  t->view_formats = desc.view_formats;
  const std::string what = name_of("texture", desc.label);
  auto fail = [&](std::string message) {
    d.validation(fmt::format("create_texture: {}: {}", what, message));
    return Texture(t);
  };
  const FormatInfo fi = format_info(desc.format);
  // As in create_buffer, each guard reports a validation error and returns the texture with valid
  // unset.
  if (desc.format == TextureFormat::Undefined) return fail("the format is undefined");
  if (desc.usage.empty()) return fail("the usage is empty");
  if (desc.size.width == 0 || desc.size.height == 0 || desc.size.depth_or_array_layers == 0) {
    return fail(fmt::format("size {}x{}x{} is empty", desc.size.width, desc.size.height,
                            desc.size.depth_or_array_layers));
  }
  if (desc.size.width > d.limits.max_texture_dimension_2d ||
      desc.size.height > d.limits.max_texture_dimension_2d) {
    return fail(fmt::format("size {}x{} exceeds max_texture_dimension_2d {}", desc.size.width,
                            desc.size.height, d.limits.max_texture_dimension_2d));
  }
  if (desc.size.depth_or_array_layers > d.limits.max_texture_array_layers) {
    return fail(fmt::format("{} layers exceed max_texture_array_layers {}",
                            desc.size.depth_or_array_layers, d.limits.max_texture_array_layers));
  }
  // The count must lie in 1..max_mips: a 256×100 texture allows 1 to 9 levels.
  if (desc.mip_level_count == 0 ||
      desc.mip_level_count > max_mips(desc.size.width, desc.size.height)) {
    return fail(fmt::format("{} mip levels do not fit a {}x{} texture", desc.mip_level_count,
                            desc.size.width, desc.size.height));
  }
  // A compressed format needs the BC feature, a size in whole blocks at level 0, and no usage
  // beyond copying and sampling.
  if (fi.compressed) {
    if (!d.features.contains(Feature::TextureCompressionBc)) {
      return fail(
          fmt::format("{} needs the texture-compression-bc feature", to_string(desc.format)));
    }
    if (desc.size.width % fi.block_width != 0 || desc.size.height % fi.block_height != 0) {
      return fail(fmt::format("size {}x{} is not a multiple of the {}x{} block", desc.size.width,
                              desc.size.height, fi.block_width, fi.block_height));
    }
    if (desc.usage.intersects(TextureUsage::RenderAttachment | TextureUsage::StorageBinding)) {
      return fail("a compressed texture can only be copied and sampled");
    }
  }
  // A multisampled texture needs a count the device supports for its format, exactly one level and
  // one layer, and render-attachment usage without storage.
  if (desc.sample_count != 1) {
    const auto counts = Device(impl_).supported_sample_counts(desc.format);
    if (std::find(counts.begin(), counts.end(), desc.sample_count) == counts.end()) {
      return fail(fmt::format("sample count {} is not supported for {}", desc.sample_count,
                              to_string(desc.format)));
    }
    if (desc.mip_level_count != 1 || desc.size.depth_or_array_layers != 1) {
      return fail("a multisampled texture has one mip level and one layer");
    }
    if (!desc.usage.contains(TextureUsage::RenderAttachment) ||
        desc.usage.contains(TextureUsage::StorageBinding)) {
      return fail("a multisampled texture must be a render attachment and not a storage binding");
    }
  }
  for (TextureFormat vf : desc.view_formats) {
    // A view format must be the texture's own format or differ from it only in sRGB-ness.
    if (vf != desc.format && remove_srgb(vf) != remove_srgb(desc.format)) {
      return fail(fmt::format("view format {} differs from {} in more than sRGB-ness",
                              to_string(vf), to_string(desc.format)));
    }
  }
  const VkFormatFeatureFlags features = format_features(*d.core, desc.format);
  // Each requested usage needs the matching format feature; depth formats are checked for
  // depth-stencil attachment and others for colour attachment. All three checks are evaluated and
  // the first message found fails the texture.
  auto need = [&](TextureUsage u, VkFormatFeatureFlags f,
                  const char* name) -> std::optional<std::string> {
    if (desc.usage.contains(u) && (features & f) != f) {
      return fmt::format("{} cannot be used as {} on this device", to_string(desc.format), name);
    }
    return std::nullopt;
  };
  for (auto check : {need(TextureUsage::TextureBinding, VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT,
                          "a texture binding"),
                     need(TextureUsage::StorageBinding, VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT,
                          "a storage binding"),
                     need(TextureUsage::RenderAttachment,
                          fi.depth ? VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT
                                   : VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT,
                          "a render attachment")}) {
    if (check) return fail(*check);
  }

  VkImageUsageFlags usage = vk_texture_usage(desc.usage);
  if (desc.usage.contains(TextureUsage::RenderAttachment)) {
    usage |= fi.depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT
                      : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  }
  // The texture's own format comes first, then each view format that differs; the mutable-format
  // flag and the list are passed only when the list has more than one entry.
  std::vector<VkFormat> list{to_vk(desc.format)};
  for (TextureFormat vf : desc.view_formats) {
    if (vf != desc.format) list.push_back(to_vk(vf));
  }
  VkImageFormatListCreateInfo list_info{.sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO,
                                        .viewFormatCount = static_cast<std::uint32_t>(list.size()),
                                        .pViewFormats = list.data()};
  const bool mutable_format = list.size() > 1;
  VkImageCreateInfo info{
      .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
      .pNext = mutable_format ? &list_info : nullptr,
      .flags = mutable_format ? VkImageCreateFlags{VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT} : 0u,
      .imageType = VK_IMAGE_TYPE_2D,
      .format = to_vk(desc.format),
      .extent = {desc.size.width, desc.size.height, 1},
      .mipLevels = desc.mip_level_count,
      .arrayLayers = desc.size.depth_or_array_layers,
      .samples = static_cast<VkSampleCountFlagBits>(desc.sample_count),
      .tiling = VK_IMAGE_TILING_OPTIMAL,
      .usage = usage,
      .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
      .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED};
  VkImageFormatProperties props;
  // The device is asked about this format, usage and flags before the image is made, so an
  // unsupported combination becomes a validation error rather than a driver failure.
  if (vkGetPhysicalDeviceImageFormatProperties(d.core->physical, info.format, info.imageType,
                                               info.tiling, info.usage, info.flags,
                                               &props) != VK_SUCCESS) {
    return fail(
        fmt::format("{} with this usage is not supported on this device", to_string(desc.format)));
  }
  // Kept so that create_view can narrow the usage for a view format that lacks storage support.
  t->vk_usage = usage;
  VkResult r = vkCreateImage(d.core->device, &info, nullptr, &t->image);
  if (r != VK_SUCCESS) {
    t->image = VK_NULL_HANDLE;
    d.report(kind_of(r), fmt::format("create_texture: {}: {}", what, vk_result_name(r)));
    return Texture(t);
  }
  d.core->name(VK_OBJECT_TYPE_IMAGE, reinterpret_cast<std::uint64_t>(t->image), desc.label);
  // preferred is set before image_requirements, which leaves it as it is.
  MemoryRequest request{.preferred = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT};
  image_requirements(*d.core, t->image, request);
  auto memory = d.core->allocator->allocate(request);
  if (!memory) {
    d.report(kind_of(memory.error()),
             fmt::format("create_texture: {}: no memory{}", what, memory_failure(memory.error())));
    return Texture(t);
  }
  t->memory = *memory;
  // On a failed bind the texture keeps its memory in t->memory, so the destructor still returns
  // it.
  r = vkBindImageMemory(d.core->device, t->image, t->memory.memory, t->memory.offset);
  if (r != VK_SUCCESS) {
    d.report(kind_of(r),
             fmt::format("create_texture: {}: binding its memory: {}", what, vk_result_name(r)));
    return Texture(t);
  }

  // Images live in the general layout; new ones read as zero. Vulkan cannot clear a
  // compressed image, so zeros are copied into each of its levels: its memory may be a range
  // another resource has just given up.
  DeviceImpl::Slice zeros;
  if (fi.compressed) {
    // Level 0 of a compressed texture in bytes: 64×64 of 8-byte 4×4 blocks in one layer is 16·16·8
    // = 2,048. Smaller levels need fewer bytes, so every level reads from the same zeroed range.
    const std::size_t level0 = std::size_t{desc.size.width / fi.block_width} *
                               (desc.size.height / fi.block_height) * fi.block_bytes *
                               desc.size.depth_or_array_layers;
    zeros = d.upload(std::vector<std::byte>(level0));
    if (!zeros.buffer) {
      d.report(ErrorKind::OutOfMemory,
               fmt::format("create_texture: {}: no memory to clear it", what));
      return Texture(t);
    }
  }
  VkCommandBuffer cb = d.pending_cb();
  if (!cb) return Texture(t);
  // Each new image moves once from the undefined layout to the general one and stays there; bind
  // groups and copies all name the general layout.
  image_barrier(cb, t->image, aspect_of(desc.format), VK_IMAGE_LAYOUT_UNDEFINED,
                VK_IMAGE_LAYOUT_GENERAL);
  const VkImageSubresourceRange range{.aspectMask = aspect_of(desc.format),
                                      .baseMipLevel = 0,
                                      .levelCount = VK_REMAINING_MIP_LEVELS,
                                      .baseArrayLayer = 0,
                                      .layerCount = VK_REMAINING_ARRAY_LAYERS};
  // Depth formats take the depth-stencil clear, other uncompressed formats the colour clear, and
  // compressed formats the copy from zeros.
  if (fi.depth) {
    VkClearDepthStencilValue zero{};
    vkCmdClearDepthStencilImage(cb, t->image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &range);
  } else if (!fi.compressed) {
    VkClearColorValue zero{};
    vkCmdClearColorImage(cb, t->image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &range);
  } else {
    std::vector<VkBufferImageCopy> levels;
    // Each level's extent halves with a floor of 1; no row length is given, so the zeros are read
    // as tightly packed rows.
    for (std::uint32_t level = 0; level < desc.mip_level_count; ++level) {
      levels.push_back({.bufferOffset = zeros.offset,
                        .imageSubresource = {.aspectMask = range.aspectMask,
                                             .mipLevel = level,
                                             .baseArrayLayer = 0,
                                             .layerCount = desc.size.depth_or_array_layers},
                        .imageExtent = {std::max(desc.size.width >> level, 1u),
                                        std::max(desc.size.height >> level, 1u), 1}});
    }
    vkCmdCopyBufferToImage(cb, zeros.buffer, t->image, VK_IMAGE_LAYOUT_GENERAL,
                           static_cast<std::uint32_t>(levels.size()), levels.data());
  }
  // The pending work keeps the texture alive through the clear; valid is set only once the clear
  // has been recorded.
  d.pending.use(t);
  t->valid = true;
  return Texture(t);
}

Extent3d Texture::size() const { return impl_->size; }
TextureFormat Texture::format() const { return impl_->format; }
TextureUsages Texture::usage() const { return impl_->usage; }
std::uint32_t Texture::mip_level_count() const { return impl_->mip_levels; }
std::uint32_t Texture::sample_count() const { return impl_->samples; }
// Only marks the texture destroyed; views, bind groups and copies check the flag, and its handles
// stay until the destructor.
void Texture::destroy() { impl_->destroyed = true; }

// The view takes the texture's core and device rather than going through make_object. Without a
// live device the view comes back invalid, with no message.
TextureView Texture::create_view(const TextureViewDescriptor& desc) const {
  auto d = lock(*impl_);
  const TextureImpl& t = *impl_;
  auto v = std::make_shared<TextureViewImpl>();
  v->core = t.core;
  v->device = t.device;
  v->label = desc.label;
  v->texture = impl_;
  if (!d) return TextureView(v);
  const std::string what = name_of("view", desc.label);
  auto fail = [&](std::string message) {
    d->validation(
        fmt::format("create_view: {} of {}: {}", what, name_of("texture", t.label), message));
    return TextureView(v);
  };
  if (!t.valid) return fail("the texture is invalid");
  if (t.destroyed) return fail("the texture is destroyed");
  // An undefined format means the texture's own; any other format must be the texture's or among
  // its view formats.
  v->format = desc.format == TextureFormat::Undefined ? t.format : desc.format;
  if (v->format != t.format &&
      std::find(t.view_formats.begin(), t.view_formats.end(), v->format) == t.view_formats.end()) {
    return fail(
        fmt::format("format {} is not among the texture's view formats", to_string(v->format)));
  }
  if (desc.base_mip_level >= t.mip_levels) {
    return fail(fmt::format("base mip level {} is beyond its {} levels", desc.base_mip_level,
                            t.mip_levels));
  }
  v->base_mip = desc.base_mip_level;
  // A missing count takes the rest: base level 2 of 9 levels gives 7.
  v->mip_count = desc.mip_level_count.value_or(t.mip_levels - desc.base_mip_level);
  if (v->mip_count == 0 || v->mip_count > t.mip_levels - desc.base_mip_level) {
    return fail(fmt::format("mip levels {}+{} exceed its {}", desc.base_mip_level, v->mip_count,
                            t.mip_levels));
  }
  const std::uint32_t layers = t.size.depth_or_array_layers;
  if (desc.base_array_layer >= layers) {
    return fail(
        fmt::format("base layer {} is beyond its {} layers", desc.base_array_layer, layers));
  }
  v->base_layer = desc.base_array_layer;
  // A missing layer count is 1 for a 2D view and otherwise every layer from the base layer on.
  v->layer_count = desc.array_layer_count.value_or(
      desc.dimension == TextureViewDimension::D2 ? 1 : layers - desc.base_array_layer);
  if (v->layer_count == 0 || v->layer_count > layers - desc.base_array_layer) {
    return fail(
        fmt::format("layers {}+{} exceed its {}", desc.base_array_layer, v->layer_count, layers));
  }
  // An undefined dimension follows the texture's layer count, not the view's: a 6-layer texture
  // viewed with one layer and no dimension gets a 2D-array view of one layer.
  v->dimension = desc.dimension != TextureViewDimension::Undefined ? desc.dimension
                 : layers == 1                                     ? TextureViewDimension::D2
                                                                   : TextureViewDimension::D2Array;
  if (v->dimension == TextureViewDimension::D2 && v->layer_count != 1) {
    return fail(fmt::format("a 2D view has one layer, not {}", v->layer_count));
  }
  v->aspect = desc.aspect;
  if (desc.aspect == TextureAspect::DepthOnly && !format_info(t.format).depth) {
    return fail("depth-only aspect of a colour texture");
  }
  // The view's size is that of its base level, floored at 1.
  v->width = std::max<std::uint32_t>(t.size.width >> v->base_mip, 1);
  v->height = std::max<std::uint32_t>(t.size.height >> v->base_mip, 1);

  // A view keeps only the usages its own format supports (an sRGB view of a storage texture).
  VkImageUsageFlags usage = t.vk_usage;
  // Storage usage is removed when the view's format lacks storage support; the view-usage info
  // narrows the image's usage for this view alone.
  if (!(format_features(*d->core, v->format) & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT)) {
    usage &= ~VK_IMAGE_USAGE_STORAGE_BIT;
  }
  VkImageViewUsageCreateInfo usage_info{.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO,
                                        .usage = usage};
  // The aspect mask comes from the texture's format; desc.aspect is stored on the view but not
  // passed to Vulkan here.
  VkImageViewCreateInfo info{.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
                             .pNext = &usage_info,
                             .image = t.image,
                             .viewType = v->dimension == TextureViewDimension::D2
                                             ? VK_IMAGE_VIEW_TYPE_2D
                                             : VK_IMAGE_VIEW_TYPE_2D_ARRAY,
                             .format = to_vk(v->format),
                             .components = {},
                             .subresourceRange = {.aspectMask = aspect_of(t.format),
                                                  .baseMipLevel = v->base_mip,
                                                  .levelCount = v->mip_count,
                                                  .baseArrayLayer = v->base_layer,
                                                  .layerCount = v->layer_count}};
  const VkResult r = vkCreateImageView(d->core->device, &info, nullptr, &v->view);
  if (r != VK_SUCCESS) {
    v->view = VK_NULL_HANDLE;
    d->report(kind_of(r), fmt::format("create_view: {}: {}", what, vk_result_name(r)));
    return TextureView(v);
  }
  v->valid = true;
  return TextureView(v);
}

Texture TextureView::texture() const { return Texture(impl_->texture); }
TextureFormat TextureView::format() const { return impl_->format; }

// ---- Sampler

Sampler Device::create_sampler(const SamplerDescriptor& desc) {
  DeviceImpl& d = *impl_;
  auto s = make_object<SamplerImpl>(d, desc.label);
  auto fail = [&](std::string message) {
    d.validation(fmt::format("create_sampler: {}: {}", name_of("sampler", desc.label), message));
    return Sampler(s);
  };
  // The clamps must start at 0 or above and the maximum may not fall below the minimum.
  if (desc.lod_min_clamp < 0.0f || desc.lod_max_clamp < desc.lod_min_clamp) {
    return fail(fmt::format("lod clamp {}..{} is not an ordered range from 0", desc.lod_min_clamp,
                            desc.lod_max_clamp));
  }
  if (desc.max_anisotropy == 0) return fail("max_anisotropy is 0");
  // An anisotropy above 1 fails if any of the three filters is nearest.
  if (desc.max_anisotropy > 1 &&
      (desc.mag_filter != FilterMode::Linear || desc.min_filter != FilterMode::Linear ||
       desc.mipmap_filter != FilterMode::Linear)) {
    return fail("anisotropic filtering needs linear filters throughout");
  }
  FilterMode mag = desc.mag_filter;
  FilterMode min = desc.min_filter;
  if (desc.compare && !d.depth_linear_filter &&
      (mag == FilterMode::Linear || min == FilterMode::Linear)) {
    // Comparison samplers are only ever used on depth32float here, and some devices
    // (llvmpipe) cannot filter it linearly.
    mag = FilterMode::Nearest;
    min = FilterMode::Nearest;
    if (!d.warned_depth_filter) {
      d.warned_depth_filter = true;
      QM_WARN(kCore,
              "the device cannot filter depth32float linearly; comparison samplers use nearest "
              "filtering");
    }
  }
  // comparison and filtering are what create_bind_group checks a sampler against; filtering is
  // taken after the nearest fallback, so a comparison sampler forced to nearest counts as
  // filtering only through a linear mipmap filter.
  s->comparison = desc.compare.has_value();
  s->filtering = mag == FilterMode::Linear || min == FilterMode::Linear ||
                 desc.mipmap_filter == FilterMode::Linear;
  // Anisotropy is enabled only where the adapter supports it and is clamped to the device's
  // maximum: 16 asked of a device limited to 8 gives 8; otherwise the value is 1.
  const bool aniso = desc.max_anisotropy > 1 && d.adapter->sampler_anisotropy;
  VkSamplerCreateInfo info{
      .sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO,
      .magFilter = to_vk(mag),
      .minFilter = to_vk(min),
      .mipmapMode = desc.mipmap_filter == FilterMode::Linear ? VK_SAMPLER_MIPMAP_MODE_LINEAR
                                                             : VK_SAMPLER_MIPMAP_MODE_NEAREST,
      .addressModeU = to_vk(desc.address_mode_u),
      .addressModeV = to_vk(desc.address_mode_v),
      .addressModeW = to_vk(desc.address_mode_w),
      .anisotropyEnable = aniso,
      .maxAnisotropy = aniso ? std::min<float>(desc.max_anisotropy,
                                               d.adapter->properties.limits.maxSamplerAnisotropy)
                             : 1.0f,
      .compareEnable = desc.compare.has_value(),
      .compareOp = to_vk(desc.compare.value_or(CompareFunction::Always)),
      .minLod = desc.lod_min_clamp,
      .maxLod = desc.lod_max_clamp};
  // With no compare function, compareEnable is false and Always merely fills the field.
  const VkResult r = vkCreateSampler(d.core->device, &info, nullptr, &s->sampler);
  if (r != VK_SUCCESS) {
    s->sampler = VK_NULL_HANDLE;
    d.report(kind_of(r), fmt::format("create_sampler: {}", vk_result_name(r)));
    return Sampler(s);
  }
  s->valid = true;
  return Sampler(s);
}

// ---- Bind group layouts and bind groups

BindGroupLayout Device::create_bind_group_layout(const BindGroupLayoutDescriptor& desc) {
  DeviceImpl& d = *impl_;
  auto l = make_object<BindGroupLayoutImpl>(d, desc.label);
  auto fail = [&](std::string message) {
    d.validation(
        fmt::format("create_bind_group_layout: {}: {}", name_of("layout", desc.label), message));
    return BindGroupLayout(l);
  };
  l->entries = desc.entries;
  // Sorted by binding, so a binding given twice sits beside its twin and is found by comparing
  // neighbours; the layout key is built in this order too.
  std::sort(l->entries.begin(), l->entries.end(),
            [](const auto& a, const auto& b) { return a.binding < b.binding; });
  // Per-stage counts checked against the per-stage limits; elements of binding arrays are counted
  // apart from single sampled textures.
  struct StageCounts {
    std::uint32_t sampled = 0, samplers = 0, storage = 0, storage_tex = 0, uniform = 0, array = 0;
  };
  std::map<ShaderStage, StageCounts> counts;
  std::uint32_t dyn_uniform = 0, dyn_storage = 0;
  std::vector<VkDescriptorSetLayoutBinding> bindings;
  for (std::size_t i = 0; i < l->entries.size(); ++i) {
    const BindGroupLayoutEntry& e = l->entries[i];
    if (i > 0 && l->entries[i - 1].binding == e.binding) {
      return fail(fmt::format("binding {} appears twice", e.binding));
    }
    if (e.binding >= d.limits.max_bindings_per_bind_group) {
      return fail(fmt::format("binding {} exceeds max_bindings_per_bind_group {}", e.binding,
                              d.limits.max_bindings_per_bind_group));
    }
    const bool is_texture = std::holds_alternative<TextureBindingLayout>(e.type);
    // Arrays need the binding-arrays feature and may hold only sampled textures.
    if (e.count > 0) {
      if (!d.features.contains(Feature::BindingArrays)) {
        return fail(fmt::format("binding {} is an array, which needs the binding-arrays feature",
                                e.binding));
      }
      if (!is_texture)
        return fail(fmt::format("binding {}: only sampled textures can be arrays", e.binding));
    }
    // Dynamic buffers are counted once per layout, whatever stages see them.
    if (auto* b = std::get_if<BufferBindingLayout>(&e.type); b && b->has_dynamic_offset) {
      (b->type == BufferBindingType::Uniform ? dyn_uniform : dyn_storage) += 1;
    }
    if (auto* st = std::get_if<StorageTextureBindingLayout>(&e.type)) {
      if (!(format_features(*d.core, st->format) & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT)) {
        return fail(fmt::format("binding {}: {} cannot be a storage texture", e.binding,
                                to_string(st->format)));
      }
    }
    const std::uint32_t n = std::max(e.count, 1u);
    // A binding visible to several stages counts against each: a uniform buffer seen by vertex and
    // fragment adds one to both stages.
    for (ShaderStage stage : {ShaderStage::Vertex, ShaderStage::Fragment, ShaderStage::Compute}) {
      if (!e.visibility.contains(stage)) continue;
      StageCounts& c = counts[stage];
      if (auto* b = std::get_if<BufferBindingLayout>(&e.type)) {
        (b->type == BufferBindingType::Uniform ? c.uniform : c.storage) += 1;
      } else if (std::holds_alternative<SamplerBindingLayout>(e.type)) {
        c.samplers += 1;
      } else if (is_texture) {
        (e.count > 0 ? c.array : c.sampled) += n;
      } else {
        c.storage_tex += 1;
      }
    }
    bindings.push_back({.binding = e.binding,
                        .descriptorType = descriptor_type(e),
                        .descriptorCount = n,
                        .stageFlags = vk_stages(e.visibility)});
    l->key += entry_key(e);
  }
  for (const auto& [stage, c] : counts) {
    const Limits& m = d.limits;
    if (c.sampled > m.max_sampled_textures_per_shader_stage)
      return fail(fmt::format("{} sampled textures in one stage exceed {}", c.sampled,
                              m.max_sampled_textures_per_shader_stage));
    if (c.samplers > m.max_samplers_per_shader_stage)
      return fail(fmt::format("{} samplers in one stage exceed {}", c.samplers,
                              m.max_samplers_per_shader_stage));
    if (c.storage > m.max_storage_buffers_per_shader_stage)
      return fail(fmt::format("{} storage buffers in one stage exceed {}", c.storage,
                              m.max_storage_buffers_per_shader_stage));
    if (c.storage_tex > m.max_storage_textures_per_shader_stage)
      return fail(fmt::format("{} storage textures in one stage exceed {}", c.storage_tex,
                              m.max_storage_textures_per_shader_stage));
    if (c.uniform > m.max_uniform_buffers_per_shader_stage)
      return fail(fmt::format("{} uniform buffers in one stage exceed {}", c.uniform,
                              m.max_uniform_buffers_per_shader_stage));
    if (c.array > m.max_binding_array_elements_per_shader_stage)
      return fail(fmt::format("{} binding-array elements in one stage exceed {}", c.array,
                              m.max_binding_array_elements_per_shader_stage));
  }
  // These limits apply to a single layout's dynamic buffers here.
  if (dyn_uniform > d.limits.max_dynamic_uniform_buffers_per_pipeline_layout ||
      dyn_storage > d.limits.max_dynamic_storage_buffers_per_pipeline_layout) {
    return fail(fmt::format("{} dynamic uniform and {} dynamic storage buffers exceed the limits",
                            dyn_uniform, dyn_storage));
  }
  l->dynamic_count = dyn_uniform + dyn_storage;
  // buffer_count, view_count and sampler_count size a bind group's reference slots: buffers first,
  // then each texture view (an array counting every element), then samplers.
  for (const BindGroupLayoutEntry& e : l->entries) {
    if (std::holds_alternative<BufferBindingLayout>(e.type)) {
      l->buffer_count += 1;
    } else if (std::holds_alternative<SamplerBindingLayout>(e.type)) {
      l->sampler_count += 1;
    } else {
      l->view_count += std::max(e.count, 1u);
    }
  }
  // Merges the bindings by descriptor type into the sizes the DescriptorAllocator builds pools
  // from: two uniform buffers and an 8-element texture array give 2 uniform buffers and 8 sampled
  // images.
  for (const VkDescriptorSetLayoutBinding& b : bindings) {
    auto same =
        std::find_if(l->pool_sizes.begin(), l->pool_sizes.end(),
                     [&](const VkDescriptorPoolSize& p) { return p.type == b.descriptorType; });
    if (same == l->pool_sizes.end()) {
      l->pool_sizes.push_back({b.descriptorType, b.descriptorCount});
    } else {
      same->descriptorCount += b.descriptorCount;
    }
  }
  VkDescriptorSetLayoutCreateInfo info{.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO,
                                       .bindingCount = static_cast<std::uint32_t>(bindings.size()),
                                       .pBindings = bindings.data()};
  const VkResult r = vkCreateDescriptorSetLayout(d.core->device, &info, nullptr, &l->layout);
  if (r != VK_SUCCESS) {
    l->layout = VK_NULL_HANDLE;
    d.report(kind_of(r), fmt::format("create_bind_group_layout: {}", vk_result_name(r)));
    return BindGroupLayout(l);
  }
  l->valid = true;
  return BindGroupLayout(l);
}

BindGroup Device::create_bind_group(const BindGroupDescriptor& desc) {
  DeviceImpl& d = *impl_;
  auto g = make_object<BindGroupImpl>(d, desc.label);
  // Named only when something fails: bind groups are made by the thousand.
  auto what = [&] { return name_of("bind group", desc.label); };
  auto fail = [&](std::string message) {
    d.validation(fmt::format("create_bind_group: {}: {}", what(), message));
    return BindGroup(g);
  };
  // As elsewhere, each guard below reports a validation error and returns the group with valid
  // unset; no set is taken before all pass.
  if (!desc.layout || !desc.layout.impl()->valid) return fail("the layout is invalid");
  g->layout = desc.layout.impl();
  const BindGroupLayoutImpl& layout = *g->layout;
  // Equal counts, no binding given twice and every binding found in the layout together mean each
  // layout entry is given exactly once.
  if (desc.entries.size() != layout.entries.size()) {
    return fail(
        fmt::format("{} entries for a layout of {}", desc.entries.size(), layout.entries.size()));
  }
  // Scratch lists reused from call to call: a renderer makes bind groups by the thousand.
  // The writes point into the info lists, which are sized up front and never grow.
  struct Scratch {
    std::vector<bool> seen;  // entries of the layout already given, by index
    std::vector<VkWriteDescriptorSet> writes;
    std::vector<VkDescriptorBufferInfo> buffer_infos;
    std::vector<VkDescriptorImageInfo> image_infos;
  };
  // One scratch per thread, so concurrent calls on different threads never share it; what a
  // previous call left is cleared below.
  thread_local Scratch scratch;
  std::vector<bool>& seen = scratch.seen;
  seen.assign(layout.entries.size(), false);
  std::vector<VkWriteDescriptorSet>& writes = scratch.writes;
  writes.clear();
  std::vector<VkDescriptorBufferInfo>& buffer_infos = scratch.buffer_infos;
  buffer_infos.clear();
  // Reserved up front: each entry adds at most one buffer info, and image infos total at most
  // view_count + sampler_count, so push_back never reallocates and the pointers kept in writes
  // stay valid.
  buffer_infos.reserve(desc.entries.size());
  std::vector<VkDescriptorImageInfo>& image_infos = scratch.image_infos;
  image_infos.clear();
  image_infos.reserve(layout.view_count + layout.sampler_count);
  // hold makes one slot per resource; the three cursors below fill buffers from 0, views after the
  // buffers and samplers after the views.
  g->hold(layout.buffer_count + layout.view_count + layout.sampler_count);
  std::size_t next_buffer = 0;
  std::size_t next_view = layout.buffer_count;
  std::size_t next_sampler = layout.buffer_count + layout.view_count;

  for (const BindGroupEntry& entry : desc.entries) {
    const BindGroupLayoutEntry* le = layout.find(entry.binding);
    if (!le) return fail(fmt::format("binding {} is not in the layout", entry.binding));
    // The entry's index is its position in the layout's entry vector, taken from its address.
    if (const std::size_t index = static_cast<std::size_t>(le - layout.entries.data());
        seen[index]) {
      return fail(fmt::format("binding {} is given twice", entry.binding));
    } else {
      seen[index] = true;
    }
    const VkDescriptorType type = descriptor_type(*le);
    // n is 1 for a plain binding and the element count for an array.
    const std::uint32_t n = std::max(le->count, 1u);
    VkWriteDescriptorSet write{.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET,
                               .dstBinding = entry.binding,
                               .descriptorCount = n,
                               .descriptorType = type};
    if (auto* bl = std::get_if<BufferBindingLayout>(&le->type)) {
      auto* bb = std::get_if<BufferBinding>(&entry.resource);
      if (!bb) return fail(fmt::format("binding {} needs a buffer", entry.binding));
      if (!bb->buffer || !bb->buffer.impl()->valid)
        return fail(fmt::format("binding {}: the buffer is invalid", entry.binding));
      const BufferImpl& b = *bb->buffer.impl();
      const bool uniform = bl->type == BufferBindingType::Uniform;
      const BufferUsage needed = uniform ? BufferUsage::Uniform : BufferUsage::Storage;
      if (b.destroyed)
        return fail(
            fmt::format("binding {}: {} is destroyed", entry.binding, name_of("buffer", b.label)));
      if (!b.usage.contains(needed)) {
        return fail(fmt::format("binding {}: {} lacks the {} usage", entry.binding,
                                name_of("buffer", b.label), uniform ? "uniform" : "storage"));
      }
      // The offset must be a multiple of the device's minimum for this kind of binding: with a
      // minimum of 256, offset 64 fails.
      const std::uint32_t align = uniform ? d.limits.min_uniform_buffer_offset_alignment
                                          : d.limits.min_storage_buffer_offset_alignment;
      if (bb->offset % align != 0) {
        return fail(fmt::format("binding {}: offset {} is not a multiple of {}", entry.binding,
                                bb->offset, align));
      }
      if (bb->offset > b.size) {
        return fail(fmt::format("binding {}: offset {} lies beyond the {} bytes of {}",
                                entry.binding, bb->offset, b.size, name_of("buffer", b.label)));
      }
      // A missing size takes the rest of the buffer: offset 64 into 256 bytes binds 192.
      const std::uint64_t size = bb->size.value_or(b.size - bb->offset);
      if (size > b.size - bb->offset) {
        return fail(fmt::format("binding {}: bytes {}..{} lie outside the {} bytes of {}",
                                entry.binding, bb->offset, bb->offset + size, b.size,
                                name_of("buffer", b.label)));
      }
      if (size == 0)
        return fail(fmt::format("binding {}: the bound range is empty", entry.binding));
      if (!uniform && size % 4 != 0) {
        return fail(fmt::format("binding {}: storage binding size {} is not a multiple of 4",
                                entry.binding, size));
      }
      const std::uint64_t max = uniform ? d.limits.max_uniform_buffer_binding_size
                                        : d.limits.max_storage_buffer_binding_size;
      if (size > max)
        return fail(fmt::format("binding {}: size {} exceeds the binding limit {}", entry.binding,
                                size, max));
      if (size < bl->min_binding_size) {
        return fail(fmt::format("binding {}: size {} is less than the layout's minimum {}",
                                entry.binding, size, bl->min_binding_size));
      }
      buffer_infos.push_back({.buffer = b.buffer, .offset = bb->offset, .range = size});
      write.pBufferInfo = &buffer_infos.back();
      g->ref(next_buffer++) = bb->buffer.impl();
      // A dynamic binding records its binding, static offset, bound size, buffer size and kind;
      // the list is sorted by binding once every entry is in.
      if (bl->has_dynamic_offset)
        g->dynamics.push_back({entry.binding, bb->offset, size, b.size, uniform});
    } else if (auto* sl = std::get_if<SamplerBindingLayout>(&le->type)) {
      auto* s = std::get_if<Sampler>(&entry.resource);
      if (!s) return fail(fmt::format("binding {} needs a sampler", entry.binding));
      if (!*s || !s->impl()->valid)
        return fail(fmt::format("binding {}: the sampler is invalid", entry.binding));
      const SamplerImpl& si = *s->impl();
      // A comparison layout needs a comparison sampler and any other layout a non-comparison one;
      // a non-filtering layout also refuses a sampler that filters.
      if ((sl->type == SamplerBindingType::Comparison) != si.comparison) {
        return fail(fmt::format("binding {}: the layout wants a {}comparison sampler",
                                entry.binding,
                                sl->type == SamplerBindingType::Comparison ? "" : "non-"));
      }
      if (sl->type == SamplerBindingType::NonFiltering && si.filtering) {
        return fail(fmt::format("binding {}: a filtering sampler in a non-filtering binding",
                                entry.binding));
      }
      image_infos.push_back({.sampler = si.sampler});
      write.pImageInfo = &image_infos.back();
      g->ref(next_sampler++) = s->impl();
    } else {
      std::span<const TextureView> views;
      // A single view becomes a span of one, so plain and array bindings share the checks below.
      if (auto* one = std::get_if<TextureView>(&entry.resource)) {
        views = {one, 1};
      } else if (auto* many = std::get_if<std::vector<TextureView>>(&entry.resource)) {
        views = *many;
      } else {
        return fail(fmt::format("binding {} needs a texture view", entry.binding));
      }
      if (views.size() != n) {
        return fail(
            fmt::format("binding {}: {} views for {} elements", entry.binding, views.size(), n));
      }
      const std::size_t first_info = image_infos.size();
      for (const TextureView& view : views) {
        if (!view || !view.impl()->valid)
          return fail(fmt::format("binding {}: the view is invalid", entry.binding));
        const TextureViewImpl& v = *view.impl();
        const TextureImpl& t = *v.texture;
        const std::string tname = name_of("texture", t.label);
        if (t.destroyed)
          return fail(fmt::format("binding {}: {} is destroyed", entry.binding, tname));
        if (auto* tl = std::get_if<TextureBindingLayout>(&le->type)) {
          if (!t.usage.contains(TextureUsage::TextureBinding)) {
            return fail(fmt::format("binding {}: {} lacks the texture-binding usage", entry.binding,
                                    tname));
          }
          // Checked against the view's format, so an sRGB or other view format is judged by what
          // it reads as.
          if (!sample_type_fits(tl->sample_type, v.format)) {
            return fail(fmt::format("binding {}: {} cannot be read with the layout's sample type",
                                    entry.binding, to_string(v.format)));
          }
          if (tl->view_dimension != v.dimension) {
            return fail(fmt::format("binding {}: the view's dimension differs from the layout's",
                                    entry.binding));
          }
          if (tl->multisampled != (t.samples > 1)) {
            return fail(fmt::format("binding {}: the layout {} a multisampled texture",
                                    entry.binding, tl->multisampled ? "wants" : "does not take"));
          }
        } else {
          auto& stl = std::get<StorageTextureBindingLayout>(le->type);
          if (!t.usage.contains(TextureUsage::StorageBinding)) {
            return fail(fmt::format("binding {}: {} lacks the storage-binding usage", entry.binding,
                                    tname));
          }
          if (stl.format != v.format) {
            return fail(fmt::format("binding {}: view format {} differs from the layout's {}",
                                    entry.binding, to_string(v.format), to_string(stl.format)));
          }
          if (v.mip_count != 1)
            return fail(fmt::format("binding {}: a storage view has one mip level", entry.binding));
        }
        // The general layout matches the one create_texture leaves every image in.
        image_infos.push_back({.imageView = v.view, .imageLayout = VK_IMAGE_LAYOUT_GENERAL});
        g->ref(next_view++) = view.impl();
      }
      // This entry's infos were pushed one after another, so its write starts at the first of them
      // and covers n.
      write.pImageInfo = image_infos.data() + first_info;
    }
    writes.push_back(write);
  }

  // The set is taken only after every check has passed, so a failed bind group uses none; the
  // layout's pool sizes feed any new pool.
  auto set = d.core->descriptors->allocate(layout.layout, layout.pool_sizes);
  if (!set) {
    d.report(kind_of(set.error()),
             fmt::format("create_bind_group: {}: {}", what(), vk_result_name(set.error())));
    return BindGroup(g);
  }
  g->descriptors = *set;
  // The set is known only now, so the writes built above get their destination here.
  for (auto& w : writes) w.dstSet = g->descriptors.set;
  vkUpdateDescriptorSets(d.core->device, static_cast<std::uint32_t>(writes.size()), writes.data(),
                         0, nullptr);
  // Sorted by binding, the order in which Vulkan takes the dynamic offsets of a set.
  std::sort(g->dynamics.begin(), g->dynamics.end(),
            [](const auto& a, const auto& b) { return a.binding < b.binding; });
  g->dynamic_count = static_cast<std::uint32_t>(g->dynamics.size());
  g->valid = true;
  return BindGroup(g);
}

PipelineLayout Device::create_pipeline_layout(const PipelineLayoutDescriptor& desc) {
  DeviceImpl& d = *impl_;
  auto p = make_object<PipelineLayoutImpl>(d, desc.label);
  auto fail = [&](std::string message) {
    d.validation(
        fmt::format("create_pipeline_layout: {}: {}", name_of("layout", desc.label), message));
    return PipelineLayout(p);
  };
  // A layout of more groups than max_bind_groups fails before any handle is read.
  if (desc.bind_group_layouts.size() > d.limits.max_bind_groups) {
    return fail(fmt::format("{} bind groups exceed max_bind_groups {}",
                            desc.bind_group_layouts.size(), d.limits.max_bind_groups));
  }
  std::vector<VkDescriptorSetLayout> sets;
  for (std::size_t i = 0; i < desc.bind_group_layouts.size(); ++i) {
    const BindGroupLayout& l = desc.bind_group_layouts[i];
    if (!l) {
      // An empty slot, as WebGPU allows: Vulkan wants a set layout there, so it gets one with
      // no bindings, and draws need no group in it.
      if (!p->empty_slot) p->empty_slot = Device(impl_).create_bind_group_layout({}).impl();
      if (!p->empty_slot->valid) return fail("no empty layout for an empty slot");
      p->groups.push_back(nullptr);
      sets.push_back(p->empty_slot->layout);
      continue;
    }
    if (!l.impl()->valid) return fail(fmt::format("bind group layout {} is invalid", i));
    p->groups.push_back(l.impl());
    sets.push_back(l.impl()->layout);
  }
  VkPipelineLayoutCreateInfo info{.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO,
                                  .setLayoutCount = static_cast<std::uint32_t>(sets.size()),
                                  .pSetLayouts = sets.data()};
  const VkResult r = vkCreatePipelineLayout(d.core->device, &info, nullptr, &p->layout);
  if (r != VK_SUCCESS) {
    p->layout = VK_NULL_HANDLE;
    d.report(kind_of(r), fmt::format("create_pipeline_layout: {}", vk_result_name(r)));
    return PipelineLayout(p);
  }
  p->valid = true;
  return PipelineLayout(p);
}

// ---- Shader modules

namespace {

// The entry points of a SPIR-V module, from its OpEntryPoint instructions.
std::optional<std::vector<ShaderModuleImpl::EntryPoint>> spirv_entry_points(
    std::span<const std::uint32_t> words) {
  // Walks the instructions after the five-word header: each starts with its word count in the high
  // half and its opcode in the low half. A count of zero or one running past the end marks the
  // stream malformed.
  constexpr std::uint32_t kOpEntryPoint = 15;
  std::vector<ShaderModuleImpl::EntryPoint> out;
  std::size_t i = 5;  // after the header
  while (i < words.size()) {
    const std::uint32_t count = words[i] >> 16;
    const std::uint32_t op = words[i] & 0xffffu;
    if (count == 0 || count > words.size() - i) return std::nullopt;
    if (op == kOpEntryPoint && count >= 4) {
      const std::uint32_t model = words[i + 1];
      std::string name;
      // The name is a nul-terminated string packed four bytes to a word, lowest byte first,
      // starting at the fourth word; the third word, the function's id, is skipped.
      for (std::size_t w = i + 3; w < i + count; ++w) {
        bool end = false;
        for (int b = 0; b < 4; ++b) {
          const char c = static_cast<char>((words[w] >> (8 * b)) & 0xffu);
          if (c == '\0') {
            end = true;
            break;
          }
          name.push_back(c);
        }
        if (end) break;
      }
      // Execution models: 0 vertex, 4 fragment, 5 GLCompute.
      if (model == 0) out.push_back({name, ShaderStage::Vertex});
      if (model == 4) out.push_back({name, ShaderStage::Fragment});
      if (model == 5) out.push_back({name, ShaderStage::Compute});
    }
    i += count;
  }
  return out;
}

// The first capability SPIR-V declares whose device feature is off, named for the error;
// empty when there is none.
std::string_view missing_capability(const std::vector<std::uint32_t>& words, const DeviceImpl& d) {
  // The same walk as spirv_entry_points; an OpCapability of two words names one capability. A
  // malformed stream simply yields an empty result here.
  constexpr std::uint32_t kOpCapability = 17, kSampleRateShading = 35,
                          kStorageImageExtendedFormats = 49, kShaderNonUniform = 5301,
                          kRuntimeDescriptorArray = 5302;
  for (std::size_t i = 5; i < words.size();) {
    const std::uint32_t count = words[i] >> 16;
    if (count == 0 || count > words.size() - i) return {};
    if ((words[i] & 0xffff) == kOpCapability && count == 2) {
      const std::uint32_t cap = words[i + 1];
      if ((cap == kShaderNonUniform || cap == kRuntimeDescriptorArray) &&
          !d.features.contains(Feature::BindingArrays))
        return "binding arrays need the binding-arrays feature";
      if (cap == kSampleRateShading && !d.adapter->sample_rate_shading)
        return "per-sample shading (sample_index or sample interpolation) is not supported by this "
               "device";
      if (cap == kStorageImageExtendedFormats && !d.adapter->storage_image_extended_formats)
        return "rg32float, rg32sint and rg32uint storage textures are not supported by this device";
    }
    i += count;
  }
  return {};
}

}  // namespace

ShaderModule Device::create_shader_module(const ShaderModuleDescriptor& desc) {
  DeviceImpl& d = *impl_;
  auto m = make_object<ShaderModuleImpl>(d, desc.label);
  auto fail = [&](std::string message) {
    d.validation(
        fmt::format("create_shader_module: {}: {}", name_of("module", desc.label), message));
    return ShaderModule(m);
  };
  // WGSL is checked and translated into one SPIR-V word list per entry point; every list is
  // checked against the device's features before any Vulkan module is made.
  if (const auto* wgsl = std::get_if<WgslSource>(&desc.source)) {
    auto checked = qm_wgsl::check(wgsl->text);
    if (!checked) return fail(checked.error().to_string());
    auto entries = qm_wgsl::translate(*checked);
    if (!entries) return fail(entries.error().to_string());
    for (const auto& e : *entries) {
      if (const std::string_view missing = missing_capability(e.words, d); !missing.empty())
        return fail(fmt::format("{}: {}", e.name, missing));
    }
    for (auto& e : *entries) {
      VkShaderModuleCreateInfo info{.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO,
                                    .codeSize = e.words.size() * 4,
                                    .pCode = e.words.data()};
      VkShaderModule vk_module = VK_NULL_HANDLE;
      const VkResult r = vkCreateShaderModule(d.core->device, &info, nullptr, &vk_module);
      // Modules made for earlier entry points are already in entry_points, so the destructor
      // releases them.
      if (r != VK_SUCCESS) {
        d.report(kind_of(r), fmt::format("create_shader_module: {}", vk_result_name(r)));
        return ShaderModule(m);
      }
      const ShaderStage stage = e.stage == qm_wgsl::ShaderStage::Vertex     ? ShaderStage::Vertex
                                : e.stage == qm_wgsl::ShaderStage::Fragment ? ShaderStage::Fragment
                                                                            : ShaderStage::Compute;
      std::vector<ShaderModuleImpl::Constant> constants;
      // Each override is kept with its ids and flags for specialize, which turns pipeline
      // constants into specialization data.
      for (const auto& o : e.overrides) {
        using Kind = ShaderModuleImpl::Constant::Kind;
        constants.push_back({.key = o.key,
                             .kind = o.type == qm_wgsl::TypeKind::Bool  ? Kind::Bool
                                     : o.type == qm_wgsl::TypeKind::I32 ? Kind::I32
                                     : o.type == qm_wgsl::TypeKind::U32 ? Kind::U32
                                                                        : Kind::F32,
                             .value_id = o.value_id,
                             .given_id = o.given_id,
                             .has_default = o.has_default,
                             .used = o.used,
                             .workgroup_size = o.workgroup_size});
      }
      std::vector<ShaderModuleImpl::EntryPoint::ArrayLength> lengths;
      for (const auto& l : e.binding_array_lengths)
        lengths.push_back({.group = l.group, .binding = l.binding, .constant_id = l.constant_id});
      ShaderModuleImpl::EntryPoint entry{.name = e.name,
                                         .stage = stage,
                                         .own = vk_module,
                                         .constants = std::move(constants),
                                         .array_lengths = std::move(lengths)};
      // The checker's reflection is matched by name and stage, and its bindings and inputs are
      // moved out of the local result. Without a match reflected stays false, and the binding and
      // vertex-input checks skip this entry point.
      for (qm_wgsl::EntryPointInfo& reflected : checked->reflection.entry_points) {
        if (reflected.name != e.name || reflected.stage != e.stage) continue;
        entry.reflected = true;
        entry.bindings = std::move(reflected.bindings);
        entry.inputs = std::move(reflected.inputs);
      }
      m->entry_points.push_back(std::move(entry));
    }
    m->valid = true;
    return ShaderModule(m);
  }
  // SPIR-V source becomes one module shared by every entry point; its entry points carry no
  // reflection, so the pipeline checks of bindings and vertex inputs do not apply to them.
  const auto& words = std::get<SpirvSource>(desc.source).words;
  constexpr std::uint32_t kSpirvMagic = 0x07230203;
  // At least the five-word header, starting with the SPIR-V magic number.
  if (words.size() < 5 || words[0] != kSpirvMagic) return fail("the code is not SPIR-V");
  auto entries = spirv_entry_points(words);
  if (!entries) return fail("the SPIR-V instruction stream is malformed");
  m->entry_points = std::move(*entries);
  VkShaderModuleCreateInfo info{.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO,
                                .codeSize = words.size() * 4,
                                .pCode = words.data()};
  const VkResult r = vkCreateShaderModule(d.core->device, &info, nullptr, &m->module);
  if (r != VK_SUCCESS) {
    m->module = VK_NULL_HANDLE;
    d.report(kind_of(r), fmt::format("create_shader_module: {}", vk_result_name(r)));
    return ShaderModule(m);
  }
  m->valid = true;
  return ShaderModule(m);
}

// ---- Pipelines

namespace {

// Pipeline constants as specialization data: each value converted to its override's type the
// way WebGPU converts them, every key an override of the module, every override the entry
// point reads without a default given.
struct Specialization {
  std::vector<VkSpecializationMapEntry> entries;
  std::vector<std::uint32_t> data;
  VkSpecializationInfo info{};
  // Rebuilt on each call to point into the vectors, so nothing may be added once a pipeline's
  // create info holds the pointer; null when there is no constant.
  const VkSpecializationInfo* get() {
    if (entries.empty()) return nullptr;
    info = {.mapEntryCount = static_cast<std::uint32_t>(entries.size()),
            .pMapEntries = entries.data(),
            .dataSize = data.size() * 4,
            .pData = data.data()};
    return &info;
  }
  // Each value is one 4-byte word at the end of data: the third add takes offset 8.
  void add(std::uint32_t id, std::uint32_t word) {
    entries.push_back(
        {.constantID = id, .offset = static_cast<std::uint32_t>(data.size() * 4), .size = 4});
    data.push_back(word);
  }
};

std::optional<std::string> specialize(const ShaderModule& module, const std::string& entry,
                                      ShaderStage stage, const PipelineConstants& constants,
                                      const char* which, const PipelineLayoutImpl& layout,
                                      Specialization& out) {
  const ShaderModuleImpl::EntryPoint* ep = nullptr;
  for (const auto& e : module.impl()->entry_points)
    if (e.name == entry && e.stage == stage) ep = &e;
  // Callers run check_stage first, so the entry point is found there.
  if (!ep) return std::nullopt;
  // Each binding array whose length the shader leaves open gets the layout entry's count through
  // its specialization constant; the layout must declare that binding as an array.
  for (const auto& l : ep->array_lengths) {
    const BindGroupLayoutEntry* b = l.group < layout.groups.size() && layout.groups[l.group]
                                        ? layout.groups[l.group]->find(l.binding)
                                        : nullptr;
    if (!b || b->count == 0) {
      return fmt::format(
          "the {} entry point \"{}\" reads a binding array without a count at group {} binding {}, "
          "which the layout "
          "must give as an array entry",
          which, entry, l.group, l.binding);
    }
    out.add(l.constant_id, b->count);
  }
  using Kind = ShaderModuleImpl::Constant::Kind;
  // Each given constant is converted to its override's type and written under value_id and, when
  // the override has a given_id, a 1 is written under that as well.
  for (const auto& [key, value] : constants) {
    const ShaderModuleImpl::Constant* c = nullptr;
    for (const auto& x : ep->constants)
      if (x.key == key) c = &x;
    if (!c) return fmt::format("the {} module has no override \"{}\"", which, key);
    std::uint32_t word = 0;
    switch (c->kind) {
      // The WebIDL conversions: a NaN is false; integers are [EnforceRange] (finite, truncated
      // toward zero, then range-checked); an f32 must stay finite once rounded.
      case Kind::Bool: word = value == value && value != 0.0 ? 1 : 0; break;
      case Kind::I32: {
        // Truncated, then range-checked: 3.7 gives 3, -1.5 gives -1, and 2,147,483,648 fails.
        const double t = std::trunc(value);
        if (!std::isfinite(value) || t < -2147483648.0 || t > 2147483647.0)
          return fmt::format("constant \"{}\" = {} is not an i32", key, value);
        word = static_cast<std::uint32_t>(static_cast<std::int32_t>(t));
        break;
      }
      case Kind::U32: {
        // -0.5 truncates to -0, which is not below 0 and gives 0; -1 fails.
        const double t = std::trunc(value);
        if (!std::isfinite(value) || t < 0.0 || t > 4294967295.0)
          return fmt::format("constant \"{}\" = {} is not a u32", key, value);
        word = static_cast<std::uint32_t>(t);
        break;
      }
      case Kind::F32: {
        // A finite double can still overflow a float: 1e39 becomes infinity as an f32 and fails.
        const float f = static_cast<float>(value);
        if (!std::isfinite(value) || !std::isfinite(f))
          return fmt::format("constant \"{}\" = {} is not a finite f32", key, value);
        word = std::bit_cast<std::uint32_t>(f);
        break;
      }
    }
    // A workgroup size must be at least 1, read as signed for an i32: an i32 of -1 or a u32 of 0
    // fails.
    if (c->workgroup_size &&
        (c->kind == Kind::I32 ? static_cast<std::int32_t>(word) < 1 : word < 1))
      return fmt::format("constant \"{}\" sets a workgroup size of {}", key,
                         c->kind == Kind::I32
                             ? static_cast<std::int64_t>(static_cast<std::int32_t>(word))
                             : std::int64_t{word});
    out.add(c->value_id, word);
    if (c->given_id) out.add(*c->given_id, 1);
  }
  // After the given constants: any override the entry point uses that has no default needs a
  // value.
  for (const auto& c : ep->constants)
    if (c.used && !c.has_default && !constants.contains(c.key))
      return fmt::format("the {} entry point \"{}\" needs a value for override \"{}\"", which,
                         entry, c.key);
  return std::nullopt;
}

std::optional<std::string> check_stage(const ShaderModule& module, const std::string& entry,
                                       ShaderStage stage, const char* which) {
  if (!module || !module.impl()->valid) return fmt::format("the {} module is invalid", which);
  for (const auto& e : module.impl()->entry_points) {
    if (e.name == entry && e.stage == stage) return std::nullopt;
  }
  return fmt::format("the {} module has no {} entry point \"{}\"", which, which, entry);
}

// ---- Pipelines against their shaders: WebGPU's checks of an explicit layout and of the
// vertex buffers. The driver is given only pipelines that pass them: what it makes of a shader
// binding that its layout lacks or types differently is undefined, and can be a crash.

const ShaderModuleImpl::EntryPoint* find_entry(const ShaderModule& module, const std::string& name,
                                               ShaderStage stage) {
  for (const auto& e : module.impl()->entry_points)
    if (e.name == name && e.stage == stage) return &e;
  return nullptr;
}

// Groups the shader's texture kinds under the dimension names that fits and the messages compare.
std::string_view dimension_name(qm_wgsl::TextureKind kind) {
  using K = qm_wgsl::TextureKind;
  switch (kind) {
    case K::T1d: return "1d";
    case K::T2d:
    case K::Multisampled2d:
    case K::Depth2d:
    case K::DepthMultisampled2d:
    case K::Storage2d: return "2d";
    case K::T2dArray:
    case K::Depth2dArray:
    case K::Storage2dArray: return "2d-array";
    case K::Cube:
    case K::DepthCube: return "cube";
    case K::CubeArray: return "cube-array";
    case K::T3d:
    case K::Storage3d: return "3d";
  }
  return "?";
}

std::string_view dimension_name(TextureViewDimension dimension) {
  return dimension == TextureViewDimension::D2Array ? "2d-array" : "2d";
}

std::string_view sample_type_name(TextureSampleType type) {
  switch (type) {
    case TextureSampleType::Float: return "float";
    case TextureSampleType::UnfilterableFloat: return "unfilterable-float";
    case TextureSampleType::Depth: return "depth";
    case TextureSampleType::Sint: return "sint";
    case TextureSampleType::Uint: return "uint";
  }
  return "?";
}

std::string_view access_name(StorageTextureAccess access) {
  switch (access) {
    case StorageTextureAccess::WriteOnly: return "write-only";
    case StorageTextureAccess::ReadOnly: return "read-only";
    case StorageTextureAccess::ReadWrite: return "read-write";
  }
  return "?";
}

StorageTextureAccess access_of(qm_wgsl::Access access) {
  return access == qm_wgsl::Access::Read    ? StorageTextureAccess::ReadOnly
         : access == qm_wgsl::Access::Write ? StorageTextureAccess::WriteOnly
                                            : StorageTextureAccess::ReadWrite;
}

// A shader binding in words, as the messages name it: "a uniform buffer of 112 bytes".
std::string describe(const qm_wgsl::BindingInfo& b) {
  using K = qm_wgsl::BindingKind;
  switch (b.kind) {
    // The sizes here are the shader's minimum binding sizes in bytes.
    case K::UniformBuffer: return fmt::format("a uniform buffer of {} bytes", b.min_binding_size);
    case K::StorageBuffer: return fmt::format("a storage buffer of {} bytes", b.min_binding_size);
    case K::ReadOnlyStorageBuffer:
      return fmt::format("a read-only-storage buffer of {} bytes", b.min_binding_size);
    case K::Sampler: return "a sampler";
    case K::ComparisonSampler: return "a comparison sampler";
    case K::Texture: {
      const std::string_view sample = b.sample_type == qm_wgsl::SampleType::Depth  ? "depth"
                                      : b.sample_type == qm_wgsl::SampleType::Sint ? "i32"
                                      : b.sample_type == qm_wgsl::SampleType::Uint ? "u32"
                                                                                   : "f32";
      return fmt::format("a {}{} texture of {}", b.multisampled ? "multisampled " : "",
                         dimension_name(b.texture), sample);
    }
    case K::StorageTexture:
      return fmt::format("a {} {} {} storage texture", access_name(access_of(b.storage_access)),
                         b.texel_format, dimension_name(b.texture));
  }
  return "?";
}

// A layout entry in the same words: "a uniform buffer of at least 64 bytes".
std::string describe(const BindGroupLayoutEntry& e) {
  if (const auto* buffer = std::get_if<BufferBindingLayout>(&e.type)) {
    const std::string_view kind = buffer->type == BufferBindingType::Uniform ? "uniform"
                                  : buffer->type == BufferBindingType::Storage
                                      ? "storage"
                                      : "read-only-storage";
    if (buffer->min_binding_size == 0) return fmt::format("a {} buffer", kind);
    return fmt::format("a {} buffer of at least {} bytes", kind, buffer->min_binding_size);
  }
  if (const auto* sampler = std::get_if<SamplerBindingLayout>(&e.type)) {
    return sampler->type == SamplerBindingType::Filtering      ? "a filtering sampler"
           : sampler->type == SamplerBindingType::NonFiltering ? "a non-filtering sampler"
                                                               : "a comparison sampler";
  }
  if (const auto* texture = std::get_if<TextureBindingLayout>(&e.type)) {
    return fmt::format(
        "a {}{} texture of sample type {}", texture->multisampled ? "multisampled " : "",
        dimension_name(texture->view_dimension), sample_type_name(texture->sample_type));
  }
  const auto& storage = std::get<StorageTextureBindingLayout>(e.type);
  return fmt::format("a {} {} {} storage texture", access_name(storage.access),
                     to_string(storage.format), dimension_name(storage.view_dimension));
}

// Whether a layout entry can hold what the shader declares (WebGPU's "validating shader
// binding"); the stage's visibility and array lengths are checked apart.
bool fits(const qm_wgsl::BindingInfo& b, const BindGroupLayoutEntry& e) {
  using K = qm_wgsl::BindingKind;
  // Buffer kinds must match exactly, and a layout minimum of 0 or at least the shader's size
  // passes: for a 112-byte uniform buffer, 0 and 128 fit while 64 does not.
  switch (b.kind) {
    case K::UniformBuffer:
    case K::StorageBuffer:
    case K::ReadOnlyStorageBuffer: {
      const auto* buffer = std::get_if<BufferBindingLayout>(&e.type);
      if (!buffer) return false;
      const BufferBindingType want = b.kind == K::UniformBuffer ? BufferBindingType::Uniform
                                     : b.kind == K::StorageBuffer
                                         ? BufferBindingType::Storage
                                         : BufferBindingType::ReadOnlyStorage;
      // A size of 0 leaves the check to the bound range.
      return buffer->type == want &&
             (buffer->min_binding_size == 0 || buffer->min_binding_size >= b.min_binding_size);
    }
    case K::Sampler:
    case K::ComparisonSampler: {
      const auto* sampler = std::get_if<SamplerBindingLayout>(&e.type);
      return sampler &&
             (sampler->type == SamplerBindingType::Comparison) == (b.kind == K::ComparisonSampler);
    }
    case K::Texture: {
      const auto* texture = std::get_if<TextureBindingLayout>(&e.type);
      // Dimensions are compared by name, so a depth 2D texture in the shader matches a 2D layout
      // entry.
      if (!texture || texture->multisampled != b.multisampled ||
          dimension_name(texture->view_dimension) != dimension_name(b.texture))
        return false;
      const TextureSampleType t = texture->sample_type;
      // A float texture fits a float or unfilterable-float layout, a depth texture a depth or
      // unfilterable-float one, and integer textures only their own type.
      switch (b.sample_type) {
        case qm_wgsl::SampleType::Float:
          return t == TextureSampleType::Float || t == TextureSampleType::UnfilterableFloat;
        case qm_wgsl::SampleType::Depth:
          return t == TextureSampleType::Depth || t == TextureSampleType::UnfilterableFloat;
        case qm_wgsl::SampleType::Sint: return t == TextureSampleType::Sint;
        case qm_wgsl::SampleType::Uint: return t == TextureSampleType::Uint;
        case qm_wgsl::SampleType::None: return false;
      }
      return false;
    }
    case K::StorageTexture: {
      const auto* storage = std::get_if<StorageTextureBindingLayout>(&e.type);
      // The storage format is compared as text, the layout format's name against the shader's
      // texel format.
      return storage && storage->access == access_of(b.storage_access) &&
             to_string(storage->format) == b.texel_format &&
             dimension_name(storage->view_dimension) == dimension_name(b.texture);
    }
  }
  return false;
}

// Every resource the entry point uses statically sits in the layout at its group and binding,
// with a type that fits it, visible to the entry point's stage.
std::optional<std::string> check_bindings(const ShaderModule& module, const std::string& entry,
                                          ShaderStage stage, const char* which,
                                          const PipelineLayoutImpl& layout) {
  // Skipped for entry points without reflection; for each binding the checks run group present,
  // binding present, visible to the stage, type fitting, array long enough, and the first failure
  // is returned.
  const ShaderModuleImpl::EntryPoint* ep = find_entry(module, entry, stage);
  if (!ep || !ep->reflected) return std::nullopt;
  for (const qm_wgsl::BindingInfo& b : ep->bindings) {
    const std::string used =
        fmt::format("the {} entry point \"{}\" uses group {} binding {} (\"{}\")", which, entry,
                    b.group, b.binding, b.name);
    if (b.group >= layout.groups.size() || !layout.groups[b.group])
      return fmt::format("{}, but the layout has no bind group {}", used, b.group);
    const BindGroupLayoutEntry* e = layout.groups[b.group]->find(b.binding);
    if (!e) return fmt::format("{}, but its group {} has no binding {}", used, b.group, b.binding);
    if (!e->visibility.contains(stage))
      return fmt::format("{}, but the layout's entry is not visible to the {} stage", used, which);
    if (!fits(b, *e))
      return fmt::format("{} as {}, but the layout gives {}", used, describe(b), describe(*e));
    // A layout count of 0 holds one element, as the message reports.
    if (b.array_count > 0 && e->count < b.array_count) {
      return fmt::format("{} as an array of {}, but the layout's entry holds {}", used,
                         b.array_count, e->count == 0 ? 1 : e->count);
    }
  }
  return std::nullopt;
}

// The scalar type a vertex format gives the shader.
qm_wgsl::TypeKind scalar_of(VertexFormat f) {
  // Normalized, half and float formats all give f32 to the shader.
  switch (f) {
    case VertexFormat::Uint8x4:
    case VertexFormat::Uint16x2:
    case VertexFormat::Uint16x4:
    case VertexFormat::Uint32:
    case VertexFormat::Uint32x2:
    case VertexFormat::Uint32x3:
    case VertexFormat::Uint32x4: return qm_wgsl::TypeKind::U32;
    case VertexFormat::Sint32:
    case VertexFormat::Sint32x2:
    case VertexFormat::Sint32x3:
    case VertexFormat::Sint32x4: return qm_wgsl::TypeKind::I32;
    default: return qm_wgsl::TypeKind::F32;
  }
}

std::string_view scalar_name(qm_wgsl::TypeKind kind) {
  return kind == qm_wgsl::TypeKind::U32 ? "u32" : kind == qm_wgsl::TypeKind::I32 ? "i32" : "f32";
}

// Every vertex input of the entry point is fed by an attribute whose format gives its scalar
// type (the component counts may differ: missing ones read as 0, 0, 0, 1).
std::optional<std::string> check_vertex_inputs(const VertexState& vertex) {
  const ShaderModuleImpl::EntryPoint* ep =
      find_entry(vertex.module, vertex.entry_point, ShaderStage::Vertex);
  if (!ep || !ep->reflected) return std::nullopt;
  // For each input location the first buffer holding an attribute at it is taken;
  // check_vertex_input runs first and has already refused a location used twice.
  for (const qm_wgsl::IoValue& input : ep->inputs) {
    const VertexAttribute* attribute = nullptr;
    std::size_t slot = 0;
    for (std::size_t i = 0; i < vertex.buffers.size() && !attribute; ++i) {
      for (const VertexAttribute& a : vertex.buffers[i].attributes) {
        if (a.shader_location == input.location) {
          attribute = &a;
          slot = i;
        }
      }
    }
    const std::string reads =
        fmt::format("the vertex entry point \"{}\" reads location {} (\"{}\")", vertex.entry_point,
                    input.location, input.name);
    if (!attribute) return fmt::format("{}, which no vertex buffer layout gives", reads);
    // Only the scalar types are compared: a four-component input fed by Float32x2 passes.
    if (scalar_of(attribute->format) != input.scalar) {
      return fmt::format("{} as {}, but vertex buffer {} gives it {}", reads,
                         scalar_name(input.scalar), slot,
                         scalar_name(scalar_of(attribute->format)));
    }
  }
  return std::nullopt;
}

VkFormat to_vk(VertexFormat f) {
  switch (f) {
    case VertexFormat::Uint8x4: return VK_FORMAT_R8G8B8A8_UINT;
    case VertexFormat::Unorm8x4: return VK_FORMAT_R8G8B8A8_UNORM;
    case VertexFormat::Snorm8x4: return VK_FORMAT_R8G8B8A8_SNORM;
    case VertexFormat::Uint16x2: return VK_FORMAT_R16G16_UINT;
    case VertexFormat::Uint16x4: return VK_FORMAT_R16G16B16A16_UINT;
    case VertexFormat::Unorm16x2: return VK_FORMAT_R16G16_UNORM;
    case VertexFormat::Unorm16x4: return VK_FORMAT_R16G16B16A16_UNORM;
    case VertexFormat::Snorm16x2: return VK_FORMAT_R16G16_SNORM;
    case VertexFormat::Snorm16x4: return VK_FORMAT_R16G16B16A16_SNORM;
    case VertexFormat::Float16x2: return VK_FORMAT_R16G16_SFLOAT;
    case VertexFormat::Float16x4: return VK_FORMAT_R16G16B16A16_SFLOAT;
    case VertexFormat::Float32: return VK_FORMAT_R32_SFLOAT;
    case VertexFormat::Float32x2: return VK_FORMAT_R32G32_SFLOAT;
    case VertexFormat::Float32x3: return VK_FORMAT_R32G32B32_SFLOAT;
    case VertexFormat::Float32x4: return VK_FORMAT_R32G32B32A32_SFLOAT;
    case VertexFormat::Uint32: return VK_FORMAT_R32_UINT;
    case VertexFormat::Uint32x2: return VK_FORMAT_R32G32_UINT;
    case VertexFormat::Uint32x3: return VK_FORMAT_R32G32B32_UINT;
    case VertexFormat::Uint32x4: return VK_FORMAT_R32G32B32A32_UINT;
    case VertexFormat::Sint32: return VK_FORMAT_R32_SINT;
    case VertexFormat::Sint32x2: return VK_FORMAT_R32G32_SINT;
    case VertexFormat::Sint32x3: return VK_FORMAT_R32G32B32_SINT;
    case VertexFormat::Sint32x4: return VK_FORMAT_R32G32B32A32_SINT;
  }
  // Reached only for a value outside the enumeration; the other conversions below end the same
  // way.
  return VK_FORMAT_UNDEFINED;
}

VkBlendFactor to_vk(BlendFactor f) {
  switch (f) {
    case BlendFactor::Zero: return VK_BLEND_FACTOR_ZERO;
    case BlendFactor::One: return VK_BLEND_FACTOR_ONE;
    case BlendFactor::Src: return VK_BLEND_FACTOR_SRC_COLOR;
    case BlendFactor::OneMinusSrc: return VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR;
    case BlendFactor::SrcAlpha: return VK_BLEND_FACTOR_SRC_ALPHA;
    case BlendFactor::OneMinusSrcAlpha: return VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    case BlendFactor::Dst: return VK_BLEND_FACTOR_DST_COLOR;
    case BlendFactor::OneMinusDst: return VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR;
    case BlendFactor::DstAlpha: return VK_BLEND_FACTOR_DST_ALPHA;
    case BlendFactor::OneMinusDstAlpha: return VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA;
    case BlendFactor::SrcAlphaSaturated: return VK_BLEND_FACTOR_SRC_ALPHA_SATURATE;
    case BlendFactor::Constant: return VK_BLEND_FACTOR_CONSTANT_COLOR;
    case BlendFactor::OneMinusConstant: return VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR;
  }
  return VK_BLEND_FACTOR_ONE;
}

VkBlendOp to_vk(BlendOperation o) {
  switch (o) {
    case BlendOperation::Add: return VK_BLEND_OP_ADD;
    case BlendOperation::Subtract: return VK_BLEND_OP_SUBTRACT;
    case BlendOperation::ReverseSubtract: return VK_BLEND_OP_REVERSE_SUBTRACT;
    case BlendOperation::Min: return VK_BLEND_OP_MIN;
    case BlendOperation::Max: return VK_BLEND_OP_MAX;
  }
  return VK_BLEND_OP_ADD;
}

VkPrimitiveTopology to_vk(PrimitiveTopology t) {
  switch (t) {
    case PrimitiveTopology::PointList: return VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
    case PrimitiveTopology::LineList: return VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
    case PrimitiveTopology::LineStrip: return VK_PRIMITIVE_TOPOLOGY_LINE_STRIP;
    case PrimitiveTopology::TriangleList: return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    case PrimitiveTopology::TriangleStrip: return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
  }
  return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
}

// The steps of create_render_pipeline, in the order their rules are checked. Each checks its
// part of the descriptor and gives what the Vulkan pipeline needs of it, or the first broken
// rule.

// The specialization data of each stage.
struct StageCode {
  Specialization vertex;
  Specialization fragment;
};

// The entry points exist with the right stages, the pipeline constants fit them, and the
// layout holds what they bind.
std::optional<std::string> check_shaders(const RenderPipelineDescriptor& desc,
                                         const PipelineLayoutImpl& layout, StageCode& out) {
  // The vertex stage comes first, then the fragment stage if any; each must exist, take its
  // constants and fit its bindings to the layout.
  if (auto e =
          check_stage(desc.vertex.module, desc.vertex.entry_point, ShaderStage::Vertex, "vertex"))
    return e;
  if (auto e = specialize(desc.vertex.module, desc.vertex.entry_point, ShaderStage::Vertex,
                          desc.vertex.constants, "vertex", layout, out.vertex)) {
    return e;
  }
  if (auto e = check_bindings(desc.vertex.module, desc.vertex.entry_point, ShaderStage::Vertex,
                              "vertex", layout)) {
    return e;
  }
  if (!desc.fragment) return std::nullopt;
  if (auto e = check_stage(desc.fragment->module, desc.fragment->entry_point, ShaderStage::Fragment,
                           "fragment")) {
    return e;
  }
  if (auto e = specialize(desc.fragment->module, desc.fragment->entry_point, ShaderStage::Fragment,
                          desc.fragment->constants, "fragment", layout, out.fragment)) {
    return e;
  }
  return check_bindings(desc.fragment->module, desc.fragment->entry_point, ShaderStage::Fragment,
                        "fragment", layout);
}

struct VertexInput {
  std::vector<VkVertexInputBindingDescription> bindings;
  std::vector<VkVertexInputAttributeDescription> attributes;
  std::vector<RenderPipelineImpl::VertexBuffer> buffers;  // what draws check against
};

// Strides and attributes fit the limits and their buffers; no location is used twice.
std::optional<std::string> check_vertex_input(const VertexState& vertex, const Limits& limits,
                                              VertexInput& out) {
  // Fills the Vulkan bindings and attributes in slot order, along with each buffer's stride, reach
  // and step mode for draws to check.
  if (vertex.buffers.size() > limits.max_vertex_buffers) {
    return fmt::format("{} vertex buffers exceed max_vertex_buffers {}", vertex.buffers.size(),
                       limits.max_vertex_buffers);
  }
  std::set<std::uint32_t> locations;
  for (std::uint32_t slot = 0; slot < vertex.buffers.size(); ++slot) {
    const VertexBufferLayout& vb = vertex.buffers[slot];
    // A stride of 0 passes; any other must be a multiple of 4 within the device's maximum.
    if (vb.array_stride > limits.max_vertex_buffer_array_stride || vb.array_stride % 4 != 0) {
      return fmt::format("vertex buffer {}: stride {} must be a multiple of 4 up to {}", slot,
                         vb.array_stride, limits.max_vertex_buffer_array_stride);
    }
    std::uint64_t last = 0;
    for (const VertexAttribute& a : vb.attributes) {
      const std::uint32_t size = vertex_format_size(a.format);
      // Offsets align to the format's size or to 4, whichever is smaller.
      if (a.offset % std::min<std::uint32_t>(size, 4) != 0) {
        return fmt::format("vertex attribute {}: offset {} is misaligned", a.shader_location,
                           a.offset);
      }
      // A stride of 0 skips this test; otherwise the attribute must end within the stride: 12
      // bytes at offset 8 in a stride of 16 fail.
      if (vb.array_stride != 0 && a.offset + size > vb.array_stride) {
        return fmt::format("vertex attribute {}: bytes {}..{} lie outside the stride {}",
                           a.shader_location, a.offset, a.offset + size, vb.array_stride);
      }
      if (a.shader_location >= limits.max_vertex_attributes ||
          !locations.insert(a.shader_location).second) {
        return fmt::format("vertex attribute location {} is out of range or used twice",
                           a.shader_location);
      }
      // The furthest byte any attribute reads: 12 bytes at 0 and 8 bytes at 12 give 20, stored
      // with the buffer for draws.
      last = std::max(last, a.offset + size);
      out.attributes.push_back({.location = a.shader_location,
                                .binding = slot,
                                .format = to_vk(a.format),
                                .offset = static_cast<std::uint32_t>(a.offset)});
    }
    out.buffers.push_back({vb.array_stride, last, vb.step_mode});
    out.bindings.push_back({.binding = slot,
                            .stride = static_cast<std::uint32_t>(vb.array_stride),
                            .inputRate = vb.step_mode == VertexStepMode::Instance
                                             ? VK_VERTEX_INPUT_RATE_INSTANCE
                                             : VK_VERTEX_INPUT_RATE_VERTEX});
  }
  return std::nullopt;
}

struct ColorTargets {
  std::vector<TextureFormat> formats;
  std::vector<VkFormat> vk_formats;
  std::vector<VkPipelineColorBlendAttachmentState> blends;
};

// Each target is a renderable colour format, blended only where the format can blend, and
// the blends agree where the device cannot blend targets independently.
std::optional<std::string> check_color_targets(const std::optional<FragmentState>& fragment,
                                               const DeviceImpl& d, ColorTargets& out) {
  if (!fragment) return std::nullopt;
  if (fragment->targets.size() > d.limits.max_color_attachments) {
    return fmt::format("{} colour targets exceed max_color_attachments {}",
                       fragment->targets.size(), d.limits.max_color_attachments);
  }
  for (std::size_t i = 0; i < fragment->targets.size(); ++i) {
    const ColorTargetState& t = fragment->targets[i];
    const FormatInfo fi = format_info(t.format);
    // An undefined, depth or compressed format fails, as does one without colour-attachment
    // support.
    if (t.format == TextureFormat::Undefined || fi.depth || fi.compressed ||
        !(format_features(*d.core, t.format) & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT)) {
      return fmt::format("colour target {}: {} is not renderable", i, to_string(t.format));
    }
    // Blending is refused for integer formats and for formats the device cannot blend.
    if (t.blend && (is_integer(t.format) || !(format_features(*d.core, t.format) &
                                              VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT))) {
      return fmt::format("colour target {}: {} cannot blend", i, to_string(t.format));
    }
    out.formats.push_back(t.format);
    out.vk_formats.push_back(detail::to_vk(t.format));
    // An unblended target keeps zeroed factors; the write mask bits pass straight through.
    VkPipelineColorBlendAttachmentState b{.blendEnable = t.blend.has_value(),
                                          .colorWriteMask = t.write_mask.bits()};
    if (t.blend) {
      b.srcColorBlendFactor = to_vk(t.blend->color.src_factor);
      b.dstColorBlendFactor = to_vk(t.blend->color.dst_factor);
      b.colorBlendOp = to_vk(t.blend->color.operation);
      b.srcAlphaBlendFactor = to_vk(t.blend->alpha.src_factor);
      b.dstAlphaBlendFactor = to_vk(t.blend->alpha.dst_factor);
      b.alphaBlendOp = to_vk(t.blend->alpha.operation);
    }
    out.blends.push_back(b);
  }
  // Compares whole states byte by byte, write masks included: on such a device two targets with
  // equal blends but different masks fail.
  if (!d.adapter->independent_blend) {
    for (const auto& b : out.blends) {
      if (std::memcmp(&b, &out.blends.front(), sizeof b) != 0)
        return std::string("the device needs one blend state for all targets");
    }
  }
  return std::nullopt;
}

// The depth format is a depth format, the sample count one the device supports for every
// target, and a strip index format only comes with a strip. Fills in what draws check.
std::optional<std::string> check_depth_samples_and_topology(const RenderPipelineDescriptor& desc,
                                                            Device device, RenderPipelineImpl& p) {
  // p.color_formats must already be filled; create_render_pipeline does so before this call, and
  // the sample check reads it.
  if (desc.depth_stencil) {
    if (!format_info(desc.depth_stencil->format).depth) {
      return fmt::format("depth format {} is not a depth format",
                         to_string(desc.depth_stencil->format));
    }
    p.depth_format = desc.depth_stencil->format;
    p.depth_write = desc.depth_stencil->depth_write_enabled;
  }
  const std::uint32_t samples = desc.multisample.count;
  // Only counts of 1 and 4 pass; a count of 4 must then be supported for every colour format and
  // the depth format.
  if (samples != 1 && samples != 4) return fmt::format("sample count {} is not 1 or 4", samples);
  if (samples != 1) {
    std::vector<TextureFormat> all = p.color_formats;
    if (p.depth_format != TextureFormat::Undefined) all.push_back(p.depth_format);
    for (TextureFormat f : all) {
      const auto counts = device.supported_sample_counts(f);
      if (std::find(counts.begin(), counts.end(), samples) == counts.end()) {
        return fmt::format("sample count {} is not supported for {}", samples, to_string(f));
      }
    }
  }
  p.samples = samples;
  const bool strip = desc.primitive.topology == PrimitiveTopology::LineStrip ||
                     desc.primitive.topology == PrimitiveTopology::TriangleStrip;
  if (desc.primitive.strip_index_format && !strip) {
    return std::string("a strip index format on a list topology");
  }
  return std::nullopt;
}

// The Vulkan pipeline from the checked parts. Viewport, scissor and blend constant are
// dynamic: passes set them.
VkResult make_graphics_pipeline(const DeviceCore& core, const RenderPipelineDescriptor& desc,
                                StageCode& shaders, const VertexInput& vertex,
                                const ColorTargets& targets, const RenderPipelineImpl& p,
                                VkPipeline* out) {
  // shaders is not const because get() writes each stage's info; its vectors must not change until
  // the pipeline call.
  std::vector<VkPipelineShaderStageCreateInfo> stages{
      {.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
       .stage = VK_SHADER_STAGE_VERTEX_BIT,
       .module = desc.vertex.module.impl()->for_entry(desc.vertex.entry_point),
       .pName = desc.vertex.module.impl()->spirv_name(desc.vertex.entry_point),
       .pSpecializationInfo = shaders.vertex.get()}};
  if (desc.fragment) {
    stages.push_back({.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
                      .stage = VK_SHADER_STAGE_FRAGMENT_BIT,
                      .module = desc.fragment->module.impl()->for_entry(desc.fragment->entry_point),
                      .pName = desc.fragment->module.impl()->spirv_name(desc.fragment->entry_point),
                      .pSpecializationInfo = shaders.fragment.get()});
  }
  VkPipelineVertexInputStateCreateInfo vertex_input{
      .sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO,
      .vertexBindingDescriptionCount = static_cast<std::uint32_t>(vertex.bindings.size()),
      .pVertexBindingDescriptions = vertex.bindings.data(),
      .vertexAttributeDescriptionCount = static_cast<std::uint32_t>(vertex.attributes.size()),
      .pVertexAttributeDescriptions = vertex.attributes.data()};
  // Primitive restart is on exactly when a strip index format is given.
  VkPipelineInputAssemblyStateCreateInfo assembly{
      .sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO,
      .topology = to_vk(desc.primitive.topology),
      .primitiveRestartEnable = desc.primitive.strip_index_format.has_value()};
  // One viewport and one scissor with no values: both are dynamic state.
  VkPipelineViewportStateCreateInfo viewport{
      .sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO,
      .viewportCount = 1,
      .scissorCount = 1};
  const DepthBiasState bias = desc.depth_stencil ? desc.depth_stencil->bias : DepthBiasState{};
  // Bias is on when either factor is nonzero; the clamp alone turns nothing on.
  const bool biased = bias.constant != 0 || bias.slope_scale != 0.0f;
  VkPipelineRasterizationStateCreateInfo raster{
      .sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO,
      .polygonMode = VK_POLYGON_MODE_FILL,
      .cullMode = desc.primitive.cull_mode == CullMode::None ? VkCullModeFlags{VK_CULL_MODE_NONE}
                  : desc.primitive.cull_mode == CullMode::Front
                      ? VkCullModeFlags{VK_CULL_MODE_FRONT_BIT}
                      : VkCullModeFlags{VK_CULL_MODE_BACK_BIT},
      // WebGPU's framebuffer has y down and Vulkan's too, so the winding keeps its meaning.
      .frontFace = desc.primitive.front_face == FrontFace::Ccw ? VK_FRONT_FACE_COUNTER_CLOCKWISE
                                                               : VK_FRONT_FACE_CLOCKWISE,
      .depthBiasEnable = biased,
      .depthBiasConstantFactor = static_cast<float>(bias.constant),
      .depthBiasClamp = bias.clamp,
      .depthBiasSlopeFactor = bias.slope_scale,
      .lineWidth = 1.0f};
  // The multisample state points at this local, which lives until the pipeline call below.
  const VkSampleMask mask = desc.multisample.mask;
  VkPipelineMultisampleStateCreateInfo multisample{
      .sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO,
      .rasterizationSamples = static_cast<VkSampleCountFlagBits>(p.samples),
      .pSampleMask = &mask,
      .alphaToCoverageEnable = desc.multisample.alpha_to_coverage_enabled};
  // The depth test is on whenever a depth state is given, even with writes off; without one the
  // compare is Always.
  VkPipelineDepthStencilStateCreateInfo depth{
      .sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO,
      .depthTestEnable = desc.depth_stencil.has_value(),
      .depthWriteEnable = desc.depth_stencil && desc.depth_stencil->depth_write_enabled,
      .depthCompareOp = desc.depth_stencil ? detail::to_vk(desc.depth_stencil->depth_compare)
                                           : VK_COMPARE_OP_ALWAYS};
  VkPipelineColorBlendStateCreateInfo blend{
      .sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO,
      .attachmentCount = static_cast<std::uint32_t>(targets.blends.size()),
      .pAttachments = targets.blends.data()};
  const VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR,
                                           VK_DYNAMIC_STATE_BLEND_CONSTANTS};
  VkPipelineDynamicStateCreateInfo dynamic{
      .sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO,
      .dynamicStateCount = 3,
      .pDynamicStates = dynamic_states};
  // Dynamic rendering: the attachment formats are given here, with no render pass; without a depth
  // state the depth format is the Vulkan form of Undefined.
  VkPipelineRenderingCreateInfo rendering{
      .sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO,
      .colorAttachmentCount = static_cast<std::uint32_t>(targets.vk_formats.size()),
      .pColorAttachmentFormats = targets.vk_formats.data(),
      .depthAttachmentFormat = detail::to_vk(p.depth_format)};
  VkGraphicsPipelineCreateInfo info{.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO,
                                    .pNext = &rendering,
                                    .stageCount = static_cast<std::uint32_t>(stages.size()),
                                    .pStages = stages.data(),
                                    .pVertexInputState = &vertex_input,
                                    .pInputAssemblyState = &assembly,
                                    .pViewportState = &viewport,
                                    .pRasterizationState = &raster,
                                    .pMultisampleState = &multisample,
                                    .pDepthStencilState = &depth,
                                    .pColorBlendState = &blend,
                                    .pDynamicState = &dynamic,
                                    .layout = p.layout->layout};
  return vkCreateGraphicsPipelines(core.device, VK_NULL_HANDLE, 1, &info, nullptr, out);
}

}  // namespace

// The steps run in order and the first failure is reported; each fills the fields of p the next
// one reads, such as the colour formats the sample check needs. The driver is reached only after
// all pass.
RenderPipeline Device::create_render_pipeline(const RenderPipelineDescriptor& desc) {
  DeviceImpl& d = *impl_;
  auto p = make_object<RenderPipelineImpl>(d, desc.label);
  auto fail = [&](std::string message) {
    d.validation(
        fmt::format("create_render_pipeline: {}: {}", name_of("pipeline", desc.label), message));
    return RenderPipeline(p);
  };
  if (!desc.layout || !desc.layout.impl()->valid) return fail("the layout is invalid");
  p->layout = desc.layout.impl();
  StageCode shaders;
  if (auto e = check_shaders(desc, *p->layout, shaders)) return fail(*e);
  VertexInput vertex;
  if (auto e = check_vertex_input(desc.vertex, d.limits, vertex)) return fail(*e);
  if (auto e = check_vertex_inputs(desc.vertex)) return fail(*e);
  p->vertex_buffers = vertex.buffers;
  ColorTargets targets;
  if (auto e = check_color_targets(desc.fragment, d, targets)) return fail(*e);
  p->color_formats = targets.formats;
  if (auto e = check_depth_samples_and_topology(desc, Device(impl_), *p)) return fail(*e);

  // Counts every pipeline asked of the driver, failed ones included.
  d.pipeline_builds += 1;
  const VkResult r =
      make_graphics_pipeline(*d.core, desc, shaders, vertex, targets, *p, &p->pipeline);
  if (r != VK_SUCCESS) {
    p->pipeline = VK_NULL_HANDLE;
    d.report(kind_of(r), fmt::format("create_render_pipeline: {}", vk_result_name(r)));
    return RenderPipeline(p);
  }
  d.core->name(VK_OBJECT_TYPE_PIPELINE, reinterpret_cast<std::uint64_t>(p->pipeline), desc.label);
  p->valid = true;
  return RenderPipeline(p);
}

// A compute pipeline has one stage: it must exist, take its constants and fit its bindings before
// the driver is asked.
ComputePipeline Device::create_compute_pipeline(const ComputePipelineDescriptor& desc) {
  DeviceImpl& d = *impl_;
  auto p = make_object<ComputePipelineImpl>(d, desc.label);
  auto fail = [&](std::string message) {
    d.validation(
        fmt::format("create_compute_pipeline: {}: {}", name_of("pipeline", desc.label), message));
    return ComputePipeline(p);
  };
  if (!desc.layout || !desc.layout.impl()->valid) return fail("the layout is invalid");
  p->layout = desc.layout.impl();
  if (auto e = check_stage(desc.module, desc.entry_point, ShaderStage::Compute, "compute"))
    return fail(*e);
  Specialization specialization;
  if (auto e = specialize(desc.module, desc.entry_point, ShaderStage::Compute, desc.constants,
                          "compute", *p->layout, specialization))
    return fail(*e);
  if (auto e = check_bindings(desc.module, desc.entry_point, ShaderStage::Compute, "compute",
                              *p->layout))
    return fail(*e);
  VkComputePipelineCreateInfo info{
      .sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO,
      .stage = {.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
                .stage = VK_SHADER_STAGE_COMPUTE_BIT,
                .module = desc.module.impl()->for_entry(desc.entry_point),
                .pName = desc.module.impl()->spirv_name(desc.entry_point),
                .pSpecializationInfo = specialization.get()},
      .layout = p->layout->layout};
  d.pipeline_builds += 1;
  const VkResult r =
      vkCreateComputePipelines(d.core->device, VK_NULL_HANDLE, 1, &info, nullptr, &p->pipeline);
  if (r != VK_SUCCESS) {
    p->pipeline = VK_NULL_HANDLE;
    d.report(kind_of(r), fmt::format("create_compute_pipeline: {}", vk_result_name(r)));
    return ComputePipeline(p);
  }
  p->valid = true;
  return ComputePipeline(p);
}

// ---- Query sets

QuerySet Device::create_query_set(const QuerySetDescriptor& desc) {
  DeviceImpl& d = *impl_;
  auto q = make_object<QuerySetImpl>(d, desc.label);
  q->type = desc.type;
  q->count = desc.count;
  auto fail = [&](std::string message) {
    d.validation(
        fmt::format("create_query_set: {}: {}", name_of("query set", desc.label), message));
    return QuerySet(q);
  };
  // WebGPU's cap on queries in one set.
  constexpr std::uint32_t kMaxQueries = 4096;
  // Timestamp queries need their feature; every set holds 1 to 4,096 queries.
  if (desc.type == QueryType::Timestamp && !d.features.contains(Feature::TimestampQuery)) {
    return fail("timestamp queries need the timestamp-query feature");
  }
  if (desc.count == 0 || desc.count > kMaxQueries) {
    return fail(fmt::format("count {} is not in 1..{}", desc.count, kMaxQueries));
  }
  VkQueryPoolCreateInfo info{.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO,
                             .queryType = VK_QUERY_TYPE_TIMESTAMP,
                             .queryCount = desc.count};
  const VkResult r = vkCreateQueryPool(d.core->device, &info, nullptr, &q->pool);
  if (r != VK_SUCCESS) {
    q->pool = VK_NULL_HANDLE;
    d.report(kind_of(r), fmt::format("create_query_set: {}", vk_result_name(r)));
    return QuerySet(q);
  }
  // Resets every query from the host at once, so the set starts reset before any command buffer
  // uses it.
  vkResetQueryPool(d.core->device, q->pool, 0, desc.count);
  q->valid = true;
  return QuerySet(q);
}

std::uint32_t QuerySet::count() const { return impl_->count; }

// ---- Queue texture writes

void Queue::write_texture(const TexelCopyTextureInfo& dst, std::span<const std::byte> data,
                          const TexelCopyBufferLayout& layout, const Extent3d& size) {
  DeviceImpl& d = *impl_;
  auto fail = [&](std::string message) { d.validation(fmt::format("write_texture: {}", message)); };
  // The texture must be valid, copyable into and not depth; the region and layout are checked as
  // for a copy, but with rows of any pitch.
  if (!dst.texture || !dst.texture.impl()->valid) return fail("the texture is invalid");
  const TextureImpl& t = *dst.texture.impl();
  if (!t.usage.contains(TextureUsage::CopyDst)) {
    return fail(fmt::format("{} lacks the copy-dst usage", name_of("texture", t.label)));
  }
  if (format_info(t.format).depth) return fail("depth textures cannot be written from the host");
  if (auto e = check_texture_region(t, dst, size)) return fail(*e);
  // The host data is the buffer here, so data.size() bounds the layout's offset and reach.
  if (auto e = check_texel_layout(layout, t.format, size, data.size(), false)) return fail(*e);
  // An empty extent passes the checks and then writes nothing.
  if (size.width == 0 || size.height == 0 || size.depth_or_array_layers == 0) return;

  // Repack tightly: Vulkan counts row pitches in texels, the caller in bytes.
  const FormatInfo fi = format_info(t.format);
  const std::size_t rows = size.height / fi.block_height;
  const std::size_t row_bytes = std::size_t{size.width / fi.block_width} * fi.block_bytes;
  const std::size_t bpr = layout.bytes_per_row.value_or(static_cast<std::uint32_t>(row_bytes));
  const std::size_t rpi = layout.rows_per_image.value_or(static_cast<std::uint32_t>(rows));
  // Packs the rows tightly: a format of one-byte texels, 10 wide and 4 rows high with
  // bytes_per_row 256, packs 40 bytes per layer, row r read from offset + r·256.
  std::vector<std::byte> packed(row_bytes * rows * size.depth_or_array_layers);
  for (std::size_t layer = 0; layer < size.depth_or_array_layers; ++layer) {
    for (std::size_t row = 0; row < rows; ++row) {
      std::memcpy(packed.data() + (layer * rows + row) * row_bytes,
                  data.data() + layout.offset + layer * rpi * bpr + row * bpr, row_bytes);
    }
  }
  const DeviceImpl::Slice slice = d.upload(packed);
  if (!slice.buffer)
    return d.report(ErrorKind::OutOfMemory, "write_texture: no memory for the upload");
  VkCommandBuffer cb = d.pending_cb();
  if (!cb) return;
  full_barrier(cb);
  // Only the slice offset is passed, so row length and image height are 0 and Vulkan reads the
  // packed rows tightly.
  const VkBufferImageCopy region = image_copy_region({.offset = slice.offset}, t, dst, size);
  vkCmdCopyBufferToImage(cb, slice.buffer, t.image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
  // The pending work keeps a reference to the texture until the copy has run.
  d.pending.use(dst.texture.impl());
}

}  // namespace qm_gpu
