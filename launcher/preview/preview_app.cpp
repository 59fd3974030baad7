// The preview states: a LauncherApp whose members put the screens into one named state, filled
// with the sample data of launcher/preview/sample.hpp.
#include <utility>

#include "launcher/account.hpp"
#include "launcher/app/launcher_app.hpp"
#include "launcher/branch.hpp"
#include "launcher/command_line.hpp"
#include "launcher/feed.hpp"
#include "launcher/game_account.hpp"
#include "launcher/google.hpp"
#include "launcher/preview/sample.hpp"
#include "launcher/screen/art.hpp"
#include "launcher/thumbs.hpp"

namespace qm_launcher {

namespace {

using State = PreviewState;

constexpr std::string_view kCouldNotReachSlot = "couldn't reach the slot";
constexpr std::string_view kInstallError = "cooked/core/terrain-0804.mesh after 3 tries: HTTP 503";

// The player message the sign-in gives for a failure of this kind.
std::string auth_text(account::AuthError::Kind kind) {
  return account::auth_message(account::AuthError{.kind = kind, .code = {}});
}

update::PendingUpdate game_update() {
  return update::PendingUpdate{
      .build = std::string(preview::kBuild), .files = 312, .bytes = 486'400'000, .arrived = 0};
}

// A game install that has fetched 87 of its 312 files.
InstallState running_install() {
  auto progress = std::make_shared<update::UpdateProgress>();
  progress->files = 312;
  progress->files_done = 87;
  progress->bytes = 486'400'000;
  progress->bytes_done = 173'900'000;
  progress->bytes_kept = 0;
  update::set_phase(*progress, update::UpdatePhase::Downloading);
  return InstallState{
      .error = std::nullopt, .progress = std::move(progress), .kind = InstallKind::Game};
}

void sign_in_state(LauncherApp& app, State state) {
  switch (state.value()) {
    case State::SignIn:
    case State::Dev: app.email.clear(); break;
    case State::InvalidCredentials:
      app.error = auth_text(account::AuthError::Kind::InvalidCredentials);
      break;
    case State::MissingEmail:
      app.email.clear();
      app.error = std::string(account::kEnterEmail);
      break;
    case State::TooManyAttempts:
      app.error = auth_text(account::AuthError::Kind::TooManyAttempts);
      break;
    case State::Unreachable: app.error = std::string(account::kServiceUnreachable); break;
    case State::EmailExists:
      app.create_account = true;
      app.error = auth_text(account::AuthError::Kind::EmailExists);
      break;
    case State::WeakPassword:
      app.create_account = true;
      app.password.assign(preview::kShortPassword);
      app.error = auth_text(account::AuthError::Kind::WeakPassword);
      break;
    case State::ResetSent:
      app.notice = "If that email has an account, a reset link is on its way.";
      app.notice_tone = 1;
      break;
    case State::GoogleWaiting: app.sign_in_mode = kWaitingForGoogle; break;
    case State::GoogleTimedOut: app.error = std::string(google::kTimedOut); break;
    case State::GoogleFailed: app.error = std::string(google::kDidNotFinish); break;
    case State::Offline: app.service_unreachable = true; break;
    case State::SignedOutLocally:
      app.email.clear();
      app.notice =
          "Signed out on this computer. The server couldn\u2019t be reached, so other sessions "
          "may stay signed in until they expire.";
      app.notice_tone = 2;
      break;
    case State::DevInvalid:
      app.dev_name = "Pilot!";
      app.error = std::string(account::kBadDevName);
      break;
    default: break;
  }
}

// Signed in on Dev, which is open and up to date, with the sample news.
void home_base(LauncherApp& app) {
  app.account = account::SignedInAccount{account::SignedInAccount::Identity{
      std::string(preview::kUserId), std::string(preview::kEmail)}};
  app.account_state = static_cast<std::uint8_t>(account::AccountState::Ready);
  app.terms_version = std::string(preview::kTermsVersion);
  app.region = std::string(preview::kRegion);
  app.feed = feed::parse(preview::sample_feed_json());
  // Decoded and fitted once, as the thumbnails job fits every picture it fetches; every fourth
  // entry with a thumbnail address is left without one, as a picture still on its way would be.
  const thumbs::Image art = thumbs::fit(screen::feature_image());
  std::size_t with_address = 0;
  for (const feed::FeedEntry& entry : app.feed) {
    if (!entry.thumbnail) continue;
    if (with_address++ % 4 != 3) app.thumbnails.insert_or_assign(*entry.thumbnail, art);
  }
  app.branch_status = {branch::BranchStatus::Unconfirmed, branch::BranchStatus::Open};
  app.branch = "dev";
  update::UpdateCheck check;
  check.installed = std::string(preview::kBuild);
  check.native =
      update::NativeCheck{.manifest = preview::sample_manifest(), .pending = std::nullopt};
  check.health = std::optional<std::string>(std::string(preview::kBuild));
  app.update = std::move(check);
}

void offer_update(LauncherApp& app) {
  app.update->installed = std::string(preview::kOlderBuild);
  std::get<update::NativeCheck>(app.update->native).pending = game_update();
}

void on_live(LauncherApp& app) {
  app.branch_status = {branch::BranchStatus::Unconfirmed, branch::BranchStatus::Locked};
  app.branch = "live";
  update::UpdateCheck none;
  none.native = std::string(kNoServerYet);
  app.update = std::move(none);
}

void open_code_entry(LauncherApp& app) {
  // The entry's field is not focused, so that a still shows it at rest.
  app.code_entry = CodeEntry{.text = std::string(preview::kAccessCode),
                             .code_error = std::nullopt,
                             .redeeming = false,
                             .focus_given = true};
}

void home_state(LauncherApp& app, State state) {
  switch (state.value()) {
    case State::HomeOffline:
      app.update->native = std::string(kCouldNotReachSlot);
      app.update->health.reset();
      app.feed.clear();
      break;
    case State::UpdateOffered: offer_update(app); break;
    case State::UpdateDownloading:
      offer_update(app);
      app.install = running_install();
      app.preview_speed = 18'600'000.0;
      break;
    case State::UpdateDeclined:
      offer_update(app);
      app.game_update_dismissed = true;
      break;
    case State::UpdateFailed:
      offer_update(app);
      app.install = running_install();
      app.install->error = std::string(kInstallError);
      break;
    case State::LauncherUpdate:
      offer_update(app);
      app.update->launcher = update::PendingUpdate{
          .build = std::string(preview::kBuild), .files = 1, .bytes = 9'800'000, .arrived = 0};
      break;
    case State::BranchLive: on_live(app); break;
    case State::BranchOpen: app.branch_panel_state = 1; break;
    case State::CodeEntry:
      on_live(app);
      open_code_entry(app);
      break;
    case State::CodeRejected:
      on_live(app);
      open_code_entry(app);
      app.code_entry->code_error = branch::outcome_message(
          branch::RedeemOutcome{.kind = branch::RedeemOutcome::Kind::Rejected,
                                .accepted = {},
                                .reason = branch::RefusalReason::UsedUp},
          app.branches);
      break;
    case State::CodeAccepted:
      app.code_message = branch::outcome_message(
          branch::RedeemOutcome{.kind = branch::RedeemOutcome::Kind::Accepted,
                                .accepted = {1},
                                .reason = branch::RefusalReason::Invalid},
          app.branches);
      break;
    case State::TermsNew:
      app.account_state = static_cast<std::uint8_t>(account::AccountState::NoRecord);
      break;
    case State::TermsStale:
      app.account_state = static_cast<std::uint8_t>(account::AccountState::TermsChanged);
      app.terms_accepted = true;
      break;
    case State::TermsError:
      app.account_state = kAccountUnknown;
      app.account_error = std::string(account::kBranchUnreachable);
      break;
    default: break;
  }
}

}  // namespace

std::unique_ptr<LauncherApp> LauncherApp::preview(PreviewState state, std::string build_line,
                                                  std::shared_ptr<JobStarter> starter) {
  const bool dev = state == State::Dev || state == State::DevInvalid;
  auto app = init(std::move(build_line), branch::table(preview::kDevServer, kPlatform), "", dev,
                  std::move(starter));
  app->email = std::string(preview::kEmail);
  app->password.assign(preview::kPassword);
  app->focus_given = true;
  if (state.value() < State::Home) {
    sign_in_state(*app, state);
    return app;
  }
  home_base(*app);
  home_state(*app, state);
  app->update_branch = app->effective_branch();
  return app;
}

}  // namespace qm_launcher
