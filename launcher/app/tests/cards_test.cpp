// The home screen's cards through the UI-tree harness: the updates card (its states, the
// progress and failure views), the play card and the terms card.
//
// Sections: helpers · updates state · updates card · progress view · failure view · play card ·
// terms card.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "launcher/app/tests/harness.hpp"
#include "launcher/screen/screen.hpp"

namespace qm_launcher::testing {
namespace {

using Lines = std::vector<std::string>;
using screen::UpdatesState;
namespace key_code = qm_engine::key;

// ---------------------------------------------------------------- helpers
constexpr std::string_view kBuild = "9f2c41d7e0b35a6c8d14f0e2b7a9c3d5e6f70812";
const KeyPath kUpdates{"home", "main", "side", "updates"};
const KeyPath kPlay{"home", "main", "side", "play"};
const KeyPath kTerms{"home", "main", "terms-column", "terms"};

update::PendingUpdate pending(std::uint64_t arrived = 0, std::uint64_t files = 312) {
  return update::PendingUpdate{std::string(kBuild), files, 486'400'000, arrived};
}

// Signed in on Dev with its account ready and `check` as the last update check.
void home(Harness& h, update::UpdateCheck check) {
  LauncherApp& a = h.app();
  a.account = dev_account();
  a.branch = "dev";
  a.branch_status = {branch::BranchStatus::Unconfirmed, branch::BranchStatus::Open};
  a.update_branch = 1;
  a.account_state = 2;
  a.update = std::move(check);
}

update::UpdateCheck offering(update::PendingUpdate p, std::string installed = "b0") {
  return checked(std::string(kBuild), std::move(installed), std::move(p));
}

// ---------------------------------------------------------------- updates state
TEST(UpdatesState, FirstRowThatHolds) {
  using Kind = UpdatesState::Kind;
  struct Case {
    std::string name;
    std::function<void(LauncherApp&)> set;
    Kind kind;
    InstallKind offer = InstallKind::Game;
    std::string build;  // of the pending update, or the installed build for Current
  };
  const update::PendingUpdate launcher{"L9", 1, 9'800'000, 0};
  const Case cases[] = {
      {"no check yet", [](LauncherApp& a) { a.update.reset(); }, Kind::Checking, {}, ""},
      {"a running check after a failed one",
       [](LauncherApp& a) {
         a.update->native = std::string("broken");
         a.update_checking = true;
       },
       Kind::Checking,
       {},
       ""},
      {"a running check after a good one", [](LauncherApp& a) { a.update_checking = true; },
       Kind::Offer, InstallKind::Game, std::string(kBuild)},
      {"no server",
       [](LauncherApp& a) {
         a.update_branch = 0;
         a.update->native = std::string(kNoServerYet);
       },
       Kind::NoServer,
       {},
       ""},
      {"the check failed",
       [](LauncherApp& a) { a.update->native = std::string("broken"); },
       Kind::Unchecked,
       {},
       ""},
      {"a launcher update", [&](LauncherApp& a) { a.update->launcher = launcher; }, Kind::Offer,
       InstallKind::Launcher, "L9"},
      {"a launcher update put off",
       [&](LauncherApp& a) {
         a.update->launcher = launcher;
         a.launcher_update_dismissed = true;
       },
       Kind::Offer, InstallKind::Game, std::string(kBuild)},
      {"nothing pending",
       [](LauncherApp& a) { std::get<update::NativeCheck>(a.update->native).pending.reset(); },
       Kind::Current, InstallKind::Game, "b0"},
      {"nothing pending or installed",
       [](LauncherApp& a) {
         std::get<update::NativeCheck>(a.update->native).pending.reset();
         a.update->installed.reset();
       },
       Kind::Current, InstallKind::Game, ""},
      {"the game update put off", [](LauncherApp& a) { a.game_update_dismissed = true; },
       Kind::Declined, InstallKind::Game, std::string(kBuild)},
      {"a game update", [](LauncherApp&) {}, Kind::Offer, InstallKind::Game, std::string(kBuild)},
  };
  for (const Case& c : cases) {
    Harness h;
    home(h, offering(pending()));
    c.set(h.app());
    const UpdatesState s = screen::updates_state(h.app());
    EXPECT_EQ(s.kind, c.kind) << c.name;
    if (c.kind == Kind::Offer) {
      EXPECT_EQ(s.offer, c.offer) << c.name;
    }
    if (c.kind == Kind::Offer || c.kind == Kind::Declined) {
      EXPECT_EQ(s.pending.build, c.build) << c.name;
    }
    if (c.kind == Kind::Current) {
      EXPECT_EQ(s.installed, c.build) << c.name;
    }
  }
}

// ---------------------------------------------------------------- updates card
TEST(UpdatesCard, TextsByState) {
  struct Case {
    std::string name;
    std::function<void(LauncherApp&)> set;
    Lines texts;
  };
  const Case cases[] = {
      {"offer",
       [](LauncherApp&) {},
       {"Updates", "Build 9f2c41d is ready", "486 MB in 312 files.", "Download", "Not now"}},
      {"offer, part arrived",
       [](LauncherApp& a) { a.update = offering(pending(12'000'000)); },
       {"Updates", "Build 9f2c41d is ready", "486 MB in 312 files.",
        "12 MB already arrived; the download resumes from it.", "Resume \u00b7 474 MB", "Not now"}},
      {"offer, all arrived",
       [](LauncherApp& a) { a.update = offering(pending(486'400'000, 1)); },
       {"Updates", "Build 9f2c41d is ready", "486 MB in 1 file.",
        "486 MB already arrived; the download resumes from it.", "Resume \u00b7 0.0 MB",
        "Not now"}},
      {"launcher offer",
       [](LauncherApp& a) {
         a.update->launcher = update::PendingUpdate{"L9", 1, 9'800'000, 0};
       },
       {"Updates", "Launcher update ready",
        "9.8 MB. The launcher restarts once it is in, and you stay signed in.", "Download",
        "Not now"}},
      {"declined",
       [](LauncherApp& a) { a.game_update_dismissed = true; },
       {"Updates",
        "You put off build 9f2c41d. The server only lets the current build in, so you need it "
        "to play.",
        "Download 486 MB"}},
      {"current",
       [](LauncherApp& a) { a.update = checked(std::string(kBuild), std::string(kBuild)); },
       {"Updates", "Up to date", "Build 9f2c41d"}},
      {"no server",
       [](LauncherApp& a) {
         a.branch = "live";
         a.update_branch = 0;
         a.update->native = std::string(kNoServerYet);
       },
       {"Updates", "Nothing to install."}},
      {"unchecked",
       [](LauncherApp& a) { a.update->native = std::string("broken"); },
       {"Updates", "Couldn\u2019t check for updates. The update server isn\u2019t answering.",
        "Check again"}},
      {"checking", [](LauncherApp& a) { a.update.reset(); }, {"Updates", "Checking for updates"}},
  };
  for (const Case& c : cases) {
    Harness h;
    home(h, offering(pending()));
    c.set(h.app());
    h.frame();
    EXPECT_EQ(h.texts(kUpdates), c.texts) << c.name;
  }
}

TEST(UpdatesCard, ButtonsRaiseTheirActions) {
  struct Case {
    std::string name;
    std::function<void(LauncherApp&)> set;
    KeyPath button;
    Lines started;
    std::function<bool(const LauncherApp&)> changed;
  };
  const Case cases[] = {
      {"download the game",
       [](LauncherApp&) {},
       under(kUpdates, {"offer-actions", "download"}),
       {"install kind=game build=9f2c41d7e0b35a6c8d14f0e2b7a9c3d5e6f70812 "
        "server=https://dev.example"},
       [](const LauncherApp& a) { return a.install.has_value(); }},
      {"download the launcher",
       [](LauncherApp& a) {
         a.update->launcher = update::PendingUpdate{"L9", 1, 9'800'000, 0};
       },
       under(kUpdates, {"offer-actions", "download"}),
       {"install kind=launcher build=9f2c41d7e0b35a6c8d14f0e2b7a9c3d5e6f70812 "
        "server=https://dev.example"},
       [](const LauncherApp& a) { return a.install && a.install->kind == InstallKind::Launcher; }},
      {"not now",
       [](LauncherApp&) {},
       under(kUpdates, {"offer-actions", "not-now"}),
       {},
       [](const LauncherApp& a) { return a.game_update_dismissed; }},
      {"declined download",
       [](LauncherApp& a) { a.game_update_dismissed = true; },
       under(kUpdates, {"download"}),
       {"install kind=game build=9f2c41d7e0b35a6c8d14f0e2b7a9c3d5e6f70812 "
        "server=https://dev.example"},
       [](const LauncherApp& a) { return a.install.has_value(); }},
      {"check again",
       [](LauncherApp& a) { a.update->native = std::string("broken"); },
       under(kUpdates, {"check-again"}),
       {"update_check branch=1 server=https://dev.example", "feed server=https://feed.example"},
       [](const LauncherApp& a) { return a.update_checking; }},
  };
  for (const Case& c : cases) {
    Harness h;
    home(h, offering(pending()));
    c.set(h.app());
    h.settle();
    h.jobs().take();
    h.click(c.button);
    h.frame();
    EXPECT_EQ(h.jobs().take(), c.started) << c.name;
    EXPECT_TRUE(c.changed(h.app())) << c.name;
  }
}

TEST(UpdatesCard, NotNowShowsOnTheVeryNextFrame) {
  Harness h;
  home(h, offering(pending()));
  h.settle();
  h.click(under(kUpdates, {"offer-actions", "not-now"}));
  EXPECT_TRUE(h.frame());
  EXPECT_EQ(h.texts(kUpdates)[1], "Build 9f2c41d is ready");
  EXPECT_TRUE(h.frame());  // no input: the app asks
  EXPECT_EQ(h.texts(kUpdates).back(), "Download 486 MB");
}

// A check for Dev that is still out when the player leaves Dev (for Live, or by signing out)
// no longer counts as running once left: its late answer is dropped, nothing spins, and the
// window stops asking for frames. Coming back to Dev starts a check of its own.
TEST(UpdatesCard, ACheckThatWasLeftStopsCountingAsRunning) {
  struct Case {
    std::string name;
    std::function<void(Harness&)> leave;
    Lines started;
    KeyPath card;
    Lines texts;
  };
  const Case cases[] = {
      {"for Live",
       [](Harness& h) { h.app().act(Action::ChooseBranch{0}); },
       {},
       kUpdates,
       {"Updates", "Nothing to install."}},
      {"by signing out",
       [](Harness& h) {
         h.app().act(Action::SignOut{});
         h.app().inbox->post(jobs::SignedOut{.everywhere = true});
       },
       {"sign_out"},
       {"launcher", "panel", "body"},
       {}},
  };
  for (const Case& c : cases) {
    Harness h;
    LauncherApp& a = h.app();
    a.account = dev_account();
    a.branch = "dev";
    a.branch_status = {branch::BranchStatus::Unconfirmed, branch::BranchStatus::Open};
    h.frame();
    EXPECT_EQ(h.jobs().take(),
              (Lines{"update_check branch=1 server=https://dev.example",
                     "check_account who=dev:alice home=https://dev.example epoch=1"}))
        << c.name;
    ASSERT_TRUE(a.update_checking) << c.name;
    EXPECT_EQ(h.texts(kUpdates), (Lines{"Updates", "Checking for updates"})) << c.name;

    c.leave(h);
    h.frame();
    EXPECT_EQ(h.jobs().take(), c.started) << c.name;
    // Dev's answer comes in late and is dropped as belonging to a branch no longer in use.
    a.inbox->post(jobs::UpdateChecked{
        std::make_unique<update::UpdateCheck>(checked(std::string(kBuild), "b0")), 1});
    h.settle();
    EXPECT_FALSE(a.update_checking) << c.name;
    EXPECT_FALSE(a.needs_frame()) << c.name;
    EXPECT_FALSE(h.frame()) << c.name << ": the screen is still rebuilt every frame";
    if (!c.texts.empty()) {
      EXPECT_EQ(h.texts(c.card), c.texts) << c.name;
    } else {
      EXPECT_TRUE(h.has(c.card)) << c.name << ": the sign-in screen shows";
    }
  }
}

TEST(UpdatesCard, ComingBackToABranchChecksItAgain) {
  Harness h;
  LauncherApp& a = h.app();
  a.account = dev_account();
  a.branch = "dev";
  a.branch_status = {branch::BranchStatus::Unconfirmed, branch::BranchStatus::Open};
  h.frame();
  a.act(Action::ChooseBranch{0});
  h.frame();
  h.jobs().take();
  a.act(Action::ChooseBranch{1});
  h.frame();
  EXPECT_EQ(h.jobs().take(),
            (Lines{"update_check branch=1 server=https://dev.example",
                   "check_account who=dev:alice home=https://dev.example epoch=3"}));
  EXPECT_TRUE(a.update_checking);
  EXPECT_EQ(h.texts(kUpdates), (Lines{"Updates", "Checking for updates"}));
  a.inbox->post(jobs::UpdateChecked{
      std::make_unique<update::UpdateCheck>(checked(std::string(kBuild), std::string(kBuild))), 1});
  h.settle();
  EXPECT_FALSE(a.needs_frame());
  EXPECT_EQ(h.texts(kUpdates), (Lines{"Updates", "Up to date", "Build 9f2c41d"}));
}

// ---------------------------------------------------------------- progress view
std::shared_ptr<update::UpdateProgress> running(Harness& h, InstallKind kind = InstallKind::Game) {
  auto p = std::make_shared<update::UpdateProgress>();
  p->files = 312;
  p->files_done = 87;
  p->bytes = 486'400'000;
  p->bytes_done = 173'900'000;
  h.app().install = InstallState{.error = {}, .progress = p, .kind = kind};
  return p;
}

TEST(ProgressView, ByPhase) {
  struct Case {
    update::UpdatePhase phase;
    Lines texts;
    bool cancel_clickable;
  };
  const Case cases[] = {
      {update::UpdatePhase::Checking, {"Preparing", "36%", "Cancel"}, false},
      {update::UpdatePhase::Downloading,
       {"174 MB of 486 MB \u00b7 87 of 312 files", "36%", "19 MB/s \u00b7 16 s left", "Cancel"},
       true},
      {update::UpdatePhase::Installing, {"Installing", "36%", "Cancel"}, false},
      {update::UpdatePhase::Starting, {"Finishing", "36%", "Cancel"}, false},
  };
  for (const Case& c : cases) {
    Harness h;
    home(h, offering(pending()));
    auto p = running(h);
    update::set_phase(*p, c.phase);
    h.app().preview_speed = 18'600'000;
    h.frame();
    Lines want = {"Updates", "Updating to build 9f2c41d"};
    want.insert(want.end(), c.texts.begin(), c.texts.end());
    want.push_back("Cancel keeps what has arrived for the next download.");
    EXPECT_EQ(h.texts(kUpdates), want) << int(c.phase);
    EXPECT_EQ(h.takes_clicks(under(kUpdates, {"pace", "cancel"})), c.cancel_clickable);
    const qm_ui::Node* fill = h.find(under(kUpdates, {"progress", "fill"}));
    ASSERT_NE(fill, nullptr);
    EXPECT_NEAR(fill->layout.size.width.value, 173.9 / 486.4, 1e-6);
  }
}

TEST(ProgressView, TheLauncherAndCancelling) {
  Harness h;
  home(h, offering(pending()));
  auto p = running(h, InstallKind::Launcher);
  update::set_phase(*p, update::UpdatePhase::Downloading);
  h.frame();
  EXPECT_EQ(h.texts(kUpdates)[1], "Updating the launcher");
  h.click(under(kUpdates, {"pace", "cancel"}));
  h.frame();
  EXPECT_TRUE(p->cancel.load());
  h.frame();
  EXPECT_EQ(h.texts(under(kUpdates, {"pace"})).back(), "Cancelling");
  EXPECT_FALSE(h.takes_clicks(under(kUpdates, {"pace", "cancel"})));
}

TEST(ProgressView, MeasuringSpeedUntilTheSamplesSpanASecond) {
  Harness h;
  home(h, offering(pending()));
  auto p = running(h);
  update::set_phase(*p, update::UpdatePhase::Downloading);
  p->bytes_done = 0;
  const KeyPath pace = under(kUpdates, {"pace"});
  h.frame(0.1);
  EXPECT_EQ(h.texts(pace)[0], "Measuring speed");
  p->bytes_done = 10'000'000;
  h.frame(0.5);
  EXPECT_EQ(h.texts(pace)[0], "Measuring speed");
  p->bytes_done = 20'000'000;
  h.frame(0.5);  // one second after the first sample: 20 MB in 1 s, 466.4 MB left
  EXPECT_EQ(h.texts(pace)[0], "20 MB/s \u00b7 23 s left");
}

TEST(ProgressTexts, EdgeCases) {
  using update::UpdatePhase;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    std::uint64_t files, done_files, bytes, done;
    std::optional<double> speed;
    std::string line, pace;
    double fraction;
  };
  const Case cases[] = {
      {"nothing to fetch", 0, 0, 0, 0, 1e6, "0.0 MB of 0.0 MB \u00b7 0 of 0 files",
       "1.0 MB/s \u00b7 1 s left", 0},
      {"one file", 1, 0, 999'999, 0, std::nullopt, "0.0 MB of 1.0 MB \u00b7 0 of 1 file",
       "Measuring speed", 0},
      {"more arrived than announced", 2, 2, 1000, 3000, 500, "0.0 MB of 0.0 MB \u00b7 2 of 2 files",
       "0.0 MB/s \u00b7 1 s left", 1},
      {"no speed", 3, 1, 10, 5, 0.0, "0.0 MB of 0.0 MB \u00b7 1 of 3 files", "Measuring speed",
       0.5},
      {"a negative speed", 3, 1, 10, 5, -4.0, "0.0 MB of 0.0 MB \u00b7 1 of 3 files",
       "Measuring speed", 0.5},
      {"a speed that is not a number", 3, 1, 10, 5, nan, "0.0 MB of 0.0 MB \u00b7 1 of 3 files",
       "Measuring speed", 0.5},
      {"an infinite speed", 3, 1, 10, 5, inf, "0.0 MB of 0.0 MB \u00b7 1 of 3 files",
       "Measuring speed", 0.5},
      {"a crawl", 1, 0, 10'000'000'000'000, 0, 1e-9, "0.0 MB of 10000.00 GB \u00b7 0 of 1 file",
       "0.0 MB/s \u00b7 5124095576030431 h 0 min left", 0},
  };
  for (const Case& c : cases) {
    const auto t = screen::progress_texts(UpdatePhase::Downloading, c.files, c.done_files, c.bytes,
                                          c.done, c.speed);
    EXPECT_EQ(t.line, c.line) << c.name;
    EXPECT_EQ(t.pace, c.pace) << c.name;
    EXPECT_EQ(t.fraction, c.fraction) << c.name;
  }
}

// ---------------------------------------------------------------- failure view
TEST(FailureView, HeadlinesAndTheErrorWithoutItsFullStops) {
  using update::UpdatePhase;
  struct Case {
    UpdatePhase phase;
    std::string error;
    std::string text;
  };
  const Case cases[] = {
      {UpdatePhase::Checking, "no answer",
       "Couldn't reach the update server. no answer. What arrived is kept."},
      {UpdatePhase::Downloading, "Disk full.",
       "The download didn't finish. Disk full. What arrived is kept."},
      {UpdatePhase::Installing, "a...", "Couldn't install the update. a. What arrived is kept."},
      {UpdatePhase::Starting, "x.y", "Couldn't start the game. x.y. What arrived is kept."},
      {UpdatePhase::Downloading, "...", "The download didn't finish. What arrived is kept."},
      {UpdatePhase::Downloading, "", "The download didn't finish. What arrived is kept."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(screen::install_failure_text(c.phase, c.error), c.text) << c.error;
    Harness h;
    home(h, offering(pending()));
    auto p = running(h);
    update::set_phase(*p, c.phase);
    h.app().install->error = c.error;
    h.frame();
    EXPECT_EQ(h.texts(kUpdates),
              (Lines{"Updates", "Updating to build 9f2c41d", c.text, "Try again", "Not now"}));
  }
}

TEST(FailureView, TryAgainAndNotNow) {
  for (bool retry : {true, false}) {
    Harness h;
    home(h, offering(pending()));
    running(h);
    h.app().install->error = "Disk full.";
    h.settle();
    h.jobs().take();
    h.click(under(kUpdates, {"error-actions", retry ? "retry" : "dismiss"}));
    h.frame();
    if (retry) {
      EXPECT_EQ(h.jobs().take(),
                Lines{"install kind=game build=9f2c41d7e0b35a6c8d14f0e2b7a9c3d5e6f70812 "
                      "server=https://dev.example"});
      ASSERT_TRUE(h.app().install);
      EXPECT_FALSE(h.app().install->error);
    } else {
      EXPECT_EQ(h.jobs().take(), (Lines{"update_check branch=1 server=https://dev.example",
                                        "feed server=https://feed.example"}));
      EXPECT_FALSE(h.app().install);
      EXPECT_TRUE(h.app().game_update_dismissed);
    }
  }
}

// ---------------------------------------------------------------- play card
update::UpdateCheck build_check(std::optional<std::optional<std::string>> health,
                                std::variant<update::NativeCheck, std::string> native,
                                std::optional<std::string> installed) {
  update::UpdateCheck c;
  c.health = std::move(health);
  c.native = std::move(native);
  c.installed = std::move(installed);
  return c;
}

update::NativeCheck manifest_of(std::string build, bool pending_update = false) {
  update::NativeCheck n{.manifest = manifest(build), .pending = std::nullopt};
  if (pending_update) n.pending = update::PendingUpdate{build, 1, 10, 0};
  return n;
}

TEST(PlayCard, BuildStateLabelStatusAndEnabled) {
  using S = screen::BuildState;
  using OptB = std::optional<std::optional<std::string>>;
  struct Case {
    std::string name;
    std::optional<update::UpdateCheck> check;
    S state;
    std::string label;
    std::string status;
    bool enabled;
  };
  const std::string eleven = "abcdefghijk";
  const Case cases[] = {
      {"checking", std::nullopt, S::Checking, "Checking", "Checking the server", false},
      {"offline", build_check(std::nullopt, manifest_of("b1"), "b1"), S::Offline, "Server offline",
       "The server isn\u2019t answering. Launch opens when it is back.", false},
      {"not installed",
       build_check(OptB(std::optional<std::string>("b1")), manifest_of("b1", true), std::nullopt),
       S::NotInstalled, "Install to play", "Download the game to play.", false},
      {"pending update",
       build_check(OptB(std::optional<std::string>("b2")), manifest_of("b2", true), "b1"),
       S::Update, "Update to play", "The server runs build b2; you have b1. Update to play.",
       false},
      {"the health's build differs",
       build_check(OptB(std::optional<std::string>("zz")), manifest_of(eleven), eleven), S::Update,
       "Update to play", "The server runs build zz; you have abcdefg. Update to play.", false},
      {"the manifest's build differs and the health has none",
       build_check(OptB(std::optional<std::string>()), manifest_of("b2"), "b1"), S::Update,
       "Update to play", "Update to play.", false},
      {"no build known at all",
       build_check(OptB(std::optional<std::string>()), std::string("broken"), "b1"), S::Update,
       "Update to play", "Update to play.", false},
      {"ready by the health",
       build_check(OptB(std::optional<std::string>(eleven)), manifest_of(eleven), eleven), S::Ready,
       "Launch", "Starts build abcdefg on dev.example/path", true},
      {"ready by the manifest",
       build_check(OptB(std::optional<std::string>()), manifest_of("b1"), "b1"), S::Ready, "Launch",
       "Starts build b1 on dev.example/path", true},
  };
  for (const Case& c : cases) {
    Harness h;
    home(h, update::UpdateCheck{});
    h.app().update = c.check;
    h.app().branches[1].server->slot = "https://dev.example/path/";
    const auto in = screen::play_inputs(h.app());
    EXPECT_EQ(in.build, c.state) << c.name;
    EXPECT_EQ(in.label, c.label) << c.name;
    EXPECT_EQ(in.status, c.status) << c.name;
    EXPECT_EQ(in.enabled, c.enabled) << c.name;
    h.frame();
    const KeyPath launch = under(kPlay, {"launch"});
    EXPECT_EQ(h.texts(launch), Lines{c.label}) << c.name;
    EXPECT_EQ(h.takes_clicks(launch), c.enabled) << c.name;
    const auto texts = h.texts(kPlay);
    EXPECT_EQ(texts.back(), c.status) << c.name;
  }
}

TEST(PlayCard, TheStatusLineFollowsTheAccountFirst) {
  struct Case {
    std::string name;
    std::function<void(LauncherApp&)> set;
    std::string status;
    bool enabled;
  };
  const Case cases[] = {
      {"account unknown", [](LauncherApp& a) { a.account_state = 255; }, "Checking your account",
       false},
      {"account check failed",
       [](LauncherApp& a) {
         a.account_state = 255;
         a.account_error = "E.";
       },
       "Couldn\u2019t check your account. Play opens when it has.", false},
      {"terms to accept", [](LauncherApp& a) { a.account_state = 1; }, "Accept the terms to play.",
       false},
      {"no record", [](LauncherApp& a) { a.account_state = 0; }, "Accept the terms to play.",
       false},
      {"ready", [](LauncherApp&) {}, "Starts build b1 on dev.example", true},
      {"an install is recorded",
       [](LauncherApp& a) {
         a.install = InstallState{.error = "x", .progress = nullptr, .kind = InstallKind::Game};
       },
       "Starts build b1 on dev.example", false},
      {"signing out", [](LauncherApp& a) { a.sign_in_mode = kSigningOut; },
       "Starts build b1 on dev.example", false},
      {"playing", [](LauncherApp& a) { a.playing = true; }, "Starts build b1 on dev.example",
       false},
  };
  for (const Case& c : cases) {
    Harness h;
    home(h, checked("b1", "b1"));
    c.set(h.app());
    const auto in = screen::play_inputs(h.app());
    EXPECT_EQ(in.status, c.status) << c.name;
    EXPECT_EQ(in.enabled, c.enabled) << c.name;
  }
  // A branch without a server: no status line, the button waits.
  Harness h;
  home(h, checked("b1", "b1"));
  h.app().branch = "live";
  h.app().update_branch = 0;
  h.app().update->native = std::string(kNoServerYet);
  h.app().update->health.reset();
  const auto in = screen::play_inputs(h.app());
  EXPECT_EQ(in.label, "Not available yet");
  EXPECT_EQ(in.status, "");
  EXPECT_FALSE(in.enabled);
  h.frame();
  EXPECT_EQ(h.texts(kPlay),
            (Lines{"Live (not available yet)", "Enter access code", "Not available yet"}));
}

TEST(PlayCard, SlotDisplay) {
  EXPECT_EQ(screen::slot_display("https://dev.example/"), "dev.example");
  EXPECT_EQ(screen::slot_display("http://127.0.0.1:8080//"), "127.0.0.1:8080");
  EXPECT_EQ(screen::slot_display("dev.example/a/"), "dev.example/a");
  EXPECT_EQ(screen::slot_display("https://x://y"), "x://y");
}

TEST(PlayCard, OneListedBranchShowsNoSelect) {
  Harness h;
  home(h, checked("b1", "b1"));
  h.app().branch_status = {branch::BranchStatus::Unconfirmed, branch::BranchStatus::Locked};
  h.app().branch = "live";
  h.frame();
  EXPECT_FALSE(h.has(under(kPlay, {"branch"})));
  const auto ids = h.child_ids(kPlay);
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids[0], h.id_of(under(kPlay, {"enter-code"})));
  // Two listed: the select comes first, on the branch in use.
  Harness two;
  home(two, checked("b1", "b1"));
  two.frame();
  EXPECT_EQ(two.child_ids(kPlay)[0], two.id_of(under(kPlay, {"branch"})));
  EXPECT_EQ(two.texts(under(kPlay, {"branch"})), Lines{"Dev"});
  const auto in = screen::play_inputs(two.app());
  EXPECT_EQ(in.branch_labels, (std::vector<std::string>{"Live (not available yet)", "Dev"}));
  EXPECT_EQ(in.selected, 1u);
}

TEST(PlayCard, PickingTheOtherBranchWithThePointerAndTheKeyboard) {
  for (bool keyboard : {false, true}) {
    Harness h;
    home(h, checked("b1", "b1"));
    h.app().branch = "live";
    h.app().update_branch = 0;
    h.settle();
    h.jobs().take();
    const KeyPath select = under(kPlay, {"branch"});
    if (keyboard) {
      h.focus(select);
      h.key(key_code::ArrowDown);
      h.frame();
    } else {
      h.click(select);
      h.frame();
      h.frame();  // the list opens
      const qm_ui::NodeId option =
          qm_ui::node_id_indexed(qm_ui::node_id(h.id_of(select), "list"), 1);
      ASSERT_TRUE(h.find(option)) << "the list is open";
      h.click(option);
      h.frame();
    }
    EXPECT_EQ(h.app().branch, "dev") << keyboard;
    EXPECT_EQ(h.app().update_branch, std::optional<std::size_t>(1)) << keyboard;
    EXPECT_EQ(h.jobs().take(), (Lines{"update_check branch=1 server=https://dev.example",
                                      "check_account who=dev:alice home=https://dev.example "
                                      "epoch=1"}))
        << keyboard;
  }
}

TEST(PlayCard, TheCodeEntry) {
  Harness h;
  home(h, checked("b1", "b1"));
  h.settle();
  h.click(under(kPlay, {"enter-code"}));
  h.frame();
  ASSERT_TRUE(h.app().code_entry);
  h.frame();
  const KeyPath code = under(kPlay, {"code"});
  EXPECT_TRUE(h.focused(code)) << "focus goes to the field when it opens";
  EXPECT_TRUE(h.app().code_entry->focus_given);
  // The status line is hidden while the entry is open; the play button stays.
  EXPECT_EQ(h.texts(kPlay),
            (Lines{"Dev", "Access code", "XXXX-XXXX", "Redeem", "Cancel", "Launch"}));
  // Moving the focus away sticks.
  h.focus(under(kPlay, {"launch"}));
  h.frame();
  h.frame();
  EXPECT_FALSE(h.focused(code));
  // Enter with nothing, then with blanks, raises nothing.
  h.jobs().take();
  h.focus(code);
  h.key(key_code::Enter);
  h.frame();
  h.type(" \u3000 ");
  h.key(key_code::Enter);
  h.frame();
  EXPECT_TRUE(h.jobs().take().empty());
  EXPECT_FALSE(h.app().code_entry->redeeming);
  // A code: Enter redeems it.
  h.type("abcd-efgh");
  h.key(key_code::Enter);
  h.frame();
  EXPECT_EQ(h.jobs().take(), Lines{"redeem who=dev:alice code= \u3000 abcd-efgh branches=live,dev "
                                   "statuses=unconfirmed,open"});
  EXPECT_TRUE(h.app().code_entry->redeeming);
  // While it runs, nothing is raised and neither button takes clicks.
  h.frame();
  EXPECT_FALSE(h.takes_clicks(under(kPlay, {"code-actions", "redeem"})));
  EXPECT_FALSE(h.takes_clicks(under(kPlay, {"code-actions", "cancel-code"})));
  EXPECT_TRUE(h.spinning(under(kPlay, {"code-actions", "redeem"})));
  h.focus(code);
  h.key(key_code::Enter);
  h.frame();
  EXPECT_TRUE(h.jobs().take().empty());
  // The refusal comes back into the field; Redeem is a button too; Cancel closes it.
  h.app().apply(jobs::Redeemed{
      {branch::BranchStatus::Unconfirmed, branch::BranchStatus::Open},
      branch::RedeemOutcome{.kind = branch::RedeemOutcome::Kind::Rejected, .accepted = {}}});
  h.app().note_change();
  h.frame();
  EXPECT_EQ(h.texts(code).back(), "That access code isn\u2019t valid. Check it and try again.");
  h.click(under(kPlay, {"code-actions", "redeem"}));
  h.frame();
  EXPECT_EQ(h.jobs().take().size(), 1u);
  h.app().code_entry->redeeming = false;
  h.app().note_change();
  h.frame();
  h.click(under(kPlay, {"code-actions", "cancel-code"}));
  h.frame();
  EXPECT_FALSE(h.app().code_entry);
  // Opening it again gives the focus again.
  h.frame();
  h.click(under(kPlay, {"enter-code"}));
  h.frame();
  h.frame();
  EXPECT_TRUE(h.focused(code));
}

TEST(PlayCard, MessagesAndThePlayButton) {
  Harness h;
  home(h, checked("b1", "b1"));
  h.app().code_message = "Code accepted. Dev is open to you.";
  h.app().play_error = "The game client is missing. Install it again.";
  h.settle();
  EXPECT_EQ(h.texts(kPlay), (Lines{"Dev", "Code accepted. Dev is open to you.", "Enter access code",
                                   "The game client is missing. Install it again.", "Launch",
                                   "Starts build b1 on dev.example"}));
  h.jobs().take();
  h.click(under(kPlay, {"launch"}));
  h.frame();
  EXPECT_EQ(h.jobs().take(), Lines{"play who=dev:alice build=b1 server=https://dev.example"});
  h.frame();
  EXPECT_TRUE(h.spinning(under(kPlay, {"launch"})));
}

// ---------------------------------------------------------------- terms card
TEST(TermsCard, ByState) {
  struct Case {
    std::string name;
    std::function<void(LauncherApp&)> set;
    Lines head;  // the texts before the placeholder terms
    bool field;
    bool check_again;
  };
  const Case cases[] = {
      {"the check failed",
       [](LauncherApp& a) {
         a.account_state = 255;
         a.account_error =
             "Couldn\u2019t reach the branch server. Check your connection and try again.";
       },
       {"Cindral Space / Account", "Couldn\u2019t check your account",
        "The branch server has to confirm your account before you can play.",
        "Couldn\u2019t reach the branch server. Check your connection and try again.",
        "Check again"},
       false,
       true},
      {"changed terms",
       [](LauncherApp& a) { a.account_state = 1; },
       {"Cindral Space / Account", "The terms have changed",
        "Read and agree to the new terms of play to keep playing. Your pilot and progress are "
        "untouched."},
       false,
       false},
      {"a new account without a region",
       [](LauncherApp& a) { a.account_state = 0; },
       {"Cindral Space / Account", "Accept the terms",
        "One step before you play: agree to the terms of play.", "Region: not given"},
       false,
       false},
      {"a new account with an invite",
       [](LauncherApp& a) {
         a.account_state = 0;
         a.region = "AU";
         a.invite_required = true;
       },
       {"Cindral Space / Account", "Accept the terms",
        "One step before you play: agree to the terms of play.",
        "Region: AU, as your device reports it", "Access code", "XXXX-XXXX"},
       true,
       false},
      {"set-up failed",
       [](LauncherApp& a) {
         a.account_state = 0;
         a.account_error = "That code has been used up.";
       },
       {"Cindral Space / Account", "Accept the terms",
        "One step before you play: agree to the terms of play.", "That code has been used up.",
        "Region: not given"},
       false,
       false},
  };
  const Lines terms = {
      "Terms of play",
      "Provisional",
      "Placeholder text. The real terms of play are not written yet; this stands in for them "
      "while Cindral Space is in development.",
      "1. Cindral Space is in development. Your pilot, progress and account may be reset or "
      "removed.",
      "2. Be decent to other players. Harassment, cheating and exploiting bugs are not allowed.",
      "3. Your account holds your email, your country as your device reports it, and when you "
      "accepted these terms.",
      "I agree to the Terms",
      "Accept and continue"};
  for (const Case& c : cases) {
    Harness h;
    home(h, checked("b1", "b1"));
    c.set(h.app());
    h.frame();
    Lines want = c.head;
    if (!c.check_again) want.insert(want.end(), terms.begin(), terms.end());
    EXPECT_EQ(h.texts(kTerms), want) << c.name;
    EXPECT_EQ(h.has(under(kTerms, {"invite-code"})), c.field) << c.name;
    EXPECT_EQ(h.takes_clicks(under(kTerms, {"check-terms"})), c.check_again) << c.name;
    if (!c.check_again) {
      EXPECT_FALSE(h.takes_clicks(under(kTerms, {"accept-terms"}))) << c.name << ": box unticked";
    }
  }
}

TEST(TermsCard, TickingTheBoxEnablesTheButtonAndAClickSetsUp) {
  Harness h;
  home(h, checked("b1", "b1"));
  h.app().account_state = 1;
  h.app().terms_version = "t2";
  h.settle();
  const KeyPath accept = under(kTerms, {"accept-terms"});
  EXPECT_FALSE(h.takes_clicks(accept));
  h.click(under(kTerms, {"agree"}));
  h.frame();
  EXPECT_TRUE(h.app().terms_accepted);
  EXPECT_TRUE(h.takes_clicks(accept));
  h.jobs().take();
  h.click(accept);
  h.frame();
  EXPECT_EQ(h.jobs().take(),
            Lines{"finish_setup who=dev:alice home=https://dev.example terms=t2 request=accept "
                  "epoch=1"});
  EXPECT_TRUE(h.app().setting_up);
  // While it runs: box and button take nothing, the button spins.
  h.frame();
  EXPECT_FALSE(h.takes_clicks(under(kTerms, {"agree"})));
  EXPECT_FALSE(h.takes_clicks(accept));
  EXPECT_TRUE(h.spinning(accept));
}

TEST(TermsCard, ABlankInviteCodeKeepsTheButtonDisabled) {
  Harness h;
  home(h, checked("b1", "b1"));
  h.app().account_state = 0;
  h.app().invite_required = true;
  h.app().terms_accepted = true;
  h.app().region = "AU";
  h.settle();
  const KeyPath accept = under(kTerms, {"accept-terms"});
  const KeyPath field = under(kTerms, {"invite-code"});
  h.focus(field);
  h.type("  ");
  h.key(key_code::Enter);
  h.frame();
  h.frame();
  EXPECT_FALSE(h.takes_clicks(accept));
  h.jobs().take();
  h.type("WXYZ-2345");
  h.key(key_code::Enter);
  h.frame();
  EXPECT_EQ(h.jobs().take(), Lines{"finish_setup who=dev:alice home=https://dev.example terms= "
                                   "request=setup(country=AU,code=WXYZ-2345) epoch=1"});
  // While setting up the field takes no input.
  h.frame();
  EXPECT_FALSE(h.takes_clicks(field));
}

TEST(TermsCard, CheckAgainChecksTheAccount) {
  Harness h;
  home(h, checked("b1", "b1"));
  h.app().account_state = 255;
  h.app().account_error = "E.";
  h.settle();
  h.jobs().take();
  h.click(under(kTerms, {"check-terms"}));
  h.frame();
  EXPECT_EQ(h.jobs().take(), Lines{"check_account who=dev:alice home=https://dev.example epoch=1"});
  // The check is running: the news shows until it answers.
  h.frame();
  EXPECT_TRUE(h.has({"home", "main", "news-column"}));
}

}  // namespace
}  // namespace qm_launcher::testing
