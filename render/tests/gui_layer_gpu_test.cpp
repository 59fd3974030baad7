// The GUI layers on the software Vulkan device at 256 × 128: Dear ImGui's window colour over
// the clear, scissors, separate contexts, pixels per point, the label fonts, and no imgui.ini.

#include "render/gui/layer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "render/tests/render_gpu.hpp"
#include "render/tests/still.hpp"
#include "render/tests/ui_support.hpp"

namespace qm_render::gui {
namespace {

using namespace qm_gpu;
using qm_gpu::testing::Rgba8;
using qm_render::testing::Target;

constexpr std::uint32_t kWidth = 256;
constexpr std::uint32_t kHeight = 128;
constexpr Rgba8 kClearPixel{51, 102, 153, 255};
constexpr Color kClear{51 / 255.0, 102 / 255.0, 153 / 255.0, 1.0};

constexpr ImGuiWindowFlags kPanel = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                    ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoInputs;

// A plain window at `pos` of `size` points.
void panel(const char* name, ImVec2 pos, ImVec2 size) {
  ImGui::SetNextWindowPos(pos);
  ImGui::SetNextWindowSize(size);
  ImGui::Begin(name, nullptr, kPanel);
  ImGui::End();
}

struct Box {
  std::uint32_t left = kWidth, top = kHeight, right = 0, bottom = 0;  // right, bottom exclusive
  bool empty() const { return right <= left || bottom <= top; }
};

class GuiLayerTest : public qm_render::testing::RenderGpuTest {
 protected:
  GuiLayer layer(bool labels = false) {
    auto made = labels ? GuiLayer::for_labels(device_, queue_, TextureFormat::Rgba8Unorm)
                       : GuiLayer::for_hud(device_, queue_, TextureFormat::Rgba8Unorm);
    EXPECT_TRUE(made) << made.error().fmt();
    return std::move(*made);
  }

  // Runs `frames` frames of `builder` and paints the last over the clear colour.
  std::vector<Rgba8> frames(GuiLayer& layer, const GuiLayer::Builder& builder,
                            float pixels_per_point = 1.0f, int count = 2,
                            std::string_view still = {}) {
    CommandEncoder encoder = device_.create_command_encoder();
    GuiOutput out;
    for (int i = 0; i < count; ++i)
      out = layer.run_frame(device_, queue_, encoder, {kWidth, kHeight}, pixels_per_point, builder);
    EXPECT_TRUE(out.command_buffers.empty());
    EXPECT_TRUE(out.textures_to_free.empty());
    EXPECT_EQ(out.surface_size, (std::array<std::uint32_t, 2>{kWidth, kHeight}));
    const Target target(device_, kWidth, kHeight, TextureFormat::Rgba8Unorm);
    qm_render::testing::render_pass(
        device_, target, kClear, [&](RenderPassEncoder& pass) { layer.paint(pass, out); },
        "overlay");
    const auto bytes = read_texture(target.texture);
    if (!still.empty()) qm_render::testing::write_still_bytes(still, kWidth, kHeight, bytes);
    return qm_gpu::testing::as_rgba8(bytes);
  }

  // The pixels that differ from the clear colour.
  static Box changed(const std::vector<Rgba8>& pixels) {
    Box b;
    for (std::uint32_t y = 0; y < kHeight; ++y)
      for (std::uint32_t x = 0; x < kWidth; ++x)
        if (pixels[y * kWidth + x] != kClearPixel) {
          b.left = std::min(b.left, x);
          b.top = std::min(b.top, y);
          b.right = std::max(b.right, x + 1);
          b.bottom = std::max(b.bottom, y + 1);
        }
    return b;
  }
};

TEST_F(GuiLayerTest, AWindowShowsItsColourOverTheClearAndNothingElseChanges) {
  GuiLayer hud = layer();
  const auto pixels = frames(
      hud,
      [] {
        panel("panel", {20, 16}, {100, 60});
      },
      1.0f, 2, "gui_layer_window");
  // Dear ImGui's default window background, straight alpha over the clear colour.
  ImVec4 bg;
  {
    CurrentContext current(hud.context());
    bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
  }
  const auto blend = [&](float c, std::uint8_t clear) {
    return c * bg.w * 255.0 + clear * (1.0 - bg.w);
  };
  const Rgba8 inside = pixels[46 * kWidth + 70];
  EXPECT_NEAR(inside.r, blend(bg.x, kClearPixel.r), 2.0);
  EXPECT_NEAR(inside.g, blend(bg.y, kClearPixel.g), 2.0);
  EXPECT_NEAR(inside.b, blend(bg.z, kClearPixel.b), 2.0);
  const Box box = changed(pixels);
  EXPECT_EQ(box.left, 20U);
  EXPECT_EQ(box.top, 16U);
  EXPECT_EQ(box.right, 120U);
  EXPECT_EQ(box.bottom, 76U);
}

TEST_F(GuiLayerTest, AClipRectanglePartlyOutsideTheTargetDrawsOnlyInsideIt) {
  GuiLayer hud = layer();
  const auto pixels = frames(hud, [] {
    ImDrawList* draw = ImGui::GetForegroundDrawList();
    draw->PushClipRect({200, 100}, {300, 150}, false);
    draw->AddRectFilled({180, 80}, {320, 170}, IM_COL32(255, 255, 255, 255));
    draw->PopClipRect();
  });
  for (std::uint32_t y = 0; y < kHeight; ++y)
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const bool inside = x >= 200 && y >= 100;
      const Rgba8 expected = inside ? Rgba8{255, 255, 255, 255} : kClearPixel;
      ASSERT_EQ(pixels[y * kWidth + x], expected) << x << ", " << y;
    }
}

TEST_F(GuiLayerTest, AFrameOfMoreThan65536VerticesDrawsEveryShape) {
  // 16-bit indices: Dear ImGui starts a new vertex offset when a list passes 65,536 vertices,
  // and the painter draws each command from its own base vertex.
  GuiLayer hud = layer();
  constexpr int kCells = 64 * 32;
  constexpr int kRepeats = 10;  // 20,480 rectangles of 4 vertices
  const auto pixels = frames(
      hud,
      [] {
        ImDrawList* draw = ImGui::GetForegroundDrawList();
        for (int r = 0; r < kRepeats; ++r)
          for (int i = 0; i < kCells; ++i) {
            const float x = float(i % 64 * 4), y = float(i / 64 * 4);
            // The last repeat paints each cell in a colour of its own.
            const ImU32 colour = r + 1 < kRepeats ? IM_COL32(255, 255, 255, 255)
                                                  : IM_COL32(i % 64 * 4, i / 64 * 8, 200, 255);
            draw->AddRectFilled({x, y}, {x + 4, y + 4}, colour);
          }
        EXPECT_GT(draw->VtxBuffer.Size, 65536);
      },
      1.0f, 1);
  for (int i = 0; i < kCells; ++i) {
    const std::uint32_t x = i % 64 * 4 + 1, y = i / 64 * 4 + 1;
    const Rgba8 expected{std::uint8_t(i % 64 * 4), std::uint8_t(i / 64 * 8), 200, 255};
    ASSERT_EQ(pixels[y * kWidth + x], expected) << i;
  }
}

TEST_F(GuiLayerTest, TwoPixelsPerPointDoubleAWindowInPixels) {
  GuiLayer hud = layer();
  {
    // Without antialiasing, whose fringe Dear ImGui 1.86 sizes in points, edges are exact.
    CurrentContext current(hud.context());
    ImGui::GetStyle().AntiAliasedFill = false;
    ImGui::GetStyle().AntiAliasedLines = false;
  }
  const auto builder = [] { panel("panel", {10, 12}, {60, 40}); };
  const Box one = changed(frames(hud, builder, 1.0f));
  const Box two = changed(frames(hud, builder, 2.0f, 2, "gui_layer_two_pixels_per_point"));
  EXPECT_EQ(one.left, 10U);
  EXPECT_EQ(one.top, 12U);
  EXPECT_EQ(one.right - one.left, 60U);
  EXPECT_EQ(one.bottom - one.top, 40U);
  EXPECT_EQ(two.left, 20U);
  EXPECT_EQ(two.top, 24U);
  EXPECT_EQ(two.right - two.left, 120U);
  EXPECT_EQ(two.bottom - two.top, 80U);
}

TEST_F(GuiLayerTest, AScaleThatCannotDivideCountsAsOne) {
  GuiLayer hud = layer();
  const auto builder = [] { panel("panel", {10, 12}, {40, 20}); };
  for (float scale : {0.0f, -2.0f, std::nanf(""), INFINITY}) {
    CommandEncoder encoder = device_.create_command_encoder();
    const GuiOutput out =
        hud.run_frame(device_, queue_, encoder, {kWidth, kHeight}, scale, builder);
    EXPECT_EQ(out.pixels_per_point, 1.0f) << scale;
    CurrentContext current(hud.context());
    EXPECT_EQ(ImGui::GetIO().DisplaySize.x, float(kWidth)) << scale;
    EXPECT_EQ(ImGui::GetIO().DisplaySize.y, float(kHeight)) << scale;
  }
}

TEST_F(GuiLayerTest, EachLayerKeepsItsOwnContextAndTheCurrentOneIsRestored) {
  GuiLayer a = layer();
  GuiLayer b = layer();
  EXPECT_NE(a.context(), b.context());
  EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);
  frames(a, [] { panel("only in a", {0, 0}, {10, 10}); });
  frames(b, [] { panel("only in b", {0, 0}, {10, 10}); });
  EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);
  {
    CurrentContext current(a.context());
    EXPECT_NE(ImGui::FindWindowByName("only in a"), nullptr);
    EXPECT_EQ(ImGui::FindWindowByName("only in b"), nullptr);
  }
  {
    CurrentContext current(b.context());
    EXPECT_NE(ImGui::FindWindowByName("only in b"), nullptr);
    EXPECT_EQ(ImGui::FindWindowByName("only in a"), nullptr);
  }
  // Another context made current by someone else survives a layer's frame.
  ImGuiContext* other = ImGui::CreateContext();
  ImGui::SetCurrentContext(other);
  frames(a, [] {});
  EXPECT_EQ(ImGui::GetCurrentContext(), other);
  ImGui::DestroyContext(other);
  EXPECT_TRUE(a.shown());
  a.toggle_shown();
  EXPECT_FALSE(a.shown());
  EXPECT_TRUE(b.shown());
}

TEST_F(GuiLayerTest, NoImguiIniIsWritten) {
  const auto cwd = std::filesystem::current_path();
  const auto dir =
      std::filesystem::temp_directory_path() / ("qm_gui_layer_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  {
    GuiLayer hud = layer();
    // A window that keeps settings; Dear ImGui would save them when its context goes.
    for (int i = 0; i < 3; ++i) {
      CommandEncoder encoder = device_.create_command_encoder();
      hud.run_frame(device_, queue_, encoder, {kWidth, kHeight}, 1.0f, [] {
        ImGui::SetNextWindowPos({5, 5});
        ImGui::Begin("remembered");
        ImGui::End();
      });
    }
  }
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);
}

TEST_F(GuiLayerTest, TheBoldFamilyDrawsLabelsDifferentlyFromTheDefaultFont) {
  GuiLayer labels = layer(true);
  ASSERT_NE(labels.bold_font(), nullptr);
  EXPECT_EQ(layer(false).bold_font(), nullptr);
  const auto text = [&](bool bold) {
    return frames(
        labels,
        [&] {
          ImFont* font = bold ? labels.bold_font() : ImGui::GetFont();
          ImGui::GetForegroundDrawList()->AddText(font, 34, {8, 8}, IM_COL32(255, 232, 96, 255),
                                                  "Łódź bay");
        },
        1.0f, 1, bold ? "gui_layer_bold" : "gui_layer_default_font");
  };
  const auto bold = text(true);
  const auto plain = text(false);
  EXPECT_NE(bold, plain);
  EXPECT_FALSE(changed(bold).empty());
  // The text lies where it was put, one line of 34 pixels, in its own colour.
  const Box box = changed(bold);
  EXPECT_GE(box.left, 8U);
  EXPECT_LT(box.bottom, 8U + 34U + 4U);
  bool yellow = false;
  for (const Rgba8& p : bold) yellow = yellow || p == Rgba8{255, 232, 96, 255};
  EXPECT_TRUE(yellow);
}

}  // namespace
}  // namespace qm_render::gui
