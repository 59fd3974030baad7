/*
 * Paints the overhead labels into Dear ImGui's foreground draw list during one frame of the labels
 * layer, with run_frame handing paint to the layer as that frame's body. The ground marker's prism
 * is written first as raw triangles, so every label lands on top of it. Each label is laid out
 * once and drawn nine times: eight black copies spaced around a small circle form the outline,
 * then one copy in the text colour goes on top. One scale s, taken from the frame height in
 * points, sets the font size, wrap width and outline radius, so labels keep their proportions at
 * any resolution.
 */
#include "render/overheads.hpp"

#include <cmath>
#include <limits>
#include <numbers>

#include <imgui.h>

#include "render/math.hpp"

namespace qm_render::overheads {

namespace {

constexpr float kReferenceHeight = 1080.0f;
constexpr float kFontSize = 17.0f;
constexpr float kWrapWidth = 260.0f;

// A scale of zero, below zero, NaN or infinite falls back to 1, which keeps the divisions by it in
// paint and add_prism finite.
float usable(float pixels_per_point) {
  return std::isfinite(pixels_per_point) && pixels_per_point > 0.0f ? pixels_per_point : 1.0f;
}

void add_prism(ImDrawList& draw, const std::array<std::array<float, 2>, 8>& points,
               float pixels_per_point) {
  const GuiMesh mesh = prism_mesh(points);
  const ImVec2 white = ImGui::GetFontTexUvWhitePixel();
  draw.PrimReserve(static_cast<int>(mesh.indices.size()), static_cast<int>(mesh.vertices.size()));
  // PrimReserve leaves _VtxCurrentIdx at the first vertex this prism writes, and each write then
  // advances it. Adding base to every mesh index makes the indices point at this prism's vertices
  // in the shared buffer.
  const auto base = static_cast<ImDrawIdx>(draw._VtxCurrentIdx);
  for (const GuiVertex& v : mesh.vertices) {
    // The marker's points are window pixels; the GUI draws in points.
    draw.PrimWriteVtx(ImVec2(v.pos[0] / pixels_per_point, v.pos[1] / pixels_per_point), white,
                      IM_COL32(v.colour[0], v.colour[1], v.colour[2], v.colour[3]));
  }
  for (std::uint32_t i : mesh.indices) draw.PrimWriteIdx(static_cast<ImDrawIdx>(base + i));
}

}  // namespace

std::uint8_t alpha_of(float opacity) {
  // For example, 0.5 rounds 127.5 to 128, 1.2 gives 306, which saturates to 255, and any value at
  // or below zero gives 0.
  const float a = std::round(255.0f * opacity);
  if (!(a > 0.0f)) return 0;  // NaN too
  return a >= 255.0f ? 255 : static_cast<std::uint8_t>(a);
}

void paint(const OverheadLabels& labels, std::array<std::uint32_t, 2> frame_size,
           float pixels_per_point, ImFont* bold) {
  const float ppp = usable(pixels_per_point);
  // For example, a frame 2160 pixels high at 2 pixels per point is 1080 points, so s = 1, the font
  // is 17 points and the wrap width is 260.
  const float s = static_cast<float>(frame_size[1]) / ppp / kReferenceHeight;
  ImDrawList& draw = *ImGui::GetForegroundDrawList();
  if (labels.prism) add_prism(draw, *labels.prism, ppp);

  ImFont* font = bold != nullptr ? bold : ImGui::GetFont();
  const float size = kFontSize * s;
  const float wrap = kWrapWidth * s;
  for (const OverheadLabel& label : labels.labels) {
    // Dear ImGui gives an empty text one line's height, so emptiness is asked of the text.
    if (!label.text || label.text->empty()) continue;
    const char* begin = label.text->data();
    const char* end = begin + label.text->size();
    const ImVec2 box =
        font->CalcTextSizeA(size, std::numeric_limits<float>::max(), wrap, begin, end);
    // The layout box sets the position: half the width to the left and the full height up, so the
    // label's bottom centre sits on (label.x, label.y).
    const ImVec2 at(label.x - box.x * 0.5f, label.y - box.y);
    const std::uint8_t a = alpha_of(label.opacity);
    // Straight alpha: under the painter's blend this is the premultiplied colour at the opacity.
    for (int k = 0; k < 8; ++k) {
      // With k from 0 to 7, the copies sit every 45° on a circle of radius s around the text's
      // position.
      const float angle = static_cast<float>(k) * std::numbers::pi_v<float> / 4.0f;
      draw.AddText(font, size, ImVec2(at.x + s * std::cos(angle), at.y + s * std::sin(angle)),
                   IM_COL32(0, 0, 0, a), begin, end, wrap);
    }
    draw.AddText(font, size, at, IM_COL32(kTextRgb[0], kTextRgb[1], kTextRgb[2], a), begin, end,
                 wrap);
  }
}

gui::GuiOutput run_frame(gui::GuiLayer& layer, qm_gpu::Device& device, qm_gpu::Queue& queue,
                         qm_gpu::CommandEncoder& encoder, std::array<std::uint32_t, 2> surface_size,
                         float pixels_per_point, const OverheadLabels& labels) {
  // paint receives the same surface size and scale the layer is given, together with the layer's
  // bold font.
  return layer.run_frame(device, queue, encoder, surface_size, pixels_per_point,
                         [&] { paint(labels, surface_size, pixels_per_point, layer.bold_font()); });
}

}  // namespace qm_render::overheads
