// The home screen's frame through the UI-tree harness: header, account label, sign-out
// button, the main area's first child, the server status card, the footer; and the feature
// panel of the signed-out screen.
#include <gtest/gtest.h>

#include "launcher/app/tests/harness.hpp"
#include "launcher/screen/art.hpp"
#include "launcher/screen/screen.hpp"

namespace qm_launcher::testing {
namespace {

using Lines = std::vector<std::string>;

const KeyPath kAccount{"home", "top", "account"};
const KeyPath kSignOut{"home", "top", "account", "sign-out"};
const KeyPath kMain{"home", "main"};
const KeyPath kStatus{"home", "main", "side", "status"};

// Signed in on Dev (open), which has a server.
void signed_in(Harness& h) {
  LauncherApp& a = h.app();
  a.account = dev_account();
  a.branch = "dev";
  a.branch_status = {branch::BranchStatus::Unconfirmed, branch::BranchStatus::Open};
  a.update_branch = 1;
}

TEST(Header, TheBadgeKeepsThePicturesProportionAt44High) {
  Harness h;
  signed_in(h);
  h.frame();
  const qm_ui::Node* badge = h.find({"home", "top", "brand", "badge"});
  ASSERT_NE(badge, nullptr);
  EXPECT_EQ(badge->layout.size.width, qm_ui::layout::Length::points(40.90625f));
  EXPECT_EQ(badge->layout.size.height, qm_ui::layout::Length::points(44));
  const auto* image = std::get_if<qm_ui::content::Image>(&badge->content);
  ASSERT_NE(image, nullptr);
  EXPECT_TRUE(image->contain);
  ASSERT_LT(image->slot, h.ui().images().sizes().size());
  EXPECT_EQ(h.ui().images().sizes()[image->slot],
            (std::pair<std::uint32_t, std::uint32_t>{119, 128}));
  // Laid out whole pixels: 40.90625 rounds to 41.
  const auto r = h.rect({"home", "top", "brand", "badge"});
  EXPECT_EQ(r.width, 41);
  EXPECT_EQ(r.height, 44);
  const qm_ui::Node* top = h.find({"home", "top"});
  ASSERT_TRUE(top->style.bottom_rule);
  EXPECT_EQ(top->style.bottom_rule->colour, qm_ui::hex_rgba(0x1D2C47));
  EXPECT_EQ(top->style.fill, qm_ui::Fill(qm_ui::fill::Solid{qm_ui::hex_rgba(0x0C1322)}));
}

TEST(Header, TheAccountLabel) {
  struct Case {
    std::optional<account::SignedInAccount> who;
    std::string label;
  };
  const Case cases[] = {
      {dev_account("wing-7"), "wing-7"},
      {identity_account("u-123", "pilot@example.com"), "pilot@example.com"},
      {identity_account("u-123", std::nullopt), "u-123"},
      {std::nullopt, ""},
  };
  for (const Case& c : cases) {
    Harness h;
    signed_in(h);
    h.app().account = c.who;
    EXPECT_EQ(screen::account_label(h.app()), c.label);
    if (!c.who) continue;
    h.frame();
    EXPECT_EQ(h.texts(kAccount), (Lines{c.label, "Sign out everywhere"}));
  }
}

TEST(Header, TheSignOutButton) {
  struct Case {
    std::string name;
    std::function<void(LauncherApp&)> set;
    bool clickable;
    bool busy;
  };
  const Case cases[] = {
      {"idle", [](LauncherApp&) {}, true, false},
      {"signing out", [](LauncherApp& a) { a.sign_in_mode = kSigningOut; }, false, true},
      {"another sign-in job", [](LauncherApp& a) { a.sign_in_mode = kSigningIn; }, false, false},
      {"an install runs",
       [](LauncherApp& a) {
         a.install = InstallState{.error = {}, .progress = nullptr, .kind = InstallKind::Game};
       },
       false, false},
      {"an install failed",
       [](LauncherApp& a) {
         a.install = InstallState{.error = "x", .progress = nullptr, .kind = InstallKind::Game};
       },
       false, false},
      {"a play runs", [](LauncherApp& a) { a.playing = true; }, false, false},
  };
  for (const Case& c : cases) {
    Harness h;
    signed_in(h);
    c.set(h.app());
    h.frame();
    EXPECT_EQ(h.takes_clicks(kSignOut), c.clickable) << c.name;
    EXPECT_EQ(h.spinning(kSignOut), c.busy) << c.name;
  }
}

TEST(Header, AClickOnSignOutShowsOnTheVeryNextFrame) {
  Harness h;
  signed_in(h);
  h.settle();
  h.jobs().take();
  h.click(kSignOut);
  EXPECT_TRUE(h.frame());  // the click's frame runs the action after building
  EXPECT_EQ(h.jobs().take(), Lines{"sign_out"});
  EXPECT_EQ(h.app().sign_in_mode, kSigningOut);
  EXPECT_FALSE(h.spinning(kSignOut));
  // No further input: the app asks for the frame that shows it.
  EXPECT_TRUE(h.frame());
  EXPECT_TRUE(h.spinning(kSignOut));
}

TEST(MainArea, ShowsTermsOrNewsByTheAccountState) {
  struct Case {
    std::uint8_t state;
    std::optional<std::string> error;
    std::string_view first;
  };
  const Case cases[] = {
      {0, {}, "terms-column"},  {1, {}, "terms-column"},     {2, {}, "news-column"},
      {255, {}, "news-column"}, {255, "E.", "terms-column"}, {2, "E.", "news-column"},
  };
  for (const Case& c : cases) {
    Harness h;
    signed_in(h);
    h.frame();
    h.app().account_state = c.state;
    h.app().account_error = c.error;
    h.app().note_change();
    h.frame();
    const qm_ui::Node* main = h.find(kMain);
    ASSERT_NE(main, nullptr);
    ASSERT_EQ(main->children.size(), 2u);
    EXPECT_EQ(qm_ui::UiProbe::nodes(h.ui())[main->children[0]].id,
              h.id_of({"home", "main", c.first}))
        << int(c.state) << " " << c.error.value_or("-");
    EXPECT_EQ(qm_ui::UiProbe::nodes(h.ui())[main->children[1]].id,
              h.id_of({"home", "main", "side"}));
  }
}

TEST(MainArea, TheSideColumnsCardsInOrder) {
  Harness h;
  signed_in(h);
  h.frame();
  const qm_ui::Node* side = h.find({"home", "main", "side"});
  ASSERT_NE(side, nullptr);
  std::vector<qm_ui::NodeId> ids;
  for (auto c : side->children) ids.push_back(qm_ui::UiProbe::nodes(h.ui())[c].id);
  const KeyPath s{"home", "main", "side"};
  auto child = [&](std::string_view k) {
    KeyPath p = s;
    p.push_back(k);
    return h.id_of(p);
  };
  EXPECT_EQ(ids, (std::vector<qm_ui::NodeId>{child("status"), child("updates"), child("spacer"),
                                             child("play")}));
  EXPECT_EQ(h.rect(s).width, 380);
  EXPECT_EQ(h.texts({"home", "footer"}), Lines{"Launcher 0.1.0 \u00b7 test"});
}

// ---------------------------------------------------------------- status card
update::UpdateCheck health(std::optional<std::optional<std::string>> answer,
                           std::optional<std::string> installed) {
  update::UpdateCheck c = checked("b9", std::move(installed));
  c.health = std::move(answer);
  return c;
}

TEST(StatusCard, ByServerState) {
  const qm_ui::Theme th;
  struct Case {
    std::string name;
    std::function<void(LauncherApp&)> set;
    Lines texts;
    qm_ui::Rgba dot;
    bool pulse;
  };
  const std::string build = "9f2c41d7e0b35a6c8d14f0e2b7a9c3d5e6f70812";
  const Case cases[] = {
      {"no server",
       [](LauncherApp& a) {
         a.branch = "live";
         a.update_branch = 0;
       },
       {"Server", "Not available yet", "Server build", "\u2014", "Installed build",
        "not installed"},
       th.accent,
       false},
      {"checking",
       [](LauncherApp& a) { a.update.reset(); },
       {"Server", "Checking", "Server build", "\u2014", "Installed build", "not installed"},
       th.accent,
       false},
      {"offline",
       [](LauncherApp& a) { a.update = health(std::nullopt, "b1"); },
       {"Server", "Offline", "Server build", "\u2014", "Installed build", "b1"},
       th.danger,
       false},
      {"online with a build",
       [&](LauncherApp& a) { a.update = health(std::optional<std::string>(build), build); },
       {"Server", "Online", "Server build", "9f2c41d", "Installed build", "9f2c41d"},
       th.good,
       true},
      {"online without a build",
       [](LauncherApp& a) { a.update = health(std::optional<std::string>(), std::nullopt); },
       {"Server", "Online", "Server build", "unknown", "Installed build", "not installed"},
       th.good,
       true},
  };
  for (const Case& c : cases) {
    Harness h;
    signed_in(h);
    c.set(h.app());
    h.frame(0.35);  // a pulsing dot is then well into its loop
    EXPECT_EQ(h.texts(kStatus), c.texts) << c.name;
    KeyPath state = kStatus;
    state.push_back("state");
    const qm_ui::Node* row = h.find(state);
    ASSERT_TRUE(row && !row->children.empty()) << c.name;
    const qm_ui::Node& dot = qm_ui::UiProbe::nodes(h.ui())[row->children[0]];
    EXPECT_EQ(dot.style.fill, qm_ui::Fill(qm_ui::fill::Solid{c.dot})) << c.name;
    EXPECT_EQ(dot.style.scale > 1.0f, c.pulse) << c.name;
  }
}

TEST(StatusCard, ShortBuilds) {
  struct Case {
    std::string build;
    std::string shown;
  };
  const Case cases[] = {
      {"abcdefghij", "abcdefg"},
      {"abcdef\xc3\xa9x", "abcdef\xc3\xa9x"},  // the eighth byte is inside a character
      {"abcdefg", "abcdefg"},
      {"ab", "ab"},
  };
  for (const Case& c : cases) {
    Harness h;
    signed_in(h);
    h.app().update = health(std::optional<std::string>(c.build), c.build);
    h.frame();
    const auto texts = h.texts(kStatus);
    ASSERT_EQ(texts.size(), 6u);
    EXPECT_EQ(texts[3], c.shown) << c.build;
    EXPECT_EQ(texts[5], c.shown) << c.build;
  }
}

TEST(StatusCard, HasTheCardLook) {
  Harness h;
  signed_in(h);
  h.frame();
  const qm_ui::Node* card = h.find(kStatus);
  ASSERT_NE(card, nullptr);
  auto with = [](qm_ui::Rgba c, float a) {
    c[3] = a;
    return c;
  };
  EXPECT_EQ(card->style.fill,
            qm_ui::Fill(qm_ui::fill::Linear{180, 0, 1, with(qm_ui::hex_rgba(0x101A2E), 0.7f),
                                            with(qm_ui::hex_rgba(0x0C1322), 0.7f)}));
  ASSERT_TRUE(card->style.border);
  EXPECT_EQ(*card->style.border, (qm_ui::Stroke{qm_ui::hex_rgba(0x1D2C47), 1}));
  EXPECT_EQ(card->style.radius, 3);
  EXPECT_FALSE(card->style.clip);
}

// ---------------------------------------------------------------- the feature panel
TEST(FeaturePanel, ArtShadesAndCaption) {
  Harness h;
  h.app().sign_in_mode = kIdle;
  h.frame();
  const KeyPath f{"launcher", "feature"};
  const qm_ui::Node* panel = h.find(f);
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(panel->style.clip);
  const qm_ui::Node* image = h.find({"launcher", "feature", "image"});
  ASSERT_NE(image, nullptr);
  const auto* content = std::get_if<qm_ui::content::Image>(&image->content);
  ASSERT_NE(content, nullptr);
  EXPECT_FALSE(content->contain);
  EXPECT_EQ(h.ui().images().sizes().at(content->slot),
            (std::pair<std::uint32_t, std::uint32_t>{1104, 828}));
  const auto bg = qm_ui::hex_rgba(0x070B14);
  auto with = [](qm_ui::Rgba c, float a) {
    c[3] = a;
    return c;
  };
  EXPECT_EQ(h.find({"launcher", "feature", "shade-bottom"})->style.fill,
            qm_ui::Fill(qm_ui::fill::Linear{180, 0.45f, 1, with(bg, 0), with(bg, 0.92f)}));
  EXPECT_EQ(h.find({"launcher", "feature", "shade-edge"})->style.fill,
            qm_ui::Fill(qm_ui::fill::Linear{90, 0.72f, 1, with(bg, 0),
                                            with(qm_ui::hex_rgba(0x0C1322), 0.75f)}));
  for (auto key : {"image", "shade-bottom", "shade-edge"}) {
    const auto r = h.rect({"launcher", "feature", key});
    EXPECT_EQ(r.width, 820) << key;
    EXPECT_EQ(r.height, 720) << key;
  }
  EXPECT_EQ(
      h.texts({"launcher", "feature", "caption"}),
      (Lines{"CINDRAL SPACE", "Provisional art", "Native client capture \u00b7 stage 4 reel"}));
  const auto caption = h.rect({"launcher", "feature", "caption"});
  EXPECT_EQ(caption.x, 44);
  EXPECT_EQ(caption.y + caption.height, 720 - 40);
}

TEST(Pictures, EachIsDecodedOncePerWindow) {
  Harness h;
  h.app().sign_in_mode = kIdle;
  h.frame();
  signed_in(h);
  h.app().note_change();
  h.frame();
  h.app().account.reset();
  h.app().note_change();
  h.frame();
  // The feature art and the badge, each under its own name, once.
  EXPECT_EQ(h.ui().images().sizes().size(), 2u);
}

}  // namespace
}  // namespace qm_launcher::testing
