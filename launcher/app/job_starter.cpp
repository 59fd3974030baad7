/*
 * Provides the production JobStarter. Each override moves its arguments into the function of the
 * same name in `jobs`, which posts its result to the given inbox; none of them waits. An install
 * is routed by its kind: a launcher self-update takes no manifest. Opening a link runs on a
 * detached thread with a small stack, and its failures are only logged. real_jobs hands out a new
 * instance each call; LauncherApp falls back to it when no starter is passed in.
 */
#include "launcher/app/job_starter.hpp"

#include <utility>

#include "base/log.hpp"
#include "platform/os/browser.hpp"
#include "platform/os/detached.hpp"

namespace qm_launcher {
namespace {

// This log target is shared by all three failure paths of open_link.
constexpr const char* kLinkTarget = "qm_launcher::screen::home";
// The opener thread only waits for a child process.
constexpr std::size_t kOpenerStackBytes = 256 * 1024;

// A success returns silently; an error code from the platform opener becomes a warning with its
// message.
void open_in_browser(const std::string& url) {
  if (std::error_code error = qm_os::open_url(url))
    QM_WARN(kLinkTarget, "couldn't open the browser: " + error.message());
}

// RealJobs holds no state, so one instance can serve any number of jobs.
class RealJobs final : public JobStarter {
 public:
  void restore(Inbox inbox, Context ctx) override { jobs::restore(std::move(inbox), ctx); }
  void sign_in(Inbox inbox, Context ctx, std::string email, SecretText password,
               bool create) override {
    jobs::sign_in(std::move(inbox), ctx, std::move(email), std::move(password), create);
  }
  void dev_sign_in(Inbox inbox, Context ctx, std::string name) override {
    jobs::dev_sign_in(std::move(inbox), ctx, std::move(name));
  }
  void reset_password(Inbox inbox, Context ctx, std::string email) override {
    jobs::reset_password(std::move(inbox), ctx, std::move(email));
  }
  void google_sign_in(Inbox inbox, Context ctx, std::string page_url,
                      std::shared_ptr<const std::atomic<bool>> cancel) override {
    jobs::google_sign_in(std::move(inbox), ctx, std::move(page_url), std::move(cancel));
  }
  void sign_out(Inbox inbox, Context ctx) override { jobs::sign_out(std::move(inbox), ctx); }
  void branch_statuses(Inbox inbox, Context ctx, account::SignedInAccount who,
                       std::vector<branch::Branch> table) override {
    jobs::branch_statuses(std::move(inbox), ctx, std::move(who), std::move(table));
  }
  void check_account(Inbox inbox, Context ctx, account::SignedInAccount who, std::string home,
                     std::uint64_t epoch) override {
    jobs::check_account(std::move(inbox), ctx, std::move(who), std::move(home), epoch);
  }
  void finish_setup(Inbox inbox, Context ctx, account::SignedInAccount who, std::string home,
                    std::string terms_version, account::SetupRequest request,
                    std::uint64_t epoch) override {
    jobs::finish_setup(std::move(inbox), ctx, std::move(who), std::move(home),
                       std::move(terms_version), std::move(request), epoch);
  }
  void redeem(Inbox inbox, Context ctx, account::SignedInAccount who,
              std::vector<branch::Branch> table, std::string code,
              std::vector<branch::BranchStatus> statuses) override {
    jobs::redeem(std::move(inbox), ctx, std::move(who), std::move(table), std::move(code),
                 std::move(statuses));
  }
  void feed(Inbox inbox, std::string server_url) override {
    jobs::feed(std::move(inbox), std::move(server_url));
  }
  void thumbnails(Inbox inbox, std::vector<std::string> urls,
                  std::optional<std::filesystem::path> cache_dir) override {
    jobs::thumbnails(std::move(inbox), std::move(urls), std::move(cache_dir));
  }
  void update_check(Inbox inbox, Target target, std::size_t branch) override {
    jobs::update_check(std::move(inbox), std::move(target), branch);
  }
  void install(Inbox inbox, Target target, update::NativeManifest manifest,
               std::shared_ptr<update::UpdateProgress> progress, InstallKind kind) override {
    // The manifest is dropped for a launcher update; any other kind is a game install.
    if (kind == InstallKind::Launcher)
      jobs::self_update(std::move(inbox), std::move(target), std::move(progress));
    else
      jobs::install(std::move(inbox), std::move(target), std::move(manifest), std::move(progress));
  }
  void play(Inbox inbox, Context ctx, account::SignedInAccount who, Target target,
            update::NativeManifest manifest) override {
    jobs::play(std::move(inbox), ctx, std::move(who), std::move(target), std::move(manifest));
  }
  void open_link(std::string url) override {
    // Some desktops' openers return only when the browser exits: never on the window's thread.
    auto started = qm_os::spawn_detached(kOpenerStackBytes, [url] {
      // Any exception from the opener is caught and logged here, so it never leaves the detached
      // thread's function.
      try {
        open_in_browser(url);
      } catch (const std::exception& e) {
        QM_WARN(kLinkTarget, std::string("couldn't open the browser: ") + e.what());
      }
    });
    // A thread that could not be spawned is logged with the result's error text and is not thrown.
    if (!started) QM_WARN(kLinkTarget, "couldn't open the browser: " + started.error().to_string());
  }
};

}  // namespace

std::shared_ptr<JobStarter> real_jobs() { return std::make_shared<RealJobs>(); }

}  // namespace qm_launcher
