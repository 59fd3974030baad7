// The controller: Actions and the operations that change state and start jobs. Each start
// operation checks its preconditions, shows the work as running, clears the messages the work
// replaces, copies what the job needs and starts it; a failed precondition does nothing.
#include <utility>

#include "base/overloaded.hpp"
#include "launcher/app/launcher_app.hpp"
#include "launcher/white_space.hpp"

namespace qm_launcher {
// Every action marks the app as changed before it runs. As a result, needs_frame asks for another
// frame even when a start operation's precondition fails and nothing starts.
void LauncherApp::act(Action action) {
  changed_ = true;
  std::visit(qm::Overloaded{
                 [&](Action::Install& a) { start_install(a.kind); },
                 [&](Action::Dismiss& a) { dismiss(a.kind); },
                 [&](Action::CancelInstall&) {
                   // Cancel only sets the flag in the progress record shared with the running
                   // install job. `install` stays set until that job's Installed result arrives in
                   // apply.
                   if (install && install->progress) install->progress->cancel = true;
                 },
                 [&](Action::RetryInstall&) {
                   // std::exchange empties `install` before start_install runs, so the failed
                   // state is gone even if start_install's preconditions then fail. When no
                   // install was recorded, nothing happens.
                   if (auto taken = std::exchange(install, std::nullopt))
                     start_install(taken->kind);
                 },
                 [&](Action::CloseInstallError&) {
                   // Closing the error counts as dismissing that kind of update. The update check
                   // and the feed then start again, as after a finished install.
                   if (auto taken = std::exchange(install, std::nullopt)) dismiss(taken->kind);
                   start_update_check();
                   start_feed();
                 },
                 [&](Action::CheckAgain&) {
                   start_update_check();
                   start_feed();
                 },
                 [&](Action::Play&) { start_play(); },
                 [&](Action::SignOut&) { start_sign_out(); },
                 [&](Action::OpenLink& a) { starter_->open_link(std::move(a.url)); },
                 [&](Action::ChooseBranch& a) { set_branch(a.index); },
                 [&](Action::OpenCodeEntry&) {
                   // A fresh entry starts with empty text, no error and focus not yet given. The
                   // last redeem message is cleared so it does not show beside the new entry.
                   code_entry = CodeEntry{};
                   code_message.reset();
                 },
                 [&](Action::Redeem&) { start_redeem(); },
                 [&](Action::CloseCodeEntry&) { code_entry.reset(); },
                 [&](Action::SetUpAccount&) { start_setup(); },
                 [&](Action::CheckAccount&) { start_account_check(); },
             },
             action.value);
}

// Any kind other than Launcher counts as the game. Both flags are cleared again by follow_branch
// and by a sign-out.
void LauncherApp::dismiss(InstallKind kind) {
  if (kind == InstallKind::Launcher)
    launcher_update_dismissed = true;
  else
    game_update_dismissed = true;
}

// Returns null when no branch is in use or the index is past branch_targets. The entry itself is
// null for a branch created without a target, so callers treat null as "no server".
std::shared_ptr<const update::UpdateContext> LauncherApp::target_in_use() const {
  if (!update_branch || *update_branch >= branch_targets.size()) return nullptr;
  return branch_targets[*update_branch];
}

// Returns the home only when the branch in use exists in the table and has a server.
std::optional<std::string> LauncherApp::home_in_use() const {
  if (!update_branch || *update_branch >= branches.size()) return std::nullopt;
  const auto& server = branches[*update_branch].server;
  if (!server) return std::nullopt;
  return server->home;
}

// ---------------------------------------------------------------- sign-in
void LauncherApp::start_restore() {
  changed_ = true;
  // The offline flag is cleared before the context check, so it goes away even in the preview,
  // where no restore starts.
  service_unreachable = false;
  if (!account_context) return;
  sign_in_mode = kRestoring;
  error.reset();
  notice.reset();
  starter_->restore(inbox, account_context);
}

void LauncherApp::start_sign_in() {
  changed_ = true;
  if (!dev_sign_in) {
    // The email is copied while the field keeps its text. The password is moved into wiped
    // storage, and the field is wiped on every path, even when no context lets the job start.
    std::string email_copy = email;
    // The copy goes straight into wiped storage; the buffer is wiped before anything else.
    SecretText password_copy(password);
    update::wipe_text(password);
    if (!account_context) return;  // the copy is wiped as it goes
    sign_in_mode = kSigningIn;
    error.reset();
    notice.reset();
    // kSigningIn stays until apply receives one of the first four kinds of result.
    starter_->sign_in(inbox, account_context, std::move(email_copy), std::move(password_copy),
                      create_account);
    return;
  }
  // The dev path copies only the name; the password field is not touched here.
  std::string name = dev_name;
  if (!account_context) return;
  sign_in_mode = kSigningIn;
  error.reset();
  notice.reset();
  starter_->dev_sign_in(inbox, account_context, std::move(name));
}

void LauncherApp::start_sign_out() {
  // Without an account context nothing changes and no job starts.
  if (!account_context) return;
  sign_in_mode = kSigningOut;
  error.reset();
  notice.reset();
  starter_->sign_out(inbox, account_context);
}

// ---------------------------------------------------------------- news and updates
void LauncherApp::start_feed() {
  changed_ = true;
  // Without a feed server no request is made and the current feed stays as it is.
  if (feed_server) starter_->feed(inbox, *feed_server);
}

void LauncherApp::start_update_check() {
  changed_ = true;
  // There are three outcomes. With a target, a check job starts and update_checking keeps frames
  // coming until its answer. With only a context, the check is filled at once with a string,
  // kNoServerYet, in place of a native check. With neither, `update` is left untouched.
  if (!update_branch) return;
  if (auto target = target_in_use()) {
    update_checking = true;
    starter_->update_check(inbox, std::move(target), *update_branch);
    return;
  }
  if (!account_context) return;
  update::UpdateCheck none;
  none.native = std::string(kNoServerYet);
  update = std::move(none);
}

void LauncherApp::start_install(InstallKind kind) {
  changed_ = true;
  // Installing needs a check whose native part is a NativeCheck, for its manifest. A kNoServerYet
  // check holds a string, so it stops here.
  const auto* native = update ? std::get_if<update::NativeCheck>(&update->native) : nullptr;
  auto target = target_in_use();
  if (!native || !target) return;
  // The same record is handed to the job and kept in `install`, where CancelInstall sets its
  // cancel flag.
  auto progress = std::make_shared<update::UpdateProgress>();
  install = InstallState{.error = std::nullopt, .progress = progress, .kind = kind};
  // A new DownloadRate replaces the one left from any earlier install.
  download_rate = update::DownloadRate();
  starter_->install(inbox, std::move(target), native->manifest, std::move(progress), kind);
}

void LauncherApp::start_play() {
  const auto* native = update ? std::get_if<update::NativeCheck>(&update->native) : nullptr;
  auto target = target_in_use();
  // Playing also needs a signed-in account, which the job receives by copy from `*account`.
  if (!native || !account_context || !target || !account) return;
  playing = true;
  play_error.reset();
  starter_->play(inbox, account_context, *account, std::move(target), native->manifest);
}

// ---------------------------------------------------------------- account and terms
void LauncherApp::start_account_check() {
  changed_ = true;
  // All setup state is cleared and account_epoch is raised before the preconditions are checked.
  // Any AccountChecked or AccountSetUp still out is therefore dropped, even when no new check
  // starts. Example: a check is sent with epoch 4, then the branch changes and the epoch becomes
  // 5; the epoch-4 answer then fails `r.epoch != account_epoch` in apply.
  terms_version.clear();
  invite_code.clear();
  account_error.reset();
  ++account_epoch;
  invite_required = false;
  terms_accepted = false;
  setting_up = false;
  account_state = kAccountUnknown;
  auto home = home_in_use();
  if (!account_context || !account || !home) return;
  starter_->check_account(inbox, account_context, *account, std::move(*home), account_epoch);
}

std::optional<account::SetupRequest> LauncherApp::setup_request() const {
  // Returns a request only when terms are accepted and no setup is running. TermsChanged yields
  // AcceptTerms. NoRecord yields SetUp with the region. Any other state, kAccountUnknown included,
  // yields nothing.
  if (!terms_accepted || setting_up) return std::nullopt;
  if (account_state == static_cast<std::uint8_t>(account::AccountState::TermsChanged))
    return account::SetupRequest{.kind = account::SetupRequest::AcceptTerms{}};
  if (account_state != static_cast<std::uint8_t>(account::AccountState::NoRecord))
    return std::nullopt;
  account::SetupRequest::SetUp setup{.country = region, .invite_code = std::nullopt};
  if (invite_required) {
    // A code of only white space is no code; the server gets it without the spaces around it.
    const std::string_view code = text::trim(invite_code);
    // Example: "  AB12 " is sent as "AB12", while "   " gives no request at all.
    if (code.empty()) return std::nullopt;
    setup.invite_code = std::string(code);
  }
  return account::SetupRequest{.kind = std::move(setup)};
}

void LauncherApp::start_setup() {
  auto home = home_in_use();
  if (!account_context || !account || !home) return;
  auto request = setup_request();
  if (!request) return;
  // setting_up blocks a second request until AccountSetUp with this epoch arrives. The epoch raise
  // drops a late AccountChecked that would overwrite the state the setup sets.
  setting_up = true;
  account_error.reset();
  ++account_epoch;
  starter_->finish_setup(inbox, account_context, *account, std::move(*home), terms_version,
                         std::move(*request), account_epoch);
}

// ---------------------------------------------------------------- branches and codes
void LauncherApp::start_redeem() {
  if (!account_context || !account || !code_entry) return;
  code_entry->redeeming = true;
  code_entry->code_error.reset();
  code_message.reset();
  // The current table and statuses travel with the code; the Redeemed result replaces
  // branch_status as a whole.
  starter_->redeem(inbox, account_context, *account, branches, code_entry->text, branch_status);
}

void LauncherApp::set_branch(std::size_t index) {
  changed_ = true;
  // An index past the table changes nothing. The choice is stored by key, and follow_branch
  // decides whether it is used: a branch that is not open yields to effective_branch's fallback.
  if (index >= branches.size()) return;
  branch = branches[index].key;
  if (branch_file) branch::remember(*branch_file, branch);
  follow_branch();
}

void LauncherApp::follow_branch() {
  const std::size_t in_use = effective_branch();
  // Returns at once when the branch in use is unchanged, so frame can call this every home frame
  // without starting jobs.
  if (update_branch == in_use) return;
  changed_ = true;
  update_branch = in_use;
  // In the preview there is no context, so only the index moves.
  if (!account_context) return;
  update.reset();
  // A check still out for the branch left is no longer waited for (its answer will be dropped
  // as stale); the check below counts for the branch now in use.
  update_checking = false;
  game_update_dismissed = false;
  launcher_update_dismissed = false;
  play_error.reset();
  start_update_check();
  start_account_check();
}

}  // namespace qm_launcher
