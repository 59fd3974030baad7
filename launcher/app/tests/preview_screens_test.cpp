// The 30 preview states on screen, through the UI-tree harness at 1280 × 720: the screen each
// shows, its key nodes, exact texts and control states; the news thumbnails; which state asks
// for frames; and that no click in any state starts a job or closes the window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "launcher/app/tests/harness.hpp"
#include "ui/tests/ui_probe.hpp"

namespace qm_launcher::testing {
namespace {

using Texts = std::vector<std::string>;

const KeyPath kBody{"launcher", "panel", "body"};
const KeyPath kStatus{"home", "main", "side", "status"};
const KeyPath kUpdates{"home", "main", "side", "updates"};
const KeyPath kPlay{"home", "main", "side", "play"};
const KeyPath kTerms{"home", "main", "terms-column", "terms"};
const KeyPath kNews{"home", "main", "news-column"};
const KeyPath kNewsContent{"home", "main", "news-column", "news", "content"};

// `still`: with reduced motion, so that nothing loops (the home screen's pulsing server dot,
// the Google wait's spinner) and a settle ends once the screen has, not after its cap of frames.
std::unique_ptr<Harness> harness_of(PreviewState state, std::shared_ptr<JobRecorder> jobs,
                                    bool still = false) {
  auto h = std::make_unique<Harness>(
      LauncherApp::preview(state, "Launcher 0.1.0 \u00b7 test", jobs), jobs);
  if (still) {
    qm_ui::ClientPrefs prefs;
    prefs.reduced_motion = true;
    h->ui().set_prefs(std::move(prefs));
  }
  h->settle();
  return h;
}

std::string bullets(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "\u2022";
  return out;
}

// The e-mail form's texts around the notices (or the intro line) in `middle`.
Texts form(Texts middle, bool create = false, std::size_t password = 13) {
  Texts t = {"Cindral Space / Launcher", create ? "Create account" : "Sign in to play"};
  t.insert(t.end(), middle.begin(), middle.end());
  Texts tail = {"Email", "pilot@example.com", "Password", bullets(password),
                create ? "Create account" : "Sign in"};
  t.insert(t.end(), tail.begin(), tail.end());
  if (!create) t.push_back("Forgot password?");
  t.push_back(create ? "I have an account" : "Create account");
  t.push_back("or");
  t.push_back("Sign in with Google");
  return t;
}

const std::string kIntro = "Your pilot and progress live on the server, tied to your account.";
const Texts kStatusOnline = {"Server",  "Online",          "Server build",
                             "9f2c41d", "Installed build", "9f2c41d"};
const Texts kStatusOffered = {"Server",  "Online",          "Server build",
                              "9f2c41d", "Installed build", "6ecb6b0"};
const Texts kStatusNoServer = {"Server", "Not available yet", "Server build",
                               "\u2014", "Installed build",   "not installed"};
const Texts kUpToDate = {"Updates", "Up to date", "Build 9f2c41d"};
const Texts kPlayReady = {"Dev", "Enter access code", "Launch",
                          "Starts build 9f2c41d on dev.cindral.example"};
const Texts kPlayUpdate = {"Dev", "Enter access code", "Update to play",
                           "The server runs build 9f2c41d; you have 6ecb6b0. Update to play."};
const Texts kNothingToInstall = {"Updates", "Nothing to install."};
const Texts kTermsText = {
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

Texts join(Texts a, const Texts& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Row {
  PreviewState::Value state;
  // The exact texts of these subtrees.
  std::vector<std::pair<KeyPath, Texts>> texts;
  std::vector<KeyPath> present;
  std::vector<KeyPath> absent;
  std::vector<KeyPath> enabled;   // take clicks
  std::vector<KeyPath> disabled;  // shown, but take none
};

std::vector<Row> rows() {
  using S = PreviewState;
  const KeyPath submit = under(kBody, {"submit"});
  const KeyPath google = under(kBody, {"google"});
  const KeyPath error = under(kBody, {"error"});
  const KeyPath notice = under(kBody, {"notice"});
  const KeyPath email = under(kBody, {"email"});
  const KeyPath launch = under(kPlay, {"launch"});
  const KeyPath select = under(kPlay, {"branch"});
  const KeyPath enter_code = under(kPlay, {"enter-code"});
  const KeyPath download = under(kUpdates, {"offer-actions", "download"});
  const KeyPath not_now = under(kUpdates, {"offer-actions", "not-now"});
  const KeyPath sign_out = {"home", "top", "account", "sign-out"};
  const KeyPath news_list = under(kNews, {"news"});
  const KeyPath accept = under(kTerms, {"accept-terms"});
  return {
      {S::SignIn, {{kBody, form({kIntro})}}, {email}, {error, notice}, {submit, google}, {}},
      {S::InvalidCredentials,
       {{kBody, form({"That email and password don\u2019t match."})}},
       {error},
       {notice},
       {submit, google},
       {}},
      {S::MissingEmail, {{kBody, form({"Enter your email address first."})}}, {error}, {}, {}, {}},
      {S::TooManyAttempts,
       {{kBody, form({"Too many attempts. Wait a moment and try again."})}},
       {error},
       {},
       {},
       {}},
      {S::Unreachable,
       {{kBody, form({"Couldn\u2019t reach the sign-in service. Check your connection."})}},
       {error},
       {under(kBody, {"offline"})},
       {},
       {}},
      {S::EmailExists,
       {{kBody, form({"That email already has an account. Sign in instead."}, true)}},
       {error, under(kBody, {"links", "switch-box", "switch"})},
       {under(kBody, {"links", "forgot-box"})},
       {submit},
       {}},
      {S::WeakPassword,
       {{kBody, form({"That password doesn\u2019t meet the requirements."}, true, 3)}},
       {error},
       {under(kBody, {"links", "forgot-box"})},
       {submit},
       {}},
      {S::ResetSent,
       {{kBody, form({"If that email has an account, a reset link is on its way."})}},
       {notice},
       {error},
       {under(kBody, {"links", "forgot-box", "forgot"})},
       {}},
      {S::GoogleWaiting,
       {{kBody,
         {"Cindral Space / Launcher", "Continue in your browser",
          "Google sign-in opened in your browser. Finish there and you\u2019ll come back here.",
          "Waiting for Google \u00b7 up to two minutes", "Cancel"}}},
       {under(kBody, {"waiting"})},
       {email, submit},
       {under(kBody, {"cancel-google"})},
       {}},
      {S::GoogleTimedOut,
       {{kBody, form({"Google sign-in in your browser timed out. Try again."})}},
       {error},
       {},
       {google},
       {}},
      {S::GoogleFailed,
       {{kBody, form({"Google sign-in didn\u2019t finish. Try again."})}},
       {error},
       {},
       {google},
       {}},
      {S::Offline,
       {{kBody,
         form({"Couldn\u2019t reach the sign-in service. Check your connection.", "Try again"})}},
       {under(kBody, {"offline"})},
       {error, notice},
       {under(kBody, {"retry"}), submit},
       {}},
      {S::SignedOutLocally,
       {{kBody, form({"Signed out on this computer. The server couldn\u2019t be reached, so other "
                      "sessions may stay signed in until they expire."})}},
       {notice},
       {error},
       {submit},
       {}},
      {S::Dev,
       {{kBody,
         {"Cindral Space / Launcher", "Dev sign-in",
          "Any name is an account on this server. Two launchers can be two accounts.",
          "Account name", "account name", "Sign in"}}},
       {under(kBody, {"dev-name"})},
       {email, error},
       {under(kBody, {"dev-submit"})},
       {}},
      {S::DevInvalid,
       {{kBody,
         {"Cindral Space / Launcher", "Dev sign-in",
          "Any name is an account on this server. Two launchers can be two accounts.",
          "Use 1\u201332 letters, digits, - or _, starting with a letter or digit.", "Account name",
          "Pilot!", "Sign in"}}},
       {error, under(kBody, {"dev-name"})},
       {email},
       {under(kBody, {"dev-submit"})},
       {}},
      {S::Home,
       {{kStatus, kStatusOnline}, {kUpdates, kUpToDate}, {kPlay, kPlayReady}},
       {news_list, select},
       {under(kNews, {"no-news"}), under(kPlay, {"code"})},
       {launch, enter_code, sign_out},
       {}},
      {S::HomeOffline,
       {{kStatus, {"Server", "Offline", "Server build", "\u2014", "Installed build", "9f2c41d"}},
        {kUpdates,
         {"Updates", "Couldn\u2019t check for updates. The update server isn\u2019t answering.",
          "Check again"}},
        {kPlay,
         {"Dev", "Enter access code", "Server offline",
          "The server isn\u2019t answering. Launch opens when it is back."}},
        {under(kNews, {"no-news"}),
         {"Nothing here yet", "Posts appear here when the server publishes them."}}},
       {},
       {news_list},
       {under(kUpdates, {"check-again"})},
       {launch}},
      {S::UpdateOffered,
       {{kStatus, kStatusOffered},
        {kUpdates,
         {"Updates", "Build 9f2c41d is ready", "486 MB in 312 files.", "Download", "Not now"}},
        {kPlay, kPlayUpdate}},
       {},
       {},
       {download, not_now},
       {launch}},
      {S::UpdateDownloading,
       {{kUpdates,
         {"Updates", "Updating to build 9f2c41d", "174 MB of 486 MB \u00b7 87 of 312 files", "36%",
          "19 MB/s \u00b7 16 s left", "Cancel",
          "Cancel keeps what has arrived for the next download."}},
        {kPlay, kPlayUpdate}},
       {under(kUpdates, {"progress"})},
       {download},
       {under(kUpdates, {"pace", "cancel"})},
       {launch, sign_out}},
      {S::UpdateDeclined,
       {{kUpdates,
         {"Updates",
          "You put off build 9f2c41d. The server only lets the current build in, so you need it "
          "to play.",
          "Download 486 MB"}},
        {kPlay, kPlayUpdate}},
       {under(kUpdates, {"declined"})},
       {not_now},
       {under(kUpdates, {"download"})},
       {launch}},
      {S::UpdateFailed,
       {{kUpdates,
         {"Updates", "Updating to build 9f2c41d",
          "The download didn't finish. cooked/core/terrain-0804.mesh after 3 tries: HTTP 503. "
          "What arrived is kept.",
          "Try again", "Not now"}},
        {kPlay, kPlayUpdate}},
       {under(kUpdates, {"update-error"})},
       {under(kUpdates, {"progress"})},
       {under(kUpdates, {"error-actions", "retry"}), under(kUpdates, {"error-actions", "dismiss"})},
       {launch}},
      {S::LauncherUpdate,
       {{kUpdates,
         {"Updates", "Launcher update ready",
          "9.8 MB. The launcher restarts once it is in, and you stay signed in.", "Download",
          "Not now"}},
        {kPlay, kPlayUpdate}},
       {},
       {},
       {download},
       {launch}},
      {S::BranchLive,
       {{kStatus, kStatusNoServer},
        {kUpdates, kNothingToInstall},
        {kPlay, {"Enter access code", "Not available yet"}}},
       {},
       {select, under(kPlay, {"code"})},
       {enter_code},
       {launch}},
      {S::BranchOpen,
       {{kStatus, kStatusOnline},
        {kUpdates, kUpToDate},
        {kPlay,
         {"Dev", "Live (not available yet)", "Dev", "Enter access code", "Launch",
          "Starts build 9f2c41d on dev.cindral.example"}}},
       {select},
       {},
       {launch},
       {}},
      {S::CodeEntry,
       {{kStatus, kStatusNoServer},
        {kPlay, {"Access code", "K7QM-4TRZ", "Redeem", "Cancel", "Not available yet"}}},
       {under(kPlay, {"code"})},
       {enter_code, select},
       {under(kPlay, {"code-actions", "redeem"}), under(kPlay, {"code-actions", "cancel-code"})},
       {launch}},
      {S::CodeRejected,
       {{kPlay,
         {"Access code", "K7QM-4TRZ", "That access code has been used up. Ask for a new one.",
          "Redeem", "Cancel", "Not available yet"}}},
       {under(kPlay, {"code"})},
       {enter_code},
       {under(kPlay, {"code-actions", "redeem"})},
       {launch}},
      {S::CodeAccepted,
       {{kPlay,
         {"Dev", "Code accepted. Dev is open to you.", "Enter access code", "Launch",
          "Starts build 9f2c41d on dev.cindral.example"}}},
       {under(kPlay, {"code-accepted"})},
       {under(kPlay, {"code"})},
       {launch, enter_code},
       {}},
      {S::TermsNew,
       {{kTerms, join({"Cindral Space / Account", "Accept the terms",
                       "One step before you play: agree to the terms of play.",
                       "Region: AU, as your device reports it"},
                      kTermsText)},
        {kPlay, {"Dev", "Enter access code", "Launch", "Accept the terms to play."}}},
       {under(kTerms, {"agree"})},
       {kNews},
       {under(kTerms, {"agree"})},
       {accept, launch}},
      {S::TermsStale,
       {{kTerms, join({"Cindral Space / Account", "The terms have changed",
                       "Read and agree to the new terms of play to keep playing. Your pilot and "
                       "progress are untouched."},
                      kTermsText)}},
       {},
       {kNews},
       {accept},
       {launch}},
      {S::TermsError,
       {{kTerms,
         {"Cindral Space / Account", "Couldn\u2019t check your account",
          "The branch server has to confirm your account before you can play.",
          "Couldn\u2019t reach the branch server. Check your connection and try again.",
          "Check again"}},
        {kPlay,
         {"Dev", "Enter access code", "Launch",
          "Couldn\u2019t check your account. Play opens when it has."}}},
       {under(kTerms, {"terms-error"})},
       {kNews, accept},
       {under(kTerms, {"check-terms"})},
       {launch}},
  };
}

TEST(PreviewScreens, TheTableFollowsTheStates) {
  const std::vector<Row> table = rows();
  ASSERT_EQ(table.size(), PreviewState::kCount);
  for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table[i].state, i);
}

// One case per state, each on a fresh app and UI, so that each runs (and is timed) alone.
// The parameter is the state's number (a number, so that the case lists print it as one).
class PreviewScreen : public ::testing::TestWithParam<std::size_t> {
 protected:
  static PreviewState state() { return static_cast<PreviewState::Value>(GetParam()); }
};
// The home screen's states.
class PreviewHomeScreen : public PreviewScreen {};

std::vector<std::size_t> states_from(PreviewState::Value first) {
  std::vector<std::size_t> out;
  for (std::size_t v = first; v < PreviewState::kCount; ++v) out.push_back(v);
  return out;
}

std::string case_name(const ::testing::TestParamInfo<std::size_t>& info) {
  std::string name(PreviewState(static_cast<PreviewState::Value>(info.param)).name());
  std::erase(name, '-');
  return name;
}

TEST_P(PreviewScreen, ShowsItsScreen) {
  const std::vector<Row> table = rows();
  ASSERT_EQ(table.size(), PreviewState::kCount);
  const Row& row = table[GetParam()];
  ASSERT_EQ(row.state, GetParam()) << "the table follows the states' order";
  const PreviewState state = this->state();
  auto jobs = std::make_shared<JobRecorder>();
  auto h = harness_of(state, jobs);
  const bool home = state.value() >= PreviewState::Home;
  EXPECT_EQ(h->has({"home"}), home);
  EXPECT_EQ(h->has({"launcher"}), !home);
  // Every state carries the build line: the sign-in panel's foot, or the home footer.
  const Texts build_line = {"Launcher 0.1.0 \u00b7 test"};
  if (home) {
    EXPECT_EQ(h->texts({"home", "footer"}), build_line);
    EXPECT_EQ(h->texts({"home", "top", "account"}),
              (Texts{"pilot@example.com", "Sign out everywhere"}));
  } else {
    EXPECT_TRUE(h->has({"launcher", "feature", "image"}));
  }
  for (const auto& [path, texts] : row.texts)
    EXPECT_EQ(h->texts(path), texts) << Harness::describe(path);
  for (const KeyPath& path : row.present) EXPECT_TRUE(h->has(path)) << Harness::describe(path);
  for (const KeyPath& path : row.absent) EXPECT_FALSE(h->has(path)) << Harness::describe(path);
  for (const KeyPath& path : row.enabled)
    EXPECT_TRUE(h->takes_clicks(path)) << Harness::describe(path);
  for (const KeyPath& path : row.disabled) {
    EXPECT_TRUE(h->has(path)) << Harness::describe(path);
    EXPECT_FALSE(h->takes_clicks(path)) << Harness::describe(path);
  }
  // No field holds the focus, so a still shows every field at rest.
  EXPECT_EQ(h->ui().interaction().focused, std::nullopt);
  // Of the sign-in screens only the Google wait's spinner keeps rebuilding by itself (on the
  // home screen the online server's dot pulses); only the download asks the app for frames.
  if (!home) {
    EXPECT_EQ(h->frame(), state == PreviewState::GoogleWaiting);
  }
  EXPECT_EQ(h->app().needs_frame(), state == PreviewState::UpdateDownloading);
  EXPECT_EQ(jobs->take(), Texts{});
}

TEST_P(PreviewHomeScreen, EveryFourthThumbnailIsMissingWhereTheNewsShows) {
  const PreviewState state = this->state();
  auto h = harness_of(state, std::make_shared<JobRecorder>(), true);
  const auto& feed = h->app().feed;
  if (!h->has(kNewsContent)) {
    // The terms column stands in the news' place, or the offline home has no news.
    EXPECT_TRUE(h->has(kTerms) || feed.empty());
    return;
  }
  const qm_ui::NodeId content = h->id_of(kNewsContent);
  std::vector<std::size_t> without;
  std::size_t pictures = 0;
  std::size_t with_address = 0;
  for (std::size_t i = 0; i < feed.size(); ++i) {
    const qm_ui::NodeId item = qm_ui::node_id_keyed(content, "news-item", i);
    const qm_ui::NodeId frame = qm_ui::node_id(item, "thumbnail");
    ASSERT_NE(h->find(frame), nullptr) << i;
    const bool picture = h->find(qm_ui::node_id(frame, "image")) != nullptr;
    if (!feed[i].thumbnail) {
      EXPECT_FALSE(picture) << i;
      continue;
    }
    ++with_address;
    if (picture)
      ++pictures;
    else
      without.push_back(with_address);
  }
  EXPECT_EQ(with_address, 20u);
  EXPECT_EQ(pictures, 15u);
  EXPECT_EQ(without, (std::vector<std::size_t>{4, 8, 12, 16, 20}));
}

TEST_P(PreviewScreen, NoClickStartsAJobOrClosesTheWindow) {
  const PreviewState state = this->state();
  auto jobs = std::make_shared<JobRecorder>();
  auto h = harness_of(state, jobs, true);
  std::vector<qm_ui::NodeId> clickable;
  for (const qm_ui::Node& n : qm_ui::UiProbe::nodes(h->ui()))
    if (n.hit.click) clickable.push_back(n.id);
  ASSERT_FALSE(clickable.empty());
  std::size_t clicked = 0;
  std::size_t links = 0;
  // One after another on the same window, last node first (the news filters, which empty the
  // list, come after the links that way); a click may open a list or a form, and controls
  // that have gone are skipped.
  for (auto it = clickable.rbegin(); it != clickable.rend(); ++it) {
    const qm_ui::NodeId id = *it;
    if (!h->find(id)) continue;
    const qm_ui::UiRect r = h->rect(id);
    // Scrolled out of the news list's view: not clickable there.
    if (r.y + r.height / 2 >= Harness::kView.height) continue;
    h->click(id);
    h->settle();
    ++clicked;
    EXPECT_FALSE(h->app().wants_close());
    for (const std::string& start : jobs->take()) {
      EXPECT_TRUE(start.starts_with("open_link url=https://www.cindral.example/news/")) << start;
      ++links;
    }
  }
  EXPECT_GT(clicked, 0u);
  // The news links in view were clicked and recorded as links to open.
  if (state == PreviewState::Home) {
    EXPECT_GT(links, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(States, PreviewScreen,
                         ::testing::ValuesIn(states_from(PreviewState::SignIn)), case_name);
INSTANTIATE_TEST_SUITE_P(States, PreviewHomeScreen,
                         ::testing::ValuesIn(states_from(PreviewState::Home)), case_name);

}  // namespace
}  // namespace qm_launcher::testing
