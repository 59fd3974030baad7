#include "platform/os/shortcut.hpp"

#include <cstdlib>

#include "platform/os/replace.hpp"

namespace qm_os {

namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

bool has_control(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A string value of a Desktop Entry: backslash is its escape character.
std::optional<std::string> string_value(std::string_view text) {
  if (has_control(text)) return std::nullopt;
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else
      out.push_back(c);
  }
  return out;
}

}  // namespace

std::optional<std::string> desktop_exec_quote(std::string_view argument) {
  if (has_control(argument)) return std::nullopt;
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  std::string out;
  for (char c : quoted) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '%')
      out += "%%";
    else
      out.push_back(c);
  }
  return out;
}

std::optional<std::string> desktop_entry_text(const Shortcut& shortcut) {
  auto name = string_value(shortcut.name);
  auto exec = desktop_exec_quote(shortcut.target.string());
  auto path = string_value(shortcut.working_dir.string());
  if (!name || !exec || !path) return std::nullopt;
  return "[Desktop Entry]\nType=Application\nVersion=1.5\nName=" + *name + "\nExec=" + *exec +
         "\nPath=" + *path + "\nTerminal=false\n";
}

std::optional<std::filesystem::path> programs_folder() {
  if (auto data = env_path("XDG_DATA_HOME")) return *data / "applications";
  if (auto home = env_path("HOME")) return *home / ".local" / "share" / "applications";
  return std::nullopt;
}

std::optional<std::filesystem::path> desktop_folder() {
  if (auto desktop = env_path("XDG_DESKTOP_DIR")) return desktop;
  if (auto home = env_path("HOME")) return *home / "Desktop";
  return std::nullopt;
}

std::error_code write_shortcut(const std::filesystem::path& folder, const Shortcut& shortcut) {
  auto text = desktop_entry_text(shortcut);
  if (!text) return std::make_error_code(std::errc::invalid_argument);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return ec;
  auto file = folder / (shortcut.name + ".desktop");
  ec = replace_file_with(file, *text);
  if (ec) return ec;
  std::filesystem::permissions(file,
                               std::filesystem::perms::owner_exec |
                                   std::filesystem::perms::group_exec |
                                   std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add, ec);
  return ec;
}

}  // namespace qm_os
