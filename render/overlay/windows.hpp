#pragma once
// The diagnostic layer's windows on Dear ImGui: "debug overlay" (the HUD's lines), "live
// status" and "space picker". Called as the body of one frame of the layer's GUI context,
// between its NewFrame and Render; the layer itself (context, fonts, painter) is GuiLayer's.

#include <span>
#include <string>
#include <string_view>

#include "render/overlay/hud.hpp"

struct ImFont;

namespace qm_render {

class DebugWindows {
 public:
  static constexpr std::string_view kPickerHeader =
      "spaces: arrows and page keys pick, Enter enters, F4 closes";

  // Shows, in this order, the overlay (when there are lines), the live status (when
  // `stats.live_status` is present) and the picker (when `stats.picker_rows` is present), in
  // `mono` (the context's default font when null). Needs a current Dear ImGui context.
  static void show(std::span<const std::string> lines, const HudStats& stats,
                   ImFont* mono = nullptr);

  static void overlay_window(std::span<const std::string> lines);
  static void live_status_window(std::string_view status);
  static void space_picker_window(std::span<const PickerRow> rows);

  // A picker row's label: "> " for the cursor, else "* " for the current space, else two
  // spaces, then the row's text.
  static std::string picker_label(const PickerRow& row);
};

}  // namespace qm_render
