#include "platform/os/browser.hpp"

#include "platform/os/process.hpp"

namespace qm_os {

std::error_code open_url(std::string_view url) {
  bool web = url.starts_with("https://") || url.starts_with("http://");
  if (!web || url.find('\0') != std::string_view::npos) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  auto opener = find_program("xdg-open");
  if (!opener) {
    return std::make_error_code(std::errc::no_such_file_or_directory);
  }
  ProcessOptions options;
  options.program = *opener;
  options.args = {std::string(url)};
  auto child = start_process(options);
  if (!child) {
    return child.error();
  }
  auto status = child->wait();
  if (!status) {
    return status.error();
  }
  return status->success() ? std::error_code() : std::make_error_code(std::errc::io_error);
}

}  // namespace qm_os
