#pragma once
// What the UI pass and GUI layer tests share: a scripted application, a log capture, and an
// offscreen target drawn in one render pass and read back.

#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "engine/renderer.hpp"
#include "platform/gpu/gpu.hpp"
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

// Collects the log lines (no colour, warn and above unless told) for its lifetime.
class LogCapture {
 public:
  explicit LogCapture(const char* filter = "warn") {
    qm::log::install({.filter = *qm::log::Filter::parse(filter), .colour = false, .out = &out_});
  }
  ~LogCapture() { qm::log::install(qm::log::options_from_environment()); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far, each without its timestamp (everything up to the first two spaces).
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find("  ");
      out.push_back(at == std::string::npos ? line : line.substr(at + 2));
    }
    return out;
  }

 private:
  std::ostringstream out_;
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
