#pragma once
// Where the window starts its background work. Every job the application or its screens
// start, opening a link included, goes through this one interface: the real one runs the
// jobs, and tests hand in a recorder so that the state machine is checked without threads or
// network.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher/jobs.hpp"

namespace qm_launcher {

// What an install replaces: the game client of the branch in use, or the launcher itself.
enum class InstallKind : std::uint8_t { Game = 0, Launcher = 1 };

class JobStarter {
 public:
  using Inbox = std::shared_ptr<jobs::Inbox>;
  using Context = jobs::Context;
  using Target = std::shared_ptr<const update::UpdateContext>;

  virtual ~JobStarter() = default;

  // Each starts one job that posts its result to `inbox`; none waits for it. A job thread
  // that cannot be started throws "failed to spawn thread".
  virtual void restore(Inbox inbox, Context ctx) = 0;
  virtual void sign_in(Inbox inbox, Context ctx, std::string email, SecretText password,
                       bool create) = 0;
  virtual void dev_sign_in(Inbox inbox, Context ctx, std::string name) = 0;
  virtual void reset_password(Inbox inbox, Context ctx, std::string email) = 0;
  virtual void google_sign_in(Inbox inbox, Context ctx, std::string page_url,
                              std::shared_ptr<const std::atomic<bool>> cancel) = 0;
  virtual void sign_out(Inbox inbox, Context ctx) = 0;
  virtual void branch_statuses(Inbox inbox, Context ctx, account::SignedInAccount who,
                               std::vector<branch::Branch> table) = 0;
  virtual void check_account(Inbox inbox, Context ctx, account::SignedInAccount who,
                             std::string home, std::uint64_t epoch) = 0;
  virtual void finish_setup(Inbox inbox, Context ctx, account::SignedInAccount who,
                            std::string home, std::string terms_version,
                            account::SetupRequest request, std::uint64_t epoch) = 0;
  virtual void redeem(Inbox inbox, Context ctx, account::SignedInAccount who,
                      std::vector<branch::Branch> table, std::string code,
                      std::vector<branch::BranchStatus> statuses) = 0;
  virtual void feed(Inbox inbox, std::string server_url) = 0;
  virtual void thumbnails(Inbox inbox, std::vector<std::string> urls,
                          std::optional<std::filesystem::path> cache_dir) = 0;
  virtual void update_check(Inbox inbox, Target target, std::size_t branch) = 0;
  virtual void install(Inbox inbox, Target target, update::NativeManifest manifest,
                       std::shared_ptr<update::UpdateProgress> progress, InstallKind kind) = 0;
  virtual void play(Inbox inbox, Context ctx, account::SignedInAccount who, Target target,
                    update::NativeManifest manifest) = 0;
  // Hands the address to the browser opener on a thread of its own and returns at once; a
  // failure is only logged: WARN "couldn't open the browser: {}", target
  // qm_launcher::screen::home.
  virtual void open_link(std::string url) = 0;
};

// The jobs of launcher/jobs.hpp.
std::shared_ptr<JobStarter> real_jobs();

}  // namespace qm_launcher
