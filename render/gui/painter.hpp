#pragma once
// Dear ImGui's draw data drawn through the GPU layer: one pipeline for one target format (no
// depth, one sample), the font atlas as the one texture, and vertex and index buffers that
// grow by powers of two and are filled with queue writes.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "render/shaders.hpp"

struct ImDrawData;

namespace qm_render::gui {

// The painter's WGSL program (render/gui/painter.wgsl), embedded at build time.
extern const std::string_view kPainterWgsl;
// The program's name in error texts and the shader module's label.
inline constexpr std::string_view kPainterProgram = "gui_painter";

// Dear ImGui's vertex record: position in points, uv, colour as unorm8x4.
inline constexpr std::uint64_t kGuiVertexBytes = 20;

// A command's clip rectangle in points, times `pixels_per_point`, rounded outward and cut to
// the target; none when nothing is left. `clip` is (x0, y0, x1, y1).
struct GuiScissor {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const GuiScissor&) const = default;
};
std::optional<GuiScissor> gui_scissor(std::array<float, 4> clip, float pixels_per_point,
                                      std::array<std::uint32_t, 2> target);

// One draw command.
struct GuiDraw {
  GuiScissor scissor;
  std::uint64_t texture = 0;  // Dear ImGui's texture id
  std::uint32_t index_count = 0;
  std::uint32_t first_index = 0;
  std::int32_t base_vertex = 0;
};

// A frame's tessellated shapes: the draws in paint order over the buffers they index.
struct GuiPrimitives {
  std::vector<GuiDraw> draws;
  qm_gpu::Buffer vertices;
  qm_gpu::Buffer indices;
};

class Painter {
 public:
  // The texture id Dear ImGui's font atlas is given.
  static constexpr std::uint64_t kFontTexture = 1;

  // The pipeline for `format` and the font atlas texture from its RGBA pixels.
  static std::expected<Painter, shaders::ShaderError> create(
      qm_gpu::Device& device, qm_gpu::Queue& queue, qm_gpu::TextureFormat format,
      std::span<const std::uint8_t> font_rgba, std::uint32_t font_width, std::uint32_t font_height);

  // Writes the frame's vertices and indices and the screen size, and gives the draws.
  GuiPrimitives update(qm_gpu::Device& device, qm_gpu::Queue& queue, const ImDrawData& data,
                       std::array<std::uint32_t, 2> surface_size, float pixels_per_point);
  // Records `primitives` into a render pass on a target of `surface_size`.
  void draw(qm_gpu::RenderPassEncoder& pass, const GuiPrimitives& primitives,
            std::array<std::uint32_t, 2> surface_size) const;
  // Releases textures by id; the font atlas is never released.
  void free_textures(std::span<const std::uint64_t> ids);

  std::uint64_t vertex_capacity_bytes() const { return vertex_bytes_; }
  std::uint64_t index_capacity_bytes() const { return index_bytes_; }

 private:
  Painter() = default;

  qm_gpu::RenderPipeline pipeline_;
  qm_gpu::BindGroupLayout screen_layout_;
  qm_gpu::BindGroupLayout texture_layout_;
  qm_gpu::Sampler sampler_;
  qm_gpu::Buffer screen_;
  qm_gpu::BindGroup screen_group_;
  std::map<std::uint64_t, qm_gpu::BindGroup> textures_;
  qm_gpu::Buffer vertices_;
  qm_gpu::Buffer indices_;
  std::uint64_t vertex_bytes_ = 0;
  std::uint64_t index_bytes_ = 0;
  std::array<float, 2> screen_size_{-1.0f, -1.0f};
  // Staging for one frame's data, kept to avoid allocating every frame.
  std::vector<std::byte> vertex_staging_;
  std::vector<std::byte> index_staging_;
};

}  // namespace qm_render::gui
