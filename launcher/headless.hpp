#pragma once
// --headless: install or update the game from the slot and start the client, no window.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "launcher/command_line.hpp"
#include "launcher/update.hpp"

namespace qm_launcher {

struct HeadlessSettings {
  // Where the launcher's own manifest comes from; a build setting, a parameter for tests.
  std::string production_server = std::string(kProductionServer);
  std::string platform = std::string(kPlatform);
  // This process's arguments without the program name, for the restart after a self-update.
  std::vector<std::string> own_args;
  // The running executable; found from the system when empty.
  std::filesystem::path executable;
  update::RetryPolicy policy;
  http::AgentOptions agent;
};

struct HeadlessOutcome {
  enum class Kind { Restarted, Started, NotStarted };
  Kind kind = Kind::NotStarted;
  update::Installed installed;  // unset for Restarted
};

qm::Result<HeadlessOutcome> headless_run(const LaunchOptions& options,
                                         update::UpdateProgress& progress,
                                         const HeadlessSettings& settings);

// The line printed for an outcome, with its line feed.
std::string outcome_line(const HeadlessOutcome& outcome);

// The whole road: the worker, the progress printed every 250 ms as it changes, the outcome
// line. "the update panicked" when the worker ends abruptly.
qm::Result<void> run_headless(const LaunchOptions& options, const HeadlessSettings& settings);

}  // namespace qm_launcher
