// The overhead labels' CPU cost: `overheads::paint` of 200 labels (names of 6 to 24 letters,
// some wrapping) at 1920 × 1080 inside one Dear ImGui frame of a context with the labels
// layer's fonts, the frame's NewFrame and Render (tessellation) included; goal under 1 ms.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <imgui.h>

#include "render/gui/fonts.hpp"
#include "render/gui/layer.hpp"
#include "render/overheads.hpp"

namespace {

using namespace qm_render;

void overheads_paint_200_labels(benchmark::State& state) {
  ImGuiContext* context = ImGui::CreateContext();
  {
    gui::CurrentContext current(context);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    // As the labels layer: 200 labels pass 65,536 vertices, so the list is cut by vertex offset.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    io.DisplaySize = ImVec2(1920, 1080);
    io.DeltaTime = 1.0f / 60.0f;
    ImFont* bold = gui::add_label_fonts(*io.Fonts);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);

    OverheadLabels labels;
    for (int i = 0; i < 200; ++i) {
      std::string name =
          fmt::format("Crew {} of the {}", i, i % 3 == 0 ? "long southern watch" : "dock");
      labels.labels.push_back({.text = std::make_shared<const std::string>(std::move(name)),
                               .x = 40.0f + (i % 20) * 92.0f,
                               .y = 60.0f + (i / 20) * 100.0f,
                               .opacity = (i % 10) / 9.0f});
    }
    std::size_t vertices = 0;
    for (auto _ : state) {
      ImGui::NewFrame();
      overheads::paint(labels, {1920, 1080}, 1.0f, bold);
      ImGui::Render();
      vertices = static_cast<std::size_t>(ImGui::GetDrawData()->TotalVtxCount);
    }
    state.counters["vertices"] = static_cast<double>(vertices);
  }
  ImGui::DestroyContext(context);
}
BENCHMARK(overheads_paint_200_labels)->Unit(benchmark::kMicrosecond);

}  // namespace
