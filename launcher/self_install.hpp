#pragma once
// The launcher copies itself into the per-user data folder and adds menu and desktop
// shortcuts, then hands over to that copy.

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.hpp"

namespace qm_launcher::install {

// The installed copy's name in the data folder.
inline constexpr std::string_view kInstalledName = "Cindral Space";
// The shortcuts' shown name.
inline constexpr std::string_view kShortcutName = "Cindral Space";

// The installed place when the launcher was copied there just now; none when `running`
// already is the installed copy.
qm::Result<std::optional<std::filesystem::path>> install_launcher(
    const std::filesystem::path& running);

}  // namespace qm_launcher::install
