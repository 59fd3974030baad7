// The application object: creation, the frame, and the job results.
#include "launcher/app/launcher_app.hpp"

#include <exception>
#include <utility>

#include "base/overloaded.hpp"
#include "launcher/game_account.hpp"
#include "launcher/screen/screen.hpp"
#include "launcher/update.hpp"

namespace qm_launcher {
namespace {

// The same text follows every ResetSent result, whatever the email was.
constexpr std::string_view kResetSent = "If that email has an account, a reset link is on its way.";
constexpr std::string_view kSignedOutEverywhere = "Signed out everywhere.";
// Shown after a sign-out that did not reach everywhere, with notice tone 2.
constexpr std::string_view kSignedOutHere =
    "Signed out on this computer. The server couldn\u2019t be reached, so other sessions may "
    "stay signed in until they expire.";

}  // namespace

std::string branch_label(std::span<const branch::Branch> table, std::size_t index) {
  // An index past the table gives an empty label. Example: a branch named Beta without a server
  // shows as "Beta (not available yet)".
  if (index >= table.size()) return {};
  const branch::Branch& b = table[index];
  return b.server ? b.name : b.name + " (not available yet)";
}

LauncherApp::LauncherApp(std::shared_ptr<JobStarter> starter)
    : starter_(starter ? std::move(starter) : real_jobs()) {
  // Reserved once: the field stops at this size, so the text is never copied elsewhere.
  password.reserve(kPasswordBytes);
}

// The destructor wipes the password buffer, so a password typed but never sent leaves no copy
// behind.
LauncherApp::~LauncherApp() { update::wipe_text(password); }

std::unique_ptr<LauncherApp> LauncherApp::init(std::string build_line,
                                               std::vector<branch::Branch> branches,
                                               std::string desktop_auth_url, bool dev_sign_in,
                                               std::shared_ptr<JobStarter> starter) {
  // `new` is used because the constructor is private and std::make_unique cannot reach it.
  std::unique_ptr<LauncherApp> app(new LauncherApp(std::move(starter)));
  app->build_line = std::move(build_line);
  // Statuses and targets are sized to the table before it is moved, one entry per branch. Statuses
  // start Unconfirmed, so only "live" counts as open until the server answers.
  app->branch_status.assign(branches.size(), branch::BranchStatus::Unconfirmed);
  app->branch_targets.assign(branches.size(), nullptr);
  app->branches = std::move(branches);
  app->desktop_auth_url = std::move(desktop_auth_url);
  app->dev_sign_in = dev_sign_in;
  return app;
}

qm::Result<std::unique_ptr<LauncherApp>> LauncherApp::create(
    account::AccountContext account_context, std::vector<BranchTarget> branches,
    std::string feed_server, std::optional<std::filesystem::path> branch_file,
    std::string build_line, std::string desktop_auth_url, std::shared_ptr<JobStarter> starter) {
  std::vector<branch::Branch> table;
  std::vector<std::shared_ptr<const update::UpdateContext>> targets;
  // Each entry is split into the table and a shared immutable target. A branch without a target
  // gets null, which target_in_use reports as no server.
  for (BranchTarget& entry : branches) {
    table.push_back(std::move(entry.branch));
    targets.push_back(entry.target
                          ? std::make_shared<const update::UpdateContext>(std::move(*entry.target))
                          : nullptr);
  }
  // Dev sign-in is offered exactly when the context has a dev store.
  const bool dev = account_context.dev_store != nullptr;
  auto app = init(std::move(build_line), std::move(table), std::move(desktop_auth_url), dev,
                  std::move(starter));
  app->account_context =
      std::make_shared<const account::AccountContext>(std::move(account_context));
  app->region = account::region_from_locale();
  // This replaces the all-null targets init made, index for index.
  app->branch_targets = std::move(targets);
  app->feed_server = std::move(feed_server);
  // The remembered key replaces the default "live", and thumbnails are cached beside the branch
  // file. Example: "dir/branch" gives "dir/thumbnails"; a bare file name gives no thumbnail
  // directory.
  if (branch_file) {
    app->branch = branch::remembered(*branch_file);
    if (branch_file->has_parent_path())
      app->thumbnail_dir = branch_file->parent_path() / "thumbnails";
  }
  app->branch_file = std::move(branch_file);
  try {
    // The restore is the only job started here.
    app->start_restore();
  } catch (const std::exception& e) {
    // On the main thread a job thread that cannot start ends the run as an error.
    return qm::fail(e.what());
  }
  return app;
}

// ---------------------------------------------------------------- frame
void LauncherApp::frame(qm_ui::UiTree& tree) {
  // Each result drained from the inbox is applied before anything is built, so this frame already
  // shows it.
  for (jobs::JobResult& result : inbox->drain()) apply(std::move(result));
  // The home screen needs an account and a mode other than restoring or waiting for Google.
  // Signing out or in still shows home while an account is held.
  const bool home = account && sign_in_mode != kRestoring && sign_in_mode != kWaitingForGoogle;
  // Runs every home frame. A branch that opens or closes when statuses arrive therefore changes
  // the branch in use without any action.
  if (home) follow_branch();
  // What changed so far is drawn by this frame; from here on a change needs the next one.
  changed_ = false;
  if (!home) {
    qm_ui::Node root;
    root.id = qm_ui::node_id(tree.parent_id(), "launcher");
    root.layout.size = {qm_ui::layout::Length::percent(1), qm_ui::layout::Length::percent(1)};
    tree.open(tree.push(std::move(root)));
    screen::feature_panel(tree);
    screen::sign_in_panel(*this, tree);
    tree.close();
    return;
  }
  qm_ui::Node root;
  root.id = qm_ui::node_id(tree.parent_id(), "home");
  root.layout.size = {qm_ui::layout::Length::percent(1), qm_ui::layout::Length::percent(1)};
  // Actions are collected while the tree is built and carried out afterwards, so the build never
  // sees state change halfway. The changed_ flag they set asks for the next frame.
  std::vector<Action> actions;
  screen::home_layout(*this, tree, std::move(root), actions);
  for (Action& action : actions) act(std::move(action));
}

bool LauncherApp::needs_frame() {
  // The change flag is consumed here. Otherwise frames continue while results wait, a check or
  // play runs, or an install runs without error. A failed install waits on the user, so it asks
  // for no frame.
  if (std::exchange(changed_, false)) return true;
  return !inbox->empty() || update_checking || playing || (install && !install->error);
}

// ---------------------------------------------------------------- branches
branch::BranchStatus LauncherApp::status_of(std::size_t index) const {
  // An index past the list is Unconfirmed, which with a key other than "live" counts as closed.
  return index < branch_status.size() ? branch_status[index] : branch::BranchStatus::Unconfirmed;
}

std::size_t LauncherApp::effective_branch() const {
  // Example: branches live, beta (Unconfirmed) and test (Open) with branch "beta". Beta is skipped
  // and live becomes first_open, so the result is 0. With branch "test" the result is 2, and with
  // an empty table it is 0.
  std::optional<std::size_t> first_open;
  for (std::size_t i = 0; i < branches.size(); ++i) {
    const bool open = branches[i].key == "live" || status_of(i) == branch::BranchStatus::Open;
    if (!open) continue;
    if (branches[i].key == branch) return i;
    if (!first_open) first_open = i;
  }
  return first_open.value_or(0);
}

// ---------------------------------------------------------------- results
void LauncherApp::apply(jobs::JobResult result) {
  // The sign-in kinds of result end whatever sign-in job was in flight.
  if (result.index() <= 3) {
    // index() counts JobResult's alternatives, so the first four kinds reset the mode, and the
    // variant must keep them first. google_cancel is dropped because no Google sign-in waits any
    // longer.
    sign_in_mode = kIdle;
    google_cancel.reset();
  }
  std::visit(qm::Overloaded{
                 [&](jobs::SignedIn& r) {
                   // On success the password is wiped and statuses and the feed are requested. The
                   // next frame's follow_branch sees update_branch unset and starts the update and
                   // account checks.
                   update::wipe_text(password);
                   account = std::move(r.account);
                   error.reset();
                   if (account_context)
                     starter_->branch_statuses(inbox, account_context, *account, branches);
                   start_feed();
                 },
                 [&](jobs::SignInFailed& r) {
                   // Only a message becomes an error. Offline sets the unreachable flag, and
                   // NotSignedIn leaves the sign-in screen as it is.
                   std::visit(
                       qm::Overloaded{
                           [&](std::string& message) { error = std::move(message); },
                           [&](account::RestoreFailure::Offline&) { service_unreachable = true; },
                           [&](account::RestoreFailure::NotSignedIn&) {}},
                       r.failure.why);
                 },
                 [&](jobs::ResetSent&) {
                   notice = std::string(kResetSent);
                   notice_tone = 1;
                 },
                 [&](jobs::SignedOut& r) {
                   // Everything tied to the account is reset. update_branch is cleared so that the
                   // next sign-in's follow_branch sees a change, and the epoch raise drops account
                   // answers still out.
                   account.reset();
                   branch_status.assign(branches.size(), branch::BranchStatus::Unconfirmed);
                   update_branch.reset();
                   // No branch is in use: a check still out will be dropped when it answers.
                   update_checking = false;
                   code_entry.reset();
                   code_message.reset();
                   update.reset();
                   terms_version.clear();
                   invite_code.clear();
                   account_error.reset();
                   ++account_epoch;
                   invite_required = false;
                   terms_accepted = false;
                   setting_up = false;
                   account_state = kAccountUnknown;
                   feed.clear();
                   game_update_dismissed = false;
                   launcher_update_dismissed = false;
                   play_error.reset();
                   focus_given = false;
                   notice = std::string(r.everywhere ? kSignedOutEverywhere : kSignedOutHere);
                   // Tone 1 goes with the full sign-out, tone 2 with the local one.
                   notice_tone = r.everywhere ? 1 : 2;
                 },
                 [&](jobs::UpdateChecked& r) {
                   // An answer for a branch no longer in use, one arriving after sign-out, or one
                   // without a check is ignored.
                   if (!update_branch || *update_branch != r.branch || !r.check) return;
                   update_checking = false;
                   update = std::move(*r.check);
                 },
                 [&](jobs::AccountChecked& r) {
                   // Answers to a check replaced by a newer one carry an older epoch and are
                   // dropped.
                   if (r.epoch != account_epoch) return;
                   if (!r.outcome) {
                     account_state = kAccountUnknown;
                     account_error = std::move(r.outcome.error());
                     return;
                   }
                   // The error is cleared only for Ready; other states keep an earlier setup error
                   // in view.
                   if (r.outcome->state == account::AccountState::Ready) account_error.reset();
                   account_state = static_cast<std::uint8_t>(r.outcome->state);
                   terms_version = std::move(r.outcome->terms_version);
                   invite_required = r.outcome->invite_required;
                 },
                 [&](jobs::AccountSetUp& r) {
                   if (r.epoch != account_epoch) return;
                   setting_up = false;
                   if (r.outcome) {
                     account_state = static_cast<std::uint8_t>(account::AccountState::Ready);
                     account_error.reset();
                     return;
                   }
                   // The recheck starts before the message is stored, because start_account_check
                   // clears account_error; this order leaves the message showing.
                   if (r.outcome.error().recheck) start_account_check();
                   account_error = std::move(r.outcome.error().message);
                 },
                 [&](jobs::BranchStatuses& r) {
                   // Statuses that arrive after a sign-out are dropped.
                   if (account) branch_status = std::move(r.statuses);
                 },
                 [&](jobs::Redeemed& r) {
                   if (!account) return;
                   branch_status = std::move(r.statuses);
                   std::string message = branch::outcome_message(r.outcome, branches);
                   // A refused code keeps the entry open with its message as the field's error. An
                   // accepted one closes the entry and shows the message on its own.
                   if (r.outcome.kind != branch::RedeemOutcome::Kind::Accepted) {
                     if (code_entry) {
                       code_entry->redeeming = false;
                       code_entry->code_error = std::move(message);
                     }
                     return;
                   }
                   code_entry.reset();
                   code_message = std::move(message);
                   // The first accepted branch becomes the choice; follow_branch uses it once its
                   // new status counts as open.
                   if (!r.outcome.accepted.empty()) set_branch(r.outcome.accepted.front());
                 },
                 [&](jobs::Feed& r) {
                   // The feed is replaced as a whole. Thumbnails are fetched only when a feed
                   // server is set and at least one entry has a thumbnail.
                   feed = std::move(r.entries);
                   if (!feed_server) return;
                   std::vector<std::string> urls;
                   for (const feed::FeedEntry& entry : feed)
                     if (entry.thumbnail) urls.push_back(*entry.thumbnail);
                   if (!urls.empty()) starter_->thumbnails(inbox, std::move(urls), thumbnail_dir);
                 },
                 [&](jobs::Thumbnail& r) {
                   // A later image for the same url replaces the earlier one; a failed fetch
                   // leaves the map untouched.
                   if (r.image) thumbnails.insert_or_assign(std::move(r.url), std::move(*r.image));
                 },
                 [&](jobs::Installed& r) {
                   // A success whose value is true closes the window. A false success or a cancel
                   // clears the install and refreshes the check and the feed. A failure keeps
                   // `install` with its message for Retry or Close.
                   if (r.outcome && *r.outcome) {
                     close_window = true;
                     return;
                   }
                   if (r.outcome || r.cancelled) {
                     install.reset();
                     start_update_check();
                     start_feed();
                     return;
                   }
                   if (install) install->error = std::move(r.outcome.error());
                 },
                 [&](jobs::Played& r) {
                   // Either outcome ends play: success closes the window, and a failure keeps the
                   // window open with its message.
                   playing = false;
                   if (r.outcome)
                     close_window = true;
                   else
                     play_error = std::move(r.outcome.error());
                 },
             },
             result);
}

}  // namespace qm_launcher
