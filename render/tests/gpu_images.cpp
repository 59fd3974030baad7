/*
 * Gives tests read and write access to render-target textures by drawing full-screen triangles.
 * fill uploads texels into a sampled texture and draws them into the target, through a colour
 * entry or a frag_depth entry. read draws any float or depth view, single- or multisampled, into
 * an rgba32float texture, copies that into a mappable buffer and waits for the map. Pipelines are
 * built on demand for each kind, target format and sample count, and are cached in pipelines_.
 * Every pipeline shares the four bind group layouts and the one shader module that the constructor
 * makes.
 */
#include "render/tests/gpu_images.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qm_render::testing {

using namespace qm_gpu;

namespace {

// The vertex stage makes one triangle that covers the viewport from vertex indices 0..2. Index 0
// gives corner (0,0), 1 gives (2,0) and 2 gives (0,2), which map to clip positions (-1,-1), (3,-1)
// and (-1,3). Each fragment entry loads the texel at its own pixel position, so source texels land
// one to one on target pixels. The non-multisampled entries add the pick index times zero, which
// leaves the texel unchanged but still reads the uniform.
constexpr const char* kProgram = R"(
struct Sample { index: u32 }
@group(0) @binding(0) var float_source: texture_2d<f32>;
@group(0) @binding(1) var<uniform> pick: Sample;
@group(1) @binding(0) var float_ms_source: texture_multisampled_2d<f32>;
@group(1) @binding(1) var<uniform> pick_ms: Sample;
@group(2) @binding(0) var depth_source: texture_depth_2d;
@group(2) @binding(1) var<uniform> pick_depth: Sample;
@group(3) @binding(0) var depth_ms_source: texture_depth_multisampled_2d;
@group(3) @binding(1) var<uniform> pick_depth_ms: Sample;

@vertex fn vs_main(@builtin(vertex_index) index: u32) -> @builtin(position) vec4f {
  let corner = vec2f(f32((index << 1u) & 2u), f32(index & 2u));
  return vec4f(corner * 2.0 - 1.0, 0.0, 1.0);
}

@fragment fn fs_float(@builtin(position) p: vec4f) -> @location(0) vec4f {
  return textureLoad(float_source, vec2i(p.xy), 0) + f32(pick.index) * 0.0;
}
@fragment fn fs_float_ms(@builtin(position) p: vec4f) -> @location(0) vec4f {
  return textureLoad(float_ms_source, vec2i(p.xy), i32(pick_ms.index));
}
@fragment fn fs_depth(@builtin(position) p: vec4f) -> @location(0) vec4f {
  return vec4f(textureLoad(depth_source, vec2i(p.xy), 0) + f32(pick_depth.index) * 0.0, 0.0, 0.0, 1.0);
}
@fragment fn fs_depth_ms(@builtin(position) p: vec4f) -> @location(0) vec4f {
  return vec4f(textureLoad(depth_ms_source, vec2i(p.xy), i32(pick_depth_ms.index)), 0.0, 0.0, 1.0);
}
@fragment fn fs_to_depth(@builtin(position) p: vec4f) -> @builtin(frag_depth) f32 {
  return textureLoad(float_source, vec2i(p.xy), 0).r + f32(pick.index) * 0.0;
}
)";

// Values 0..3 are both the bind group index that each entry reads and the index into the layout
// arrays below; kToDepth reads group 0, as kFloat does.
enum Kind { kFloat = 0, kFloatMs = 1, kDepth = 2, kDepthMs = 3, kToDepth = 4 };

}  // namespace

// Makes one layout for each combination of sample type and multisampling. Each layout has the
// texture at binding 0 and the pick uniform at binding 1, and both are visible to the fragment
// stage only.
Images::Images(Device device) : device_(std::move(device)), queue_(device_.queue()) {
  auto layout = [&](TextureSampleType type, bool ms) {
    return device_.create_bind_group_layout(
        {.label = "image access",
         .entries = {
             {0, ShaderStage::Fragment, TextureBindingLayout{type, TextureViewDimension::D2, ms}},
             {1, ShaderStage::Fragment, BufferBindingLayout{.type = BufferBindingType::Uniform}}}});
  };
  float_layout_ = layout(TextureSampleType::UnfilterableFloat, false);
  float_ms_layout_ = layout(TextureSampleType::UnfilterableFloat, true);
  depth_layout_ = layout(TextureSampleType::Depth, false);
  depth_ms_layout_ = layout(TextureSampleType::Depth, true);
  module_ = device_.create_shader_module({.label = "image access", .source = WgslSource{kProgram}});
}

// Returns the cached pipeline for (kind, format, samples), or builds one and stores it under that
// key.
RenderPipeline Images::pipeline(int kind, TextureFormat format, std::uint32_t samples) {
  const auto key = std::make_tuple(kind, format, samples);
  if (auto it = pipelines_.find(key); it != pipelines_.end()) return it->second;
  static const char* entries[] = {"fs_float", "fs_float_ms", "fs_depth", "fs_depth_ms",
                                  "fs_to_depth"};
  // Each kind reads its own group; the others stay empty slots.
  std::vector<BindGroupLayout> groups(4);
  // Lower group slots stay default layouts, and resize trims the ones after the group the entry
  // reads. For example, kDepth (2) keeps three entries, with only index 2 set.
  const int group = kind == kToDepth ? 0 : kind;
  groups[group] =
      std::array{float_layout_, float_ms_layout_, depth_layout_, depth_ms_layout_}[group];
  groups.resize(group + 1);
  RenderPipelineDescriptor d{
      .label = "image access",
      .layout = device_.create_pipeline_layout({.bind_group_layouts = groups})};
  d.vertex = {.module = module_, .entry_point = "vs_main"};
  // This must match the target's sample count: fill passes the target's count, while read always
  // renders into a single-sampled texture and passes 1.
  d.multisample.count = samples;
  // The depth pipeline has no colour targets. Depth writes are on with compare Always, so every
  // covered fragment replaces the stored depth whatever it held.
  if (kind == kToDepth) {
    d.fragment = FragmentState{.module = module_, .entry_point = entries[kind]};
    d.depth_stencil = DepthStencilState{
        .format = format, .depth_write_enabled = true, .depth_compare = CompareFunction::Always};
  } else {
    d.fragment = FragmentState{
        .module = module_, .entry_point = entries[kind], .targets = {{.format = format}}};
  }
  RenderPipeline p = device_.create_render_pipeline(d);
  pipelines_[key] = p;
  return p;
}

// The texel count must be exactly width times height. bytes_per_row is the width times the packed
// texel size; for example, 64 wide in rgba16float gives 512 bytes.
Texture2 Images::upload(Extent2 size, TextureFormat format, std::span<const Rgba> texels) {
  if (texels.size() != std::size_t{size.width} * size.height)
    throw std::invalid_argument("upload: texel count does not match the size");
  Texture t =
      device_.create_texture({.label = "upload",
                              .size = {size.width, size.height, 1},
                              .format = format,
                              .usage = TextureUsage::TextureBinding | TextureUsage::CopyDst});
  std::vector<std::byte> bytes;
  std::uint32_t texel_bytes = 0;
  // rgba16float packs all four channels as halves. rg16float packs only r and g. r32float copies
  // r's float bits unchanged. Any other format throws after the texture is created and before
  // anything is written.
  if (format == TextureFormat::Rgba16Float) {
    bytes = to_half4(texels);
    texel_bytes = 8;
  } else if (format == TextureFormat::Rg16Float) {
    texel_bytes = 4;
    bytes.resize(texels.size() * 4);
    for (std::size_t i = 0; i < texels.size(); ++i) {
      const std::uint16_t h[2] = {to_half(texels[i].r), to_half(texels[i].g)};
      std::memcpy(bytes.data() + i * 4, h, 4);
    }
  } else if (format == TextureFormat::R32Float) {
    texel_bytes = 4;
    bytes.resize(texels.size() * 4);
    for (std::size_t i = 0; i < texels.size(); ++i)
      std::memcpy(bytes.data() + i * 4, &texels[i].r, 4);
  } else {
    throw std::invalid_argument("upload: unsupported format");
  }
  queue_.write_texture({.texture = t}, bytes, {.bytes_per_row = size.width * texel_bytes},
                       {size.width, size.height, 1});
  return {t, t.create_view()};
}

// The source is always bound through float_layout_ at group 0. Whether the target is depth decides
// both the attachment type and the pipeline kind. Because the pipeline is keyed on the target's
// format and sample count, a multisampled colour target gets the same texel in every sample.
void Images::fill(const TextureView& target, const TextureView& source) {
  const Texture t = target.texture();
  const bool depth = format_info(t.format()).depth;
  Buffer pick = device_.create_buffer(
      {.label = "sample", .size = 16, .usage = BufferUsage::Uniform | BufferUsage::CopyDst});
  BindGroup group = device_.create_bind_group(
      {.layout = float_layout_, .entries = {{0, source}, {1, BufferBinding{pick}}}});
  CommandEncoder encoder = device_.create_command_encoder();
  RenderPassDescriptor pass{.label = "fill"};
  if (depth) {
    pass.depth_stencil_attachment =
        RenderPassDepthStencilAttachment{.view = target, .depth_load_op = LoadOp::Load};
  } else {
    pass.color_attachments.push_back(
        RenderPassColorAttachment{.view = target, .load_op = LoadOp::Load});
  }
  RenderPassEncoder rp = encoder.begin_render_pass(pass);
  rp.set_pipeline(pipeline(depth ? kToDepth : kFloat, t.format(), t.sample_count()));
  rp.set_bind_group(0, group);
  rp.draw(3);
  rp.end();
  queue_.submit(encoder.finish());
}

// The upload format follows the target: depth targets take r32float, so r becomes the depth;
// rg16float targets take rg16float; everything else takes rgba16float. The size comes from the
// target, so texels must number the target's width times height, or upload throws.
void Images::fill(const TextureView& target, std::span<const Rgba> texels) {
  const Texture t = target.texture();
  const Extent2 size{t.size().width, t.size().height};
  const TextureFormat f = format_info(t.format()).depth            ? TextureFormat::R32Float
                          : t.format() == TextureFormat::Rg16Float ? TextureFormat::Rg16Float
                                                                   : TextureFormat::Rgba16Float;
  const Texture2 source = upload(size, f, texels);
  fill(target, source.view);
}

// The view is bound at the group index equal to its kind, which matches the layout that
// pipeline(kind, ...) builds.
std::vector<Rgba> Images::read(const TextureView& view, std::uint32_t sample) {
  const Texture t = view.texture();
  const std::uint32_t w = t.size().width, h = t.size().height;
  const bool depth = format_info(t.format()).depth;
  const bool ms = t.sample_count() > 1;
  const int kind = depth ? (ms ? kDepthMs : kDepth) : (ms ? kFloatMs : kFloat);
  const BindGroupLayout layout =
      std::array{float_layout_, float_ms_layout_, depth_layout_, depth_ms_layout_}[kind];
  Buffer pick = device_.create_buffer(
      {.label = "sample", .size = 16, .usage = BufferUsage::Uniform | BufferUsage::CopyDst});
  // The 16-byte uniform holds the sample index in its first u32; the other three are zero.
  // Multisampled entries load that sample, and the others ignore its value.
  const std::array<std::uint32_t, 4> index{sample, 0, 0, 0};
  queue_.write_buffer(pick, 0, std::as_bytes(std::span(index)));
  BindGroup group = device_.create_bind_group(
      {.layout = layout, .entries = {{0, view}, {1, BufferBinding{pick}}}});
  Texture out =
      device_.create_texture({.label = "readback",
                              .size = {w, h, 1},
                              .format = TextureFormat::Rgba32Float,
                              .usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc});
  // Each rgba32float texel takes 16 bytes, and each copied row is padded up to a multiple of 256.
  // For example, width 10 gives 160 bytes, padded to 256, while width 64 gives 1024, which needs
  // no padding.
  const std::uint32_t row = w * 16;
  const std::uint32_t padded = (row + 255) / 256 * 256;
  Buffer staging = device_.create_buffer({.label = "readback",
                                          .size = std::uint64_t{padded} * h,
                                          .usage = BufferUsage::MapRead | BufferUsage::CopyDst});
  CommandEncoder encoder = device_.create_command_encoder();
  RenderPassEncoder rp = encoder.begin_render_pass(
      {.label = "read",
       .color_attachments = {RenderPassColorAttachment{.view = out.create_view()}}});
  rp.set_pipeline(pipeline(kind, TextureFormat::Rgba32Float, 1));
  rp.set_bind_group(static_cast<std::uint32_t>(kind), group);
  rp.draw(3);
  rp.end();
  encoder.copy_texture_to_buffer(
      {.texture = out},
      {.buffer = staging, .layout = {.offset = 0, .bytes_per_row = padded, .rows_per_image = h}},
      {w, h, 1});
  queue_.submit(encoder.finish());
  bool mapped = false;
  // The callback records whether mapping succeeded. The waiting poll lets the submitted work and
  // the map finish before the flag is checked.
  staging.map_async(MapMode::Read, 0, std::uint64_t{padded} * h,
                    [&](MapStatus s) { mapped = s == MapStatus::Success; });
  device_.poll(PollType::Wait);
  std::vector<Rgba> texels(std::size_t{w} * h);
  if (!mapped) throw std::runtime_error("read: the readback did not map");
  auto bytes = staging.mapped_range(0, std::uint64_t{padded} * h);
  // Copies only the 16*w meaningful bytes of each padded row, so the result is dense, row by row.
  for (std::uint32_t y = 0; y < h; ++y)
    std::memcpy(texels.data() + std::size_t{y} * w, bytes.data() + std::size_t{y} * padded, row);
  staging.unmap();
  return texels;
}

}  // namespace qm_render::testing
