// The window road's start-up without a window: the application built from the command line,
// the window's settings and icon, the fonts, and how an engine failure reads.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "launcher/app/tests/job_recorder.hpp"
#include "launcher/credential_store.hpp"
#include "launcher/screen/art.hpp"
#include "launcher/tests/test_support.hpp"
#include "launcher/window_setup.hpp"
#include "ui/fonts/launcher_fonts.hpp"
#include "ui/text.hpp"

namespace qm_launcher {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

// ---------------------------------------------------------------- settings, icon, fonts

TEST(WindowSettings, TheWindowRoadAndACaptureRun) {
  struct Case {
    qm_engine::PhysicalSize size;
    bool capture;
    qm_engine::FramePacing pacing;
    bool logical;
  };
  const Case cases[] = {
      {kWindowSize, false, {.focused = {0, 0}, .unfocused = {1, 10}}, true},
      {{1920, 1080}, true, {.focused = {0, 0}, .unfocused = {0, 0}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capture ? "capture" : "window");
    qm_engine::EngineConfig config = window_settings(c.size, c.capture);
    EXPECT_EQ(config.title, "Cindral Space");
    EXPECT_EQ(config.size, c.size);
    EXPECT_EQ(config.pacing, c.pacing);
    EXPECT_EQ(config.logical_size, c.logical);
    ASSERT_NE(config.icon, nullptr);
    EXPECT_EQ(config.icon->width, 64u);
    EXPECT_EQ(config.icon->height, 64u);
    // Everything else keeps the engine's defaults.
    qm_engine::EngineConfig defaults;
    EXPECT_EQ(config.run_time, defaults.run_time);
    EXPECT_EQ(config.cores, defaults.cores);
    EXPECT_EQ(config.maximised, defaults.maximised);
    EXPECT_EQ(config.maximised_state, nullptr);
  }
  EXPECT_EQ(kWindowSize, (qm_engine::PhysicalSize{1280, 720}));
}

TEST(WindowIcon, TheEmbeddedPictureDecodesAndOtherBytesGiveNone) {
  auto icon = window_icon();
  ASSERT_NE(icon, nullptr);
  auto decoded = thumbs::decode_png(screen::icon_png());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(icon->rgba, decoded->rgba);
  EXPECT_EQ(icon->rgba.size(), 64u * 64u * 4u);
  // Not every pixel is one colour: the picture is really there.
  bool varied = false;
  for (std::size_t i = 4; i < icon->rgba.size() && !varied; ++i)
    varied = icon->rgba[i] != icon->rgba[i % 4];
  EXPECT_TRUE(varied);

  EXPECT_EQ(window_icon_from(""), nullptr);
  EXPECT_EQ(window_icon_from("\x89PNG\r\n\x1a\n broken"), nullptr);
  std::string truncated(screen::icon_png().substr(0, screen::icon_png().size() / 2));
  EXPECT_EQ(window_icon_from(truncated), nullptr);
}

TEST(LauncherFonts, TheEightFontsInTheirOrder) {
  auto fonts = launcher_fonts();
  ASSERT_NE(fonts, nullptr);
  std::vector<std::string> faces;
  for (std::uint32_t i = 0; i < fonts->font_count(); ++i) {
    qm_ui::FaceInfo info = fonts->face_info(i);
    faces.push_back(fmt::format("{} {}", info.family, info.weight));
  }
  // Each font is its Latin file and, where the family has one, its extended Latin file; the
  // black face names "Orbitron" as its typographic family.
  EXPECT_EQ(fmt::format("{}", fmt::join(faces, ", ")),
            "Orbitron 400, Orbitron 700, Orbitron 900, "
            "Rajdhani 400, Rajdhani 400, Rajdhani SemiBold 600, Rajdhani SemiBold 600, "
            "Rajdhani 700, Rajdhani 700, Space Mono 400, Space Mono 400, "
            "Space Mono 700, Space Mono 700");
  // A fresh text system each time: the renderer owns what it is given.
  EXPECT_NE(launcher_fonts(), fonts);
}

TEST(BuildLine, NamesTheProductionServersHost) {
  EXPECT_EQ(launcher_build_line(), "Launcher 0.1.0 \u00b7 production.cindral.invalid");
}

// ---------------------------------------------------------------- engine errors

TEST(EngineError, NoDisplayIsSaidFirstOnlyWhenTheEventLoopFailedWithoutOne) {
  const qm_engine::AppError event_loop{
      qm_engine::AppError::EventLoop{"starting SDL's video subsystem: No available video device"}};
  const qm_engine::AppError setup{qm_engine::AppError::Setup{"could not create the surface: x"}};
  struct Case {
    const char* display;
    const char* wayland;
    const qm_engine::AppError* error;
    std::string text;
  };
  const std::string no_display =
      "no display to open the window on (DISPLAY and WAYLAND_DISPLAY are unset): event loop: "
      "starting SDL's video subsystem: No available video device";
  const std::string plain = "event loop: starting SDL's video subsystem: No available video device";
  const Case cases[] = {
      {nullptr, nullptr, &event_loop, no_display},
      {"", "", &event_loop, no_display},
      {":9", nullptr, &event_loop, plain},
      {nullptr, "wayland-0", &event_loop, plain},
      {nullptr, nullptr, &setup, "renderer setup failed: could not create the surface: x"},
  };
  for (const Case& c : cases) {
    if (c.display)
      ::setenv("DISPLAY", c.display, 1);
    else
      ::unsetenv("DISPLAY");
    if (c.wayland)
      ::setenv("WAYLAND_DISPLAY", c.wayland, 1);
    else
      ::unsetenv("WAYLAND_DISPLAY");
    EXPECT_EQ(engine_error(*c.error).to_string(), c.text);
  }
}

// ---------------------------------------------------------------- the application

// The members of the window road's application that its options decide, one "name=value" per
// line, the scratch folder written as "$D".
std::string describe(const LauncherApp& app, const fs::path& scratch) {
  std::vector<std::string> lines;
  const account::AccountContext& ctx = *app.account_context;
  lines.push_back("home=" + ctx.home);
  lines.push_back("identity=" +
                  (ctx.identity ? "key:" + ctx.identity->api_key + " " +
                                      ctx.identity->identity_base + " " + ctx.identity->token_base
                                : std::string("none")));
  auto store_text = [](const std::shared_ptr<CredentialStore>& store) -> std::string {
    if (!store) return "none";
    if (const auto* k = dynamic_cast<const KeychainStore*>(store.get()))
      return "keychain " + k->user();
    if (dynamic_cast<const MemoryStore*>(store.get())) return "memory";
    return "other";
  };
  lines.push_back("store=" + store_text(ctx.store));
  lines.push_back("dev_store=" + store_text(ctx.dev_store));
  lines.push_back(fmt::format("game_agent={}", ctx.game_agent != nullptr));
  lines.push_back(fmt::format("dev_sign_in={}", app.dev_sign_in));
  lines.push_back("auth_page=" + app.desktop_auth_url);
  lines.push_back("branch=" + app.branch);
  lines.push_back("branch_file=" + (app.branch_file ? app.branch_file->string() : "none"));
  lines.push_back("feed_server=" + app.feed_server.value_or("none"));
  lines.push_back("build_line=" + app.build_line);
  for (std::size_t i = 0; i < app.branches.size(); ++i) {
    const auto& target = app.branch_targets[i];
    if (!target) {
      lines.push_back(app.branches[i].key + ": none");
      continue;
    }
    lines.push_back(fmt::format(
        "{}: server={} manifest={} install={} launcher={} client=[{}] tries={} workers={}",
        app.branches[i].key, target->server, target->native_manifest_url,
        target->install_dir.string(),
        target->launcher
            ? target->launcher->executable.string() + " " + target->launcher->manifest_url
            : "none",
        fmt::join(target->client_options, " "), target->policy.tries, target->policy.workers));
    lines.push_back(
        fmt::format("{} args=[{}]", app.branches[i].key, fmt::join(target->launcher_args, " ")));
  }
  std::string text = fmt::format("{}", fmt::join(lines, "\n"));
  const std::string dir = scratch.string();
  for (std::size_t at = 0; (at = text.find(dir, at)) != std::string::npos;)
    text.replace(at, dir.size(), "$D");
  return text;
}

class WindowApp : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("LOCALAPPDATA", (dir_.path() / "appdata").c_str(), 1);
    qm::log::install({.filter = *qm::log::Filter::parse("warn"), .colour = false, .out = &log_});
  }
  void TearDown() override { qm::log::install(qm::log::options_from_environment()); }

  // The application for these process arguments, its starts in `jobs_`.
  qm::Result<std::unique_ptr<LauncherApp>> build(std::vector<std::string> args) {
    auto parsed = parse_options(args);
    if (!parsed) return std::unexpected(parsed.error());
    return window_app(std::get<LaunchOptions>(*parsed), args, "Launcher 0.1.0 \u00b7 test",
                      AppSeams{.jobs = jobs_, .executable = dir_.path() / "bin" / "qm-launcher"});
  }
  std::string described(std::vector<std::string> args) {
    auto app = build(std::move(args));
    if (!app) return "error: " + app.error().to_string();
    return describe(**app, dir_.path());
  }

  ScratchDir dir_;
  std::ostringstream log_;
  std::shared_ptr<testing::JobRecorder> jobs_ = std::make_shared<testing::JobRecorder>();
};

// What every case below shares, then each case's differences.
constexpr std::string_view kDefaultWindow =
    "home=https://dev.cindral.invalid\n"
    "identity=key:Qx7mTgw2LpRk9vNs4HcJd8YbFe3UoWa6ZiEt1Mh "
    "https://identitytoolkit.googleapis.com/v1 "
    "https://securetoken.googleapis.com/v1\n"
    "store=keychain firebase:cindral-space\n"
    "dev_store=none\n"
    "game_agent=true\n"
    "dev_sign_in=false\n"
    "auth_page=https://dev.cindral.invalid/play/desktop-auth.html\n"
    "branch=live\n"
    "branch_file=$D/appdata/CindralSpace/branch\n"
    "feed_server=https://production.cindral.invalid\n"
    "build_line=Launcher 0.1.0 \u00b7 test\n"
    "live: none\n"
    "dev: server=https://dev.cindral.invalid "
    "manifest=https://dev.cindral.invalid/download/native/linux-x64/manifest.json "
    "install=$D/appdata/CindralSpace/dev.cindral.invalid "
    "launcher=$D/bin/qm-launcher "
    "https://production.cindral.invalid/download/launcher/linux-x64/manifest.json "
    "client=[] tries=3 workers=8\n"
    "dev args=[]";

// `kDefaultWindow` with some lines replaced: each change is the line's start and the new line.
std::string with_lines(std::vector<std::pair<std::string, std::string>> changes) {
  std::string text(kDefaultWindow);
  for (const auto& [prefix, line] : changes) {
    std::size_t at = text.starts_with(prefix) ? 0 : text.find("\n" + prefix);
    EXPECT_NE(at, std::string::npos) << prefix;
    if (at == std::string::npos) continue;
    if (at != 0) ++at;
    std::size_t end = text.find('\n', at);
    text.replace(at, end == std::string::npos ? std::string::npos : end - at, line);
  }
  return text;
}

TEST_F(WindowApp, TheOptionsDecideTheContexts) {
  const std::string self_update =
      "launcher=$D/bin/qm-launcher "
      "https://production.cindral.invalid/download/launcher/linux-x64/manifest.json";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> branch_file;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no options, no branch file", {}, std::nullopt, std::string(kDefaultWindow)},
      {"the remembered branch is dev", {}, "dev", with_lines({{"branch=", "branch=dev"}})},
      {"any other text names no branch", {}, "Dev\n", with_lines({{"branch=", "branch=Dev"}})},
      {"--home keeps its slash; the page has one",
       {"--home", "https://h.example/"},
       std::nullopt,
       with_lines({{"home=", "home=https://h.example/"},
                   {"auth_page=", "auth_page=https://h.example/play/desktop-auth.html"},
                   {"dev args=", "dev args=[--home https://h.example/]"}})},
      {"--install-dir is the folder of the branch whose server is the slot",
       {"--slot", "https://s.example/", "--install-dir", (dir_.path() / "game").string()},
       std::nullopt,
       with_lines({{"home=", "home=https://s.example"},
                   {"auth_page=", "auth_page=https://s.example/play/desktop-auth.html"},
                   {"dev: ",
                    "dev: server=https://s.example "
                    "manifest=https://s.example/download/native/linux-x64/manifest.json "
                    "install=$D/game " +
                        self_update + " client=[] tries=3 workers=8"},
                   {"dev args=", "dev args=[--slot https://s.example/ --install-dir $D/game]"}})},
      {"without it the per-slot folder",
       {"--slot", "http://127.0.0.1:9/x"},
       std::nullopt,
       with_lines({{"home=", "home=http://127.0.0.1:9/x"},
                   {"auth_page=", "auth_page=http://127.0.0.1:9/x/play/desktop-auth.html"},
                   {"dev: ",
                    "dev: server=http://127.0.0.1:9/x "
                    "manifest=http://127.0.0.1:9/x/download/native/linux-x64/manifest.json "
                    "install=$D/appdata/CindralSpace/127.0.0.1_9 " +
                        self_update + " client=[] tries=3 workers=8"},
                   {"dev args=", "dev args=[--slot http://127.0.0.1:9/x]"}})},
      {"--no-self-update leaves out the launcher part; client options are kept",
       {"--no-self-update", "--", "--fast", "x"},
       std::nullopt,
       with_lines({{"dev: ",
                    "dev: server=https://dev.cindral.invalid "
                    "manifest=https://dev.cindral.invalid/download/native/linux-x64/"
                    "manifest.json install=$D/appdata/CindralSpace/dev.cindral.invalid "
                    "launcher=none client=[--fast x] tries=3 workers=8"},
                   {"dev args=", "dev args=[--no-self-update -- --fast x]"}})},
      {"--dev-auth: a development store and form, no identity service",
       {"--dev-auth"},
       std::nullopt,
       with_lines({{"identity=", "identity=none"},
                   {"dev_store=", "dev_store=keychain dev:https://dev.cindral.invalid"},
                   {"dev_sign_in=", "dev_sign_in=true"},
                   {"dev args=", "dev args=[--dev-auth]"}})},
      {"--api-key and --project",
       {"--api-key", "k2", "--project", "p2"},
       std::nullopt,
       with_lines({{"identity=",
                    "identity=key:k2 https://identitytoolkit.googleapis.com/v1 "
                    "https://securetoken.googleapis.com/v1"},
                   {"store=", "store=keychain firebase:p2"},
                   {"dev args=", "dev args=[--api-key k2 --project p2]"}})},
      {"a keychain that cannot be opened ends the run",
       {"--project", std::string(600, 'p')},
       std::nullopt,
       "error: opening the keychain: the user name is longer than 513 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = dir_.path() / "appdata" / "CindralSpace" / "branch";
    fs::remove(file);
    if (c.branch_file) write_file(file, *c.branch_file);
    jobs_->take();
    EXPECT_EQ(described(c.args), c.expected);
    // The restore of the stored sign-in is the one job a new window starts.
    if (c.expected.starts_with("error"))
      EXPECT_EQ(jobs_->take(), std::vector<std::string>{});
    else
      EXPECT_EQ(jobs_->take(), std::vector<std::string>{"restore"});
  }
  EXPECT_EQ(log_.str(), "");
}

TEST_F(WindowApp, WhatAnEarlierSelfUpdateLeftIsRemoved) {
  write_file(dir_.path() / "bin" / "qm-launcher", "new");
  write_file(dir_.path() / "bin" / "qm-launcher.old", "old");
  write_file(dir_.path() / "bin" / "other.old", "other");
  ASSERT_TRUE(build({"--no-self-update"}));
  EXPECT_FALSE(fs::exists(dir_.path() / "bin" / "qm-launcher.old"));
  EXPECT_EQ(read_file(dir_.path() / "bin" / "qm-launcher"), "new");
  EXPECT_EQ(read_file(dir_.path() / "bin" / "other.old"), "other");
}

TEST_F(WindowApp, AnUnusableDataRootWarnsAndUsesLive) {
  ::unsetenv("LOCALAPPDATA");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  auto app = build({"--install-dir", (dir_.path() / "game").string()});
  ASSERT_TRUE(app) << app.error().to_string();
  EXPECT_EQ((*app)->branch, "live");
  EXPECT_EQ((*app)->branch_file, std::nullopt);
  EXPECT_EQ((*app)->thumbnail_dir, std::nullopt);
  EXPECT_EQ((*app)->account_context->home, "https://dev.cindral.invalid");
  std::string log = log_.str();
  EXPECT_NE(log.find(" WARN qm_launcher: LOCALAPPDATA is not set\n"), std::string::npos) << log;
  EXPECT_EQ(jobs_->take(), std::vector<std::string>{"restore"});
}

}  // namespace
}  // namespace qm_launcher
