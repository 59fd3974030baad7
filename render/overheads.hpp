#pragma once
// The overhead labels: names floating above characters and objects, drawn by the labels GUI
// layer in the "overheads" pass. Each label is laid out once in the "bold" family (17 s at
// wrap width 260 s, s = frame height in points / 1080), centred on its anchor with its bottom
// on it, painted eight times in black as an outline s points out and once in (255, 232, 96),
// all at the label's opacity. The ground marker's prism, when there is one, goes first.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "render/gui/layer.hpp"
#include "render/seams/entities.hpp"

struct ImFont;

namespace qm_render {

struct OverheadLabel {
  SharedText text{};
  float x = 0;  // the label's bottom centre, points
  float y = 0;
  float opacity = 1;  // 0 to 1
};

struct OverheadLabels {
  std::vector<OverheadLabel> labels{};
  // The ground marker's eight window points (outer ring, then inner ring), physical pixels.
  std::optional<std::array<std::array<float, 2>, 8>> prism{};
};

namespace overheads {

// The text colour and the outline's.
inline constexpr std::array<std::uint8_t, 3> kTextRgb{255, 232, 96};

// round(255 × opacity), saturating; NaN gives 0.
std::uint8_t alpha_of(float opacity);

// Paints into the current Dear ImGui context's foreground draw list, between its NewFrame and
// Render. `bold` is the labels layer's "bold" font (the context's current font when null). A
// scale that is not finite and above 0 counts as 1.
void paint(const OverheadLabels& labels, std::array<std::uint32_t, 2> frame_size,
           float pixels_per_point, ImFont* bold);

// One frame of the labels layer with `paint` as its body.
gui::GuiOutput run_frame(gui::GuiLayer& layer, qm_gpu::Device& device, qm_gpu::Queue& queue,
                         qm_gpu::CommandEncoder& encoder, std::array<std::uint32_t, 2> surface_size,
                         float pixels_per_point, const OverheadLabels& labels);

}  // namespace overheads
}  // namespace qm_render
