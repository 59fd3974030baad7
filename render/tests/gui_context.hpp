#pragma once
// A bare Dear ImGui context for tests without a device: the labels layer's fonts (or the
// default font alone) built into its atlas, made current for its lifetime and destroyed after.

#include <imgui.h>

#include "render/gui/fonts.hpp"
#include "render/gui/layer.hpp"

namespace qm_render::testing {

class BareContext {
 public:
  explicit BareContext(bool labels, ImVec2 display = {1920, 1080})
      : context_(ImGui::CreateContext()), current_(context_) {
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;  // as the layers
    io.DisplaySize = display;
    io.DeltaTime = 1.0f / 60.0f;
    ImFontAtlas& atlas = *io.Fonts;
    if (labels)
      bold_ = gui::add_label_fonts(atlas);
    else
      atlas.AddFontDefault();
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    atlas.GetTexDataAsRGBA32(&pixels, &w, &h);
  }
  ~BareContext() { ImGui::DestroyContext(context_); }
  BareContext(const BareContext&) = delete;
  BareContext& operator=(const BareContext&) = delete;

  ImFont* bold() const { return bold_; }
  ImFont* default_font() const { return ImGui::GetIO().Fonts->Fonts[0]; }

 private:
  ImGuiContext* context_;
  gui::CurrentContext current_;
  ImFont* bold_ = nullptr;
};

}  // namespace qm_render::testing
