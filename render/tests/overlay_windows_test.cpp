#include "render/overlay/windows.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <set>

#include <gtest/gtest.h>

namespace qm_render {
namespace {

constexpr float kWidth = 800;
constexpr float kHeight = 600;

// A bare Dear ImGui context with the built-in font, current for the test's lifetime.
class Gui : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // never write imgui.ini
    io.DisplaySize = ImVec2(kWidth, kHeight);
    io.DeltaTime = 1.0F / 60;
    unsigned char* pixels = nullptr;
    int w = 0;
    int h = 0;
    io.Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
  }
  void TearDown() override { ImGui::DestroyContext(context_); }

  // Auto-resizing windows are measured in the frame they appear and drawn from the next.
  void frames(std::span<const std::string> lines, const HudStats& stats, int count = 2) {
    for (int i = 0; i < count; ++i) {
      ImGui::NewFrame();
      DebugWindows::show(lines, stats);
      ImGui::Render();
    }
  }

  // The window drawn in the last frame, or null.
  static ImGuiWindow* shown(const char* name) {
    ImGuiWindow* window = ImGui::FindWindowByName(name);
    return window != nullptr && window->WasActive && !window->Hidden ? window : nullptr;
  }

  qm_engine::FrameHistory history_{16};
  PassTimings timings_{};
  HudStats stats() const { return HudStats{.history = history_, .timings = timings_}; }

 private:
  ImGuiContext* context_ = nullptr;
};

const std::vector<std::string> kLines = {"vulkan llvmpipe Fifo", "calls   0"};

TEST_F(Gui, WindowsArePlacedByTheirPivots) {
  const std::vector<PickerRow> rows = {{"a", true, false}, {"b", false, true}};
  HudStats s = stats();
  s.live_status = "connecting to the world";
  s.picker_rows = rows;
  frames(kLines, s);

  const ImGuiWindow* overlay = shown("debug overlay");
  const ImGuiWindow* live = shown("live status");
  const ImGuiWindow* picker = shown("space picker");
  ASSERT_NE(overlay, nullptr);
  ASSERT_NE(live, nullptr);
  ASSERT_NE(picker, nullptr);
  EXPECT_EQ(overlay->Pos.x, 8.0F);
  EXPECT_EQ(overlay->Pos.y, 8.0F);
  // Dear ImGui floors window positions to whole points.
  EXPECT_NEAR(live->Pos.x + live->Size.x * 0.5F, kWidth / 2, 0.5F);
  EXPECT_EQ(live->Pos.y, 8.0F);
  EXPECT_FLOAT_EQ(picker->Pos.x + picker->Size.x, kWidth - 8);
  EXPECT_EQ(picker->Pos.y, 8.0F);
  // Display only: no title, no moving, resizing, remembering or input.
  for (const ImGuiWindow* w : {overlay, live, picker}) {
    EXPECT_TRUE(w->Flags & ImGuiWindowFlags_NoTitleBar);
    EXPECT_TRUE(w->Flags & ImGuiWindowFlags_NoMove);
    EXPECT_TRUE(w->Flags & ImGuiWindowFlags_NoResize);
    EXPECT_TRUE(w->Flags & ImGuiWindowFlags_NoSavedSettings);
    EXPECT_TRUE(w->Flags & ImGuiWindowFlags_NoInputs);
    EXPECT_TRUE(w->Flags & ImGuiWindowFlags_NoNav);
    EXPECT_TRUE(w->Flags & ImGuiWindowFlags_NoFocusOnAppearing);
    EXPECT_TRUE(w->Flags & ImGuiWindowFlags_AlwaysAutoResize);
  }
}

TEST_F(Gui, WhichWindowsExist) {
  struct Case {
    const char* name;
    bool lines, status, picker;
  };
  const Case cases[] = {
      {"nothing to show", false, false, false}, {"overlay hidden, picker open", false, false, true},
      {"a status alone", false, true, false},   {"overlay alone", true, false, false},
      {"all three", true, true, true},
  };
  const std::vector<PickerRow> rows = {{"row", true, true}};
  for (const Case& c : cases) {
    HudStats s = stats();
    if (c.status) s.live_status = "status";
    if (c.picker) s.picker_rows = rows;
    const std::vector<std::string> none;
    frames(c.lines ? std::span<const std::string>(kLines) : std::span<const std::string>(none), s);
    EXPECT_EQ(shown("debug overlay") != nullptr, c.lines) << c.name;
    EXPECT_EQ(shown("live status") != nullptr, c.status) << c.name;
    EXPECT_EQ(shown("space picker") != nullptr, c.picker) << c.name;
  }
}

TEST_F(Gui, ALongLineWidensThePanelInsteadOfWrapping) {
  // A display wide enough for the whole line: the panel grows to hold it.
  ImGui::GetIO().DisplaySize = ImVec2(3200, kHeight);
  frames(kLines, stats());
  const float narrow = shown("debug overlay")->Size.x;
  const float short_height = shown("debug overlay")->Size.y;
  std::vector<std::string> lines = kLines;
  lines.push_back(std::string(400, 'x'));
  frames(lines, stats());
  const float text = ImGui::CalcTextSize(lines.back().c_str()).x;
  const ImGuiWindow* wide = shown("debug overlay");
  EXPECT_GT(text, 2000);
  EXPECT_GE(wide->Size.x, text);
  EXPECT_GT(wide->Size.x, narrow);
  // One more line of height: the line is not wrapped.
  EXPECT_NEAR(wide->Size.y - short_height, ImGui::GetTextLineHeightWithSpacing(), 0.5F);

  // On a narrower display Dear ImGui stops an auto-resizing window at the display's edge
  // (less its safe-area padding); the line is still one line, cut at the panel's edge.
  ImGui::GetIO().DisplaySize = ImVec2(kWidth, kHeight);
  frames(lines, stats());
  const ImGuiWindow* clipped = shown("debug overlay");
  EXPECT_EQ(clipped->Size.x, kWidth - 2 * ImGui::GetStyle().DisplaySafeAreaPadding.x);
  EXPECT_NEAR(clipped->Size.y - short_height, ImGui::GetTextLineHeightWithSpacing(), 0.5F);
}

TEST_F(Gui, ANulByteDoesNotCutALabel) {
  const std::string cut("ab\0cdefghijklmnopqrstuvwxyz0123456789", 38);
  frames(std::vector<std::string>{"ab"}, stats());
  const float short_width = shown("debug overlay")->Size.x;
  frames(std::vector<std::string>{cut}, stats());
  EXPECT_GT(shown("debug overlay")->Size.x, short_width + 100);
}

// Strong labels (the live status, the cursor's row) are white; the others grey 220.
TEST_F(Gui, StrongAndPlainColours) {
  const auto text_colours = [](const char* name) {
    std::set<ImU32> colours;
    const ImDrawList* list = ImGui::FindWindowByName(name)->DrawList;
    for (const ImDrawVert& v : list->VtxBuffer) colours.insert(v.col);
    return colours;
  };
  const ImU32 white = IM_COL32(255, 255, 255, 255);
  const ImU32 grey = IM_COL32(220, 220, 220, 255);
  HudStats s = stats();
  s.live_status = "status";
  const std::vector<PickerRow> plain_rows = {{"row", false, true}};
  s.picker_rows = plain_rows;
  frames(kLines, s);
  EXPECT_TRUE(text_colours("debug overlay").contains(grey));
  EXPECT_FALSE(text_colours("debug overlay").contains(white));
  EXPECT_TRUE(text_colours("live status").contains(white));
  EXPECT_FALSE(text_colours("space picker").contains(white));

  const std::vector<PickerRow> cursor_rows = {{"row", true, false}};
  s.picker_rows = cursor_rows;
  frames(kLines, s);
  EXPECT_TRUE(text_colours("space picker").contains(white));
  EXPECT_TRUE(text_colours("space picker").contains(grey));  // the header
}

TEST(DebugWindows, PickerMarks) {
  EXPECT_EQ(DebugWindows::picker_label({"x", true, true}), "> x");
  EXPECT_EQ(DebugWindows::picker_label({"x", true, false}), "> x");
  EXPECT_EQ(DebugWindows::picker_label({"x", false, true}), "* x");
  EXPECT_EQ(DebugWindows::picker_label({"x", false, false}), "  x");
}

}  // namespace
}  // namespace qm_render
