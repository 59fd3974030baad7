#pragma once
// What the UI pass and GUI layer tests share: a scripted application, a log capture, and an
// offscreen target drawn in one render pass and read back.

#include <functional>
#include <string>
#include <utility>

#include "engine/renderer.hpp"
#include "platform/gpu/gpu.hpp"
#include "render/tests/log_capture.hpp"
#include "ui/tree.hpp"

namespace qm_render::testing {

// An application whose rebuild runs `build`.
class ScriptedApp final : public qm_engine::App {
 public:
  std::function<void(qm_ui::UiTree&)> build = [](qm_ui::UiTree&) {};
  bool wants_frame = false;
  bool close = false;
  int frames = 0;

  void frame(qm_ui::UiTree& tree) override {
    ++frames;
    build(tree);
  }
  bool needs_frame() override { return wants_frame; }
  bool wants_close() override { return close; }
};

// An offscreen colour target standing in for the surface.
struct Target {
  qm_gpu::Texture texture;
  qm_gpu::TextureView view;

  Target(qm_gpu::Device& device, std::uint32_t width, std::uint32_t height,
         qm_gpu::TextureFormat format)
      : texture(device.create_texture(
            {.label = "target",
             .size = {width, height, 1},
             .format = format,
             .usage = qm_gpu::TextureUsage::RenderAttachment | qm_gpu::TextureUsage::CopySrc})),
        view(texture.create_view()) {}
};

// Records one render pass on `target` that clears it to `clear` and then runs `body`.
template <class Body>
void render_pass(qm_gpu::Device& device, const Target& target, const qm_gpu::Color& clear,
                 Body&& body, std::string label = "ui") {
  qm_gpu::CommandEncoder encoder = device.create_command_encoder();
  qm_gpu::RenderPassEncoder pass = encoder.begin_render_pass(
      {.label = std::move(label),
       .color_attachments = {qm_gpu::RenderPassColorAttachment{
           .view = target.view, .load_op = qm_gpu::LoadOp::Clear, .clear_value = clear}}});
  body(pass);
  pass.end();
  device.queue().submit(encoder.finish());
}

}  // namespace qm_render::testing
