/*
 * Wraps one Dear ImGui context and one Painter per layer. `create` makes the context without
 * changing the caller's current one, adds the default font for the HUD or the label fonts for
 * labels, and uploads the font atlas to a new Painter. `run_frame` makes the context current for
 * one frame, sets display size, scale and time, runs the builder and hands the draw data to the
 * painter. `paint` then draws the primitives that frame produced. A `CurrentContext` guard puts
 * back whichever context was current when each scope ends.
 */
#include "render/gui/layer.hpp"

#include <algorithm>
#include <cmath>

#include <imgui.h>

#include "render/gui/fonts.hpp"

namespace qm_render::gui {

using namespace qm_gpu;

// Saves the current context before switching, and the destructor restores it, so nested guards
// unwind in reverse order.
CurrentContext::CurrentContext(ImGuiContext* context) : previous_(ImGui::GetCurrentContext()) {
  ImGui::SetCurrentContext(context);
}

CurrentContext::~CurrentContext() { ImGui::SetCurrentContext(previous_); }

// The context being destroyed is made current for the call, and the caller's context comes back
// afterwards.
void GuiLayer::DestroyContext::operator()(ImGuiContext* context) const {
  CurrentContext current(context);
  ImGui::DestroyContext(context);
}

GuiLayer::GuiLayer(GuiLayer&&) noexcept = default;
GuiLayer& GuiLayer::operator=(GuiLayer&&) noexcept = default;
GuiLayer::~GuiLayer() = default;

std::expected<GuiLayer, shaders::ShaderError> GuiLayer::for_hud(Device& device, Queue& queue,
                                                                TextureFormat format) {
  return create(device, queue, format, false);
}

std::expected<GuiLayer, shaders::ShaderError> GuiLayer::for_labels(Device& device, Queue& queue,
                                                                   TextureFormat format) {
  return create(device, queue, format, true);
}

std::expected<GuiLayer, shaders::ShaderError> GuiLayer::create(Device& device, Queue& queue,
                                                               TextureFormat format, bool labels) {
  GuiLayer layer;
  {
    // Creating a context makes it current when none is; the guard puts the old one back.
    CurrentContext previous(ImGui::GetCurrentContext());
    // Inside the guard, so a context that became current on creation is replaced by the previous
    // one again.
    layer.context_.reset(ImGui::CreateContext());
  }
  // The new context stays current for the rest of `create`, and the guard restores the caller's on
  // every return, including the error one.
  CurrentContext current(layer.context_.get());
  ImGuiIO& io = ImGui::GetIO();
  // Null filenames stop Dear ImGui from writing its ini and log files.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  // Declares that the renderer honours `VtxOffset`, so one draw list may exceed 16-bit vertex
  // indices.
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  io.BackendRendererName = "qm_render::gui";

  ImFontAtlas& atlas = *io.Fonts;
  if (labels) {
    layer.bold_ = add_label_fonts(atlas);
  } else {
    atlas.AddFontDefault();
  }
  unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
  // Dear ImGui picks the atlas width itself; a device with smaller textures gets a narrower,
  // taller atlas.
  const int side = static_cast<int>(std::min<std::uint32_t>(
      device.limits().max_texture_dimension_2d, static_cast<std::uint32_t>(INT32_MAX)));
  // The atlas is rebuilt with a width the device can hold, e.g. a 4096-pixel limit caps a wider
  // atlas at 4096.
  if (width > side) {
    atlas.ClearTexData();
    atlas.TexDesiredWidth = side;
    atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
  }
  // Draw commands that sample the atlas carry the Painter's font texture id.
  atlas.SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(Painter::kFontTexture)));

  const auto w = static_cast<std::uint32_t>(width);
  const auto h = static_cast<std::uint32_t>(height);
  auto painter = Painter::create(
      device, queue, format, std::span<const std::uint8_t>(pixels, std::size_t{w} * h * 4), w, h);
  if (!painter) return std::unexpected(std::move(painter.error()));
  layer.painter_ = std::make_unique<Painter>(std::move(*painter));
  // The time origin for `DeltaTime` in `run_frame`.
  layer.start_ = std::chrono::steady_clock::now();
  return layer;
}

GuiOutput GuiLayer::run_frame(Device& device, Queue& queue, CommandEncoder& /*encoder*/,
                              std::array<std::uint32_t, 2> surface_size, float pixels_per_point,
                              const Builder& builder) {
  // A scale that cannot divide would make the screen infinite.
  const float scale =
      std::isfinite(pixels_per_point) && pixels_per_point > 0.0f ? pixels_per_point : 1.0f;
  CurrentContext current(context_.get());
  ImGuiIO& io = ImGui::GetIO();
  // Display size is in points, e.g. 2560 × 1440 pixels at scale 2 gives 1280 × 720.
  io.DisplaySize = ImVec2(static_cast<float>(surface_size[0]) / scale,
                          static_cast<float>(surface_size[1]) / scale);
  io.DisplayFramebufferScale = ImVec2(scale, scale);
  const double now =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  // The first frame assumes 1/60 s; later frames get at least 1e-6 s, since Dear ImGui requires a
  // positive `DeltaTime`.
  io.DeltaTime =
      last_time_ < 0.0 ? 1.0f / 60.0f : static_cast<float>(std::max(now - last_time_, 1e-6));
  last_time_ = now;

  ImGui::NewFrame();
  // With no builder the frame still renders, just with nothing in it.
  if (builder) builder();
  ImGui::Render();

  GuiOutput out;
  // The painter turns this frame's draw data into primitives sized for the surface and the same
  // scale.
  out.primitives = painter_->update(device, queue, *ImGui::GetDrawData(), surface_size, scale);
  out.surface_size = surface_size;
  out.pixels_per_point = scale;
  return out;
}

void GuiLayer::paint(RenderPassEncoder& pass, const GuiOutput& output) const {
  // Uses the primitives and surface size from the same `run_frame` result.
  painter_->draw(pass, output.primitives, output.surface_size);
}

// Forwards to the painter, which owns the textures.
void GuiLayer::free_textures(std::span<const std::uint64_t> ids) { painter_->free_textures(ids); }

}  // namespace qm_render::gui
