#include "render/gui/painter.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <imgui.h>

#include "render/pipelines.hpp"

namespace qm_render::gui {

using namespace qm_gpu;

static_assert(sizeof(ImDrawVert) == kGuiVertexBytes, "Dear ImGui's vertex is 20 bytes");
static_assert(sizeof(ImDrawIdx) == 2, "the painter draws 16-bit indices");

namespace {

// The smallest buffers, so that the first frames do not grow them one by one.
constexpr std::uint64_t kMinBufferBytes = 4096;

std::uint64_t grown(std::uint64_t needed, std::uint64_t capacity) {
  if (needed <= capacity) return capacity;
  return std::bit_ceil(std::max(needed, kMinBufferBytes));
}

}  // namespace

std::optional<GuiScissor> gui_scissor(std::array<float, 4> clip, float pixels_per_point,
                                      std::array<std::uint32_t, 2> target) {
  // Rounded outward, then cut to the target; doubles keep large or odd values in range.
  const auto bound = [](double v, std::uint32_t extent) {
    if (std::isnan(v)) return 0.0;
    return std::clamp(v, 0.0, static_cast<double>(extent));
  };
  const double x0 = bound(std::floor(double{clip[0]} * pixels_per_point), target[0]);
  const double y0 = bound(std::floor(double{clip[1]} * pixels_per_point), target[1]);
  const double x1 = bound(std::ceil(double{clip[2]} * pixels_per_point), target[0]);
  const double y1 = bound(std::ceil(double{clip[3]} * pixels_per_point), target[1]);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return GuiScissor{static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0),
                    static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)};
}

std::expected<Painter, shaders::ShaderError> Painter::create(
    Device& device, Queue& queue, TextureFormat format, std::span<const std::uint8_t> font_rgba,
    std::uint32_t font_width, std::uint32_t font_height) {
  Painter p;
  p.screen_layout_ = device.create_bind_group_layout(
      {.label = "gui painter",
       .entries = {{0, ShaderStage::Vertex, BufferBindingLayout{}},
                   {1, ShaderStage::Fragment, SamplerBindingLayout{}}}});
  p.texture_layout_ = device.create_bind_group_layout(
      {.label = "gui texture", .entries = {{0, ShaderStage::Fragment, TextureBindingLayout{}}}});

  static const std::array<shaders::ShaderFile, 1> files = {{{kPainterProgram, kPainterWgsl}}};
  static const std::array<std::string_view, 1> names = {kPainterProgram};
  static const std::array<shaders::ShaderProgram, 1> programs = {{{kPainterProgram, names}}};
  pipelines::BuildPlan plan{.program = std::string(kPainterProgram)};
  plan.layouts.push_back(
      {.label = "gui painter", .bind_group_layouts = {p.screen_layout_, p.texture_layout_}});
  RenderPipelineDescriptor d{.label = "gui painter"};
  d.vertex.entry_point = "vs_main";
  d.vertex.buffers = {{.array_stride = kGuiVertexBytes,
                       .step_mode = VertexStepMode::Vertex,
                       .attributes = {{VertexFormat::Float32x2, 0, 0},
                                      {VertexFormat::Float32x2, 8, 1},
                                      {VertexFormat::Unorm8x4, 16, 2}}}};
  d.primitive = {.topology = PrimitiveTopology::TriangleList, .cull_mode = CullMode::None};
  d.multisample = {.count = 1, .mask = ~0u, .alpha_to_coverage_enabled = false};
  // Dear ImGui's colours are straight alpha.
  d.fragment = FragmentState{.entry_point = "fs_main",
                             .targets = {{.format = format,
                                          .blend = BlendState::alpha_blending(),
                                          .write_mask = ColorWrite::All}}};
  plan.pipelines.push_back({.descriptor = std::move(d), .layout = 0});
  auto built = pipelines::build(device, plan, {.files = files, .programs = programs});
  if (!built) return std::unexpected(std::move(built.error()));
  p.pipeline_ = std::get<RenderPipeline>(built->at(0));

  p.sampler_ = device.create_sampler(
      {.label = "gui painter", .mag_filter = FilterMode::Linear, .min_filter = FilterMode::Linear});
  p.screen_ = device.create_buffer(
      {.label = "gui screen", .size = 16, .usage = BufferUsage::Uniform | BufferUsage::CopyDst});
  p.screen_group_ =
      device.create_bind_group({.label = "gui painter",
                                .layout = p.screen_layout_,
                                .entries = {{0, BufferBinding{p.screen_}}, {1, p.sampler_}}});

  Texture font =
      device.create_texture({.label = "gui font atlas",
                             .size = {font_width, font_height, 1},
                             .format = TextureFormat::Rgba8Unorm,
                             .usage = TextureUsage::TextureBinding | TextureUsage::CopyDst});
  queue.write_texture({.texture = font}, std::as_bytes(font_rgba),
                      {.offset = 0, .bytes_per_row = font_width * 4, .rows_per_image = font_height},
                      {font_width, font_height, 1});
  p.textures_[kFontTexture] = device.create_bind_group({.label = "gui font atlas",
                                                        .layout = p.texture_layout_,
                                                        .entries = {{0, font.create_view()}}});
  return p;
}

GuiPrimitives Painter::update(Device& device, Queue& queue, const ImDrawData& data,
                              std::array<std::uint32_t, 2> surface_size, float pixels_per_point) {
  GuiPrimitives out;
  const std::array<float, 2> screen{data.DisplaySize.x, data.DisplaySize.y};
  if (screen != screen_size_) {
    screen_size_ = screen;
    const std::array<float, 4> uniform{screen[0], screen[1], 0.0f, 0.0f};
    queue.write_buffer(screen_, 0, std::as_bytes(std::span(uniform)));
  }

  const std::uint64_t vertex_bytes =
      std::uint64_t(std::max(data.TotalVtxCount, 0)) * kGuiVertexBytes;
  // Queue writes go in whole 4-byte words.
  const std::uint64_t index_bytes =
      (std::uint64_t(std::max(data.TotalIdxCount, 0)) * 2 + 3) & ~3ull;
  if (vertex_bytes == 0 || index_bytes == 0) return out;
  if (const std::uint64_t v = grown(vertex_bytes, vertex_bytes_); v != vertex_bytes_) {
    vertex_bytes_ = v;
    vertices_ = device.create_buffer(
        {.label = "gui vertices", .size = v, .usage = BufferUsage::Vertex | BufferUsage::CopyDst});
  }
  if (const std::uint64_t i = grown(index_bytes, index_bytes_); i != index_bytes_) {
    index_bytes_ = i;
    indices_ = device.create_buffer(
        {.label = "gui indices", .size = i, .usage = BufferUsage::Index | BufferUsage::CopyDst});
  }

  vertex_staging_.resize(vertex_bytes);
  index_staging_.assign(index_bytes, std::byte{0});
  std::uint64_t vertex_at = 0;  // in vertices
  std::uint64_t index_at = 0;   // in indices
  const float scale = pixels_per_point;
  for (int n = 0; n < data.CmdListsCount; ++n) {
    const ImDrawList& list = *data.CmdLists[n];
    std::memcpy(vertex_staging_.data() + vertex_at * kGuiVertexBytes, list.VtxBuffer.Data,
                std::size_t(list.VtxBuffer.Size) * kGuiVertexBytes);
    std::memcpy(index_staging_.data() + index_at * 2, list.IdxBuffer.Data,
                std::size_t(list.IdxBuffer.Size) * 2);
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      // The layers install no callbacks.
      if (cmd.UserCallback != nullptr || cmd.ElemCount == 0) continue;
      const std::array<float, 4> clip{
          cmd.ClipRect.x - data.DisplayPos.x, cmd.ClipRect.y - data.DisplayPos.y,
          cmd.ClipRect.z - data.DisplayPos.x, cmd.ClipRect.w - data.DisplayPos.y};
      const auto scissor = gui_scissor(clip, scale, surface_size);
      if (!scissor) continue;
      out.draws.push_back(
          {.scissor = *scissor,
           .texture = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(cmd.TextureId)),
           .index_count = cmd.ElemCount,
           .first_index = static_cast<std::uint32_t>(index_at + cmd.IdxOffset),
           .base_vertex = static_cast<std::int32_t>(vertex_at + cmd.VtxOffset)});
    }
    vertex_at += std::uint64_t(list.VtxBuffer.Size);
    index_at += std::uint64_t(list.IdxBuffer.Size);
  }
  queue.write_buffer(vertices_, 0, vertex_staging_);
  queue.write_buffer(indices_, 0, index_staging_);
  out.vertices = vertices_;
  out.indices = indices_;
  return out;
}

void Painter::draw(RenderPassEncoder& pass, const GuiPrimitives& primitives,
                   std::array<std::uint32_t, 2> surface_size) const {
  if (primitives.draws.empty()) return;
  pass.set_pipeline(pipeline_);
  pass.set_bind_group(0, screen_group_);
  pass.set_vertex_buffer(0, primitives.vertices);
  pass.set_index_buffer(primitives.indices, IndexFormat::Uint16);
  for (const GuiDraw& draw : primitives.draws) {
    auto texture = textures_.find(draw.texture);
    if (texture == textures_.end()) continue;
    pass.set_bind_group(1, texture->second);
    pass.set_scissor_rect(draw.scissor.x, draw.scissor.y, draw.scissor.width, draw.scissor.height);
    pass.draw_indexed(draw.index_count, 1, draw.first_index, draw.base_vertex, 0);
  }
  pass.set_scissor_rect(0, 0, surface_size[0], surface_size[1]);
}

void Painter::free_textures(std::span<const std::uint64_t> ids) {
  for (std::uint64_t id : ids) {
    if (id != kFontTexture) textures_.erase(id);
  }
}

}  // namespace qm_render::gui
