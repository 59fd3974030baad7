#include "platform/os/data_home.hpp"

#include <cstdlib>
#include <string_view>

namespace qm_os {

namespace {

std::optional<std::string_view> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return std::string_view(value);
}

}  // namespace

std::optional<std::filesystem::path> data_home() {
  if (auto local = variable("LOCALAPPDATA")) {
    return std::filesystem::path(*local);
  }
  // The XDG base directory rules say a relative value is to be ignored.
  if (auto xdg = variable("XDG_DATA_HOME"); xdg && xdg->starts_with('/')) {
    return std::filesystem::path(*xdg);
  }
  if (auto home = variable("HOME")) {
    return std::filesystem::path(*home) / ".local" / "share";
  }
  return std::nullopt;
}

}  // namespace qm_os
