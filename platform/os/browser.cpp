#include "platform/os/browser.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "platform/os/detached.hpp"
#include "platform/os/process.hpp"

namespace qm_os {
namespace {

// How the child ended when it did within `limit` (it is then reaped), nothing while it still
// runs.
std::expected<std::optional<ExitStatus>, std::error_code> wait_at_most(
    pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      if (WIFSIGNALED(status)) return ExitStatus::signaled(WTERMSIG(status));
      return ExitStatus::exited(WIFEXITED(status) ? WEXITSTATUS(status) : status);
    }
    if (got < 0 && errno != EINTR)
      return std::unexpected(std::error_code(errno, std::generic_category()));
    if (std::chrono::steady_clock::now() >= until) return std::optional<ExitStatus>();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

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
  auto status = wait_at_most(child->pid(), std::chrono::milliseconds(kOpenerWaitMs));
  if (!status) {
    return status.error();
  }
  if (!*status) {
    // Still running: the browser has the address. Its exit is collected off this thread so
    // that no zombie stays behind; if no thread can be started it stays until we exit.
    auto reaper = std::make_shared<Child>(std::move(*child));
    (void)spawn_detached(64 * 1024, [reaper] { (void)reaper->wait(); });
    return {};
  }
  return (*status)->success() ? std::error_code() : std::make_error_code(std::errc::io_error);
}

}  // namespace qm_os
