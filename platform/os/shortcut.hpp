#pragma once
// Start-menu and desktop shortcuts as freedesktop Desktop Entry files.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qm_os {

// One argument as the Exec key of a Desktop Entry holds it: double-quoted with `"`, `` ` ``,
// `$` and `\` escaped, then written as a string value (each `\` doubled) with `%` doubled.
// None for a text with a control character, which the key cannot carry.
std::optional<std::string> desktop_exec_quote(std::string_view argument);

struct Shortcut {
  std::string name;                   // shown name, also the file's name before ".desktop"
  std::filesystem::path target;       // the program started
  std::filesystem::path working_dir;  // its working folder
};

// The whole entry's text, or none when a value cannot be written.
std::optional<std::string> desktop_entry_text(const Shortcut& shortcut);

// The user's applications menu folder ($XDG_DATA_HOME/applications, else
// ~/.local/share/applications) and desktop folder ($XDG_DESKTOP_DIR, else ~/Desktop).
std::optional<std::filesystem::path> programs_folder();
std::optional<std::filesystem::path> desktop_folder();

// Writes "{name}.desktop" into `folder` (created when missing), replacing an older one, and
// marks it executable, which desktops ask of a launcher they trust.
std::error_code write_shortcut(const std::filesystem::path& folder, const Shortcut& shortcut);

}  // namespace qm_os
