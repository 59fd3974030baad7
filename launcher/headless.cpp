#include "launcher/headless.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "base/utf8.hpp"

#include "launcher/paths.hpp"
#include "launcher/progress_text.hpp"
#include "platform/os/process.hpp"
#include "platform/os/thread.hpp"

namespace qm_launcher {

qm::Result<HeadlessOutcome> headless_run(const LaunchOptions& options,
                                         update::UpdateProgress& progress,
                                         const HeadlessSettings& settings) {
  http::Agent agent(settings.agent);
  const update::RetryPolicy& policy = settings.policy;
  auto urls = paths::native_manifest_url(options.slot, settings.platform);
  std::filesystem::path executable = settings.executable;
  if (executable.empty()) {
    auto found = qm_os::current_executable();
    if (!found) return qm::fail("the launcher's own path cannot be found");
    executable = *found;
  }
  update::remove_old(executable);
  std::string launcher_url =
      paths::launcher_manifest_url(settings.production_server, settings.platform);
  if (options.self_update) {
    std::string body = QM_TRY(http::fetch(agent, launcher_url));
    auto launcher = QM_TRY(manifest::LauncherManifest::parse(body));
    bool replaced = QM_TRY(update::replace_launcher(agent, launcher_url, launcher, executable,
                                                    options.install_dir, policy, progress));
    if (replaced) {
      QM_TRY(update::restart(executable, settings.own_args));
      return HeadlessOutcome{.kind = HeadlessOutcome::Kind::Restarted, .installed = {}};
    }
  }
  std::string body = QM_TRY(http::fetch(agent, urls.manifest));
  auto native = QM_TRY(manifest::NativeManifest::parse(body));
  auto installed = QM_TRY(update::install(agent, urls.manifest, std::move(native),
                                          options.install_dir, policy, progress));
  if (!options.launch)
    return HeadlessOutcome{.kind = HeadlessOutcome::Kind::NotStarted,
                           .installed = std::move(installed)};
  std::vector<std::string> args = {"--server", QM_TRY(paths::websocket_url(options.slot))};
  args.insert(args.end(), options.client_args.begin(), options.client_args.end());
  QM_TRY(update::start_client(options.install_dir, installed.manifest, args, std::nullopt));
  return HeadlessOutcome{.kind = HeadlessOutcome::Kind::Started, .installed = std::move(installed)};
}

std::string outcome_line(const HeadlessOutcome& outcome) {
  if (outcome.kind == HeadlessOutcome::Kind::Restarted) return "updated the launcher; restarting\n";
  std::string line =
      fmt::format("build {}: downloaded {} files, {:.1f} MB",
                  qm::utf8::escape_controls(outcome.installed.manifest.build),
                  outcome.installed.files, static_cast<double>(outcome.installed.bytes) / 1e6);
  line += outcome.kind == HeadlessOutcome::Kind::Started ? "; started the client\n" : "\n";
  return line;
}

qm::Result<void> run_headless(const LaunchOptions& options, const HeadlessSettings& settings) {
  auto progress = std::make_shared<update::UpdateProgress>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto worker =
      qm_os::spawn({.name = "headless", .stack_bytes = 0}, [options, settings, progress, finished] {
        // Set however the body ends, so that the poll below never waits for a dead worker.
        struct Done {
          std::atomic<bool>& flag;
          ~Done() { flag.store(true); }
        } done{*finished};
        return headless_run(options, *progress, settings);
      });
  if (!worker) return qm::fail(fmt::format("starting the update: {}", worker.error().to_string()));
  std::string last;
  while (!finished->load()) {
    std::string text = screen::progress_line(*progress).first;
    if (text != last) {
      std::fputs((text + "\n").c_str(), stdout);
      std::fflush(stdout);
      last = std::move(text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  auto joined = worker->join();
  if (!joined) return qm::fail("the update panicked");
  HeadlessOutcome outcome = QM_TRY(std::move(*joined));
  std::fputs(outcome_line(outcome).c_str(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace qm_launcher
