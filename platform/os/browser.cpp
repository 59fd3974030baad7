#include "platform/os/browser.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/os/process.hpp"

namespace qm_os {
namespace {

// The first executable "xdg-open" on PATH.
std::filesystem::path find_opener() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      std::filesystem::path candidate = std::filesystem::path(dir) / "xdg-open";
      if (::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) {
      return {};
    }
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

std::error_code open_url(std::string_view url) {
  bool web = url.starts_with("https://") || url.starts_with("http://");
  if (!web || url.find('\0') != std::string_view::npos) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  auto opener = find_opener();
  if (opener.empty()) {
    return std::make_error_code(std::errc::no_such_file_or_directory);
  }
  ProcessOptions options;
  options.program = opener;
  options.args = {std::string(url)};
  auto child = start_process(options);
  if (!child) {
    return child.error();
  }
  auto status = child->wait();
  if (!status) {
    return status.error();
  }
  return *status == 0 ? std::error_code() : std::make_error_code(std::errc::io_error);
}

}  // namespace qm_os
