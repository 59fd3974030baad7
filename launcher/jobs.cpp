/*
 * Runs the launcher's slow work (sign-in, account and branch checks, updates, the feed,
 * thumbnails, launching the game) on detached threads and returns results through a shared Inbox.
 * Each job function captures its inputs by value and hands start a body and a failure result. run
 * calls the body, and if the body throws, it logs and posts the failure result in its place, so
 * the other side still hears from every job that started. Results are posted under the inbox's
 * mutex and handed out in posted order by drain. Jobs given an epoch carry it back unchanged in
 * their result.
 */
#include "launcher/jobs.hpp"

#include <stdexcept>
#include <utility>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "launcher/google.hpp"
#include "platform/os/detached.hpp"

namespace qm_launcher::jobs {
namespace {

constexpr const char* kJobsTarget = "qm_launcher::jobs";

// The generic failure used when a sign-in-family job threw instead of finishing.
account::RestoreFailure failed_sign_in() {
  return account::RestoreFailure{.why = std::string(kJobFailed)};
}

// One Unconfirmed status per branch, so a failed job still answers with a status for every branch
// of the table it was given.
std::vector<branch::BranchStatus> unconfirmed(std::size_t count) {
  return std::vector<branch::BranchStatus>(count, branch::BranchStatus::Unconfirmed);
}

// An error's whole text as the window shows it: it may quote a server's names and paths, whose
// control characters are shown escaped.
std::string shown_error(const qm::Error& error) {
  // The control characters are escaped so that text quoted from a server cannot act on the window.
  return qm::utf8::escape_controls(error.to_string());
}

// A failure's whole text, and whether the install was cancelled anywhere along its chain.
Installed install_failure(const qm::Error& error) {
  // is_cancelled looks along the error's chain, so a cancel wrapped by later errors is still
  // reported.
  return Installed{.outcome = std::unexpected(shown_error(error)),
                   .cancelled = is_cancelled(error)};
}

}  // namespace

void Inbox::post(JobResult result) {
  std::lock_guard guard(lock_);
  results_.push_back(std::move(result));
}

// The vector is swapped out under the lock, so posting threads wait only for the swap; an empty
// vector means nothing new since the last drain.
std::vector<JobResult> Inbox::drain() {
  std::vector<JobResult> out;
  std::lock_guard guard(lock_);
  out.swap(results_);
  return out;
}

bool Inbox::empty() const {
  std::lock_guard guard(lock_);
  return results_.empty();
}

// If the body posts a result and then throws, the failure result is posted as well, so a job can
// deliver two results.
void run(Inbox& inbox, const std::function<void(Inbox&)>& body,
         const std::function<JobResult()>& on_failure) {
  try {
    body(inbox);
    return;
  } catch (const std::exception& e) {
    QM_WARN(kJobsTarget, std::string("a job failed: ") + e.what());
  } catch (...) {
    QM_WARN(kJobsTarget, "a job failed: no message");
  }
  // A throw from on_failure itself, or from the post, is swallowed here as well.
  try {
    inbox.post(on_failure());
  } catch (...) {
    // Out of memory while posting: nothing more can be done on this thread.
  }
}

// The inbox and both functions move into the thread's closure, so the inbox stays alive until the
// job ends. If the thread cannot start, the caller gets an exception and nothing is posted.
void start(std::shared_ptr<Inbox> inbox, std::function<void(Inbox&)> body,
           std::function<JobResult()> on_failure) {
  auto started = qm_os::spawn_detached(
      kJobStackBytes, [inbox = std::move(inbox), body = std::move(body),
                       on_failure = std::move(on_failure)] { run(*inbox, body, on_failure); });
  if (!started) {
    throw std::runtime_error("failed to spawn thread");
  }
}

// A successful restore posts SignedIn; a failed one posts its own RestoreFailure, not the generic
// one.
void restore(std::shared_ptr<Inbox> inbox, Context ctx) {
  start(
      std::move(inbox),
      [ctx](Inbox& in) {
        auto got = account::restore(*ctx);
        if (got) {
          in.post(SignedIn{*std::move(got)});
        } else {
          in.post(SignInFailed{std::move(got.error())});
        }
      },
      [] { return SignInFailed{failed_sign_in()}; });
}

namespace {
// A sign-in error text becomes the failure's reason as it is.
void post_sign_in(Inbox& in, std::expected<account::SignedInAccount, std::string> got) {
  if (got) {
    in.post(SignedIn{*std::move(got)});
  } else {
    in.post(SignInFailed{account::RestoreFailure{.why = std::move(got.error())}});
  }
}
}  // namespace

void sign_in(std::shared_ptr<Inbox> inbox, Context ctx, std::string email, SecretText password,
             bool create) {
  // The password sits behind a shared pointer, so the lambda can be copied, as std::function
  // requires, without copying the secret.
  auto secret = std::make_shared<SecretText>(std::move(password));
  start(
      std::move(inbox),
      [ctx, email = std::move(email), secret, create](Inbox& in) {
        // The body runs once, so moving the password out leaves the shared copy empty; create
        // picks sign-up or sign-in.
        SecretText owned = std::move(*secret);
        post_sign_in(in, create ? account::sign_up(*ctx, email, std::move(owned))
                                : account::sign_in(*ctx, email, std::move(owned)));
      },
      [] { return SignInFailed{failed_sign_in()}; });
}

void dev_sign_in(std::shared_ptr<Inbox> inbox, Context ctx, std::string name) {
  start(
      std::move(inbox),
      [ctx, name = std::move(name)](Inbox& in) {
        post_sign_in(in, account::dev_sign_in(*ctx, name));
      },
      [] { return SignInFailed{failed_sign_in()}; });
}

void reset_password(std::shared_ptr<Inbox> inbox, Context ctx, std::string email) {
  start(
      std::move(inbox),
      [ctx, email = std::move(email)](Inbox& in) {
        auto sent = account::send_password_reset(*ctx, email);
        if (sent) {
          in.post(ResetSent{});
        } else {
          in.post(SignInFailed{account::RestoreFailure{.why = std::move(sent.error())}});
        }
      },
      [] { return SignInFailed{failed_sign_in()}; });
}

// The flag is shared with the caller, who can set it to stop the Google sign-in while it waits.
void google_sign_in(std::shared_ptr<Inbox> inbox, Context ctx, std::string page_url,
                    std::shared_ptr<const std::atomic<bool>> cancel) {
  start(
      std::move(inbox),
      [ctx, page = std::move(page_url), cancel](Inbox& in) {
        auto got = google::sign_in(*ctx, page, *cancel);
        if (got) {
          in.post(SignedIn{*std::move(got)});
        } else {
          in.post(SignInFailed{std::move(got.error())});
        }
      },
      [] { return SignInFailed{failed_sign_in()}; });
}

// On failure the job reports SignedOut{false}.
void sign_out(std::shared_ptr<Inbox> inbox, Context ctx) {
  start(
      std::move(inbox), [ctx](Inbox& in) { in.post(SignedOut{account::sign_out(*ctx)}); },
      [] { return SignedOut{false}; });
}

void branch_statuses(std::shared_ptr<Inbox> inbox, Context ctx, account::SignedInAccount who,
                     std::vector<branch::Branch> table) {
  // Counted before the table moves into the body, since the failure result needs the size and
  // cannot see the table.
  std::size_t count = table.size();
  start(
      std::move(inbox),
      [ctx, who = std::move(who), table = std::move(table)](Inbox& in) {
        in.post(BranchStatuses{branch::check_all(*ctx, who, table)});
      },
      [count] { return BranchStatuses{unconfirmed(count)}; });
}

void check_account(std::shared_ptr<Inbox> inbox, Context ctx, account::SignedInAccount who,
                   std::string home, std::uint64_t epoch) {
  start(
      std::move(inbox),
      [ctx, who = std::move(who), home = std::move(home), epoch](Inbox& in) {
        in.post(AccountChecked{account::check_account(*ctx, who, home), epoch});
      },
      [epoch] {
        return AccountChecked{std::unexpected(std::string(kJobFailed)), epoch};
      });
}

void finish_setup(std::shared_ptr<Inbox> inbox, Context ctx, account::SignedInAccount who,
                  std::string home, std::string terms_version, account::SetupRequest request,
                  std::uint64_t epoch) {
  start(
      std::move(inbox),
      [ctx, who = std::move(who), home = std::move(home), terms = std::move(terms_version),
       request = std::move(request), epoch](Inbox& in) {
        in.post(AccountSetUp{account::finish_setup(*ctx, who, home, request, terms), epoch});
      },
      [epoch] {
        // A thrown setup comes back with recheck set, unlike an ordinary setup error, whose flag
        // is whatever finish_setup chose.
        return AccountSetUp{std::unexpected(account::SetupError{.message = std::string(kJobFailed),
                                                                .recheck = true}),
                            epoch};
      });
}

void redeem(std::shared_ptr<Inbox> inbox, Context ctx, account::SignedInAccount who,
            std::vector<branch::Branch> table, std::string code,
            std::vector<branch::BranchStatus> statuses) {
  std::size_t count = table.size();
  start(
      std::move(inbox),
      [ctx, who = std::move(who), table = std::move(table), code = std::move(code),
       statuses = std::move(statuses)](Inbox& in) {
        // The outcome arrives with a fresh status list for every branch; the failure path sends
        // every branch as Unconfirmed and a default outcome.
        auto done = account::redeem(*ctx, who, table, statuses, code);
        in.post(Redeemed{std::move(done.statuses), std::move(done.outcome)});
      },
      [count] {
        return Redeemed{unconfirmed(count), branch::RedeemOutcome{}};
      });
}

// Each fetch uses a fresh download agent; on failure an empty Feed is posted.
void feed(std::shared_ptr<Inbox> inbox, std::string server_url) {
  start(
      std::move(inbox),
      [url = std::move(server_url)](Inbox& in) { in.post(Feed{feed::fetch(http::agent(), url)}); },
      [] { return Feed{}; });
}

void thumbnails(std::shared_ptr<Inbox> inbox, std::vector<std::string> urls,
                std::optional<std::filesystem::path> cache_dir) {
  // Which URLs have been answered, so that a failure part-way posts "no picture" for the rest.
  auto posted = std::make_shared<std::atomic<std::size_t>>(0);
  // Shared between the body and the failure path, which both need the URLs after the body has
  // taken them.
  auto list = std::make_shared<const std::vector<std::string>>(std::move(urls));
  start(
      inbox,
      [list, posted, cache_dir = std::move(cache_dir)](Inbox& in) {
        http::Agent agent = http::agent();
        for (const auto& url : *list) {
          std::optional<thumbs::Image> image;
          // A throw for one URL is caught here, so it gets "no picture" and the loop goes on to
          // the next.
          try {
            image = thumbs::fetch(agent, cache_dir, url);
            // Fitted before posting: the window keeps every thumbnail and uploads each.
            if (image) image = thumbs::fit(std::move(*image));
          } catch (const std::exception& e) {
            QM_WARN(kJobsTarget, std::string("a thumbnail failed: ") + e.what());
          }
          in.post(Thumbnail{url, std::move(image)});
          // Counted after each post, so the failure path knows which URLs already have a result.
          posted->fetch_add(1);
        }
      },
      [inbox_weak = std::weak_ptr<Inbox>(inbox), list, posted]() -> JobResult {
        // Every URL not yet answered but the last gets its result here; the last is the return.
        std::size_t from = posted->load();
        // Everything was answered already, so the returned result names no URL.
        if (from >= list->size()) {
          return Thumbnail{};
        }
        if (auto in = inbox_weak.lock()) {
          // With five URLs and two answered, URLs 2 and 3 get a null result here and URL 4 is the
          // one returned, which run then posts.
          for (std::size_t i = from; i + 1 < list->size(); ++i) {
            in->post(Thumbnail{(*list)[i], std::nullopt});
          }
        }
        return Thumbnail{list->back(), std::nullopt};
      });
}

// The check's result is boxed in a unique pointer, and the branch index rides along unchanged.
void update_check(std::shared_ptr<Inbox> inbox,
                  std::shared_ptr<const update::UpdateContext> context, std::size_t branch) {
  start(
      std::move(inbox),
      [context, branch](Inbox& in) {
        in.post(
            UpdateChecked{std::make_unique<update::UpdateCheck>(update::check(*context)), branch});
      },
      [branch] {
        // A failed check is shown by the native field alone, which holds the generic failure text.
        auto failed = std::make_unique<update::UpdateCheck>();
        failed->native = std::string(kJobFailed);
        return UpdateChecked{std::move(failed), branch};
      });
}

void install(std::shared_ptr<Inbox> inbox, std::shared_ptr<const update::UpdateContext> context,
             update::NativeManifest manifest, std::shared_ptr<update::UpdateProgress> progress) {
  start(
      std::move(inbox),
      [context, manifest = std::move(manifest), progress](Inbox& in) {
        // A successful install reports outcome false; self_update below reports the value it
        // returned instead.
        auto done = update::install(context->agent, context->native_manifest_url, manifest,
                                    context->install_dir, context->policy, *progress);
        in.post(done ? Installed{.outcome = false} : install_failure(done.error()));
      },
      [] { return Installed{.outcome = std::unexpected(std::string(kJobFailed))}; });
}

void self_update(std::shared_ptr<Inbox> inbox, std::shared_ptr<const update::UpdateContext> context,
                 std::shared_ptr<update::UpdateProgress> progress) {
  start(
      std::move(inbox),
      [context, progress](Inbox& in) {
        auto done = update::self_update(*context, *progress);
        in.post(done ? Installed{.outcome = *done} : install_failure(done.error()));
      },
      [] { return Installed{.outcome = std::unexpected(std::string(kJobFailed))}; });
}

void play(std::shared_ptr<Inbox> inbox, Context ctx, account::SignedInAccount who,
          std::shared_ptr<const update::UpdateContext> context, update::NativeManifest manifest) {
  start(
      std::move(inbox),
      [ctx, who = std::move(who), context, manifest = std::move(manifest)](Inbox& in) {
        // Without a stored session for this account, the game is not started and that error is
        // posted.
        auto session = account::stored_session(*ctx, who);
        if (!session) {
          in.post(Played{std::unexpected(std::move(session.error()))});
          return;
        }
        SecretText json = session->to_json();
        // play() takes the text by value and wipes it once written.
        auto started = update::play(*context, manifest, std::string(json.view()));
        in.post(started ? Played{} : Played{std::unexpected(shown_error(started.error()))});
      },
      [] { return Played{std::unexpected(std::string(kJobFailed))}; });
}

}  // namespace qm_launcher::jobs
