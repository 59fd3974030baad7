#include "launcher/launcher.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "launcher/command_line.hpp"
#include "launcher/headless.hpp"
#include "launcher/self_install.hpp"
#include "launcher/window.hpp"
#include "platform/os/hardening.hpp"
#include "platform/os/process.hpp"
#include "platform/os/session_bus.hpp"

namespace qm_launcher {

namespace {

// "qm-launcher: {error}" and a line end. Control characters are shown escaped, so that none
// that a server's text brings acts on the terminal or cuts the line short (a NUL); line feeds
// stay, for the usage text: outside text is escaped, line feeds included, where it is quoted.
std::string fatal_line(const qm::Error& error) {
  return "qm-launcher: " + qm::utf8::escape_controls(error.to_string(), true) + "\n";
}

// The window roads end the process here rather than returning from main. Their job threads are
// detached and may still be running (an install, a hung fetch, a Google sign-in, the restore):
// returning would run static destructors under them, the logger's among them, while they may
// still log or call libcurl. Every log line is flushed as it is written; the standard streams
// are flushed here, after the fatal line on error.
[[noreturn]] void end_window_road(const qm::Result<void>& outcome) {
  std::fflush(stdout);
  int status = 0;
  if (!outcome) {
    std::fputs(fatal_line(outcome.error()).c_str(), stderr);
    status = 1;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

qm::Result<std::string> current_executable() {
  auto path = qm_os::current_executable();
  if (!path) return qm::fail("the launcher's own path cannot be found");
  return path->string();
}

qm::Result<int> run(const std::vector<std::string>& args) {
  if (!args.empty() && (args[0] == "publish" || args[0] == "publish-launcher")) {
    std::span<const std::string> rest(args.begin() + 1, args.end());
    std::string line = QM_TRY(run_publish_command(args[0], rest));
    std::fputs(line.c_str(), stdout);
    return 0;
  }
  auto parsed = QM_TRY(parse_options(args));
  if (std::holds_alternative<ShowHelp>(parsed)) {
    std::printf("%s\n", usage().c_str());
    return 0;
  }
  const LaunchOptions& options = std::get<LaunchOptions>(parsed);
  // No road lets a library launch a session bus where none runs (libdbus and GLib would start a
  // dbus-daemon that outlives us), and the programs we start inherit the same address: the
  // installed launcher, the game client. A preview signs in to nothing and needs no keyring: it
  // talks to no session bus at all. The window and the headless install keep their sign-in in
  // the Secret Service of the session bus that runs.
  qm_os::limit_session_bus(options.preview ? qm_os::SessionBus::Forgo
                                           : qm_os::SessionBus::IfRunning);
  // Every road from here may hold a password or a token (publish, above, holds none).
  if (auto failed = qm_os::keep_secrets_in_process()) {
    QM_WARN("qm_launcher", "couldn't keep secrets out of core files",
            {"message", failed.message()});
  }
  if (options.headless) {
    HeadlessSettings settings;
    settings.own_args = args;
    QM_TRY(run_headless(options, settings));
    return 0;
  }
  if (options.self_update && !options.preview) {
    std::string self = QM_TRY(current_executable());
    auto installed = install::install_launcher(self);
    if (!installed) {
      QM_WARN("qm_launcher", "installing the launcher: " + installed.error().to_string());
    } else if (*installed) {
      qm_os::ProcessOptions process;
      process.program = **installed;
      process.args = args;
      auto child = qm_os::start_process(process);
      if (!child) {
        return std::unexpected(
            qm::Error("starting the installed launcher", qm::Error(child.error().message())));
      }
      return 0;
    }
  }
  if (options.preview) end_window_road(run_preview(options));
  end_window_road(run_window(options, args));
}

}  // namespace

int launcher_main(int argc, char** argv) {
  qm::log::install(qm::log::options_from_environment());
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto status = run(args);
  if (!status) {
    std::fflush(stdout);
    std::fputs(fatal_line(status.error()).c_str(), stderr);
    return 1;
  }
  std::fflush(stdout);
  return *status;
}

}  // namespace qm_launcher
