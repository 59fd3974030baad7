// Format tables, names and small conversions.

#include <fmt/format.h>

#include "platform/gpu/vk/internal.hpp"

namespace qm_gpu {

// Maps each error kind to the lowercase phrase that GpuError::to_string puts ahead of the message.
std::string_view to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Validation: return "validation error";
    case ErrorKind::OutOfMemory: return "out of memory";
    case ErrorKind::DeviceLost: return "device lost";
    case ErrorKind::Internal: return "internal error";
  }
  // Reached only by a value outside the named enumerators, such as one made by a cast; the switch
  // returns for every named kind.
  return "error";
}

// Joins the kind's phrase and the message, so an OutOfMemory error with message "staging buffer"
// reads "out of memory: staging buffer".
std::string GpuError::to_string() const {
  return fmt::format("{}: {}", qm_gpu::to_string(kind), message);
}

// Gives each feature its hyphenated name, as Features::to_string joins them.
std::string_view to_string(Feature feature) {
  switch (feature) {
    case Feature::BindingArrays: return "binding-arrays";
    case Feature::MultiDrawIndirect: return "multi-draw-indirect";
    case Feature::IndirectCount: return "indirect-count";
    case Feature::IndirectFirstInstance: return "indirect-first-instance";
    case Feature::TextureCompressionBc: return "texture-compression-bc";
    case Feature::TimestampQuery: return "timestamp-query";
  }
  return "?";
}

// Walks every index below kFeatureCount and casts it to Feature, which relies on the enumerators
// running from 0 without gaps; the result lists the contained features in enumerator order.
std::vector<Feature> Features::list() const {
  std::vector<Feature> out;
  for (std::size_t i = 0; i < kFeatureCount; ++i) {
    if (contains(static_cast<Feature>(i))) out.push_back(static_cast<Feature>(i));
  }
  return out;
}

std::string Features::to_string() const {
  std::string out;
  for (Feature f : list()) {
    // The separator goes before every name but the first, so an empty set yields an empty string
    // and BindingArrays plus TimestampQuery yield "binding-arrays, timestamp-query".
    if (!out.empty()) out += ", ";
    out += qm_gpu::to_string(f);
  }
  return out;
}

// Compares these requested limits with the supported ones in `s` and returns a message for the
// first field that fails, in the order listed below, or nullopt when all pass.
std::optional<std::string> Limits::first_exceeding(const Limits& s) const {
  // Maximums must not exceed the supported value; alignments must not be finer.
#define QM_MAX(field) \
  if (field > s.field) return fmt::format("{} {} > {}", #field, field, s.field);
// An alignment fails when it is smaller than supported: requesting 128 against a supported 256
// returns "min_uniform_buffer_offset_alignment 128 < 256", while a maximum of 8 against 4 returns
// "max_bind_groups 8 > 4".
#define QM_ALIGN(field) \
  if (field < s.field) return fmt::format("{} {} < {}", #field, field, s.field);
  QM_MAX(max_texture_dimension_2d)
  QM_MAX(max_texture_array_layers)
  QM_MAX(max_bind_groups)
  QM_MAX(max_bindings_per_bind_group)
  QM_MAX(max_dynamic_uniform_buffers_per_pipeline_layout)
  QM_MAX(max_dynamic_storage_buffers_per_pipeline_layout)
  QM_MAX(max_sampled_textures_per_shader_stage)
  QM_MAX(max_samplers_per_shader_stage)
  QM_MAX(max_storage_buffers_per_shader_stage)
  QM_MAX(max_storage_textures_per_shader_stage)
  QM_MAX(max_uniform_buffers_per_shader_stage)
  QM_MAX(max_binding_array_elements_per_shader_stage)
  QM_MAX(max_uniform_buffer_binding_size)
  QM_MAX(max_storage_buffer_binding_size)
  QM_ALIGN(min_uniform_buffer_offset_alignment)
  QM_ALIGN(min_storage_buffer_offset_alignment)
  QM_MAX(max_vertex_buffers)
  QM_MAX(max_buffer_size)
  QM_MAX(max_vertex_attributes)
  QM_MAX(max_vertex_buffer_array_stride)
  QM_MAX(max_color_attachments)
  QM_MAX(max_compute_workgroup_storage_size)
  QM_MAX(max_compute_invocations_per_workgroup)
  QM_MAX(max_compute_workgroup_size_x)
  QM_MAX(max_compute_workgroup_size_y)
  QM_MAX(max_compute_workgroup_size_z)
  QM_MAX(max_compute_workgroups_per_dimension)
#undef QM_MAX
#undef QM_ALIGN
  return std::nullopt;
}

std::string_view to_string(AdapterType type) {
  switch (type) {
    case AdapterType::DiscreteGpu: return "discrete-gpu";
    case AdapterType::IntegratedGpu: return "integrated-gpu";
    case AdapterType::VirtualGpu: return "virtual-gpu";
    case AdapterType::Cpu: return "cpu";
    case AdapterType::Other: return "other";
  }
  // Any value outside the named enumerators falls back to "other", the same text as
  // AdapterType::Other.
  return "other";
}

namespace {

// One row links a TextureFormat to its VkFormat, its name and its FormatInfo; lookups in either
// direction scan the same kFormats table, so a format is added by adding one row.
struct FormatRow {
  TextureFormat format;
  VkFormat vk;
  const char* name;
  FormatInfo info;
};

// clang-format off
constexpr FormatRow kFormats[] = {
  {TextureFormat::Undefined, VK_FORMAT_UNDEFINED, "undefined", {1, 1, 0, false, false, false}},
  {TextureFormat::R8Unorm, VK_FORMAT_R8_UNORM, "r8unorm", {1, 1, 1, false, false, false}},
  {TextureFormat::R8Uint, VK_FORMAT_R8_UINT, "r8uint", {1, 1, 1, false, false, false}},
  {TextureFormat::Rg16Float, VK_FORMAT_R16G16_SFLOAT, "rg16float", {1, 1, 4, false, false, false}},
  {TextureFormat::Rgba8Unorm, VK_FORMAT_R8G8B8A8_UNORM, "rgba8unorm", {1, 1, 4, false, false, false}},
  {TextureFormat::Rgba8UnormSrgb, VK_FORMAT_R8G8B8A8_SRGB, "rgba8unorm-srgb", {1, 1, 4, false, false, true}},
  {TextureFormat::Bgra8Unorm, VK_FORMAT_B8G8R8A8_UNORM, "bgra8unorm", {1, 1, 4, false, false, false}},
  {TextureFormat::Bgra8UnormSrgb, VK_FORMAT_B8G8R8A8_SRGB, "bgra8unorm-srgb", {1, 1, 4, false, false, true}},
  {TextureFormat::Rgba16Float, VK_FORMAT_R16G16B16A16_SFLOAT, "rgba16float", {1, 1, 8, false, false, false}},
  {TextureFormat::R32Float, VK_FORMAT_R32_SFLOAT, "r32float", {1, 1, 4, false, false, false}},
  {TextureFormat::R32Uint, VK_FORMAT_R32_UINT, "r32uint", {1, 1, 4, false, false, false}},
  {TextureFormat::Rgba32Float, VK_FORMAT_R32G32B32A32_SFLOAT, "rgba32float", {1, 1, 16, false, false, false}},
  {TextureFormat::Depth32Float, VK_FORMAT_D32_SFLOAT, "depth32float", {1, 1, 4, true, false, false}},
  {TextureFormat::Bc4RUnorm, VK_FORMAT_BC4_UNORM_BLOCK, "bc4-r-unorm", {4, 4, 8, false, true, false}},
  {TextureFormat::Bc5RgUnorm, VK_FORMAT_BC5_UNORM_BLOCK, "bc5-rg-unorm", {4, 4, 16, false, true, false}},
  {TextureFormat::Bc7RgbaUnorm, VK_FORMAT_BC7_UNORM_BLOCK, "bc7-rgba-unorm", {4, 4, 16, false, true, false}},
  {TextureFormat::Bc7RgbaUnormSrgb, VK_FORMAT_BC7_SRGB_BLOCK, "bc7-rgba-unorm-srgb", {4, 4, 16, false, true, true}},
};
// clang-format on

const FormatRow& row(TextureFormat format) {
  // Linear scan over the table, which is short; the first row with a matching format wins.
  for (const FormatRow& r : kFormats) {
    if (r.format == format) return r;
  }
  // A format with no row falls back to the Undefined row, so to_string gives "undefined", to_vk
  // gives VK_FORMAT_UNDEFINED and format_info gives that row's info.
  return kFormats[0];
}

}  // namespace

// Both lookups go through row(), so they share its fallback to the Undefined row.
std::string_view to_string(TextureFormat format) { return row(format).name; }
FormatInfo format_info(TextureFormat format) { return row(format).info; }

// Only the three formats with an sRGB partner change; every other format, including ones already
// sRGB, comes back unchanged.
TextureFormat add_srgb(TextureFormat format) {
  switch (format) {
    case TextureFormat::Rgba8Unorm: return TextureFormat::Rgba8UnormSrgb;
    case TextureFormat::Bgra8Unorm: return TextureFormat::Bgra8UnormSrgb;
    case TextureFormat::Bc7RgbaUnorm: return TextureFormat::Bc7RgbaUnormSrgb;
    default: return format;
  }
}

// The inverse of add_srgb over the same three pairs, so remove_srgb(add_srgb(Rgba8Unorm)) is
// Rgba8Unorm again.
TextureFormat remove_srgb(TextureFormat format) {
  switch (format) {
    case TextureFormat::Rgba8UnormSrgb: return TextureFormat::Rgba8Unorm;
    case TextureFormat::Bgra8UnormSrgb: return TextureFormat::Bgra8Unorm;
    case TextureFormat::Bc7RgbaUnormSrgb: return TextureFormat::Bc7RgbaUnorm;
    default: return format;
  }
}

// Bytes one vertex attribute of the format takes, as component count times component size.
std::uint32_t vertex_format_size(VertexFormat format) {
  switch (format) {
    case VertexFormat::Uint8x4:
    case VertexFormat::Unorm8x4:
    case VertexFormat::Snorm8x4:
    case VertexFormat::Uint16x2:
    case VertexFormat::Unorm16x2:
    case VertexFormat::Snorm16x2:
    case VertexFormat::Float16x2:
    case VertexFormat::Float32:
    case VertexFormat::Uint32:
    // Four bytes each: 4 × 1, 2 × 2 or 1 × 4.
    case VertexFormat::Sint32: return 4;
    case VertexFormat::Uint16x4:
    case VertexFormat::Unorm16x4:
    case VertexFormat::Snorm16x4:
    case VertexFormat::Float16x4:
    case VertexFormat::Float32x2:
    case VertexFormat::Uint32x2:
    case VertexFormat::Sint32x2: return 8;
    case VertexFormat::Float32x3:
    case VertexFormat::Uint32x3:
    // Three 4-byte components: 3 × 4 = 12.
    case VertexFormat::Sint32x3: return 12;
    case VertexFormat::Float32x4:
    case VertexFormat::Uint32x4:
    case VertexFormat::Sint32x4: return 16;
  }
  // Any value outside the named enumerators is given 16, the largest size listed.
  return 16;
}

BlendState BlendState::alpha_blending() {
  return {.color = {BlendFactor::SrcAlpha, BlendFactor::OneMinusSrcAlpha, BlendOperation::Add},
          .alpha = {BlendFactor::One, BlendFactor::OneMinusSrcAlpha, BlendOperation::Add}};
}

// For colors already multiplied by their alpha, the source color is taken at weight One; only the
// destination is scaled by (1 − srcA).
BlendState BlendState::premultiplied_alpha_blending() {
  return {.color = {BlendFactor::One, BlendFactor::OneMinusSrcAlpha, BlendOperation::Add},
          .alpha = {BlendFactor::One, BlendFactor::OneMinusSrcAlpha, BlendOperation::Add}};
}

std::string_view to_string(PresentMode mode) {
  switch (mode) {
    case PresentMode::Fifo: return "fifo";
    case PresentMode::FifoRelaxed: return "fifo-relaxed";
    case PresentMode::Immediate: return "immediate";
    case PresentMode::Mailbox: return "mailbox";
  }
  return "?";
}

std::string_view to_string(SurfaceStatus status) {
  switch (status) {
    case SurfaceStatus::Acquired: return "acquired";
    case SurfaceStatus::Suboptimal: return "suboptimal";
    case SurfaceStatus::Timeout: return "timeout";
    case SurfaceStatus::Occluded: return "occluded";
    case SurfaceStatus::Outdated: return "outdated";
    case SurfaceStatus::Lost: return "lost";
    case SurfaceStatus::Validation: return "validation";
  }
  return "?";
}

namespace detail {

// Unknown formats map to VK_FORMAT_UNDEFINED through row()'s fallback.
VkFormat to_vk(TextureFormat format) { return row(format).vk; }

// Reverse lookup by the first row whose VkFormat matches; a VkFormat with no row maps to
// Undefined, as does VK_FORMAT_UNDEFINED itself through the first row.
TextureFormat from_vk(VkFormat format) {
  for (const FormatRow& r : kFormats) {
    if (r.vk == format) return r.format;
  }
  return TextureFormat::Undefined;
}

// One-to-one mapping of each compare function to the Vulkan op of the same meaning.
VkCompareOp to_vk(CompareFunction function) {
  switch (function) {
    case CompareFunction::Never: return VK_COMPARE_OP_NEVER;
    case CompareFunction::Less: return VK_COMPARE_OP_LESS;
    case CompareFunction::Equal: return VK_COMPARE_OP_EQUAL;
    case CompareFunction::LessEqual: return VK_COMPARE_OP_LESS_OR_EQUAL;
    case CompareFunction::Greater: return VK_COMPARE_OP_GREATER;
    case CompareFunction::NotEqual: return VK_COMPARE_OP_NOT_EQUAL;
    case CompareFunction::GreaterEqual: return VK_COMPARE_OP_GREATER_OR_EQUAL;
    case CompareFunction::Always: return VK_COMPARE_OP_ALWAYS;
  }
  // Reached only by a value outside the named enumerators; it gives the op that always passes.
  return VK_COMPARE_OP_ALWAYS;
}

VkImageAspectFlags aspect_of(TextureFormat format) {
  // Only the info's depth flag decides: depth formats get the depth aspect alone, and every other
  // format, including Undefined, gets the color aspect.
  return format_info(format).depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
}

// Names the listed results by their Vulkan identifiers, for messages and logs.
std::string vk_result_name(VkResult result) {
  switch (result) {
    case VK_SUCCESS: return "VK_SUCCESS";
    case VK_NOT_READY: return "VK_NOT_READY";
    case VK_TIMEOUT: return "VK_TIMEOUT";
    case VK_SUBOPTIMAL_KHR: return "VK_SUBOPTIMAL_KHR";
    case VK_ERROR_OUT_OF_HOST_MEMORY: return "VK_ERROR_OUT_OF_HOST_MEMORY";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY: return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case VK_ERROR_INITIALIZATION_FAILED: return "VK_ERROR_INITIALIZATION_FAILED";
    case VK_ERROR_DEVICE_LOST: return "VK_ERROR_DEVICE_LOST";
    case VK_ERROR_LAYER_NOT_PRESENT: return "VK_ERROR_LAYER_NOT_PRESENT";
    case VK_ERROR_EXTENSION_NOT_PRESENT: return "VK_ERROR_EXTENSION_NOT_PRESENT";
    case VK_ERROR_FEATURE_NOT_PRESENT: return "VK_ERROR_FEATURE_NOT_PRESENT";
    case VK_ERROR_INCOMPATIBLE_DRIVER: return "VK_ERROR_INCOMPATIBLE_DRIVER";
    case VK_ERROR_SURFACE_LOST_KHR: return "VK_ERROR_SURFACE_LOST_KHR";
    case VK_ERROR_OUT_OF_DATE_KHR: return "VK_ERROR_OUT_OF_DATE_KHR";
    case VK_ERROR_NATIVE_WINDOW_IN_USE_KHR: return "VK_ERROR_NATIVE_WINDOW_IN_USE_KHR";
    // Codes not listed come out as "VkResult " followed by their integer value, so no result goes
    // unprinted.
    default: return fmt::format("VkResult {}", static_cast<int>(result));
  }
}

std::string name_of(const std::string& kind, const std::string& label) {
  // Formats an object's name for messages: kind "buffer" with label "vertices" gives buffer
  // "vertices", while an empty label gives just "buffer".
  return label.empty() ? kind : fmt::format("{} \"{}\"", kind, label);
}

}  // namespace detail
}  // namespace qm_gpu
