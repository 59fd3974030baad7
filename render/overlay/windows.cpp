#include "render/overlay/windows.hpp"

#include <imgui.h>

namespace qm_render {
namespace {

constexpr float kMargin = 8.0F;  // points from the screen's edges

// Display only: the layer passes no input, and nothing may move, resize or remember them.
constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                    ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                                    ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav |
                                    ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_AlwaysAutoResize;

const ImVec4 kPlain{220.0F / 255.0F, 220.0F / 255.0F, 220.0F / 255.0F, 1.0F};
const ImVec4 kStrong{1.0F, 1.0F, 1.0F, 1.0F};

// A label that never wraps (no wrap position is pushed) and that a NUL byte does not cut.
void label(std::string_view text, const ImVec4& colour) {
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
}

// Placed every frame: `pivot` is the point of the window that sits at `pos`.
bool begin(const char* name, ImVec2 pos, ImVec2 pivot) {
  ImGui::SetNextWindowPos(pos, ImGuiCond_Always, pivot);
  return ImGui::Begin(name, nullptr, kFlags);
}

}  // namespace

void DebugWindows::show(std::span<const std::string> lines, const HudStats& stats, ImFont* mono) {
  if (mono != nullptr) ImGui::PushFont(mono);
  if (!lines.empty()) overlay_window(lines);
  if (stats.live_status) live_status_window(*stats.live_status);
  if (stats.picker_rows) space_picker_window(*stats.picker_rows);
  if (mono != nullptr) ImGui::PopFont();
}

void DebugWindows::overlay_window(std::span<const std::string> lines) {
  if (begin("debug overlay", ImVec2(kMargin, kMargin), ImVec2(0, 0))) {
    for (const std::string& line : lines) label(line, kPlain);
  }
  ImGui::End();
}

void DebugWindows::live_status_window(std::string_view status) {
  const float width = ImGui::GetIO().DisplaySize.x;
  if (begin("live status", ImVec2(width * 0.5F, kMargin), ImVec2(0.5F, 0))) {
    label(status, kStrong);
  }
  ImGui::End();
}

void DebugWindows::space_picker_window(std::span<const PickerRow> rows) {
  const float width = ImGui::GetIO().DisplaySize.x;
  if (begin("space picker", ImVec2(width - kMargin, kMargin), ImVec2(1, 0))) {
    label(kPickerHeader, kPlain);
    for (const PickerRow& row : rows) {
      label(picker_label(row), row.is_cursor ? kStrong : kPlain);
    }
  }
  ImGui::End();
}

std::string DebugWindows::picker_label(const PickerRow& row) {
  std::string text = row.is_cursor ? "> " : row.is_current ? "* " : "  ";
  text += row.text;
  return text;
}

}  // namespace qm_render
