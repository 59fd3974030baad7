// The sign-in screen through the UI-tree harness: the panel's contents by mode, the notices,
// and the forms' actions.
#include <gtest/gtest.h>

#include "launcher/app/tests/harness.hpp"
#include "launcher/screen/screen.hpp"

namespace qm_launcher::testing {
namespace {

using Lines = std::vector<std::string>;
namespace key_code = qm_engine::key;

const KeyPath kPanel{"launcher", "panel"};
const KeyPath kBody{"launcher", "panel", "body"};

KeyPath in_body(std::initializer_list<std::string_view> rest) {
  KeyPath p = kBody;
  p.insert(p.end(), rest.begin(), rest.end());
  return p;
}

const KeyPath kEmail = in_body({"email"});
const KeyPath kPassword = in_body({"password"});
const KeyPath kSubmit = in_body({"submit"});
const KeyPath kForgot = in_body({"links", "forgot-box", "forgot"});
const KeyPath kSwitch = in_body({"links", "switch-box", "switch"});
const KeyPath kGoogle = in_body({"google"});
const KeyPath kDevName = in_body({"dev-name"});
const KeyPath kDevSubmit = in_body({"dev-submit"});
const KeyPath kCancelGoogle = in_body({"cancel-google"});
const KeyPath kRetry = in_body({"retry"});

const std::string kIntro = "Your pilot and progress live on the server, tied to your account.";

// ---------------------------------------------------------------- the panel by mode
struct PanelCase {
  std::string name;
  std::uint8_t mode;
  bool dev;
  bool create;
  Lines texts;
  std::vector<KeyPath> clickable;
  std::vector<KeyPath> not_clickable;
  std::vector<KeyPath> spinning;
  std::vector<KeyPath> absent;
};
void PrintTo(const PanelCase& c, std::ostream* os) { *os << c.name; }

const Lines kForm = {"Cindral Space / Launcher",
                     "Sign in to play",
                     kIntro,
                     "Email",
                     "pilot@example.com",
                     "Password",
                     "Sign in",
                     "Forgot password?",
                     "Create account",
                     "or",
                     "Sign in with Google"};
const Lines kCreateForm = {"Cindral Space / Launcher",
                           "Create account",
                           kIntro,
                           "Email",
                           "pilot@example.com",
                           "Password",
                           "Create account",
                           "I have an account",
                           "or",
                           "Sign in with Google"};
const Lines kDevForm = {"Cindral Space / Launcher",
                        "Dev sign-in",
                        "Any name is an account on this server. Two launchers can be two accounts.",
                        "Account name",
                        "account name",
                        "Sign in"};
const Lines kRestoringTexts = {"Cindral Space / Launcher", "Signing you in",
                               "Checking your saved sign-in"};

std::vector<PanelCase> panel_cases() {
  const std::vector<KeyPath> form = {kEmail, kPassword, kSubmit, kForgot, kSwitch, kGoogle};
  return {
      {"Idle", kIdle, false, false, kForm, form, {}, {}, {}},
      {"IdleCreatingAnAccount",
       kIdle,
       false,
       true,
       kCreateForm,
       {kEmail, kPassword, kSubmit, kSwitch, kGoogle},
       {},
       {},
       {kForgot, in_body({"links", "forgot-box"})}},
      {"SigningIn", kSigningIn, false, false, kForm, {}, form, {kSubmit}, {}},
      {"SigningUp",
       kSigningIn,
       false,
       true,
       kCreateForm,
       {},
       {kSubmit, kSwitch},
       {kSubmit},
       {kForgot}},
      {"SendingTheResetMail", kSendingReset, false, false, kForm, {}, form, {kForgot}, {}},
      {"SigningOut", kSigningOut, false, false, kForm, {}, form, {}, {}},
      {"Restoring", kRestoring, false, false, kRestoringTexts, {}, {}, {}, {kEmail, kGoogle}},
      {"RestoringWithDevelopmentAccounts",
       kRestoring,
       true,
       false,
       kRestoringTexts,
       {},
       {},
       {},
       {kDevName}},
      {"WaitingForGoogle",
       kWaitingForGoogle,
       false,
       false,
       {"Cindral Space / Launcher", "Continue in your browser",
        "Google sign-in opened in your browser. Finish there and you\u2019ll come back here.",
        "Waiting for Google \u00b7 up to two minutes", "Cancel"},
       {kCancelGoogle},
       {},
       {},
       {kEmail}},
      {"DevelopmentForm", kIdle, true, false, kDevForm, {kDevName, kDevSubmit}, {}, {}, {kEmail}},
      {"DevelopmentFormSigningIn",
       kSigningIn,
       true,
       false,
       kDevForm,
       {},
       {kDevName, kDevSubmit},
       {},
       {}},
  };
}

class SignInPanel : public ::testing::TestWithParam<PanelCase> {};

TEST_P(SignInPanel, ShowsItsContentTextsAndControls) {
  const PanelCase& c = GetParam();
  Harness h(false, c.dev);
  h.app().sign_in_mode = c.mode;
  h.app().create_account = c.create;
  h.frame();
  EXPECT_EQ(h.texts(kBody), c.texts);
  for (const auto& p : c.clickable)
    EXPECT_TRUE(h.takes_clicks(p)) << Harness::describe(p) << " should take clicks";
  for (const auto& p : c.not_clickable) {
    EXPECT_TRUE(h.has(p)) << Harness::describe(p);
    EXPECT_FALSE(h.takes_clicks(p)) << Harness::describe(p) << " should take no clicks";
  }
  for (const auto& p : {kSubmit, kForgot, kSwitch, kGoogle, kDevSubmit, kCancelGoogle}) {
    const bool want = std::find(c.spinning.begin(), c.spinning.end(), p) != c.spinning.end();
    EXPECT_EQ(h.spinning(p), want) << Harness::describe(p);
  }
  for (const auto& p : c.absent) EXPECT_FALSE(h.has(p)) << Harness::describe(p);
  // The panel: top spacer, body, bottom spacer, then the build line.
  const auto texts = h.texts(kPanel);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "Launcher 0.1.0 \u00b7 test");
  const qm_ui::Node* panel = h.find(kPanel);
  ASSERT_NE(panel, nullptr);
  ASSERT_EQ(panel->children.size(), 4u);
  EXPECT_EQ(qm_ui::UiProbe::nodes(h.ui())[panel->children[0]].id,
            h.id_of({"launcher", "panel", "top"}));
  EXPECT_EQ(qm_ui::UiProbe::nodes(h.ui())[panel->children[2]].id,
            h.id_of({"launcher", "panel", "bottom"}));
}

INSTANTIATE_TEST_SUITE_P(Modes, SignInPanel, ::testing::ValuesIn(panel_cases()),
                         [](const auto& p) { return p.param.name; });

TEST(SignInPanel, LaysOutBesideTheArtAtTheRightEdge) {
  Harness h;
  h.app().sign_in_mode = kIdle;
  h.frame();
  const auto panel = h.rect(kPanel);
  EXPECT_EQ(panel.width, 460);
  EXPECT_EQ(panel.height, 720);
  EXPECT_EQ(panel.x + panel.width, 1280);
  const auto art = h.rect({"launcher", "feature"});
  EXPECT_EQ(art.x, 0);
  EXPECT_EQ(art.width, 1280 - 460);
  const qm_ui::Node* p = h.find(kPanel);
  ASSERT_TRUE(p->style.left_rule);
  EXPECT_EQ(p->style.left_rule->colour, qm_ui::hex_rgba(0x1D2C47));
}

// ---------------------------------------------------------------- notices
TEST(SignInNotices, ShowInOrderAndHideTheIntroduction) {
  struct Case {
    std::string name;
    bool offline;
    std::optional<std::string> error;
    std::optional<std::string> notice;
    std::uint8_t tone;
    Lines shown;  // the texts between the heading and the e-mail field
    qm_ui::Rgba notice_rule;
  };
  const std::string offline = "Couldn\u2019t reach the sign-in service. Check your connection.";
  const std::string reset = "If that email has an account, a reset link is on its way.";
  const qm_ui::Theme th;
  const Case cases[] = {
      {"none", false, {}, {}, 1, {kIntro}, {}},
      {"offline", true, {}, {}, 1, {offline, "Try again"}, {}},
      {"error",
       false,
       "That email and password don\u2019t match.",
       {},
       1,
       {"That email and password don\u2019t match."},
       {}},
      {"success notice", false, {}, reset, 1, {reset}, th.good},
      {"warning notice",
       false,
       {},
       "Signed out on this computer.",
       2,
       {"Signed out on this computer."},
       th.warm},
      {"all three", true, "E.", "N.", 3, {offline, "Try again", "E.", "N."}, th.danger},
  };
  for (const Case& c : cases) {
    Harness h;
    h.app().service_unreachable = c.offline;
    h.app().error = c.error;
    h.app().notice = c.notice;
    h.app().notice_tone = c.tone;
    h.frame();
    Lines texts = h.texts(kBody);
    ASSERT_GE(texts.size(), 3u) << c.name;
    const auto email = std::find(texts.begin(), texts.end(), "Email");
    EXPECT_EQ(Lines(texts.begin() + 2, email), c.shown) << c.name;
    // Each notice is its own keyed node, in this order.
    std::vector<std::size_t> order;
    for (auto key : {"offline", "retry", "error", "notice"})
      if (auto i = h.index_of(in_body({key}))) order.push_back(*i);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << c.name;
    EXPECT_EQ(h.takes_clicks(kRetry), c.offline) << c.name;
    if (c.notice) {
      const qm_ui::Node* n = h.find(in_body({"notice"}));
      ASSERT_TRUE(n && n->style.left_rule) << c.name;
      EXPECT_EQ(n->style.left_rule->colour, c.notice_rule) << c.name;
    }
  }
}

TEST(SignInNotices, TheIntroductionReturnsWhenAllAreCleared) {
  Harness h;
  h.app().error = "E.";
  h.frame();
  const auto before = h.texts(kBody);
  EXPECT_EQ(std::count(before.begin(), before.end(), kIntro), 0);
  h.app().error.reset();
  h.app().note_change();
  h.frame();
  const auto texts = h.texts(kBody);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), kIntro), 1);
}

// ---------------------------------------------------------------- the forms' actions
TEST(SignInForm, EnterInThePasswordFieldSignsInAsTheButtonDoes) {
  for (bool create : {false, true}) {
    for (bool by_button : {false, true}) {
      Harness h;
      h.app().create_account = create;
      h.frame();
      EXPECT_TRUE(h.focused(kEmail));
      h.type("pilot@example.com");
      h.frame();
      h.focus(kPassword);
      h.type("hunter22");
      h.frame();
      EXPECT_EQ(h.app().password, "hunter22");
      if (by_button)
        h.click(kSubmit);
      else
        h.key(key_code::Enter);
      h.frame();
      const std::string line = std::string("sign_in email=pilot@example.com password=hunter22 ") +
                               (create ? "create=true" : "create=false");
      EXPECT_EQ(h.jobs().take(), Lines{line}) << by_button;
      EXPECT_EQ(h.app().password, "");
      EXPECT_EQ(h.app().sign_in_mode, kSigningIn);
      // The next frame shows the work: the main button spins.
      h.frame();
      EXPECT_TRUE(h.spinning(kSubmit));
    }
  }
}

TEST(SignInForm, EnterWhileBusyDoesNothing) {
  Harness h;
  h.app().email = "pilot@example.com";
  h.app().password = "hunter22";
  h.app().sign_in_mode = kSendingReset;
  h.frame();
  h.focus(kPassword);
  h.key(key_code::Enter);
  h.frame();
  h.focus(kEmail);
  h.key(key_code::Enter);
  h.frame();
  EXPECT_TRUE(h.jobs().take().empty());
  EXPECT_EQ(h.app().password, "hunter22");
  EXPECT_EQ(h.app().sign_in_mode, kSendingReset);
}

TEST(SignInForm, SwitchingModesClearsTheMessagesAndKeepsTheTexts) {
  Harness h;
  h.app().email = "pilot@example.com";
  h.app().password = "hunter22";
  h.app().error = "E.";
  h.app().notice = "N.";
  h.frame();
  h.click(kSwitch);
  h.frame();
  EXPECT_TRUE(h.app().create_account);
  EXPECT_FALSE(h.app().error);
  EXPECT_FALSE(h.app().notice);
  EXPECT_EQ(h.app().email, "pilot@example.com");
  EXPECT_EQ(h.app().password, "hunter22");
  // Shown on the next frame without further input.
  EXPECT_TRUE(h.frame());
  EXPECT_EQ(h.texts(kBody)[1], "Create account");
  h.click(kSwitch);
  h.frame();
  EXPECT_FALSE(h.app().create_account);
  EXPECT_TRUE(h.jobs().take().empty());
}

TEST(SignInForm, FocusGoesToTheFirstFieldOnceUntilSignOut) {
  Harness h;
  h.frame();
  EXPECT_TRUE(h.focused(kEmail));
  EXPECT_TRUE(h.app().focus_given);
  h.focus(kPassword);
  h.frame();
  h.frame(1);
  EXPECT_TRUE(h.focused(kPassword));
  // A sign-out hands the focus to the form again.
  h.app().inbox->post(jobs::SignedIn{dev_account()});
  h.frame();
  h.app().inbox->post(jobs::SignedOut{true});
  h.frame();
  EXPECT_TRUE(h.focused(kEmail));
}

TEST(SignInForm, TheDevelopmentFormsEnterSignsIn) {
  Harness h(false, true);
  h.frame();
  EXPECT_TRUE(h.focused(kDevName));
  h.type("alice");
  h.key(key_code::Enter);
  h.frame();
  EXPECT_EQ(h.jobs().take(), Lines{"dev_sign_in name=alice"});
  EXPECT_EQ(h.app().sign_in_mode, kSigningIn);
}

TEST(SignInForm, ForgotPasswordSendsTheResetMailForTheTypedAddress) {
  Harness h;
  h.app().email = "pilot@example.com";
  h.app().error = "E.";
  h.frame();
  h.click(kForgot);
  h.frame();
  EXPECT_EQ(h.jobs().take(), Lines{"reset_password email=pilot@example.com"});
  EXPECT_EQ(h.app().sign_in_mode, kSendingReset);
  EXPECT_FALSE(h.app().error);
  EXPECT_TRUE(h.frame());
  EXPECT_TRUE(h.spinning(kForgot));
  EXPECT_FALSE(h.spinning(kSubmit));
}

TEST(SignInForm, GoogleStartsWithAFreshCancelFlag) {
  Harness h;
  auto old = std::make_shared<std::atomic<bool>>(true);
  h.app().google_cancel = old;
  h.frame();
  h.click(kGoogle);
  h.frame();
  EXPECT_EQ(h.jobs().take(), Lines{"google_sign_in page=https://dev.example/auth/desktop"});
  EXPECT_EQ(h.app().sign_in_mode, kWaitingForGoogle);
  ASSERT_TRUE(h.app().google_cancel);
  EXPECT_NE(h.app().google_cancel, old);
  EXPECT_FALSE(h.app().google_cancel->load());
  EXPECT_EQ(h.jobs().google_cancel, h.app().google_cancel);
  EXPECT_TRUE(h.frame());
  EXPECT_EQ(h.texts(kBody)[1], "Continue in your browser");
}

TEST(SignInForm, WithoutAnAccountContextNothingStarts) {
  Harness h(true);
  h.app().email = "pilot@example.com";
  h.frame();
  for (const auto& p : {kSubmit, kForgot, kGoogle}) {
    h.click(p);
    h.frame();
    EXPECT_EQ(h.app().sign_in_mode, kIdle) << Harness::describe(p);
  }
  EXPECT_TRUE(h.jobs().take().empty());
  Harness dev(true, true);
  dev.app().dev_name = "alice";
  dev.frame();
  dev.click(kDevSubmit);
  dev.frame();
  EXPECT_EQ(dev.app().sign_in_mode, kIdle);
  EXPECT_TRUE(dev.jobs().take().empty());
}

TEST(GoogleWaiting, CancelSetsTheFlagAndTheViewStays) {
  Harness h;
  h.app().sign_in_mode = kWaitingForGoogle;
  h.app().google_cancel = std::make_shared<std::atomic<bool>>(false);
  h.frame();
  h.click(kCancelGoogle);
  h.frame();
  EXPECT_TRUE(h.app().google_cancel->load());
  EXPECT_EQ(h.app().sign_in_mode, kWaitingForGoogle);
  h.frame();
  EXPECT_EQ(h.texts(kBody)[1], "Continue in your browser");
  // Without a flag the button does nothing.
  h.app().google_cancel.reset();
  h.click(kCancelGoogle);
  h.frame();
  EXPECT_FALSE(h.app().google_cancel);
  EXPECT_EQ(h.app().sign_in_mode, kWaitingForGoogle);
  EXPECT_TRUE(h.jobs().take().empty());
}

TEST(SignInNotices, TryAgainStartsTheRestore) {
  Harness h;
  h.app().service_unreachable = true;
  h.frame();
  h.click(kRetry);
  h.frame();
  EXPECT_EQ(h.jobs().take(), Lines{"restore"});
  EXPECT_EQ(h.app().sign_in_mode, kRestoring);
  EXPECT_FALSE(h.app().service_unreachable);
  EXPECT_TRUE(h.frame());
  EXPECT_EQ(h.texts(kBody), kRestoringTexts);
}

}  // namespace
}  // namespace qm_launcher::testing
