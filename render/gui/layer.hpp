#pragma once
// The renderer's immediate-mode GUI layers on Dear ImGui 1.86: the diagnostic layer (debug
// windows) and the labels layer (overhead labels). Each layer has its own Dear ImGui context,
// which is made current around every call and restored after, because Dear ImGui keeps one
// process-wide current context. Layers are display-only: they receive no input events, and
// they write no imgui.ini and no log file.
//
// Per frame, on the render thread: `run_frame` (builds, tessellates and writes the buffers),
// then `paint` inside a render pass on the surface view that loads and stores its colour,
// then, after the frame's submission, `free_textures` with the output's `textures_to_free`.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "render/gui/painter.hpp"
#include "render/shaders.hpp"

struct ImFont;
struct ImGuiContext;

namespace qm_render::gui {

// One frame of a layer, for the pass that draws it.
struct GuiOutput {
  GuiPrimitives primitives;
  // Dear ImGui 1.86 has one texture, the font atlas, made with the layer: always empty.
  std::vector<std::uint64_t> textures_to_free;
  std::array<std::uint32_t, 2> surface_size{0, 0};  // physical pixels
  float pixels_per_point = 1.0f;
  // The painter fills its buffers with queue writes: always empty.
  std::vector<qm_gpu::CommandBuffer> command_buffers;
};

class GuiLayer {
 public:
  // Called once per frame with the layer's context current, between NewFrame and Render.
  using Builder = std::function<void()>;

  // The diagnostic layer: Dear ImGui's default font.
  static std::expected<GuiLayer, shaders::ShaderError> for_hud(qm_gpu::Device& device,
                                                               qm_gpu::Queue& queue,
                                                               qm_gpu::TextureFormat format);
  // The labels layer: the default font with "rajdhani-bold" as its last fallback, and the
  // "bold" family (`bold_font`).
  static std::expected<GuiLayer, shaders::ShaderError> for_labels(qm_gpu::Device& device,
                                                                  qm_gpu::Queue& queue,
                                                                  qm_gpu::TextureFormat format);

  GuiLayer(GuiLayer&&) noexcept;
  GuiLayer& operator=(GuiLayer&&) noexcept;
  ~GuiLayer();

  // One frame: the GUI screen is `surface_size` / `pixels_per_point` points (a scale that is
  // not finite and above 0 counts as 1); `builder` places the windows or shapes; the shapes
  // are tessellated and written into the painter's buffers. `encoder` takes no commands: the
  // painter writes through the queue.
  GuiOutput run_frame(qm_gpu::Device& device, qm_gpu::Queue& queue, qm_gpu::CommandEncoder& encoder,
                      std::array<std::uint32_t, 2> surface_size, float pixels_per_point,
                      const Builder& builder);
  // Draws an output of this layer into `pass` (the surface view, colour loaded and stored).
  void paint(qm_gpu::RenderPassEncoder& pass, const GuiOutput& output) const;
  // After the frame's submission.
  void free_textures(std::span<const std::uint64_t> ids);

  // The diagnostic layer's flag: whether the debug overlay is shown; true at creation.
  bool shown() const { return shown_; }
  void set_shown(bool shown) { shown_ = shown; }
  void toggle_shown() { shown_ = !shown_; }

  ImGuiContext* context() const { return context_.get(); }
  // The "bold" family of the labels layer; null for the diagnostic layer.
  ImFont* bold_font() const { return bold_; }
  const Painter& painter() const { return *painter_; }

 private:
  struct DestroyContext {
    void operator()(ImGuiContext* context) const;
  };
  GuiLayer() = default;
  static std::expected<GuiLayer, shaders::ShaderError> create(qm_gpu::Device& device,
                                                              qm_gpu::Queue& queue,
                                                              qm_gpu::TextureFormat format,
                                                              bool labels);

  std::unique_ptr<Painter> painter_;
  std::chrono::steady_clock::time_point start_;
  std::unique_ptr<ImGuiContext, DestroyContext> context_;
  ImFont* bold_ = nullptr;
  double last_time_ = -1.0;  // seconds since `start_` at the last frame; negative before one
  bool shown_ = true;
};

// Makes `context` Dear ImGui's current context for the scope, restoring the previous one.
class CurrentContext {
 public:
  explicit CurrentContext(ImGuiContext* context);
  ~CurrentContext();
  CurrentContext(const CurrentContext&) = delete;
  CurrentContext& operator=(const CurrentContext&) = delete;

 private:
  ImGuiContext* previous_;
};

}  // namespace qm_render::gui
