// The application object through a job recorder: each job result and each action as a table
// of the members it changes and the jobs it starts; the branch in use, branch labels, the set-up
// request and needs_frame; the password buffer; creation.
//
// Sections: helpers · results · actions and transitions · branches · set-up request ·
// needs_frame · password · creation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "engine/messages/key_codes.hpp"
#include "launcher/app/tests/app_support.hpp"
#include "ui/ui.hpp"
#include "ui/widgets/form.hpp"

namespace qm_launcher::testing {
namespace {

using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

// ---------------------------------------------------------------- helpers
std::shared_ptr<std::atomic<bool>> flag() { return std::make_shared<std::atomic<bool>>(false); }

// A news entry with a fixed date. Only its title and, optionally, its thumbnail URL vary, and
// members() shows only the titles.
feed::FeedEntry entry(std::string title, std::optional<std::string> thumbnail = std::nullopt) {
  feed::FeedEntry e;
  e.kind = feed::FeedKind::News;
  e.date = "2026-01-02";
  e.title = std::move(title);
  e.thumbnail = std::move(thumbnail);
  return e;
}

// Signed in as dev:alice, on Dev (open), with a checked update offering build b2 over b1.
void on_dev(LauncherApp& a) {
  a.account = dev_account();
  a.branch = "dev";
  // Live unconfirmed and Dev open, so the branch in use resolves to Dev (index 1), matching
  // update_branch. Actions then find branch 1's target, the dev server.
  a.branch_status = {branch::BranchStatus::Unconfirmed, branch::BranchStatus::Open};
  a.update_branch = 1;
  // The pending update's build b2 is the build later Install and Play jobs carry.
  a.update = checked("b2", "b1", update::PendingUpdate{"b2", 3, 300, 0});
}

// Every account-bound member set, for sign-out to reset.
void everything_set(LauncherApp& a) {
  on_dev(a);
  a.sign_in_mode = kSigningOut;
  // Both branches open here, so the reset to "unconfirmed,unconfirmed" is visible for each entry.
  a.branch_status = {branch::BranchStatus::Open, branch::BranchStatus::Open};
  a.code_entry = CodeEntry{.text = "AB", .code_error = "bad", .redeeming = true};
  a.code_message = "Code accepted. Dev is open to you.";
  a.terms_version = "t1";
  a.invite_code = "ABCD";
  a.account_error = "broken";
  // Both sign-out cases expect 6, so a sign-out advances the epoch by one.
  a.account_epoch = 5;
  a.invite_required = true;
  a.terms_accepted = true;
  a.setting_up = true;
  // Set to 0 so that the reset to 255 shows up as a change.
  a.account_state = 0;
  a.region = "AU";
  a.feed = {entry("One")};
  a.game_update_dismissed = true;
  a.launcher_update_dismissed = true;
  a.play_error = "no client";
  a.focus_given = true;
  // The email, region, thumbnails, failed install and branch set here are absent from both
  // sign-out expectations, so sign-out leaves them as they are.
  a.email = "pilot@example.com";
  a.thumbnails["https://img.example/1.png"] = thumbs::Image{{0, 0, 0, 255}, 1, 1};
  a.install = InstallState{.error = "disk full", .progress = nullptr, .kind = InstallKind::Game};
}

// gtest parameter names may hold only letters, digits and underscores, so every other character
// becomes '_'. The cast to unsigned char keeps isalnum defined for bytes above 127.
std::string case_name(const std::string& text) {
  std::string out;
  for (char c : text) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

// ---------------------------------------------------------------- results
struct ResultCase {
  // Used for the printed case and, through case_name, for the test's name.
  std::string name;
  // Puts the app in the state the result meets. Jobs it starts are discarded before the snapshot.
  std::function<void(LauncherApp&)> before;
  std::function<jobs::JobResult()> result;
  // Expected "name=value" lines in the form and order changes() produces them.
  Lines changed;
  // Expected recorder lines, in start order.
  Lines started;
  // Builds the app without an account context.
  bool preview = false;
};

// gtest calls this to print a parameter, so a failing case prints its name instead of the struct's
// raw bytes.
void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }

std::vector<ResultCase> result_cases() {
  using namespace jobs;
  // The update member text that checked("b2", "b1") produces.
  const std::string kTitle = "update=installed=b1 native=manifest:b2 launcher=none health=build:b2";
  return {
      {"SignedIn",
       [](LauncherApp& a) {
         // Every sign-in result expects mode 255 afterwards, whatever mode it met.
         a.sign_in_mode = kSigningIn;
         a.google_cancel = flag();
         a.password = "hunter22";
         a.error = "old";
       },
       [] { return SignedIn{dev_account()}; },
       {"account=dev:alice", "error=none", "google_cancel=none", "password=", "sign_in_mode=255"},
       {"branch_statuses who=dev:alice branches=live,dev", "feed server=https://feed.example"}},
      {"SignedInWithoutAccountContextStartsOnlyTheFeed",
       [](LauncherApp& a) { a.feed_server = std::string(kFeedServer); },
       [] { return SignedIn{dev_account()}; },
       {"account=dev:alice"},
       {"feed server=https://feed.example"},
       true},
      {"SignInFailedWithAMessage",
       [](LauncherApp& a) {
         a.sign_in_mode = kSigningIn;
         a.google_cancel = flag();
       },
       [] { return SignInFailed{account::RestoreFailure{.why = std::string("Wrong password.")}}; },
       {"error=Wrong password.", "google_cancel=none", "sign_in_mode=255"},
       {}},
      {"SignInFailedOffline",
       [](LauncherApp& a) { a.sign_in_mode = kRestoring; },
       [] {
         return SignInFailed{account::RestoreFailure{.why = account::RestoreFailure::Offline{}}};
       },
       {"service_unreachable=true", "sign_in_mode=255"},
       {}},
      {"SignInFailedNotSignedIn",
       [](LauncherApp& a) {
         // The flag is already set, yet the expected change is "none", so the result drops the
         // flag object itself.
         a.sign_in_mode = kWaitingForGoogle;
         a.google_cancel = flag();
         a.google_cancel->store(true);
       },
       [] {
         return SignInFailed{
             account::RestoreFailure{.why = account::RestoreFailure::NotSignedIn{}}};
       },
       {"google_cancel=none", "sign_in_mode=255"},
       {}},
      {"ResetSent",
       [](LauncherApp& a) {
         a.sign_in_mode = kSendingReset;
         // Tone 2 is set first so the expected "(tone 1)" shows that ResetSent sets the tone
         // itself.
         a.notice_tone = 2;
       },
       [] { return ResetSent{}; },
       {"notice=If that email has an account, a reset link is on its way. (tone 1)",
        "sign_in_mode=255"},
       {}},
      {"SignedOutEverywhere",
       everything_set,
       [] { return SignedOut{true}; },
       {"account=none",
        "account_epoch=6",
        "account_error=none",
        "account_state=255",
        "branch_status=unconfirmed,unconfirmed",
        "code_entry=none",
        "code_message=none",
        "feed=",
        "focus_given=false",
        "game_update_dismissed=false",
        "invite_code=",
        "invite_required=false",
        "launcher_update_dismissed=false",
        "notice=Signed out everywhere. (tone 1)",
        "play_error=none",
        "setting_up=false",
        "sign_in_mode=255",
        "terms_accepted=false",
        "terms_version=",
        "update=none",
        "update_branch=none"},
       {}},
      {"SignedOutOnThisComputerOnly",
       everything_set,
       [] { return SignedOut{false}; },
       {"account=none",
        "account_epoch=6",
        "account_error=none",
        "account_state=255",
        "branch_status=unconfirmed,unconfirmed",
        "code_entry=none",
        "code_message=none",
        "feed=",
        "focus_given=false",
        "game_update_dismissed=false",
        "invite_code=",
        "invite_required=false",
        "launcher_update_dismissed=false",
        "notice=Signed out on this computer. The server couldn\u2019t be reached, so other "
        "sessions may stay signed in until they expire. (tone 2)",
        "play_error=none",
        "setting_up=false",
        "sign_in_mode=255",
        "terms_accepted=false",
        "terms_version=",
        "update=none",
        "update_branch=none"},
       {}},
      {"UpdateCheckedForTheBranchInUse",
       [](LauncherApp& a) {
         // The result names branch 1, the branch in use. It is stored and ends the check.
         a.update_branch = 1;
         a.update_checking = true;
       },
       [] {
         return UpdateChecked{std::make_unique<update::UpdateCheck>(checked("b2", "b1")), 1};
       },
       {kTitle, "update_checking=false"},
       {}},
      {"UpdateCheckedForAnotherBranchIsDropped",
       [](LauncherApp& a) {
         // The result's branch 1 does not match update_branch 0, so nothing changes and
         // update_checking stays true.
         a.update_branch = 0;
         a.update_checking = true;
       },
       [] {
         return UpdateChecked{std::make_unique<update::UpdateCheck>(checked("b2", "b1")), 1};
       },
       {},
       {}},
      {"UpdateCheckedWithoutABranchInUseIsDropped",
       [](LauncherApp&) {},
       [] {
         return UpdateChecked{std::make_unique<update::UpdateCheck>(checked("b2", "b1")), 0};
       },
       {},
       {}},
      {"AccountCheckedWithAMessage",
       [](LauncherApp& a) {
         // The epochs match (3), so the failure is applied: the message is shown and the state
         // becomes 255.
         a.account_epoch = 3;
         a.account_state = 1;
       },
       [] {
         return AccountChecked{std::unexpected(std::string("Couldn’t reach it.")), 3};
       },
       {"account_error=Couldn’t reach it.", "account_state=255"},
       {}},
      {"AccountCheckedReadyClearsTheMessage",
       [](LauncherApp& a) {
         a.account_epoch = 3;
         a.account_error = "old";
       },
       [] {
         // Ready maps to state 2, takes the terms version from the status and clears any earlier
         // message.
         return AccountChecked{account::AccountStatus{"t2", false, account::AccountState::Ready},
                               3};
       },
       {"account_error=none", "account_state=2", "terms_version=t2"},
       {}},
      {"AccountCheckedNoRecordKeepsTheMessage",
       [](LauncherApp& a) {
         a.account_epoch = 3;
         a.account_error = "old";
       },
       [] {
         // NoRecord maps to state 0 and sets invite_required from the status. The earlier message
         // stays.
         return AccountChecked{account::AccountStatus{"t2", true, account::AccountState::NoRecord},
                               3};
       },
       {"account_state=0", "invite_required=true", "terms_version=t2"},
       {}},
      {"AccountCheckedOfAnEarlierEpochIsDropped",
       [](LauncherApp& a) { a.account_epoch = 3; },
       [] {
         // Epoch 2 against the app's 3: the answer is stale and is dropped whole.
         return AccountChecked{account::AccountStatus{"t2", true, account::AccountState::NoRecord},
                               2};
       },
       {},
       {}},
      {"AccountSetUpDone",
       [](LauncherApp& a) {
         a.account_epoch = 4;
         a.setting_up = true;
         a.account_error = "x";
         a.account_state = 0;
       },
       [] {
         // Success at the current epoch marks the account ready (state 2) and clears the message.
         return AccountSetUp{{}, 4};
       },
       {"account_error=none", "account_state=2", "setting_up=false"},
       {}},
      {"AccountSetUpFailedChecksAgainFirst",
       [](LauncherApp& a) {
         // on_dev provides the account and branch 1's server, which the follow-up account check
         // needs.
         on_dev(a);
         a.account_epoch = 4;
         a.setting_up = true;
         a.terms_accepted = true;
         a.terms_version = "t1";
         a.account_state = 0;
       },
       [] {
         // With the error's flag true, the app resets its set-up answers, advances the epoch from
         // 4 to 5 and checks the account again at that epoch.
         return AccountSetUp{std::unexpected(account::SetupError{"Terms moved on.", true}), 4};
       },
       {"account_epoch=5", "account_error=Terms moved on.", "account_state=255", "setting_up=false",
        "terms_accepted=false", "terms_version="},
       {"check_account who=dev:alice home=https://dev.example epoch=5"}},
      {"AccountSetUpFailed",
       [](LauncherApp& a) {
         a.account_epoch = 4;
         a.setting_up = true;
       },
       [] {
         // With the flag false, only the message and setting_up change. The epoch and answers
         // stay.
         return AccountSetUp{std::unexpected(account::SetupError{"That code is used.", false}), 4};
       },
       {"account_error=That code is used.", "setting_up=false"},
       {}},
      {"AccountSetUpOfAnEarlierEpochIsDropped",
       [](LauncherApp& a) {
         a.account_epoch = 4;
         a.setting_up = true;
       },
       [] {
         // Epoch 3 against 4: dropped, so setting_up stays true.
         return AccountSetUp{{}, 3};
       },
       {},
       {}},
      {"BranchStatuses",
       [](LauncherApp& a) { a.account = dev_account(); },
       [] {
         // With an account the statuses replace the old ones. The chosen branch is unchanged, so
         // nothing switches.
         return BranchStatuses{{branch::BranchStatus::Open, branch::BranchStatus::Locked}};
       },
       {"branch_status=open,locked"},
       {}},
      {"BranchStatusesAfterSignOutAreDropped",
       [](LauncherApp&) {},
       [] {
         return BranchStatuses{{branch::BranchStatus::Open, branch::BranchStatus::Locked}};
       },
       {},
       {}},
      {"RedeemedAfterSignOutIsDropped",
       [](LauncherApp& a) {
         // The entry is still redeeming, but without an account the outcome is dropped and the
         // entry is left alone.
         a.code_entry = CodeEntry{.text = "X", .code_error = {}, .redeeming = true};
       },
       [] {
         return Redeemed{
             {branch::BranchStatus::Open, branch::BranchStatus::Open},
             branch::RedeemOutcome{.kind = branch::RedeemOutcome::Kind::Accepted, .accepted = {1}}};
       },
       {},
       {}},
      {"RedeemRefusedShowsInTheEntry",
       [](LauncherApp& a) {
         a.account = dev_account();
         a.code_entry = CodeEntry{.text = "ABCD", .code_error = {}, .redeeming = true};
       },
       [] {
         // A rejected code writes a fixed message into the open entry and ends redeeming, and the
         // statuses are still applied.
         return Redeemed{
             {branch::BranchStatus::Unconfirmed, branch::BranchStatus::Locked},
             branch::RedeemOutcome{.kind = branch::RedeemOutcome::Kind::Rejected, .accepted = {}}};
       },
       {"branch_status=unconfirmed,locked",
        "code_entry=text=ABCD error=That access code isn\u2019t valid. Check it and try again. "
        "redeeming=false"},
       {}},
      {"RedeemRefusedWithTheEntryClosed",
       [](LauncherApp& a) { a.account = dev_account(); },
       [] {
         // With no entry open, an AllOpen outcome only updates the statuses.
         return Redeemed{
             {branch::BranchStatus::Unconfirmed, branch::BranchStatus::Locked},
             branch::RedeemOutcome{.kind = branch::RedeemOutcome::Kind::AllOpen, .accepted = {}}};
       },
       {"branch_status=unconfirmed,locked"},
       {}},
      {"RedeemAcceptedSwitchesToTheOpenedBranch",
       [](LauncherApp& a) {
         // update_branch starts at 0, so the switch to Dev is visible.
         a.account = dev_account();
         a.update_branch = 0;
         a.code_entry = CodeEntry{.text = "ABCD-EFGH", .code_error = {}, .redeeming = true};
       },
       [] {
         // Accepting branch 1 while Dev is now open moves the app to Dev. It closes the entry,
         // names the branch's label in the message, advances the epoch from 0 to 1, and starts an
         // update check and an account check for the dev server.
         return Redeemed{
             {branch::BranchStatus::Unconfirmed, branch::BranchStatus::Open},
             branch::RedeemOutcome{.kind = branch::RedeemOutcome::Kind::Accepted, .accepted = {1}}};
       },
       {"account_epoch=1", "branch=dev", "branch_status=unconfirmed,open", "code_entry=none",
        "code_message=Code accepted. Dev is open to you.", "update_branch=1",
        "update_checking=true"},
       {"update_check branch=1 server=https://dev.example",
        "check_account who=dev:alice home=https://dev.example epoch=1"}},
      {"RedeemAcceptedOpeningNothingKeepsTheBranch",
       [](LauncherApp& a) {
         a.account = dev_account();
         a.update_branch = 0;
         a.code_entry = CodeEntry{.text = "ABCD-EFGH", .code_error = {}, .redeeming = true};
         // The old message is set so the replacement shows as a change.
         a.code_message = "old";
       },
       [] {
         // With nothing accepted, the label slot in the message is empty, the branch stays, and no
         // job starts.
         return Redeemed{
             {branch::BranchStatus::Unconfirmed, branch::BranchStatus::Unconfirmed},
             branch::RedeemOutcome{.kind = branch::RedeemOutcome::Kind::Accepted, .accepted = {}}};
       },
       {"code_entry=none", "code_message=Code accepted.  is open to you."},
       {}},
      {"FeedStartsTheThumbnailsInFeedOrder",
       [](LauncherApp& a) { a.thumbnail_dir = fs::path("/data/CindralSpace/thumbnails"); },
       [] {
         // Entry B has no picture and is skipped. The URLs keep feed order (2.png, then 1.png).
         return Feed{{entry("A", "https://img.example/2.png"), entry("B"),
                      entry("C", "https://img.example/1.png")}};
       },
       {"feed=A,B,C"},
       {"thumbnails urls=https://img.example/2.png,https://img.example/1.png "
        "dir=/data/CindralSpace/thumbnails"}},
      {"FeedWithoutPicturesStartsNothing",
       [](LauncherApp&) {},
       [] {
         // No entry has a thumbnail, so no thumbnails job starts.
         return Feed{{entry("A"), entry("B")}};
       },
       {"feed=A,B"},
       {}},
      {"FeedWithoutAFeedServerStartsNothing",
       [](LauncherApp& a) { a.feed_server.reset(); },
       [] { return Feed{{entry("A", "https://img.example/2.png")}}; },
       {"feed=A"},
       {}},
      {"Thumbnail",
       [](LauncherApp&) {},
       [] {
         // Eight bytes for a 2x1 image, four per pixel. members() shows it as url:2x1.
         return Thumbnail{"https://img.example/2.png",
                          thumbs::Image{{1, 2, 3, 4, 5, 6, 7, 8}, 2, 1}};
       },
       {"thumbnails=https://img.example/2.png:2x1"},
       {}},
      {"ThumbnailWithoutAPictureIsDropped",
       [](LauncherApp&) {},
       [] {
         // A thumbnail result without an image adds nothing to the cache.
         return Thumbnail{"https://img.example/2.png", std::nullopt};
       },
       {},
       {}},
      {"InstalledAndRestarted",
       [](LauncherApp& a) {
         // A successful launcher install only asks for the window to close. The install member is
         // left as it was.
         a.install = InstallState{.error = {}, .progress = nullptr, .kind = InstallKind::Launcher};
       },
       [] { return Installed{.outcome = true}; },
       {"close_window=true"},
       {}},
      {"InstalledChecksAgain",
       [](LauncherApp& a) {
         // A finished game install clears the install and checks again: an update check for branch
         // 1 and a fresh feed.
         on_dev(a);
         a.install = InstallState{.error = {}, .progress = nullptr, .kind = InstallKind::Game};
       },
       [] { return Installed{.outcome = false}; },
       {"install=none", "update_checking=true"},
       {"update_check branch=1 server=https://dev.example", "feed server=https://feed.example"}},
      {"ACancelledInstallBehavesAsDone",
       [](LauncherApp& a) {
         on_dev(a);
         a.install = InstallState{.error = {}, .progress = nullptr, .kind = InstallKind::Game};
       },
       [] {
         // Marked cancelled, the error result is treated like a finished install: no error is kept
         // and both checks start.
         return Installed{.outcome = std::unexpected(std::string("cancelled")), .cancelled = true};
       },
       {"install=none", "update_checking=true"},
       {"update_check branch=1 server=https://dev.example", "feed server=https://feed.example"}},
      {"InstallFailed",
       [](LauncherApp& a) {
         // The failure text is kept on the install, which is then shown as failed.
         a.install = InstallState{.error = {}, .progress = nullptr, .kind = InstallKind::Game};
       },
       [] { return Installed{.outcome = std::unexpected(std::string("disk full"))}; },
       {"install=game failed:disk full cancel=false"},
       {}},
      {"AFailedInstallWithoutAnInstallIsDropped",
       [](LauncherApp&) {},
       [] { return Installed{.outcome = std::unexpected(std::string("disk full"))}; },
       {},
       {}},
      {"Played",
       [](LauncherApp& a) { a.playing = true; },
       [] { return Played{}; },
       {"close_window=true", "playing=false"},
       {}},
      {"PlayFailed",
       [](LauncherApp& a) { a.playing = true; },
       [] { return Played{std::unexpected(std::string("The client is missing."))}; },
       {"play_error=The client is missing.", "playing=false"},
       {}},
  };
}

class Results : public ::testing::TestWithParam<ResultCase> {};

TEST_P(Results, ChangeTheirMembersAndStartTheirJobs) {
  const ResultCase& c = GetParam();
  AppUnderTest t(c.preview);
  c.before(*t);
  // Clears jobs the setup started, so only those the result starts are compared.
  t.jobs->take();
  const auto before = members(*t);
  t->apply(c.result());
  EXPECT_EQ(changes(before, members(*t)), c.changed);
  EXPECT_EQ(t.jobs->take(), c.started);
}

INSTANTIATE_TEST_SUITE_P(Table, Results, ::testing::ValuesIn(result_cases()),
                         [](const auto& p) { return case_name(p.param.name); });

TEST(ResultsInAFrame, AreAppliedInPostingOrder) {
  AppUnderTest t;
  // A Ui without a renderer. frame() drains the inbox and applies the results in the order they
  // were posted.
  qm_ui::Ui ui{nullptr};
  t->inbox->post(jobs::SignedIn{dev_account()});
  // Posted after the sign-in, so the frame ends signed out.
  t->inbox->post(jobs::SignedOut{true});
  ui.frame(*t, qm_ui::Viewport{1280, 720, 1, 1}, 0);
  EXPECT_FALSE(t->account);
  EXPECT_EQ(t->notice, "Signed out everywhere.");
  EXPECT_TRUE(t->inbox->empty());
  // The other order leaves the account signed in and on the home screen, which follows the
  // branch in use at once (Live: no server, so no update check or account check).
  t->inbox->post(jobs::SignedOut{true});
  // Sign-out first, then sign-in, so this frame ends signed in.
  t->inbox->post(jobs::SignedIn{dev_account("bob")});
  t.jobs->take();
  ui.frame(*t, qm_ui::Viewport{1280, 720, 1, 1}, 1);
  ASSERT_TRUE(t->account);
  EXPECT_EQ(who_text(*t->account), "dev:bob");
  // With both branches unconfirmed the branch in use is Live (0), which has no server. The update
  // is therefore the no-server error, and no update or account check starts.
  EXPECT_EQ(t->update_branch, std::optional<std::size_t>(0));
  EXPECT_EQ(update_text(t->update),
            "installed=none native=error:this branch has no server yet launcher=none health=none");
  EXPECT_EQ(t.jobs->take(), (Lines{"branch_statuses who=dev:bob branches=live,dev",
                                   "feed server=https://feed.example"}));
}

// ---------------------------------------------------------------- actions and transitions
struct ActionCase {
  // Same layout as ResultCase, with an action instead of a result.
  std::string name;
  std::function<void(LauncherApp&)> before;
  std::function<Action()> action;
  Lines changed;
  Lines started;
  bool preview = false;
};
void PrintTo(const ActionCase& c, std::ostream* os) { *os << c.name; }

// Replaces the manifest with the no-server error text, so Install and Play find no manifest to
// send.
void no_server_yet(LauncherApp& a) {
  on_dev(a);
  a.update->native = std::string(kNoServerYet);
}

// Comes with a fresh progress object, so cancel prints false and a retry can be told apart by
// pointer.
void failed_install(LauncherApp& a, InstallKind kind) {
  on_dev(a);
  a.install = InstallState{
      .error = "disk full", .progress = std::make_shared<update::UpdateProgress>(), .kind = kind};
}

void ready_to_set_up(LauncherApp& a) {
  on_dev(a);
  a.account_state = 0;
  a.terms_accepted = true;
  a.invite_required = true;
  // The code is padded with an ideographic space and a tab. The set-up request expects ABCD-EFGH,
  // so both kinds of padding are trimmed.
  a.invite_code = " \u3000ABCD-EFGH\t";
  a.region = "AU";
  a.terms_version = "t3";
  // Each set-up or check expects epoch 3, one past this value.
  a.account_epoch = 2;
  a.account_error = "earlier";
}

std::vector<ActionCase> action_cases() {
  // The install member text of a game install just started, used by several cases.
  const std::string running = "install=game running cancel=false";
  return {
      {"InstallTheGame",
       [](LauncherApp& a) {
         on_dev(a);
         // One sample first, so the rate's drop to 0 shows that starting an install clears it.
         a.download_rate.add_sample(0, 0);
       },
       [] { return Action::Install{InstallKind::Game}; },
       {"download_rate=0", running},
       {"install kind=game build=b2 server=https://dev.example"}},
      {"InstallTheLauncher",
       on_dev,
       [] { return Action::Install{InstallKind::Launcher}; },
       {"install=launcher running cancel=false"},
       {"install kind=launcher build=b2 server=https://dev.example"}},
      {"InstallBeforeAManifestDoesNothing",
       [](LauncherApp& a) {
         on_dev(a);
         // Without an update check there is no manifest, so the install cannot start.
         a.update.reset();
       },
       [] { return Action::Install{InstallKind::Game}; },
       {},
       {}},
      {"InstallWithoutAServerDoesNothing",
       no_server_yet,
       [] { return Action::Install{InstallKind::Game}; },
       {},
       {}},
      {"DismissTheGame",
       on_dev,
       [] { return Action::Dismiss{InstallKind::Game}; },
       {"game_update_dismissed=true"},
       {}},
      {"DismissTheLauncher",
       on_dev,
       [] { return Action::Dismiss{InstallKind::Launcher}; },
       {"launcher_update_dismissed=true"},
       {}},
      {"CancelInstall",
       [](LauncherApp& a) {
         failed_install(a, InstallKind::Game);
         // Clears the error so the install reads as running before the cancel.
         a.install->error.reset();
       },
       [] { return Action::CancelInstall{}; },
       {"install=game running cancel=true"},
       {}},
      {"CancelWithoutAnInstallDoesNothing", on_dev, [] { return Action::CancelInstall{}; }, {}, {}},
      {"RetryInstall",
       [](LauncherApp& a) { failed_install(a, InstallKind::Game); },
       [] { return Action::RetryInstall{}; },
       {running},
       {"install kind=game build=b2 server=https://dev.example"}},
      {"RetryWithoutAnInstallDoesNothing", on_dev, [] { return Action::RetryInstall{}; }, {}, {}},
      {"CloseInstallError",
       [](LauncherApp& a) { failed_install(a, InstallKind::Launcher); },
       [] { return Action::CloseInstallError{}; },
       {"install=none", "launcher_update_dismissed=true", "update_checking=true"},
       {"update_check branch=1 server=https://dev.example", "feed server=https://feed.example"}},
      {"CloseInstallErrorWithoutAnInstallStillChecks",
       on_dev,
       [] { return Action::CloseInstallError{}; },
       {"update_checking=true"},
       {"update_check branch=1 server=https://dev.example", "feed server=https://feed.example"}},
      {"CheckAgain",
       on_dev,
       [] { return Action::CheckAgain{}; },
       {"update_checking=true"},
       {"update_check branch=1 server=https://dev.example", "feed server=https://feed.example"}},
      {"CheckAgainOnABranchWithoutAServer",
       [](LauncherApp& a) {
         on_dev(a);
         // On Live (no server) the update is set to the no-server error at once instead of
         // starting a check. update_checking stays false and only the feed is fetched.
         a.update_branch = 0;
       },
       [] { return Action::CheckAgain{}; },
       {"update=installed=none native=error:this branch has no server yet launcher=none "
        "health=none"},
       {"feed server=https://feed.example"}},
      {"Play",
       [](LauncherApp& a) {
         on_dev(a);
         // Cleared when a new launch starts.
         a.play_error = "earlier";
       },
       [] { return Action::Play{}; },
       {"play_error=none", "playing=true"},
       {"play who=dev:alice build=b2 server=https://dev.example"}},
      {"PlayWithoutAServerDoesNothing", no_server_yet, [] { return Action::Play{}; }, {}, {}},
      {"SignOut",
       [](LauncherApp& a) {
         on_dev(a);
         a.notice = "n";
         a.error = "e";
       },
       [] { return Action::SignOut{}; },
       {"error=none", "notice=none", "sign_in_mode=4"},
       {"sign_out"}},
      {"SignOutWithoutAnAccountContextDoesNothing",
       on_dev,
       [] { return Action::SignOut{}; },
       {},
       {},
       true},
      {"OpenLink",
       on_dev,
       [] { return Action::OpenLink{"https://example.com/post"}; },
       {},
       {"open_link url=https://example.com/post"}},
      {"ChooseABranchPastTheTable", on_dev, [] { return Action::ChooseBranch{2}; }, {}, {}},
      {"ChooseTheBranchInUse", on_dev, [] { return Action::ChooseBranch{1}; }, {}, {}},
      {"ChooseTheOtherOpenBranch",
       on_dev,
       [] { return Action::ChooseBranch{0}; },
       {"account_epoch=1", "branch=live",
        "update=installed=none native=error:this branch has no server yet launcher=none "
        "health=none",
        "update_branch=0"},
       {}},
      {"ChooseABranchThatIsNotOpen",
       [](LauncherApp& a) {
         a.account = dev_account();
         // Statuses are left at their initial unconfirmed values, so Dev is chosen but not yet
         // used: update_branch stays 0.
         a.update_branch = 0;
       },
       [] { return Action::ChooseBranch{1}; },
       {"branch=dev"},
       {}},
      {"OpenCodeEntry",
       [](LauncherApp& a) {
         on_dev(a);
         // Opening the entry clears the message of an earlier redemption.
         a.code_message = "Code accepted. Dev is open to you.";
       },
       [] { return Action::OpenCodeEntry{}; },
       {"code_entry=text= error=none redeeming=false", "code_message=none"},
       {}},
      {"OpenCodeEntryReplacesAnOpenOne",
       [](LauncherApp& a) {
         on_dev(a);
         // An open entry with text and an error is replaced by an empty one.
         a.code_entry = CodeEntry{.text = "AB", .code_error = "bad", .redeeming = false};
       },
       [] { return Action::OpenCodeEntry{}; },
       {"code_entry=text= error=none redeeming=false"},
       {}},
      {"Redeem",
       [](LauncherApp& a) {
         on_dev(a);
         // The code is sent as typed, lower case and inner space included. The entry's error and
         // the old message are cleared.
         a.code_entry = CodeEntry{.text = "abcd efgh", .code_error = "bad", .redeeming = false};
         a.code_message = "old";
       },
       [] { return Action::Redeem{}; },
       {"code_entry=text=abcd efgh error=none redeeming=true", "code_message=none"},
       {"redeem who=dev:alice code=abcd efgh branches=live,dev statuses=unconfirmed,open"}},
      {"RedeemWithoutAnEntryDoesNothing", on_dev, [] { return Action::Redeem{}; }, {}, {}},
      {"CloseCodeEntry",
       [](LauncherApp& a) {
         on_dev(a);
         // Closing removes the entry, whatever its content.
         a.code_entry = CodeEntry{};
       },
       [] { return Action::CloseCodeEntry{}; },
       {"code_entry=none"},
       {}},
      {"SetUpTheAccount",
       ready_to_set_up,
       [] { return Action::SetUpAccount{}; },
       {"account_epoch=3", "account_error=none", "setting_up=true"},
       {"finish_setup who=dev:alice home=https://dev.example terms=t3 "
        "request=setup(country=AU,code=ABCD-EFGH) epoch=3"}},
      {"SetUpWithoutAnInviteOrRegion",
       [](LauncherApp& a) {
         ready_to_set_up(a);
         // Without an invite requirement and without a region, both request fields are absent and
         // print "-".
         a.invite_required = false;
         a.region.reset();
       },
       [] { return Action::SetUpAccount{}; },
       {"account_epoch=3", "account_error=none", "setting_up=true"},
       {"finish_setup who=dev:alice home=https://dev.example terms=t3 "
        "request=setup(country=-,code=-) epoch=3"}},
      {"AcceptChangedTerms",
       [](LauncherApp& a) {
         ready_to_set_up(a);
         // State 1 (changed terms) sends an accept request in place of a set-up.
         a.account_state = 1;
       },
       [] { return Action::SetUpAccount{}; },
       {"account_epoch=3", "account_error=none", "setting_up=true"},
       {"finish_setup who=dev:alice home=https://dev.example terms=t3 request=accept epoch=3"}},
      {"SetUpWithABlankInviteCodeDoesNothing",
       [](LauncherApp& a) {
         ready_to_set_up(a);
         // An em space and ordinary spaces trim to nothing, so a required invite is missing and no
         // request is made.
         a.invite_code = " \u2003 ";
       },
       [] { return Action::SetUpAccount{}; },
       {},
       {}},
      {"SetUpWithTheBoxUntickedDoesNothing",
       [](LauncherApp& a) {
         ready_to_set_up(a);
         // Without the terms box ticked nothing is sent, and no member changes.
         a.terms_accepted = false;
       },
       [] { return Action::SetUpAccount{}; },
       {},
       {}},
      {"CheckAccount",
       [](LauncherApp& a) {
         ready_to_set_up(a);
         // setting_up is set first so its reset shows. A check clears all set-up answers and
         // advances the epoch.
         a.setting_up = true;
       },
       [] { return Action::CheckAccount{}; },
       {"account_epoch=3", "account_error=none", "account_state=255", "invite_code=",
        "invite_required=false", "setting_up=false", "terms_accepted=false", "terms_version="},
       {"check_account who=dev:alice home=https://dev.example epoch=3"}},
      {"CheckAccountOnABranchWithoutAServerOnlyResets",
       [](LauncherApp& a) {
         ready_to_set_up(a);
         // Branch 0 has no server: the answers still reset and the epoch still advances, but no
         // job starts.
         a.update_branch = 0;
       },
       [] { return Action::CheckAccount{}; },
       {"account_epoch=3", "account_error=none", "account_state=255",
        "invite_code=", "invite_required=false", "terms_accepted=false", "terms_version="},
       {}},
  };
}

class Actions : public ::testing::TestWithParam<ActionCase> {};

TEST_P(Actions, ChangeTheirMembersAndStartTheirJobs) {
  const ActionCase& c = GetParam();
  AppUnderTest t(c.preview);
  c.before(*t);
  t.jobs->take();
  const auto before = members(*t);
  t->act(c.action());
  EXPECT_EQ(changes(before, members(*t)), c.changed);
  EXPECT_EQ(t.jobs->take(), c.started);
}

INSTANTIATE_TEST_SUITE_P(Table, Actions, ::testing::ValuesIn(action_cases()),
                         [](const auto& p) { return case_name(p.param.name); });

TEST(Transitions, RetryStartsWithFreshProgressAndCancelSetsTheSharedFlag) {
  AppUnderTest t;
  failed_install(*t, InstallKind::Game);
  // Kept to compare against, and given 7 bytes so its values cannot be mistaken for a fresh
  // object's.
  auto old = t->install->progress;
  old->bytes_done = 7;
  t->act(Action::RetryInstall{});
  ASSERT_TRUE(t->install);
  EXPECT_NE(t->install->progress, old);
  // JobRecorder keeps the progress the install job received. Equal pointers mean cancel reaches
  // the job.
  EXPECT_EQ(t->install->progress, t.jobs->progress) << "the job shares the app's progress";
  EXPECT_EQ(t->install->progress->bytes_done.load(), 0u);
  t->act(Action::CancelInstall{});
  EXPECT_TRUE(t.jobs->progress->cancel.load());
}

TEST(Transitions, AnUnopenedBranchIsUsedOnceItsStatusOpensIt) {
  // Default statuses are unconfirmed, so after sign-in the app uses Live.
  AppUnderTest t;
  qm_ui::Ui ui{nullptr};
  t->inbox->post(jobs::SignedIn{dev_account()});
  ui.frame(*t, qm_ui::Viewport{1280, 720, 1, 1}, 0);
  EXPECT_EQ(t->update_branch, std::optional<std::size_t>(0));
  // Dev is chosen but not open, so Live stays in use.
  t->act(Action::ChooseBranch{1});
  EXPECT_EQ(t->branch, "dev");
  EXPECT_EQ(t->update_branch, std::optional<std::size_t>(0));
  t.jobs->take();
  // The statuses open Dev: the frame that applies them switches and checks both again.
  t->inbox->post(jobs::BranchStatuses{{branch::BranchStatus::Locked, branch::BranchStatus::Open}});
  ui.frame(*t, qm_ui::Viewport{1280, 720, 1, 1}, 1);
  EXPECT_EQ(t->update_branch, std::optional<std::size_t>(1));
  EXPECT_EQ(t.jobs->take(),
            (Lines{"update_check branch=1 server=https://dev.example",
                   "check_account who=dev:alice home=https://dev.example epoch=2"}));
}

TEST(Transitions, ChoosingABranchRemembersItEvenWhenItIsInUse) {
  AppUnderTest t;
  // A folder named by the process id, which the test does not create. The expected file content
  // shows the save creates its folder.
  const fs::path file =
      fs::temp_directory_path() / ("qm-app-branch-" + std::to_string(::getpid())) / "branch";
  t->branch_file = file;
  on_dev(*t);
  t->act(Action::ChooseBranch{1});
  std::ifstream in(file);
  std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(saved, "dev");
  // Saving the choice starts no job.
  EXPECT_TRUE(t.jobs->take().empty());
  fs::remove_all(file.parent_path());
}

TEST(Transitions, StatusListsOfAnotherLengthAreReadWithinBounds) {
  AppUnderTest t;
  t->account = dev_account();
  t->branch = "dev";
  // An empty list: every branch reads as unconfirmed, so Dev is not open and Live (0) stays in
  // use.
  t->apply(jobs::BranchStatuses{{}});
  EXPECT_EQ(t->status_of(1), branch::BranchStatus::Unconfirmed);
  EXPECT_EQ(t->effective_branch(), 0u);
  // A list longer than the table: the third entry has no branch, and Dev is still found open.
  t->apply(jobs::BranchStatuses{
      {branch::BranchStatus::Locked, branch::BranchStatus::Open, branch::BranchStatus::Open}});
  EXPECT_EQ(t->effective_branch(), 1u);
  // An index past both the list and the table also reads as unconfirmed.
  EXPECT_EQ(t->status_of(7), branch::BranchStatus::Unconfirmed);
}

// ---------------------------------------------------------------- branches
TEST(Branches, TheBranchInUse) {
  using S = branch::BranchStatus;
  struct Case {
    std::string chosen;
    std::vector<S> statuses;
    std::size_t want;
  };
  // Each row gives a chosen key and statuses, then the expected index of the branch in use.
  const Case cases[] = {
      {"live", {S::Unconfirmed, S::Unconfirmed}, 0},
      {"dev", {S::Unconfirmed, S::Unconfirmed}, 0},  // Dev not yet known to be open
      {"dev", {S::Unconfirmed, S::Open}, 1},
      {"dev", {S::Locked, S::Open}, 1},  // Live counts as open by its key
      {"live", {S::Locked, S::Open}, 0},
      {"nightly", {S::Unconfirmed, S::Open}, 0},  // an unknown key: the first open branch
      {"dev", {}, 0},                             // a short list: Dev counts as unconfirmed
      {"dev", {S::Open}, 0},
  };
  for (const Case& c : cases) {
    AppUnderTest t;
    t->branch = c.chosen;
    t->branch_status = c.statuses;
    EXPECT_EQ(t->effective_branch(), c.want) << c.chosen << " " << statuses_text(c.statuses);
  }
  // Without Live in the table and nothing open, the first entry.
  AppUnderTest t;
  t->branches = {branch::Branch{std::nullopt, "dev", "Dev"},
                 branch::Branch{std::nullopt, "qa", "QA"}};
  t->branch = "qa";
  EXPECT_EQ(t->effective_branch(), 0u);
  // Once qa is open, the chosen key is used.
  t->branch_status = {S::Locked, S::Open};
  EXPECT_EQ(t->effective_branch(), 1u);
}

TEST(Branches, Labels) {
  // Live has no server in this table, so its label gets the suffix. An index past the table gives
  // an empty label.
  const auto table = branch::table(kDevServer, "linux-x64");
  EXPECT_EQ(branch_label(table, 0), "Live (not available yet)");
  EXPECT_EQ(branch_label(table, 1), "Dev");
  EXPECT_EQ(branch_label(table, 2), "");
}

// ---------------------------------------------------------------- set-up request
TEST(SetupRequest, IsReadyOnlyWhenTheAnswerIsComplete) {
  struct Case {
    std::string name;
    std::uint8_t state;
    bool accepted, setting_up, invite;
    std::string code;
    std::string want;  // "-" when not ready
  };
  // States: 0 sets up, 1 accepts changed terms, 2 and 255 send nothing. The invite code is trimmed
  // of no-break and line-separator spaces too.
  const Case cases[] = {
      {"new account", 0, true, false, false, "", "setup(AU,-)"},
      {"new account, invite typed", 0, true, false, true, "  wxyz-2345 ", "setup(AU,wxyz-2345)"},
      {"new account, no invite needed but one typed", 0, true, false, false, "X", "setup(AU,-)"},
      {"new account, invite missing", 0, true, false, true, "", "-"},
      {"new account, invite blank", 0, true, false, true, "\u00a0\u2028 ", "-"},
      {"box not ticked", 0, false, false, false, "", "-"},
      {"changed terms", 1, true, false, true, "", "accept"},
      {"changed terms, box not ticked", 1, false, false, false, "", "-"},
      {"already setting up", 1, true, true, false, "", "-"},
      {"ready", 2, true, false, false, "", "-"},
      {"unknown", 255, true, false, false, "", "-"},
  };
  for (const Case& c : cases) {
    AppUnderTest t;
    t->account_state = c.state;
    t->terms_accepted = c.accepted;
    t->setting_up = c.setting_up;
    t->invite_required = c.invite;
    t->invite_code = c.code;
    t->region = "AU";
    auto request = t->setup_request();
    // "-" stands for no request, "accept" for any request that is not SetUp, and
    // "setup(country,code)" otherwise.
    std::string got = "-";
    if (request) {
      got = "accept";
      if (const auto* s = std::get_if<account::SetupRequest::SetUp>(&request->kind))
        got = "setup(" + s->country.value_or("-") + "," + s->invite_code.value_or("-") + ")";
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// ---------------------------------------------------------------- needs_frame
TEST(NeedsFrame, WhileWorkRunsOrResultsWait) {
  struct Case {
    std::string name;
    std::function<void(LauncherApp&)> set;
    bool want;
  };
  // Each row sets one condition after a frame has consumed any earlier change.
  const Case cases[] = {
      {"nothing", [](LauncherApp&) {}, false},
      {"a result waits", [](LauncherApp& a) { a.inbox->post(jobs::ResetSent{}); }, true},
      {"an update check runs", [](LauncherApp& a) { a.update_checking = true; }, true},
      {"a play runs", [](LauncherApp& a) { a.playing = true; }, true},
      {"an install runs",
       [](LauncherApp& a) {
         a.install = InstallState{.error = {}, .progress = nullptr, .kind = InstallKind::Game};
       },
       true},
      {"an install failed",
       [](LauncherApp& a) {
         a.install = InstallState{.error = "x", .progress = nullptr, .kind = InstallKind::Game};
       },
       false},
      {"a sign-in runs but its result has not arrived",
       [](LauncherApp& a) { a.sign_in_mode = kSigningIn; }, false},
  };
  for (const Case& c : cases) {
    AppUnderTest t;
    qm_ui::Ui ui{nullptr};
    // The frame clears changes left from construction, so only the row's condition can make
    // needs_frame true.
    ui.frame(*t, qm_ui::Viewport{1280, 720, 1, 1}, 0);
    c.set(*t);
    EXPECT_EQ(t->needs_frame(), c.want) << c.name;
    // Asked twice: these conditions are not consumed by asking.
    EXPECT_EQ(t->needs_frame(), c.want) << c.name << ", asked again";
  }
}

TEST(NeedsFrame, OnceAfterAFrameThatRanAnActionOrAStart) {
  AppUnderTest t;
  qm_ui::Ui ui{nullptr};
  on_dev(*t);
  // The frame consumes the changes on_dev left.
  ui.frame(*t, qm_ui::Viewport{1280, 720, 1, 1}, 0);
  EXPECT_FALSE(t->needs_frame());
  // What a click does after the tree was built: the next frame must show it.
  t->act(Action::Dismiss{InstallKind::Game});
  EXPECT_TRUE(t->needs_frame());
  EXPECT_FALSE(t->needs_frame());
  t->start_restore();
  EXPECT_TRUE(t->needs_frame());
  EXPECT_FALSE(t->needs_frame());
  t->note_change();
  EXPECT_TRUE(t->needs_frame());
  // A frame that draws the change consumes it.
  t->act(Action::Dismiss{InstallKind::Launcher});
  ui.frame(*t, qm_ui::Viewport{1280, 720, 1, 1}, 1);
  t->sign_in_mode = kIdle;
  EXPECT_TRUE(t->inbox->empty());
  EXPECT_FALSE(t->needs_frame());
}

TEST(NeedsFrame, WithoutAnAccountContextNothingArrivesAndItStaysFalse) {
  AppUnderTest t(true);
  qm_ui::Ui ui{nullptr};
  for (int i = 0; i < 3; ++i) {
    auto done = ui.frame(*t, qm_ui::Viewport{1280, 720, 1, 1}, i);
    EXPECT_FALSE(t->needs_frame()) << i;
  }
  t->account = dev_account();  // a signed-in preview state
  for (int i = 3; i < 6; ++i) {
    ui.frame(*t, qm_ui::Viewport{1280, 720, 1, 1}, i);
    EXPECT_FALSE(t->needs_frame()) << i;
  }
  EXPECT_TRUE(t.jobs->take().empty());
}

// ---------------------------------------------------------------- password
TEST(Password, TypingAndPastingStopAtTheLimitAndTheBufferNeverMoves) {
  AppUnderTest t;
  qm_ui::Ui ui{nullptr};
  const char* storage = t->password.data();
  // Room for the whole limit is reserved up front, so appends up to the limit never move the
  // buffer.
  ASSERT_GE(t->password.capacity(), kPasswordBytes);
  auto build = [&](qm_ui::UiTree& tree) {
    qm_ui::widgets::field(
        tree, qm_ui::widgets::Field{.key = "password", .masked = true, .max_bytes = kPasswordBytes},
        t->password);
  };
  auto frame = [&](double now) {
    ui.frame_with(
        build, [] { return true; }, {1280, 720, 1, 1}, now);
  };
  frame(0);
  // Focuses the password field by its key, so typed text and pastes reach it.
  ui.interaction().set_focus(qm_ui::node_id(0, "password"), false);
  ui.handle_input(qm_engine::InputEvent::Text{std::string(4000, 'a')});
  frame(1);
  // 4000 'a' already fit, so of 200 'b' only 96 are kept. The result is 4096 bytes, and from byte
  // 3998 the buffer holds "aa" followed by 96 'b'.
  ui.handle_input(qm_engine::InputEvent::Text{std::string(200, 'b')});
  frame(2);
  EXPECT_EQ(t->password.size(), kPasswordBytes);
  EXPECT_EQ(t->password.substr(3998), std::string(2, 'a') + std::string(96, 'b'));
  ui.clipboard().set_text(std::string(100, 'c'));
  // A modifier held, then V: the paste of 100 'c' is refused because the buffer is full.
  ui.handle_input(qm_engine::InputEvent::Modifiers{false, true, false, false});
  ui.handle_input(qm_engine::InputEvent::Key{qm_engine::key::KeyV, true, false});
  frame(3);
  EXPECT_EQ(t->password.size(), kPasswordBytes);
  EXPECT_EQ(t->password.data(), storage) << "the buffer moved";
}

TEST(Password, IsEmptiedBySignInWithOrWithoutAnAccountContext) {
  for (bool preview : {false, true}) {
    AppUnderTest t(preview);
    t->email = "pilot@example.com";
    t->password = "hunter22";
    const char* storage = t->password.data();
    // The password is emptied whether or not a job can start. The recorder still sees what was
    // typed.
    t->start_sign_in();
    EXPECT_EQ(t->password, "");
    EXPECT_EQ(t->password.data(), storage);
    // Its whole storage was overwritten, not only the characters typed.
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(storage[i], '\0') << i;
    EXPECT_EQ(t.jobs->take(),
              preview ? Lines{}
                      : Lines{"sign_in email=pilot@example.com password=hunter22 create=false"});
    EXPECT_EQ(t->sign_in_mode, preview ? kIdle : kSigningIn);
  }
}

TEST(Password, IsWipedWhenTheSignInArrives) {
  AppUnderTest t;
  t->password = "typed while waiting";
  // A password typed while the sign-in ran is wiped when the result arrives.
  t->apply(jobs::SignedIn{dev_account()});
  EXPECT_EQ(t->password, "");
}

TEST(SignIn, TheDevelopmentFormSendsTheName) {
  AppUnderTest t(false, true);
  t->dev_name = "alice";
  t->create_account = true;
  t->start_sign_in();
  // With dev sign-in on, only the name is sent, although create_account is set.
  EXPECT_EQ(t.jobs->take(), Lines{"dev_sign_in name=alice"});
  EXPECT_EQ(t->sign_in_mode, kSigningIn);
  AppUnderTest p(true, true);
  p->dev_name = "alice";
  // Preview: no job starts and the mode stays idle.
  p->start_sign_in();
  EXPECT_TRUE(p.jobs->take().empty());
  EXPECT_EQ(p->sign_in_mode, kIdle);
}

TEST(SignIn, RestoreClearsTheOfflineFlagEvenWithoutAnAccountContext) {
  for (bool preview : {false, true}) {
    AppUnderTest t(preview);
    t->service_unreachable = true;
    t->error = "e";
    t->start_restore();
    EXPECT_FALSE(t->service_unreachable);
    EXPECT_EQ(t->sign_in_mode, preview ? kIdle : kRestoring);
    // The error is cleared only when a restore can actually start.
    EXPECT_EQ(t->error.has_value(), preview);
  }
}

// ---------------------------------------------------------------- creation
TEST(Creation, ReadsTheRememberedBranchAndStartsTheRestore) {
  const fs::path dir = fs::temp_directory_path() / ("qm-app-create-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The trailing newline is dropped when the file is read: the app's branch is "dev".
  std::ofstream(dir / "branch") << "dev\n";
  auto jobs = std::make_shared<JobRecorder>();
  account::AccountContext ctx;
  ctx.home = std::string(kDevServer);
  // With a dev store in the context, creation turns dev sign-in on. The next test, whose context
  // has none, expects it off.
  ctx.dev_store = std::make_shared<MemoryStore>();
  update::UpdateContext target;
  target.server = std::string(kDevServer);
  auto table = branch::table(kDevServer, "linux-x64");
  // Live with no update target and Dev with one, in table order.
  std::vector<BranchTarget> entries{{table[0], std::nullopt}, {table[1], std::move(target)}};
  auto made = LauncherApp::create(std::move(ctx), std::move(entries), "https://live.example",
                                  dir / "branch", "Launcher 0.1.0 · here", "https://x/auth", jobs);
  ASSERT_TRUE(made) << made.error().to_string();
  LauncherApp& a = **made;
  EXPECT_EQ(a.branch, "dev");
  EXPECT_EQ(a.branch_file, std::optional<fs::path>(dir / "branch"));
  // The thumbnail cache is a "thumbnails" folder beside the branch file.
  EXPECT_EQ(a.thumbnail_dir, std::optional<fs::path>(dir / "thumbnails"));
  EXPECT_TRUE(a.dev_sign_in);
  EXPECT_EQ(a.feed_server, "https://live.example");
  EXPECT_EQ(a.sign_in_mode, kRestoring);
  EXPECT_EQ(a.region, account::region_from_locale());
  ASSERT_EQ(a.branch_targets.size(), 2u);
  // An entry without a target becomes a null pointer.
  EXPECT_EQ(a.branch_targets[0], nullptr);
  ASSERT_NE(a.branch_targets[1], nullptr);
  EXPECT_EQ(a.branch_targets[1]->server, kDevServer);
  EXPECT_EQ(statuses_text(a.branch_status), "unconfirmed,unconfirmed");
  EXPECT_EQ(a.password.capacity() >= kPasswordBytes, true);
  // Creation starts the restore and nothing else, and it hands the recorder the app's own inbox.
  EXPECT_EQ(jobs->take(), Lines{"restore"});
  EXPECT_EQ(jobs->inbox, a.inbox);
  fs::remove_all(dir);
}

TEST(Creation, WithoutABranchFileUsesLiveAndNoCache) {
  auto jobs = std::make_shared<JobRecorder>();
  // With no branch file, the app uses Live and has no cache folder.
  auto made = LauncherApp::create(account::AccountContext{}, {}, "https://live.example",
                                  std::nullopt, "b", "u", jobs);
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)->branch, "live");
  EXPECT_FALSE((*made)->thumbnail_dir);
  EXPECT_FALSE((*made)->dev_sign_in);
  // A bare file name has no folder to keep the cache in.
  auto bare = LauncherApp::create(account::AccountContext{}, {}, "https://live.example",
                                  fs::path("branch"), "b", "u", jobs);
  ASSERT_TRUE(bare);
  EXPECT_FALSE((*bare)->thumbnail_dir);
}

// A starter whose threads cannot be started.
class NoThreads final : public JobStarter {
 public:
  // Every job start below throws the same runtime_error, as a thread that fails to spawn would.
  [[noreturn]] static void fail() { throw std::runtime_error("failed to spawn thread"); }
  void restore(Inbox, Context) override { fail(); }
  void sign_in(Inbox, Context, std::string, SecretText, bool) override { fail(); }
  void dev_sign_in(Inbox, Context, std::string) override { fail(); }
  void reset_password(Inbox, Context, std::string) override { fail(); }
  void google_sign_in(Inbox, Context, std::string,
                      std::shared_ptr<const std::atomic<bool>>) override {
    fail();
  }
  void sign_out(Inbox, Context) override { fail(); }
  void branch_statuses(Inbox, Context, account::SignedInAccount,
                       std::vector<branch::Branch>) override {
    fail();
  }
  void check_account(Inbox, Context, account::SignedInAccount, std::string,
                     std::uint64_t) override {
    fail();
  }
  void finish_setup(Inbox, Context, account::SignedInAccount, std::string, std::string,
                    account::SetupRequest, std::uint64_t) override {
    fail();
  }
  void redeem(Inbox, Context, account::SignedInAccount, std::vector<branch::Branch>, std::string,
              std::vector<branch::BranchStatus>) override {
    fail();
  }
  void feed(Inbox, std::string) override { fail(); }
  void thumbnails(Inbox, std::vector<std::string>, std::optional<std::filesystem::path>) override {
    fail();
  }
  void update_check(Inbox, Target, std::size_t) override { fail(); }
  void install(Inbox, Target, update::NativeManifest, std::shared_ptr<update::UpdateProgress>,
               InstallKind) override {
    fail();
  }
  void play(Inbox, Context, account::SignedInAccount, Target, update::NativeManifest) override {
    fail();
  }
  void open_link(std::string) override { fail(); }
};

TEST(Creation, AJobThreadThatCannotStartIsTheRunsError) {
  // create calls start_restore and returns the thrown error as its own, with the same message.
  auto made = LauncherApp::create(account::AccountContext{}, {}, "https://live.example",
                                  std::nullopt, "b", "u", std::make_shared<NoThreads>());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().to_string(), "failed to spawn thread");
  // Later, inside a frame on the render thread, it stays an exception (the thread's panic).
  AppUnderTest t;
  // init starts no job, so it succeeds. Only the later restore throws, and nothing catches it.
  auto app = LauncherApp::init("b", {}, "u", false, std::make_shared<NoThreads>());
  app->account_context = std::make_shared<account::AccountContext>();
  EXPECT_THROW(app->start_restore(), std::runtime_error);
}

}  // namespace
}  // namespace qm_launcher::testing
