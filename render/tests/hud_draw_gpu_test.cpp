// The debug HUD drawn by the diagnostic layer's painter on the software Vulkan device: a
// 256 × 128 rgba8unorm frame with the three debug windows, compared with the expected picture
// kept beside this test (hud_draw_expected.png). On a mismatch the frame is written as
// hud_draw_actual.png in the test output folder.

#include "render/overlay/hud_draw.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <png.h>

#include "render/capture/png.hpp"
#include "render/tests/render_gpu.hpp"
#include "render/tests/ui_support.hpp"

namespace qm_render {
namespace {

using namespace qm_gpu;
using qm_gpu::testing::Rgba8;

constexpr std::uint32_t kWidth = 256;
constexpr std::uint32_t kHeight = 128;
constexpr Rgba8 kClearPixel{40, 60, 80, 255};
constexpr Color kClear{40 / 255.0, 60 / 255.0, 80 / 255.0, 1.0};

const std::filesystem::path kExpected =
    std::filesystem::path(QM_RENDER_TEST_SOURCE_DIR) / "hud_draw_expected.png";

std::optional<std::vector<Rgba8>> read_png(const std::filesystem::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  if (image.width != kWidth || image.height != kHeight) {
    png_image_free(&image);
    return std::nullopt;
  }
  std::vector<Rgba8> pixels(kWidth * kHeight);
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return std::nullopt;
  return pixels;
}

class DebugHudTest : public testing::RenderGpuTest {};

TEST_F(DebugHudTest, TheThreeWindowsMatchTheExpectedPicture) {
  auto made = gui::GuiLayer::for_hud(device_, queue_, TextureFormat::Rgba8Unorm);
  ASSERT_TRUE(made) << made.error().fmt();
  gui::GuiLayer& layer = *made;

  const qm_engine::FrameHistory history(16);
  const PassTimings timings{};
  const std::vector<PickerRow> rows = {
      {.text = "harbour   1,2   p0", .is_cursor = false, .is_current = true},
      {.text = "orbit     0,0   p1", .is_cursor = true, .is_current = false},
      {.text = "mines     3,4.5 p2"},
  };
  const HudStats stats{.picker_rows = rows,
                       .live_status = "docking",
                       .backend = "vulkan",
                       .adapter = "llvmpipe",
                       .history = history,
                       .timings = timings,
                       .present_mode = "Fifo"};

  // A window appears one frame after Dear ImGui first measures it.
  gui::GuiOutput out;
  for (int i = 0; i < 2; ++i) {
    CommandEncoder encoder = device_.create_command_encoder();
    out = DebugHud::draw(layer, device_, queue_, encoder, {kWidth, kHeight}, 1.0f, stats);
    queue_.submit(encoder.finish());
  }
  const testing::Target target(device_, kWidth, kHeight, TextureFormat::Rgba8Unorm);
  testing::render_pass(
      device_, target, kClear, [&](RenderPassEncoder& pass) { layer.paint(pass, out); }, "overlay");
  const auto bytes = read_texture(target.texture);
  const auto pixels = qm_gpu::testing::as_rgba8(bytes);

  // Where the three windows are, in pixels (one pixel per point).
  std::vector<ImRect> windows;
  {
    gui::CurrentContext current(layer.context());
    for (const char* name : {"debug overlay", "live status", "space picker"}) {
      const ImGuiWindow* w = ImGui::FindWindowByName(name);
      ASSERT_NE(w, nullptr) << name;
      ASSERT_TRUE(w->Active) << name;
      windows.push_back(w->Rect());
    }
  }
  EXPECT_EQ(windows[0].Min.x, 8);
  EXPECT_EQ(windows[0].Min.y, 8);
  EXPECT_EQ(windows[2].Max.x, kWidth - 8);
  std::uint64_t outside = 0;
  for (std::uint32_t y = 0; y < kHeight; ++y)
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const ImVec2 centre(x + 0.5f, y + 0.5f);
      const bool inside = std::ranges::any_of(windows, [&](const ImRect& r) {
        return centre.x >= r.Min.x && centre.x < r.Max.x && centre.y >= r.Min.y &&
               centre.y < r.Max.y;
      });
      if (inside) continue;
      ++outside;
      ASSERT_EQ(pixels[y * kWidth + x], kClearPixel) << x << ", " << y;
    }
  EXPECT_GT(outside, 1000U);

  const auto expected = read_png(kExpected);
  bool same = expected.has_value();
  if (expected) {
    int misses = 0;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      const Rgba8 a = pixels[i], e = (*expected)[i];
      const bool close = std::abs(a.r - e.r) <= 2 && std::abs(a.g - e.g) <= 2 &&
                         std::abs(a.b - e.b) <= 2 && std::abs(a.a - e.a) <= 2;
      if (!close && ++misses <= 5)
        ADD_FAILURE() << "at (" << i % kWidth << ", " << i / kWidth << "): got "
                      << ::testing::PrintToString(a) << ", expected "
                      << ::testing::PrintToString(e);
      same = same && close;
    }
  } else {
    ADD_FAILURE() << "no expected picture at " << kExpected;
  }
  if (!same) {
    const auto actual = testing::still_path("hud_draw_actual");
    const auto rgba = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    const auto written = capture::write_png(actual, kWidth, kHeight, rgba);
    EXPECT_TRUE(written) << written.error().to_string();
    ADD_FAILURE() << "the frame differs from " << kExpected << "; it is in " << actual;
  }
}

TEST_F(DebugHudTest, AHiddenOverlayWithThePickerOpenDrawsOnlyThePicker) {
  auto made = gui::GuiLayer::for_hud(device_, queue_, TextureFormat::Rgba8Unorm);
  ASSERT_TRUE(made) << made.error().fmt();
  made->set_shown(false);
  const qm_engine::FrameHistory history(16);
  const PassTimings timings{};
  const std::vector<PickerRow> rows = {{.text = "orbit", .is_cursor = true}};
  const HudStats stats{.picker_rows = rows, .history = history, .timings = timings};
  for (int i = 0; i < 2; ++i) {
    CommandEncoder encoder = device_.create_command_encoder();
    DebugHud::draw(*made, device_, queue_, encoder, {kWidth, kHeight}, 1.0f, stats);
  }
  gui::CurrentContext current(made->context());
  const ImGuiWindow* picker = ImGui::FindWindowByName("space picker");
  ASSERT_NE(picker, nullptr);
  EXPECT_TRUE(picker->Active);
  const ImGuiWindow* overlay = ImGui::FindWindowByName("debug overlay");
  EXPECT_TRUE(overlay == nullptr || !overlay->Active);
}

}  // namespace
}  // namespace qm_render
