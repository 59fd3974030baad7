#pragma once
// The GPU interface every renderer is written against: an object model after WebGPU's
// (instance, adapter, device, queue, resources, pipelines, command encoders, surface), with
// descriptors as plain structs. The Vulkan backend lives in the .cpp files; no Vulkan or SDL
// type appears here.
//
// Errors follow WebGPU: a creation call always gives an object; when validation fails, the
// object is invalid, the error goes to the innermost matching error scope (or the uncaptured-
// error handler), and later use of the invalid object is itself an error. Validation happens
// on the CPU before anything reaches the driver, so error scopes pop synchronously.
//
// Threads: the instance and surfaces may be created on the main thread; a device and
// everything made from it belong to one thread at a time (the render thread).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace qm_gpu {

// The layer's name in error texts that point at its own log lines.
inline constexpr std::string_view kShortName = "qm_gpu";

namespace detail {
struct InstanceImpl;
struct AdapterImpl;
struct DeviceImpl;
struct BufferImpl;
struct TextureImpl;
struct TextureViewImpl;
struct SamplerImpl;
struct BindGroupLayoutImpl;
struct BindGroupImpl;
struct PipelineLayoutImpl;
struct ShaderModuleImpl;
struct RenderPipelineImpl;
struct ComputePipelineImpl;
struct EncoderImpl;
struct CommandBufferImpl;
struct QuerySetImpl;
struct SurfaceImpl;
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Errors

// The few kinds of failure the layer reports.
//   Validation: the caller broke a usage rule; the call had no effect.
//   OutOfMemory: the driver could not allocate.
//   DeviceLost: the device stopped working; every later call fails.
//   Internal: the driver refused something the layer thought valid.
enum class ErrorKind : std::uint8_t { Validation, OutOfMemory, DeviceLost, Internal };
std::string_view to_string(ErrorKind kind);

struct GpuError {
  ErrorKind kind = ErrorKind::Validation;
  std::string message;
  // "validation error: <message>"
  std::string to_string() const;
};

enum class ErrorFilter : std::uint8_t { Validation, OutOfMemory, Internal };

// ---------------------------------------------------------------------------------------------
// Flags

template <class Bit>
class Flags {
 public:
  constexpr Flags() = default;
  constexpr Flags(Bit bit)
      : bits_(static_cast<std::uint32_t>(bit)) {}  // NOLINT: implicit by design
  constexpr static Flags from_bits(std::uint32_t bits) {
    Flags f;
    f.bits_ = bits;
    return f;
  }
  constexpr std::uint32_t bits() const { return bits_; }
  constexpr bool contains(Flags other) const { return (bits_ & other.bits_) == other.bits_; }
  constexpr bool intersects(Flags other) const { return (bits_ & other.bits_) != 0; }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr Flags operator|(Flags other) const { return from_bits(bits_ | other.bits_); }
  constexpr Flags operator&(Flags other) const { return from_bits(bits_ & other.bits_); }
  constexpr Flags without(Flags other) const { return from_bits(bits_ & ~other.bits_); }
  constexpr bool operator==(const Flags&) const = default;

 private:
  std::uint32_t bits_ = 0;
};

enum class BufferUsage : std::uint32_t {
  MapRead = 1u << 0,
  MapWrite = 1u << 1,
  CopySrc = 1u << 2,
  CopyDst = 1u << 3,
  Index = 1u << 4,
  Vertex = 1u << 5,
  Uniform = 1u << 6,
  Storage = 1u << 7,
  Indirect = 1u << 8,
  QueryResolve = 1u << 9,
};
using BufferUsages = Flags<BufferUsage>;
constexpr BufferUsages operator|(BufferUsage a, BufferUsage b) { return BufferUsages(a) | b; }

enum class TextureUsage : std::uint32_t {
  CopySrc = 1u << 0,
  CopyDst = 1u << 1,
  TextureBinding = 1u << 2,
  StorageBinding = 1u << 3,
  RenderAttachment = 1u << 4,
};
using TextureUsages = Flags<TextureUsage>;
constexpr TextureUsages operator|(TextureUsage a, TextureUsage b) { return TextureUsages(a) | b; }

enum class ShaderStage : std::uint32_t { Vertex = 1u << 0, Fragment = 1u << 1, Compute = 1u << 2 };
using ShaderStages = Flags<ShaderStage>;
constexpr ShaderStages operator|(ShaderStage a, ShaderStage b) { return ShaderStages(a) | b; }

enum class ColorWrite : std::uint32_t { Red = 1, Green = 2, Blue = 4, Alpha = 8, All = 15 };
using ColorWrites = Flags<ColorWrite>;
constexpr ColorWrites operator|(ColorWrite a, ColorWrite b) { return ColorWrites(a) | b; }

// ---------------------------------------------------------------------------------------------
// Features and limits

// Optional device capabilities. Each can be hidden at instance creation, so that the caller's
// fallback path for it can be tested on a device that has it.
enum class Feature : std::uint8_t {
  BindingArrays,          // arrays of sampled textures in one binding, indexed non-uniformly
  MultiDrawIndirect,      // multi_draw_*indirect with a count > 1
  IndirectCount,          // multi_draw_*indirect_count
  IndirectFirstInstance,  // a non-zero first instance in indirect arguments
  TextureCompressionBc,   // BC4, BC5, BC7 textures
  TimestampQuery,         // timestamp query sets, written at pass boundaries
};
inline constexpr std::size_t kFeatureCount = 6;
std::string_view to_string(Feature feature);

class Features {
 public:
  constexpr Features() = default;
  constexpr Features(std::initializer_list<Feature> list) {
    for (Feature f : list) insert(f);
  }
  constexpr bool contains(Feature f) const { return (bits_ >> static_cast<unsigned>(f)) & 1u; }
  constexpr bool contains_all(Features other) const { return (bits_ & other.bits_) == other.bits_; }
  constexpr void insert(Feature f) { bits_ |= 1u << static_cast<unsigned>(f); }
  constexpr void erase(Feature f) { bits_ &= ~(1u << static_cast<unsigned>(f)); }
  constexpr Features without(Features other) const {
    Features r;
    r.bits_ = bits_ & ~other.bits_;
    return r;
  }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr bool operator==(const Features&) const = default;
  std::vector<Feature> list() const;
  // "indirect-count, timestamp-query"
  std::string to_string() const;

 private:
  std::uint32_t bits_ = 0;
};

// Device limits, named as in WebGPU. The defaults are WebGPU's guaranteed values, which is
// what a device gets when it asks for nothing more.
struct Limits {
  std::uint32_t max_texture_dimension_2d = 8192;
  std::uint32_t max_texture_array_layers = 256;
  std::uint32_t max_bind_groups = 4;
  std::uint32_t max_bindings_per_bind_group = 1000;
  std::uint32_t max_dynamic_uniform_buffers_per_pipeline_layout = 8;
  std::uint32_t max_dynamic_storage_buffers_per_pipeline_layout = 4;
  std::uint32_t max_sampled_textures_per_shader_stage = 16;
  std::uint32_t max_samplers_per_shader_stage = 16;
  std::uint32_t max_storage_buffers_per_shader_stage = 8;
  std::uint32_t max_storage_textures_per_shader_stage = 4;
  std::uint32_t max_uniform_buffers_per_shader_stage = 12;
  // Elements of all binding arrays in one stage; 0 without the binding-arrays feature.
  std::uint32_t max_binding_array_elements_per_shader_stage = 0;
  std::uint64_t max_uniform_buffer_binding_size = 65536;
  std::uint64_t max_storage_buffer_binding_size = 134217728;
  std::uint32_t min_uniform_buffer_offset_alignment = 256;
  std::uint32_t min_storage_buffer_offset_alignment = 256;
  std::uint32_t max_vertex_buffers = 8;
  std::uint64_t max_buffer_size = 268435456;
  std::uint32_t max_vertex_attributes = 16;
  std::uint32_t max_vertex_buffer_array_stride = 2048;
  std::uint32_t max_color_attachments = 8;
  std::uint32_t max_compute_workgroup_storage_size = 16384;
  std::uint32_t max_compute_invocations_per_workgroup = 256;
  std::uint32_t max_compute_workgroup_size_x = 256;
  std::uint32_t max_compute_workgroup_size_y = 256;
  std::uint32_t max_compute_workgroup_size_z = 64;
  std::uint32_t max_compute_workgroups_per_dimension = 65535;

  // The first limit of `*this` that `supported` does not reach ("max_bind_groups 8 > 4"),
  // or none when all fit.
  std::optional<std::string> first_exceeding(const Limits& supported) const;
};

enum class AdapterType : std::uint8_t { DiscreteGpu, IntegratedGpu, VirtualGpu, Cpu, Other };
std::string_view to_string(AdapterType type);

struct AdapterInfo {
  std::string name;
  std::string backend;      // "vulkan"
  std::string driver;       // the driver's name ("llvmpipe")
  std::string driver_info;  // the driver's version details
  std::uint32_t vendor = 0;
  std::uint32_t device = 0;
  AdapterType type = AdapterType::Other;
};

// ---------------------------------------------------------------------------------------------
// Formats

enum class TextureFormat : std::uint8_t {
  Undefined,
  R8Unorm,
  R8Uint,
  Rg16Float,
  Rgba8Unorm,
  Rgba8UnormSrgb,
  Bgra8Unorm,
  Bgra8UnormSrgb,
  Rgba16Float,
  R32Float,
  R32Uint,
  Rgba32Float,
  Depth32Float,
  Bc4RUnorm,
  Bc5RgUnorm,
  Bc7RgbaUnorm,
  Bc7RgbaUnormSrgb,
};
std::string_view to_string(TextureFormat format);

struct FormatInfo {
  std::uint32_t block_width = 1;
  std::uint32_t block_height = 1;
  std::uint32_t block_bytes = 0;
  bool depth = false;
  bool compressed = false;
  bool srgb = false;
};
FormatInfo format_info(TextureFormat format);
// The sRGB form of a format and back; the format itself when it has none.
TextureFormat add_srgb(TextureFormat format);
TextureFormat remove_srgb(TextureFormat format);

enum class VertexFormat : std::uint8_t {
  Uint8x4,
  Unorm8x4,
  Snorm8x4,
  Uint16x2,
  Uint16x4,
  Unorm16x2,
  Unorm16x4,
  Snorm16x2,
  Snorm16x4,
  Float16x2,
  Float16x4,
  Float32,
  Float32x2,
  Float32x3,
  Float32x4,
  Uint32,
  Uint32x2,
  Uint32x3,
  Uint32x4,
  Sint32,
  Sint32x2,
  Sint32x3,
  Sint32x4,
};
std::uint32_t vertex_format_size(VertexFormat format);

enum class IndexFormat : std::uint8_t { Uint16, Uint32 };

// ---------------------------------------------------------------------------------------------
// Descriptors

struct Extent3d {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::uint32_t depth_or_array_layers = 1;
};

struct Origin3d {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t z = 0;
};

struct BufferDescriptor {
  std::string label;
  std::uint64_t size = 0;
  BufferUsages usage;
  bool mapped_at_creation = false;
  // New buffers read as zero, but for their first `uncleared_bytes` (at most `size`): their
  // creator writes those before anything reads them (a growing buffer copies its old
  // contents there), and clearing them first would only be paid twice.
  std::uint64_t uncleared_bytes = 0;
};

enum class TextureDimension : std::uint8_t { D2 };

struct TextureDescriptor {
  std::string label;
  Extent3d size;
  std::uint32_t mip_level_count = 1;
  std::uint32_t sample_count = 1;
  TextureDimension dimension = TextureDimension::D2;
  TextureFormat format = TextureFormat::Undefined;
  TextureUsages usage;
  // Other formats views of the texture may take (the sRGB or plain form of `format`).
  std::vector<TextureFormat> view_formats;
};

enum class TextureViewDimension : std::uint8_t { Undefined, D2, D2Array };
enum class TextureAspect : std::uint8_t { All, DepthOnly };

struct TextureViewDescriptor {
  std::string label;
  TextureFormat format = TextureFormat::Undefined;  // the texture's format when undefined
  TextureViewDimension dimension = TextureViewDimension::Undefined;
  TextureAspect aspect = TextureAspect::All;
  std::uint32_t base_mip_level = 0;
  std::optional<std::uint32_t> mip_level_count;  // the rest when absent
  std::uint32_t base_array_layer = 0;
  std::optional<std::uint32_t> array_layer_count;  // the rest when absent
};

enum class AddressMode : std::uint8_t { ClampToEdge, Repeat, MirrorRepeat };
enum class FilterMode : std::uint8_t { Nearest, Linear };
enum class CompareFunction : std::uint8_t {
  Never,
  Less,
  Equal,
  LessEqual,
  Greater,
  NotEqual,
  GreaterEqual,
  Always
};

struct SamplerDescriptor {
  std::string label;
  AddressMode address_mode_u = AddressMode::ClampToEdge;
  AddressMode address_mode_v = AddressMode::ClampToEdge;
  AddressMode address_mode_w = AddressMode::ClampToEdge;
  FilterMode mag_filter = FilterMode::Nearest;
  FilterMode min_filter = FilterMode::Nearest;
  FilterMode mipmap_filter = FilterMode::Nearest;
  float lod_min_clamp = 0.0f;
  float lod_max_clamp = 32.0f;
  std::optional<CompareFunction> compare;  // a comparison sampler when present
  std::uint16_t max_anisotropy = 1;
};

enum class BufferBindingType : std::uint8_t { Uniform, Storage, ReadOnlyStorage };
struct BufferBindingLayout {
  BufferBindingType type = BufferBindingType::Uniform;
  bool has_dynamic_offset = false;
  std::uint64_t min_binding_size = 0;
};

enum class SamplerBindingType : std::uint8_t { Filtering, NonFiltering, Comparison };
struct SamplerBindingLayout {
  SamplerBindingType type = SamplerBindingType::Filtering;
};

enum class TextureSampleType : std::uint8_t { Float, UnfilterableFloat, Depth, Sint, Uint };
struct TextureBindingLayout {
  TextureSampleType sample_type = TextureSampleType::Float;
  TextureViewDimension view_dimension = TextureViewDimension::D2;
  bool multisampled = false;
};

enum class StorageTextureAccess : std::uint8_t { WriteOnly, ReadOnly, ReadWrite };
struct StorageTextureBindingLayout {
  StorageTextureAccess access = StorageTextureAccess::WriteOnly;
  TextureFormat format = TextureFormat::Undefined;
  TextureViewDimension view_dimension = TextureViewDimension::D2;
};

using BindingType = std::variant<BufferBindingLayout, SamplerBindingLayout, TextureBindingLayout,
                                 StorageTextureBindingLayout>;

struct BindGroupLayoutEntry {
  std::uint32_t binding = 0;
  ShaderStages visibility;
  BindingType type;
  // A binding array of this many elements (sampled textures only; needs the binding-arrays
  // feature); 0 for a single binding.
  std::uint32_t count = 0;
};

struct BindGroupLayoutDescriptor {
  std::string label;
  std::vector<BindGroupLayoutEntry> entries;
};

class Buffer;
class Texture;
class TextureView;
class Sampler;
class BindGroupLayout;
class BindGroup;
class PipelineLayout;
class ShaderModule;
class RenderPipeline;
class ComputePipeline;
class QuerySet;
class CommandBuffer;

// ---------------------------------------------------------------------------------------------
// Handles. Each is a reference to a shared object: copies share it, and the object (with its
// Vulkan resources) is released when the last reference is dropped and no submitted work that
// uses it is still running. A default-constructed handle is null.

#define QM_GPU_HANDLE(Name, Impl)                                               \
 public:                                                                        \
  Name() = default;                                                             \
  explicit Name(std::shared_ptr<detail::Impl> impl) : impl_(std::move(impl)) {} \
  explicit operator bool() const { return impl_ != nullptr; }                   \
  bool operator==(const Name& other) const { return impl_ == other.impl_; }     \
  const std::shared_ptr<detail::Impl>& impl() const { return impl_; }           \
                                                                                \
 private:                                                                       \
  std::shared_ptr<detail::Impl> impl_;                                          \
                                                                                \
 public:

enum class MapMode : std::uint8_t { Read, Write };
enum class MapState : std::uint8_t { Unmapped, Pending, Mapped };
enum class MapStatus : std::uint8_t { Success, Aborted, ValidationError };
using MapCallback = std::function<void(MapStatus)>;

class Buffer {
  QM_GPU_HANDLE(Buffer, BufferImpl)
  std::uint64_t size() const;
  BufferUsages usage() const;
  MapState map_state() const;
  // Asks for the range to be mapped once the device has finished the work submitted so far
  // that uses the buffer; `callback` runs from `Device::poll`.
  void map_async(MapMode mode, std::uint64_t offset, std::uint64_t size, MapCallback callback);
  // The mapped bytes of a range inside the mapped range; empty (with a validation error) when
  // the buffer is not mapped or the range lies outside.
  std::span<std::byte> mapped_range(std::uint64_t offset, std::uint64_t size);
  void unmap();
  // Invalidates the buffer now; the memory goes when the last reference and work do.
  void destroy();
};

class Texture {
  QM_GPU_HANDLE(Texture, TextureImpl)
  Extent3d size() const;
  TextureFormat format() const;
  TextureUsages usage() const;
  std::uint32_t mip_level_count() const;
  std::uint32_t sample_count() const;
  TextureView create_view(const TextureViewDescriptor& descriptor = {}) const;
  void destroy();
};

class TextureView {
  QM_GPU_HANDLE(TextureView, TextureViewImpl)
  Texture texture() const;
  TextureFormat format() const;
};

class Sampler {
  QM_GPU_HANDLE(Sampler, SamplerImpl)
};

class BindGroupLayout {
  QM_GPU_HANDLE(BindGroupLayout, BindGroupLayoutImpl)
};

struct BufferBinding {
  Buffer buffer;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> size;  // to the end of the buffer when absent
};

using BindingResource = std::variant<BufferBinding, Sampler, TextureView, std::vector<TextureView>>;

struct BindGroupEntry {
  std::uint32_t binding = 0;
  BindingResource resource;
};

struct BindGroupDescriptor {
  std::string label;
  BindGroupLayout layout;
  std::vector<BindGroupEntry> entries;
};

class BindGroup {
  QM_GPU_HANDLE(BindGroup, BindGroupImpl)
};

struct PipelineLayoutDescriptor {
  std::string label;
  // By group index; a null layout leaves that slot empty (no group is bound there).
  std::vector<BindGroupLayout> bind_group_layouts;
};

class PipelineLayout {
  QM_GPU_HANDLE(PipelineLayout, PipelineLayoutImpl)
};

// Shader code. SPIR-V words are taken as they are (checked for shape and entry points); WGSL
// text is checked and translated by the WGSL compiler, and a pipeline made from it must bind
// and feed what its entry points use, as WebGPU checks an explicit layout. Vertex positions
// are in WebGPU's clip space (y up, depth 0..1): the layer flips the Vulkan viewport, so
// SPIR-V made from WGSL needs no y flip of its own.
struct SpirvSource {
  std::vector<std::uint32_t> words;
};
struct WgslSource {
  std::string text;
};

struct ShaderModuleDescriptor {
  std::string label;
  std::variant<SpirvSource, WgslSource> source;
};

class ShaderModule {
  QM_GPU_HANDLE(ShaderModule, ShaderModuleImpl)
};

enum class VertexStepMode : std::uint8_t { Vertex, Instance };

struct VertexAttribute {
  VertexFormat format = VertexFormat::Float32x4;
  std::uint64_t offset = 0;
  std::uint32_t shader_location = 0;
};

struct VertexBufferLayout {
  std::uint64_t array_stride = 0;
  VertexStepMode step_mode = VertexStepMode::Vertex;
  std::vector<VertexAttribute> attributes;
};

// Values of a WGSL module's pipeline-overridable constants, keyed by the override's @id in
// decimal, or by its name when it has none.
using PipelineConstants = std::map<std::string, double>;

struct VertexState {
  ShaderModule module;
  std::string entry_point = "main";
  std::vector<VertexBufferLayout> buffers;
  PipelineConstants constants;
};

enum class BlendFactor : std::uint8_t {
  Zero,
  One,
  Src,
  OneMinusSrc,
  SrcAlpha,
  OneMinusSrcAlpha,
  Dst,
  OneMinusDst,
  DstAlpha,
  OneMinusDstAlpha,
  SrcAlphaSaturated,
  Constant,
  OneMinusConstant,
};
enum class BlendOperation : std::uint8_t { Add, Subtract, ReverseSubtract, Min, Max };

struct BlendComponent {
  BlendFactor src_factor = BlendFactor::One;
  BlendFactor dst_factor = BlendFactor::Zero;
  BlendOperation operation = BlendOperation::Add;
};

struct BlendState {
  BlendComponent color;
  BlendComponent alpha;
  static BlendState alpha_blending();
  static BlendState premultiplied_alpha_blending();
};

struct ColorTargetState {
  TextureFormat format = TextureFormat::Undefined;
  std::optional<BlendState> blend;
  ColorWrites write_mask = ColorWrite::All;
};

struct FragmentState {
  ShaderModule module;
  std::string entry_point = "main";
  std::vector<ColorTargetState> targets;
  PipelineConstants constants;
};

enum class PrimitiveTopology : std::uint8_t {
  PointList,
  LineList,
  LineStrip,
  TriangleList,
  TriangleStrip
};
enum class FrontFace : std::uint8_t { Ccw, Cw };
enum class CullMode : std::uint8_t { None, Front, Back };

struct PrimitiveState {
  PrimitiveTopology topology = PrimitiveTopology::TriangleList;
  std::optional<IndexFormat> strip_index_format;
  FrontFace front_face = FrontFace::Ccw;
  CullMode cull_mode = CullMode::None;
};

struct DepthBiasState {
  std::int32_t constant = 0;
  float slope_scale = 0.0f;
  float clamp = 0.0f;
};

struct DepthStencilState {
  TextureFormat format = TextureFormat::Depth32Float;
  bool depth_write_enabled = true;
  CompareFunction depth_compare = CompareFunction::Always;
  DepthBiasState bias;
};

struct MultisampleState {
  std::uint32_t count = 1;
  std::uint32_t mask = ~0u;
  bool alpha_to_coverage_enabled = false;
};

struct RenderPipelineDescriptor {
  std::string label;
  PipelineLayout layout;
  VertexState vertex;
  PrimitiveState primitive;
  std::optional<DepthStencilState> depth_stencil;
  MultisampleState multisample;
  std::optional<FragmentState> fragment;
};

class RenderPipeline {
  QM_GPU_HANDLE(RenderPipeline, RenderPipelineImpl)
};

struct ComputePipelineDescriptor {
  std::string label;
  PipelineLayout layout;
  ShaderModule module;
  std::string entry_point = "main";
  PipelineConstants constants;
};

class ComputePipeline {
  QM_GPU_HANDLE(ComputePipeline, ComputePipelineImpl)
};

enum class QueryType : std::uint8_t { Timestamp };

struct QuerySetDescriptor {
  std::string label;
  QueryType type = QueryType::Timestamp;
  std::uint32_t count = 0;
};

class QuerySet {
  QM_GPU_HANDLE(QuerySet, QuerySetImpl)
  std::uint32_t count() const;
};

// ---------------------------------------------------------------------------------------------
// Command encoding

enum class LoadOp : std::uint8_t { Clear, Load };
enum class StoreOp : std::uint8_t { Store, Discard };

struct Color {
  double r = 0.0;
  double g = 0.0;
  double b = 0.0;
  double a = 0.0;
};

struct RenderPassColorAttachment {
  TextureView view;
  TextureView resolve_target;  // null for none
  LoadOp load_op = LoadOp::Clear;
  StoreOp store_op = StoreOp::Store;
  Color clear_value;
};

struct RenderPassDepthStencilAttachment {
  TextureView view;
  LoadOp depth_load_op = LoadOp::Clear;
  StoreOp depth_store_op = StoreOp::Store;
  float depth_clear_value = 0.0f;
  // Read-only depth: not written by the pass, so the pass may also sample it.
  bool depth_read_only = false;
};

// Timestamps written at the start and the end of a pass.
struct PassTimestampWrites {
  QuerySet query_set;
  std::optional<std::uint32_t> beginning_of_pass_write_index;
  std::optional<std::uint32_t> end_of_pass_write_index;
};

struct RenderPassDescriptor {
  std::string label;
  std::vector<std::optional<RenderPassColorAttachment>> color_attachments;
  std::optional<RenderPassDepthStencilAttachment> depth_stencil_attachment;
  std::optional<PassTimestampWrites> timestamp_writes;
};

struct ComputePassDescriptor {
  std::string label;
  std::optional<PassTimestampWrites> timestamp_writes;
};

struct TexelCopyBufferLayout {
  std::uint64_t offset = 0;
  std::optional<std::uint32_t> bytes_per_row;
  std::optional<std::uint32_t> rows_per_image;
};

struct TexelCopyBufferInfo {
  Buffer buffer;
  TexelCopyBufferLayout layout;
};

struct TexelCopyTextureInfo {
  Texture texture;
  std::uint32_t mip_level = 0;
  Origin3d origin;  // z is the first array layer
  TextureAspect aspect = TextureAspect::All;
};

// Copies between textures and buffers lay rows out at multiples of this many bytes.
inline constexpr std::uint32_t kCopyBytesPerRowAlignment = 256;
inline constexpr std::uint64_t kCopyBufferAlignment = 4;

class RenderPassEncoder {
 public:
  RenderPassEncoder() = default;
  explicit RenderPassEncoder(std::shared_ptr<detail::EncoderImpl> encoder);
  void set_pipeline(const RenderPipeline& pipeline);
  void set_bind_group(std::uint32_t index, const BindGroup& group,
                      std::span<const std::uint32_t> dynamic_offsets = {});
  void set_vertex_buffer(std::uint32_t slot, const Buffer& buffer, std::uint64_t offset = 0,
                         std::optional<std::uint64_t> size = std::nullopt);
  void set_index_buffer(const Buffer& buffer, IndexFormat format, std::uint64_t offset = 0,
                        std::optional<std::uint64_t> size = std::nullopt);
  void set_viewport(float x, float y, float width, float height, float min_depth, float max_depth);
  void set_scissor_rect(std::uint32_t x, std::uint32_t y, std::uint32_t width,
                        std::uint32_t height);
  void set_blend_constant(const Color& color);
  void draw(std::uint32_t vertex_count, std::uint32_t instance_count = 1,
            std::uint32_t first_vertex = 0, std::uint32_t first_instance = 0);
  void draw_indexed(std::uint32_t index_count, std::uint32_t instance_count = 1,
                    std::uint32_t first_index = 0, std::int32_t base_vertex = 0,
                    std::uint32_t first_instance = 0);
  // Arguments as four u32 (vertex count, instance count, first vertex, first instance).
  void draw_indirect(const Buffer& indirect, std::uint64_t offset);
  // Arguments as five u32 (index count, instance count, first index, base vertex as i32,
  // first instance).
  void draw_indexed_indirect(const Buffer& indirect, std::uint64_t offset);
  void multi_draw_indirect(const Buffer& indirect, std::uint64_t offset, std::uint32_t count);
  void multi_draw_indexed_indirect(const Buffer& indirect, std::uint64_t offset,
                                   std::uint32_t count);
  // Draws min(the u32 at `count_offset`, max_count) argument records.
  void multi_draw_indirect_count(const Buffer& indirect, std::uint64_t offset,
                                 const Buffer& count_buffer, std::uint64_t count_offset,
                                 std::uint32_t max_count);
  void multi_draw_indexed_indirect_count(const Buffer& indirect, std::uint64_t offset,
                                         const Buffer& count_buffer, std::uint64_t count_offset,
                                         std::uint32_t max_count);
  void end();

 private:
  std::shared_ptr<detail::EncoderImpl> encoder_;
};

class ComputePassEncoder {
 public:
  ComputePassEncoder() = default;
  explicit ComputePassEncoder(std::shared_ptr<detail::EncoderImpl> encoder);
  void set_pipeline(const ComputePipeline& pipeline);
  void set_bind_group(std::uint32_t index, const BindGroup& group,
                      std::span<const std::uint32_t> dynamic_offsets = {});
  void dispatch_workgroups(std::uint32_t x, std::uint32_t y = 1, std::uint32_t z = 1);
  void dispatch_workgroups_indirect(const Buffer& indirect, std::uint64_t offset);
  void end();

 private:
  std::shared_ptr<detail::EncoderImpl> encoder_;
};

class CommandBuffer {
  QM_GPU_HANDLE(CommandBuffer, CommandBufferImpl)
};

struct CommandEncoderDescriptor {
  std::string label;
};

class CommandEncoder {
  QM_GPU_HANDLE(CommandEncoder, EncoderImpl)
  RenderPassEncoder begin_render_pass(const RenderPassDescriptor& descriptor);
  ComputePassEncoder begin_compute_pass(const ComputePassDescriptor& descriptor = {});
  void copy_buffer_to_buffer(const Buffer& source, std::uint64_t source_offset,
                             const Buffer& destination, std::uint64_t destination_offset,
                             std::uint64_t size);
  void copy_buffer_to_texture(const TexelCopyBufferInfo& source,
                              const TexelCopyTextureInfo& destination, const Extent3d& size);
  void copy_texture_to_buffer(const TexelCopyTextureInfo& source,
                              const TexelCopyBufferInfo& destination, const Extent3d& size);
  void copy_texture_to_texture(const TexelCopyTextureInfo& source,
                               const TexelCopyTextureInfo& destination, const Extent3d& size);
  // Zeroes a range (to the end when `size` is absent).
  void clear_buffer(const Buffer& buffer, std::uint64_t offset = 0,
                    std::optional<std::uint64_t> size = std::nullopt);
  // Writes queries [first, first + count) as u64 values at `destination_offset` (a multiple
  // of 256). Timestamps are in device ticks; `Queue::timestamp_period_ns` converts them.
  void resolve_query_set(const QuerySet& query_set, std::uint32_t first, std::uint32_t count,
                         const Buffer& destination, std::uint64_t destination_offset);
  CommandBuffer finish();
};

// ---------------------------------------------------------------------------------------------
// Queue, device, adapter, instance

// Upload memory for a queue write, filled in place (`Queue::stage_write`) so that the write
// needs no copy of its bytes into upload memory. Its memory is kept until it is written
// (`Queue::write_staged`) or dropped; dropped unwritten, it writes nothing.
class StagedWrite {
 public:
  StagedWrite() = default;
  StagedWrite(StagedWrite&& other) noexcept;
  StagedWrite& operator=(StagedWrite&& other) noexcept;
  StagedWrite(const StagedWrite&) = delete;
  StagedWrite& operator=(const StagedWrite&) = delete;
  ~StagedWrite();

  explicit operator bool() const { return host_ != nullptr; }
  // The bytes to fill; empty when no memory could be had.
  std::span<std::byte> bytes() const { return {host_, static_cast<std::size_t>(size_)}; }
  std::uint64_t size() const { return size_; }

 private:
  friend class Queue;
  // Gives the memory back, `written` bytes of it read by the next submission.
  void release(std::uint64_t written);

  std::shared_ptr<detail::DeviceImpl> device_;
  std::shared_ptr<detail::BufferImpl> memory_;
  std::uint64_t offset_ = 0;
  std::byte* host_ = nullptr;
  std::uint64_t size_ = 0;
};

class Queue {
  QM_GPU_HANDLE(Queue, DeviceImpl)
  void submit(std::span<const CommandBuffer> command_buffers);
  void submit(const CommandBuffer& command_buffer) { submit(std::span(&command_buffer, 1)); }
  // Writes ahead of the next submission's commands.
  void write_buffer(const Buffer& buffer, std::uint64_t offset, std::span<const std::byte> data);
  // Upload memory for a write of at most `size` bytes, to fill and hand to `write_staged`; empty
  // (with an out-of-memory error) when memory ran out, and for a size of 0.
  StagedWrite stage_write(std::uint64_t size);
  // Writes the first `size` bytes of `staged` as `write_buffer` would write them; `staged` is
  // spent either way.
  void write_staged(StagedWrite&& staged, const Buffer& buffer, std::uint64_t offset,
                    std::uint64_t size);
  void write_texture(const TexelCopyTextureInfo& destination, std::span<const std::byte> data,
                     const TexelCopyBufferLayout& layout, const Extent3d& size);
  // `callback` runs from `Device::poll` once everything submitted so far has finished.
  void on_submitted_work_done(std::function<void()> callback);
  // Nanoseconds per timestamp tick.
  float timestamp_period_ns() const;
};

enum class PollType : std::uint8_t { Poll, Wait };

struct DeviceDescriptor {
  std::string label;
  Features required_features;
  Limits required_limits;
  // For tests: the most device-memory allocations the device holds at once, below the
  // driver's own limit (0 keeps the driver's). Drivers that allow only 4,096 exist, and a
  // software device allows far more, so a low cap shows here that resources share blocks.
  std::uint32_t max_memory_allocations = 0;
};

// What a device holds from the driver, and what it has asked of it, for tests and end-of-run
// reports.
struct DeviceStatistics {
  std::uint64_t memory_blocks = 0;  // live device-memory allocations, shared or a resource's own
  std::uint64_t memory_block_bytes = 0;  // bytes in them
  std::uint64_t memory_used_bytes = 0;   // bytes of them that resources take
  std::uint64_t descriptor_pools = 0;
  std::uint64_t command_pools = 0;
  // Render and compute pipelines the driver was asked to build since the device was made; a
  // pipeline that fails its checks is never asked for.
  std::uint64_t pipeline_builds = 0;
  // Pipelines, bind groups and vertex and index buffers that recorded commands bound on the
  // device since it was made; setting what a pass has bound already binds nothing.
  std::uint64_t state_bindings = 0;
};

using ErrorHandler = std::function<void(const GpuError&)>;

class Device {
  QM_GPU_HANDLE(Device, DeviceImpl)
  Features features() const;
  const Limits& limits() const;
  Queue queue() const;

  Buffer create_buffer(const BufferDescriptor& descriptor);
  Texture create_texture(const TextureDescriptor& descriptor);
  Sampler create_sampler(const SamplerDescriptor& descriptor = {});
  BindGroupLayout create_bind_group_layout(const BindGroupLayoutDescriptor& descriptor);
  BindGroup create_bind_group(const BindGroupDescriptor& descriptor);
  PipelineLayout create_pipeline_layout(const PipelineLayoutDescriptor& descriptor);
  ShaderModule create_shader_module(const ShaderModuleDescriptor& descriptor);
  RenderPipeline create_render_pipeline(const RenderPipelineDescriptor& descriptor);
  ComputePipeline create_compute_pipeline(const ComputePipelineDescriptor& descriptor);
  CommandEncoder create_command_encoder(const CommandEncoderDescriptor& descriptor = {});
  QuerySet create_query_set(const QuerySetDescriptor& descriptor);

  // Completes finished work: buffer mappings, work-done callbacks and deferred releases.
  // With Wait, first waits for everything submitted so far. True when no work is in flight.
  bool poll(PollType type = PollType::Poll);
  // Memory blocks emptied by releases go back to the driver at a poll some submissions later
  // (eight), so that a frame's churn does not return and refetch them.
  DeviceStatistics statistics() const;

  void push_error_scope(ErrorFilter filter);
  // The first error the innermost scope caught, if any. Popping with no scope open is itself
  // a validation error, reported to the handler.
  std::optional<GpuError> pop_error_scope();
  // Receives the errors no scope catches; by default they are logged.
  void set_uncaptured_error_handler(ErrorHandler handler);
  // The sample counts a format supports as a render target (a subset of {1, 4}).
  std::vector<std::uint32_t> supported_sample_counts(TextureFormat format) const;
};

class Adapter {
  QM_GPU_HANDLE(Adapter, AdapterImpl)
  const AdapterInfo& info() const;
  Features features() const;
  const Limits& limits() const;
  // Fails (with the missing feature or limit named) when the adapter cannot give what is asked.
  qm::Result<Device> request_device(const DeviceDescriptor& descriptor = {}) const;
};

// ---------------------------------------------------------------------------------------------
// Surfaces

enum class PresentMode : std::uint8_t { Fifo, FifoRelaxed, Immediate, Mailbox };
enum class CompositeAlphaMode : std::uint8_t { Opaque, PreMultiplied, PostMultiplied, Inherit };
std::string_view to_string(PresentMode mode);

struct SurfaceCapabilities {
  std::vector<TextureFormat> formats;
  std::vector<PresentMode> present_modes;
  std::vector<CompositeAlphaMode> alpha_modes;
  TextureUsages usages;
  std::uint32_t max_frame_latency = 0;  // the most images that may be queued
};

struct SurfaceConfiguration {
  TextureUsages usage = TextureUsage::RenderAttachment;
  TextureFormat format = TextureFormat::Undefined;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PresentMode present_mode = PresentMode::Fifo;
  std::uint32_t desired_maximum_frame_latency = 2;
  CompositeAlphaMode alpha_mode = CompositeAlphaMode::Opaque;
  std::vector<TextureFormat> view_formats;
};

// What asking for the surface's next texture gave.
enum class SurfaceStatus : std::uint8_t {
  Acquired,
  Suboptimal,  // acquired, but the surface should be configured again after presenting
  Timeout,
  Occluded,
  Outdated,  // the surface no longer matches the window; configure again
  Lost,      // the surface is gone; configure again
  Validation,
};
std::string_view to_string(SurfaceStatus status);

struct SurfaceTexture {
  SurfaceStatus status = SurfaceStatus::Validation;
  Texture texture;  // null unless Acquired or Suboptimal
};

// A window to draw into, given as the SDL window it is (`SDL_Window*`, created with the
// SDL_WINDOW_VULKAN flag).
struct WindowHandle {
  void* sdl_window = nullptr;
};

class Surface {
  QM_GPU_HANDLE(Surface, SurfaceImpl)
  SurfaceCapabilities capabilities(const Adapter& adapter) const;
  // Errors (a validation error on the device) leave the surface unconfigured.
  void configure(const Device& device, const SurfaceConfiguration& configuration);
  // Waits at most `timeout_ms` for an image.
  SurfaceTexture get_current_texture(std::uint32_t timeout_ms = 1000);
  void present();
};

// ---------------------------------------------------------------------------------------------

enum class PowerPreference : std::uint8_t { None, LowPower, HighPerformance };

struct RequestAdapterOptions {
  PowerPreference power_preference = PowerPreference::None;
  // Asks for a software adapter only. Without it a software adapter is still returned when
  // it is the only one.
  bool force_fallback_adapter = false;
  const Surface* compatible_surface = nullptr;
};

struct InstanceDescriptor {
  // Turns on the Khronos validation layer and object names; its messages are logged as
  // errors under qm_gpu::hal and counted.
  bool validation = false;
  // Features no adapter of this instance reports, to test the caller's fallbacks.
  Features hidden_features;
};

class Instance {
  QM_GPU_HANDLE(Instance, InstanceImpl)
  static qm::Result<Instance> create(const InstanceDescriptor& descriptor = {});
  std::vector<Adapter> enumerate_adapters() const;
  qm::Result<Adapter> request_adapter(const RequestAdapterOptions& options = {}) const;
  // Must be called on the thread that owns the window (the main thread); the surface may then
  // be used on any one thread with no window-system call.
  qm::Result<Surface> create_surface(WindowHandle window) const;
  // Messages of the validation layer so far (0 when it is off).
  std::uint64_t validation_message_count() const;
};

#undef QM_GPU_HANDLE

}  // namespace qm_gpu
