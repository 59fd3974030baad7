#pragma once
// The launcher window's start-up on the main thread, before the engine takes over: the
// application the window road runs (branches, the home, the sign-in stores and services, one
// update context per branch), the window's settings and icon, the launcher's fonts, and how an
// engine failure reads to the user.

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "engine/config.hpp"
#include "engine/error.hpp"
#include "launcher/app/launcher_app.hpp"
#include "launcher/command_line.hpp"

namespace qm_ui {
class UiFonts;
}

namespace qm_launcher {

inline constexpr std::string_view kWindowTitle = "Cindral Space";
// The launcher window's size in logical pixels.
inline constexpr qm_engine::PhysicalSize kWindowSize{.width = 1280, .height = 720};

// "Launcher 0.1.0 · {host of the production server}", shown at the foot of the sign-in panel.
std::string launcher_build_line();

// The embedded 64 × 64 picture as a window icon; null when the bytes do not decode (the window
// then has no icon, and nothing is logged).
std::shared_ptr<const qm_engine::WindowIcon> window_icon();
std::shared_ptr<const qm_engine::WindowIcon> window_icon_from(std::string_view png);

// The engine's settings for a launcher window of `size`: the title, the icon, focused frames
// unpaced and 10 per second unfocused, the size in logical pixels. A capture run (`capture`)
// has no pacing at all and its size in physical pixels, so that the still is the script's size.
qm_engine::EngineConfig window_settings(qm_engine::PhysicalSize size, bool capture);

// A new text system with the launcher's eight built-in fonts. Cannot fail.
std::shared_ptr<qm_ui::UiFonts> launcher_fonts();

// Stand-ins for what window_app would otherwise find itself.
struct AppSeams {
  std::shared_ptr<JobStarter> jobs;  // the real jobs when null
  std::filesystem::path executable;  // the running executable when empty
};

// The window road's application: the branch table from --slot, the remembered branch, the home,
// the identity service (only with both an API key and a project, and without --dev-auth), the
// credential stores, the account context, the desktop sign-in page, the removal of what an
// earlier self-update left beside the executable, the self-update settings, one update context
// per branch with a server (each carrying `args`, the process arguments, for a restart) and
// LauncherApp::create, which starts the restore of the stored sign-in. A credential store that
// cannot be opened, a missing executable path and an install folder that cannot be worked out
// end the run. Main thread only.
qm::Result<std::unique_ptr<LauncherApp>> window_app(const LaunchOptions& options,
                                                    std::span<const std::string> args,
                                                    std::string build_line, AppSeams seams = {});

// The engine's failure as the run's error. A window needs X11 or Wayland here: when the event
// loop or the window could not be made and neither DISPLAY nor WAYLAND_DISPLAY is set, the
// error says so first.
qm::Error engine_error(const qm_engine::AppError& error);

inline constexpr std::string_view kNoDisplay =
    "no display to open the window on (DISPLAY and WAYLAND_DISPLAY are unset)";

}  // namespace qm_launcher
