#pragma once
// Background jobs: each runs one service operation on a short-lived detached thread and posts
// its outcome to the Inbox, which the window drains once per frame. A job owns copies of its
// inputs and shares ownership of the long-lived objects it uses, so it may outlive the window.
//
// Every job posts exactly its results, failures included: a body that throws posts the result
// its kind has for failure, so no form waits for ever on a job that died.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "launcher/account.hpp"
#include "launcher/branch.hpp"
#include "launcher/feed.hpp"
#include "launcher/game_account.hpp"
#include "launcher/thumbs.hpp"
#include "launcher/update.hpp"

namespace qm_launcher::jobs {

struct SignedIn {
  account::SignedInAccount account;
};
struct SignInFailed {
  account::RestoreFailure failure;
};
struct ResetSent {};
struct SignedOut {
  bool everywhere = false;
};
struct UpdateChecked {
  std::unique_ptr<update::UpdateCheck> check;
  std::size_t branch = 0;
};
struct AccountChecked {
  std::expected<account::AccountStatus, std::string> outcome;
  std::uint64_t epoch = 0;
};
struct AccountSetUp {
  std::expected<void, account::SetupError> outcome;
  std::uint64_t epoch = 0;
};
struct BranchStatuses {
  std::vector<branch::BranchStatus> statuses;
};
struct Redeemed {
  std::vector<branch::BranchStatus> statuses;
  branch::RedeemOutcome outcome;
};
struct Feed {
  std::vector<feed::FeedEntry> entries;
};
struct Thumbnail {
  std::string url;
  std::optional<thumbs::Image> image;
};
struct Installed {
  // Done with `restarted`, or the failure's full text.
  std::expected<bool, std::string> outcome;
  bool cancelled = false;
};
struct Played {
  std::expected<void, std::string> outcome;
};

using JobResult =
    std::variant<SignedIn, SignInFailed, ResetSent, SignedOut, UpdateChecked, AccountChecked,
                 AccountSetUp, BranchStatuses, Redeemed, Feed, Thumbnail, Installed, Played>;

// The results of finished jobs, in posting order; shared by the window and every job.
class Inbox {
 public:
  void post(JobResult result);
  // The whole list, leaving it empty.
  std::vector<JobResult> drain();
  bool empty() const;

 private:
  mutable std::mutex lock_;
  std::vector<JobResult> results_;
};

// The player-facing text a job posts when its operation failed unexpectedly.
inline constexpr std::string_view kJobFailed = "Something went wrong. Try again.";

// The stack every job thread gets.
inline constexpr std::size_t kJobStackBytes = 2 * 1024 * 1024;

// Runs `body` on a new detached job thread; it posts `on_failure()` when the body throws.
// A thread that cannot be started throws "failed to spawn thread" on the caller.
void start(std::shared_ptr<Inbox> inbox, std::function<void(Inbox&)> body,
           std::function<JobResult()> on_failure);
// The same on the calling thread (what a job thread runs).
void run(Inbox& inbox, const std::function<void(Inbox&)>& body,
         const std::function<JobResult()>& on_failure);

using Context = std::shared_ptr<const account::AccountContext>;

void restore(std::shared_ptr<Inbox> inbox, Context ctx);
void sign_in(std::shared_ptr<Inbox> inbox, Context ctx, std::string email, SecretText password,
             bool create);
void dev_sign_in(std::shared_ptr<Inbox> inbox, Context ctx, std::string name);
void reset_password(std::shared_ptr<Inbox> inbox, Context ctx, std::string email);
void google_sign_in(std::shared_ptr<Inbox> inbox, Context ctx, std::string page_url,
                    std::shared_ptr<const std::atomic<bool>> cancel);
void sign_out(std::shared_ptr<Inbox> inbox, Context ctx);
void branch_statuses(std::shared_ptr<Inbox> inbox, Context ctx, account::SignedInAccount who,
                     std::vector<branch::Branch> table);
void check_account(std::shared_ptr<Inbox> inbox, Context ctx, account::SignedInAccount who,
                   std::string home, std::uint64_t epoch);
void finish_setup(std::shared_ptr<Inbox> inbox, Context ctx, account::SignedInAccount who,
                  std::string home, std::string terms_version, account::SetupRequest request,
                  std::uint64_t epoch);
void redeem(std::shared_ptr<Inbox> inbox, Context ctx, account::SignedInAccount who,
            std::vector<branch::Branch> table, std::string code,
            std::vector<branch::BranchStatus> statuses);
void feed(std::shared_ptr<Inbox> inbox, std::string server_url);
// One Thumbnail per address, in order; pictures over thumbs::kFitSide are fitted to it.
void thumbnails(std::shared_ptr<Inbox> inbox, std::vector<std::string> urls,
                std::optional<std::filesystem::path> cache_dir);
void update_check(std::shared_ptr<Inbox> inbox,
                  std::shared_ptr<const update::UpdateContext> context, std::size_t branch);
// Installs or updates the game of the context's branch.
void install(std::shared_ptr<Inbox> inbox, std::shared_ptr<const update::UpdateContext> context,
             update::NativeManifest manifest, std::shared_ptr<update::UpdateProgress> progress);
// Replaces the launcher and starts the new one (Installed carries `restarted`).
void self_update(std::shared_ptr<Inbox> inbox, std::shared_ptr<const update::UpdateContext> context,
                 std::shared_ptr<update::UpdateProgress> progress);
void play(std::shared_ptr<Inbox> inbox, Context ctx, account::SignedInAccount who,
          std::shared_ptr<const update::UpdateContext> context, update::NativeManifest manifest);

}  // namespace qm_launcher::jobs
