// The window road's start-up without a window: the application built from the command line,
// the window's settings and icon, the fonts, and how an engine failure reads.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "launcher/app/tests/fake_engine.hpp"
#include "launcher/app/tests/job_recorder.hpp"
#include "launcher/credential_store.hpp"
#include "launcher/preview/still.hpp"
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
  // Each case pairs the size and capture flag given to window_settings with the pacing and the
  // logical-size flag that must come back from it.
  struct Case {
    qm_engine::PhysicalSize size;
    bool capture;
    qm_engine::FramePacing pacing;
    bool logical;
  };
  // The window road at kWindowSize keeps an unfocused pacing of {1, 10} and logical sizing; the
  // capture run at 1920x1080 has zero pacing in both focus states and works in physical pixels.
  const Case cases[] = {
      {kWindowSize, false, {.focused = {0, 0}, .unfocused = {1, 10}}, true},
      {{1920, 1080}, true, {.focused = {0, 0}, .unfocused = {0, 0}}, false},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE tags any failure inside the loop with the case it came from, since both cases
    // share the same assertions.
    SCOPED_TRACE(c.capture ? "capture" : "window");
    qm_engine::EngineConfig config = window_settings(c.size, c.capture);
    EXPECT_EQ(config.title, "Cindral Space");
    EXPECT_EQ(config.size, c.size);
    EXPECT_EQ(config.pacing, c.pacing);
    EXPECT_EQ(config.logical_size, c.logical);
    // The icon is a pointer, so it is checked before its width and height are read.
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
  // Checked after the loop: the window road's size is 1280x720, which is what the first case
  // passed in.
  EXPECT_EQ(kWindowSize, (qm_engine::PhysicalSize{1280, 720}));
}

TEST(WindowIcon, TheEmbeddedPictureDecodesAndOtherBytesGiveNone) {
  // window_icon is compared against a direct decode of the embedded icon bytes, so the two must
  // hold the same RGBA data.
  auto icon = window_icon();
  ASSERT_NE(icon, nullptr);
  auto decoded = thumbs::decode_png(screen::icon_png());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(icon->rgba, decoded->rgba);
  // 64 x 64 pixels at 4 bytes each is 16384 bytes.
  EXPECT_EQ(icon->rgba.size(), 64u * 64u * 4u);
  // Not every pixel is one colour: the picture is really there.
  bool varied = false;
  // Each byte is compared with the same channel of the first pixel: i % 4 picks the channel, so
  // byte 6 (the blue of pixel 1) is compared with byte 2. The loop stops at the first difference.
  for (std::size_t i = 4; i < icon->rgba.size() && !varied; ++i)
    varied = icon->rgba[i] != icon->rgba[i % 4];
  EXPECT_TRUE(varied);

  // Empty input, a PNG signature followed by junk, and the first half of the real icon each give a
  // null icon rather than a failure of the run.
  EXPECT_EQ(window_icon_from(""), nullptr);
  EXPECT_EQ(window_icon_from("\x89PNG\r\n\x1a\n broken"), nullptr);
  std::string truncated(screen::icon_png().substr(0, screen::icon_png().size() / 2));
  EXPECT_EQ(window_icon_from(truncated), nullptr);
}

TEST(LauncherFonts, TheEightFontsInTheirOrder) {
  auto fonts = launcher_fonts();
  ASSERT_NE(fonts, nullptr);
  std::vector<std::string> faces;
  // font_count counts loaded files, not families: the list below has 13 entries for 8 faces, since
  // the three Orbitron faces have one file each and the five others have two.
  for (std::uint32_t i = 0; i < fonts->font_count(); ++i) {
    qm_ui::FaceInfo info = fonts->face_info(i);
    // Each entry reads "family weight", so a changed order, family name or weight shows up in the
    // one joined string.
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
  // The same build line appears as build_line in kDefaultWindow, and its host matches the
  // feed_server there.
  EXPECT_EQ(launcher_build_line(), "Launcher 0.1.0 \u00b7 production.cindral.invalid");
}

// ---------------------------------------------------------------- engine errors

TEST(EngineError, NoDisplayIsSaidFirstOnlyWhenTheEventLoopFailedWithoutOne) {
  // An event-loop failure, a window failure and a setup failure: only the first two are candidates
  // for the no-display prefix.
  const qm_engine::AppError event_loop{
      qm_engine::AppError::EventLoop{"starting SDL's video subsystem: No available video device"}};
  const qm_engine::AppError window{qm_engine::AppError::Window{
      "Vulkan support is either not configured in SDL or not available in current SDL video "
      "driver (offscreen) or platform"}};
  const qm_engine::AppError setup{qm_engine::AppError::Setup{"could not create the surface: x"}};
  // A null display or wayland value means the variable is unset for that case; any other value,
  // empty included, is set.
  struct Case {
    const char* display;
    const char* wayland;
    const qm_engine::AppError* error;
    std::string text;
  };
  // The no-display text is the plain text with the prefix naming the two unset variables in front.
  const std::string no_display =
      "no display to open the window on (DISPLAY and WAYLAND_DISPLAY are unset): event loop: "
      "starting SDL's video subsystem: No available video device";
  const std::string plain = "event loop: starting SDL's video subsystem: No available video device";
  // The empty-string case shows that empty variables count as unset; either variable alone being
  // set drops the prefix; and a setup error never gets the prefix even when both are unset.
  const Case cases[] = {
      {nullptr, nullptr, &event_loop, no_display},
      {"", "", &event_loop, no_display},
      {":9", nullptr, &event_loop, plain},
      {nullptr, "wayland-0", &event_loop, plain},
      {nullptr, nullptr, &window,
       "no display to open the window on (DISPLAY and WAYLAND_DISPLAY are unset): could not "
       "create the window: Vulkan support is either not configured in SDL or not available in "
       "current SDL video driver (offscreen) or platform"},
      {":9", nullptr, &window,
       "could not create the window: Vulkan support is either not configured in SDL or not "
       "available in current SDL video driver (offscreen) or platform"},
      {nullptr, nullptr, &setup, "renderer setup failed: could not create the surface: x"},
  };
  for (const Case& c : cases) {
    // Unsetting and setting are distinct so the first two cases really differ; the values stay in
    // the process environment after the test.
    if (c.display)
      ::setenv("DISPLAY", c.display, 1);
    else
      ::unsetenv("DISPLAY");
    if (c.wayland)
      ::setenv("WAYLAND_DISPLAY", c.wayland, 1);
    else
      ::unsetenv("WAYLAND_DISPLAY");
    // engine_error turns each engine error into its reading, including the event-loop and window
    // labels shown in the expected texts.
    EXPECT_EQ(engine_error(*c.error).to_string(), c.text);
  }
}

// ---------------------------------------------------------------- the application

// The members of the window road's application that its options decide, one "name=value" per
// line, the scratch folder written as "$D".
std::string describe(const LauncherApp& app, const fs::path& scratch) {
  std::vector<std::string> lines;
  // account_context is dereferenced without a check, so describe suits only the window road's app;
  // the preview road's app has a null context.
  const account::AccountContext& ctx = *app.account_context;
  lines.push_back("home=" + ctx.home);
  lines.push_back("identity=" +
                  (ctx.identity ? "key:" + ctx.identity->api_key + " " +
                                      ctx.identity->identity_base + " " + ctx.identity->token_base
                                : std::string("none")));
  // A null store reads "none", a keychain store shows its user, a memory store reads "memory", and
  // any other type reads "other".
  auto store_text = [](const std::shared_ptr<CredentialStore>& store) -> std::string {
    if (!store) return "none";
    if (const auto* k = dynamic_cast<const KeychainStore*>(store.get()))
      return "keychain " + k->user();
    if (dynamic_cast<const MemoryStore*>(store.get())) return "memory";
    return "other";
  };
  lines.push_back("store=" + store_text(ctx.store));
  lines.push_back("dev_store=" + store_text(ctx.dev_store));
  // Only whether a game agent exists is recorded, not what it is.
  lines.push_back(fmt::format("game_agent={}", ctx.game_agent != nullptr));
  lines.push_back(fmt::format("dev_sign_in={}", app.dev_sign_in));
  lines.push_back("auth_page=" + app.desktop_auth_url);
  lines.push_back("branch=" + app.branch);
  lines.push_back("branch_file=" + (app.branch_file ? app.branch_file->string() : "none"));
  lines.push_back("feed_server=" + app.feed_server.value_or("none"));
  lines.push_back("build_line=" + app.build_line);
  // branch_targets is indexed in step with branches; a branch with no target reads "key: none", as
  // the live branch does by default.
  for (std::size_t i = 0; i < app.branches.size(); ++i) {
    const auto& target = app.branch_targets[i];
    if (!target) {
      lines.push_back(app.branches[i].key + ": none");
      continue;
    }
    // Each branch with a target gives two lines: its server, manifest, install folder, self-update
    // part, client options and retry policy, then the arguments it passes on.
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
  // The lines are joined with line feeds and no trailing one, matching kDefaultWindow, whose last
  // line has none.
  std::string text = fmt::format("{}", fmt::join(lines, "\n"));
  const std::string dir = scratch.string();
  // Every occurrence of the scratch folder becomes "$D", so expected text does not depend on the
  // temporary path; the search resumes where "$D" now stands.
  for (std::size_t at = 0; (at = text.find(dir, at)) != std::string::npos;)
    text.replace(at, dir.size(), "$D");
  return text;
}

// Each test gets its own scratch folder, a log captured as text, and a job recorder shared with
// the app it builds.
class WindowApp : public ::testing::Test {
 protected:
  // LOCALAPPDATA points into the scratch folder, which is why the data paths read
  // "$D/appdata/..."; the log keeps warnings and errors, uncoloured, in log_.
  void SetUp() override {
    ::setenv("LOCALAPPDATA", (dir_.path() / "appdata").c_str(), 1);
    qm::log::install({.filter = *qm::log::Filter::parse("warn"), .colour = false, .out = &log_});
  }
  // The log goes back to what the environment asks for, so later tests do not write into a
  // destroyed stream.
  void TearDown() override { qm::log::install(qm::log::options_from_environment()); }

  // The window road for these process arguments through a fake engine: the app its factory
  // stored, its starts in `jobs_`.
  qm::Result<LauncherApp*> build(std::vector<std::string> args) {
    // A parse failure returns before a new engine record is made, so engine_ keeps whatever the
    // previous build left.
    auto parsed = parse_options(args);
    if (!parsed) return std::unexpected(parsed.error());
    // A fresh record per build, so run counts and the stored app belong to this build alone.
    engine_ = std::make_shared<testing::EngineRecord>();
    // QM_TRY returns run_window's error unchanged; the seams give the recorder for jobs and a fake
    // executable at $D/bin/qm-launcher, which is what the launcher= parts show.
    QM_TRY(run_window(std::get<LaunchOptions>(*parsed), args, testing::fake_engine(engine_),
                      AppSeams{.jobs = jobs_, .executable = dir_.path() / "bin" / "qm-launcher"}));
    // app_of gives the app the fake engine's factory stored; it may be null, which described
    // reports as "no app".
    return testing::app_of(*engine_);
  }
  std::string described(std::vector<std::string> args) {
    auto app = build(std::move(args));
    // Errors become "error: ..." text so one string comparison covers both outcomes in the case
    // table.
    if (!app) return "error: " + app.error().to_string();
    if (*app == nullptr) return "no app";
    return describe(**app, dir_.path());
  }

  ScratchDir dir_;
  std::ostringstream log_;
  std::shared_ptr<testing::JobRecorder> jobs_ = std::make_shared<testing::JobRecorder>();
  std::shared_ptr<testing::EngineRecord> engine_;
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
    "build_line=Launcher 0.1.0 \u00b7 production.cindral.invalid\n"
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
  // Each prefix is matched at the start of the text or right after a line feed, so "store="
  // matches the store line and not the end of "dev_store=".
  std::string text(kDefaultWindow);
  for (const auto& [prefix, line] : changes) {
    std::size_t at = text.starts_with(prefix) ? 0 : text.find("\n" + prefix);
    // A prefix found nowhere fails the test and its change is skipped.
    EXPECT_NE(at, std::string::npos) << prefix;
    if (at == std::string::npos) continue;
    // Step past the line feed so the replacement starts at the line itself.
    if (at != 0) ++at;
    std::size_t end = text.find('\n', at);
    // The last line has no line feed, so end is npos and the replacement runs to the end of the
    // text.
    text.replace(at, end == std::string::npos ? std::string::npos : end - at, line);
  }
  return text;
}

TEST_F(WindowApp, TheOptionsDecideTheContexts) {
  // The self-update part of a dev line: the fake executable and the launcher manifest on the
  // production host.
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
    // The branch file is removed before each case so only cases that write one see a remembered
    // branch.
    fs::path file = dir_.path() / "appdata" / "CindralSpace" / "branch";
    fs::remove(file);
    if (c.branch_file) write_file(file, *c.branch_file);
    // Draining the recorder first leaves only this case's jobs for the check below.
    jobs_->take();
    EXPECT_EQ(described(c.args), c.expected);
    // The restore of the stored sign-in is the one job a new window starts; a run that ends
    // before the window never calls the engine.
    if (c.expected.starts_with("error")) {
      EXPECT_EQ(jobs_->take(), std::vector<std::string>{});
      EXPECT_EQ(engine_->runs, 0);
    } else {
      EXPECT_EQ(jobs_->take(), std::vector<std::string>{"restore"});
      EXPECT_EQ(engine_->runs, 1);
    }
  }
  // No case logs a warning or error, the failing keychain case included: that failure comes back
  // as the run's error instead.
  EXPECT_EQ(log_.str(), "");
}

TEST_F(WindowApp, WhatAnEarlierSelfUpdateLeftIsRemoved) {
  // Only qm-launcher.old, named after the running executable, counts as left by a self-update; the
  // executable and other .old files must be kept.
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
  ASSERT_NE(*app, nullptr);
  // Without a data folder the branch falls back to live and there is neither a branch file nor a
  // thumbnail folder, yet the app is still built and the restore job still starts.
  EXPECT_EQ((*app)->branch, "live");
  EXPECT_EQ((*app)->branch_file, std::nullopt);
  EXPECT_EQ((*app)->thumbnail_dir, std::nullopt);
  EXPECT_EQ((*app)->account_context->home, "https://dev.cindral.invalid");
  std::string log = log_.str();
  // The warning names the first variable looked for, LOCALAPPDATA, and reaches log_ because the
  // filter keeps warnings.
  EXPECT_NE(log.find(" WARN qm_launcher: LOCALAPPDATA is not set\n"), std::string::npos) << log;
  EXPECT_EQ(jobs_->take(), std::vector<std::string>{"restore"});
}

// ---------------------------------------------------------------- renderer and engine

TEST(WindowCommon, TheBuildLineAndTheRendererSettings) {
  // Default options give the renderer settings every window road run starts from.
  WindowCommon common = window_common(LaunchOptions{});
  EXPECT_EQ(common.build_line, "Launcher 0.1.0 \u00b7 production.cindral.invalid");
  // The defaults are checked first, so the comparison after the three assignments proves that only
  // scene, HUD scale and overlay differ from them.
  qm_render::RenderConfig expected;
  EXPECT_EQ(expected.scene, qm_render::SceneChoice(qm_render::choice::Triangle{}));
  EXPECT_EQ(expected.hud_scale, std::nullopt);
  EXPECT_TRUE(expected.show_overlay);
  // The default in every field but these three.
  expected.scene = qm_render::choice::Blank{};
  expected.hud_scale = 1.0f;
  expected.show_overlay = false;
  EXPECT_EQ(common.render, expected);
  // A plain window road neither captures nor writes frame timings.
  EXPECT_EQ(common.render.capture, std::nullopt);
  EXPECT_EQ(common.render.frames_csv, std::nullopt);
}

TEST(MakeRenderer, TheSetupHoldsTheAppTheFontsTheSettingsAndTheBuilder) {
  // The fake engine's GPU connector and builder are taken out of it and handed to make_renderer
  // with the app, the way the engine would.
  auto record = std::make_shared<testing::EngineRecord>();
  WindowEngine engine = testing::fake_engine(record);
  qm_render::RenderConfig config = window_common(LaunchOptions{}).render;
  auto app = LauncherApp::preview(PreviewState::Home, "b");
  LauncherApp* given = app.get();
  auto factory =
      make_renderer(config, std::move(app), std::move(engine.gpu), std::move(engine.builder));
  // The factory is called with a fake window, as the engine does once its window is open.
  auto setup = factory(std::make_shared<qm_engine::testing::FakeWindow>(
      std::make_shared<qm_engine::testing::Journal>(),
      std::make_shared<qm_engine::testing::WindowState>()));
  ASSERT_TRUE(setup) << setup.error().to_string();
  // The same pointer comes back, so the app was moved into the setup, not rebuilt.
  EXPECT_EQ(setup->app().get(), given);
  ASSERT_NE(setup->config<qm_render::RenderConfig>(), nullptr);
  EXPECT_EQ(*setup->config<qm_render::RenderConfig>(), config);
  ASSERT_NE(setup->fonts(), nullptr);
  EXPECT_EQ(setup->fonts()->font_count(), launcher_fonts()->font_count());
  // Face index 2 is Orbitron at weight 900, the third entry in the font order checked above.
  EXPECT_EQ(setup->fonts()->face_info(2).weight, 900);
  EXPECT_NE(setup->gpu().window, nullptr);
  EXPECT_EQ(setup->backend(), qm_engine::GpuBackend::Vulkan);
  // The stored builder is the one the render thread calls.
  auto built = qm_engine::RendererSetup::build(std::move(*setup),
                                               qm_engine::testing::test_context({64, 64}));
  EXPECT_TRUE(record->built);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "a fake builder builds nothing");
}

TEST(MakeRenderer, AConnectorThatFailsIsTheRunsError) {
  ScratchDir dir;
  ::setenv("LOCALAPPDATA", (dir.path() / "appdata").c_str(), 1);
  auto record = std::make_shared<testing::EngineRecord>();
  auto options =
      std::get<LaunchOptions>(*parse_options(std::vector<std::string>{"--project", "p"}));
  // The fake engine's second argument makes its surface connector fail; the run wraps that as a
  // renderer setup failure of surface creation.
  auto ran =
      run_window(options, {}, testing::fake_engine(record, "the display offers no Vulkan surface"),
                 AppSeams{.jobs = std::make_shared<testing::JobRecorder>(),
                          .executable = dir.path() / "launcher"});
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().to_string(),
            "renderer setup failed: could not create the surface: the display offers no Vulkan "
            "surface");
  // One engine run: the failure happens inside the run, after the window road reached the engine.
  EXPECT_EQ(record->runs, 1);
}

TEST(RunWindow, TheEnginesSettingsAndItsErrors) {
  ScratchDir dir;
  ::setenv("LOCALAPPDATA", (dir.path() / "appdata").c_str(), 1);
  const std::vector<std::string> args = {"--no-self-update"};
  auto options = std::get<LaunchOptions>(*parse_options(args));
  // Each call builds a fresh record, optionally set to make the engine return the given error, and
  // hands back both run_window's result and the record.
  auto run = [&](std::optional<qm_engine::AppError> error) {
    auto record = std::make_shared<testing::EngineRecord>();
    record->fails_with = std::move(error);
    auto ran = run_window(options, args, testing::fake_engine(record),
                          AppSeams{.jobs = std::make_shared<testing::JobRecorder>(),
                                   .executable = dir.path() / "launcher"});
    return std::pair(std::move(ran), record);
  };
  auto [ran, record] = run(std::nullopt);
  ASSERT_TRUE(ran) << ran.error().to_string();
  ASSERT_TRUE(record->config);
  // The engine's config is compared with window_settings for the window size, field by field; the
  // icon is a pointer, so its pixels are compared instead.
  const qm_engine::EngineConfig expected = window_settings(kWindowSize, false);
  EXPECT_EQ(record->config->title, expected.title);
  EXPECT_EQ(record->config->size, expected.size);
  EXPECT_EQ(record->config->pacing, expected.pacing);
  EXPECT_TRUE(record->config->logical_size);
  ASSERT_NE(record->config->icon, nullptr);
  EXPECT_EQ(record->config->icon->rgba, window_icon()->rgba);
  ASSERT_NE(testing::app_of(*record), nullptr);
  EXPECT_EQ(*record->setup->config<qm_render::RenderConfig>(), window_common(options).render);

  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  // With both display variables unset, an event-loop failure gets the no-display prefix; the
  // earlier successful run had them as the test process found them.
  auto [no_display, r1] = run(qm_engine::AppError{
      qm_engine::AppError::EventLoop{"starting SDL's video subsystem: No available video device"}});
  ASSERT_FALSE(no_display);
  EXPECT_EQ(no_display.error().to_string(),
            "no display to open the window on (DISPLAY and WAYLAND_DISPLAY are unset): event "
            "loop: starting SDL's video subsystem: No available video device");
  // A render error is not a display problem: it reads as the render thread having stopped,
  // whatever the display variables say.
  auto [stopped, r2] = run(qm_engine::AppError{qm_engine::AppError::Render{"the device was lost"}});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().to_string(), "render thread stopped: the device was lost");
}

// ---------------------------------------------------------------- the preview road

class PreviewRoad : public ::testing::Test {
 protected:
  // LOCALAPPDATA points into the scratch folder so a test can show the preview road writes nothing
  // there.
  void SetUp() override { ::setenv("LOCALAPPDATA", (dir_.path() / "appdata").c_str(), 1); }

  qm::Result<void> run(std::vector<std::string> args) {
    auto parsed = parse_options(args);
    if (!parsed) return std::unexpected(parsed.error());
    // The preview road takes only the options and an engine: no job recorder, executable path or
    // raw arguments.
    return run_preview(std::get<LaunchOptions>(*parsed), testing::fake_engine(record_));
  }

  ScratchDir dir_;
  std::shared_ptr<testing::EngineRecord> record_ = std::make_shared<testing::EngineRecord>();
};

TEST_F(PreviewRoad, WithoutACaptureAWindowOfTheState) {
  ASSERT_TRUE(run({"--preview", "google-waiting"}));
  ASSERT_TRUE(record_->config);
  EXPECT_EQ(record_->config->size, kWindowSize);
  EXPECT_TRUE(record_->config->logical_size);
  // Without a capture the pacing is FramePacing::make(false, 0), and the renderer settings are
  // exactly the window road's defaults.
  EXPECT_EQ(record_->config->pacing, qm_engine::FramePacing::make(false, 0));
  EXPECT_EQ(*record_->setup->config<qm_render::RenderConfig>(), window_common({}).render);
  LauncherApp* app = testing::app_of(*record_);
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->sign_in_mode, kWaitingForGoogle);
  // A preview app has no account context, which is also why describe cannot be used on it.
  EXPECT_EQ(app->account_context, nullptr);
  EXPECT_EQ(app->build_line, "Launcher 0.1.0 \u00b7 production.cindral.invalid");
  // Nothing of the window road's own: no data folder, branch file or keychain.
  EXPECT_FALSE(fs::exists(dir_.path() / "appdata" / "CindralSpace" / "branch"));
}

TEST_F(PreviewRoad, ACaptureWritesTheStillInEitherOrderOfTheOptions) {
  const fs::path out = dir_.path() / "stills";
  const std::vector<std::vector<std::string>> orders = {
      {"--preview", "home", "--capture-images", out.string()},
      {"--capture-images", out.string(), "--preview", "home"},
  };
  for (const auto& args : orders) {
    // A fresh record per order, so the second order cannot pass on the first one's config.
    record_ = std::make_shared<testing::EngineRecord>();
    const fs::path staging = out / ".launcher-home.capture";
    // The renderer's still, written into the folder the run was given.
    record_->during = [&] {
      EXPECT_TRUE(fs::is_directory(staging));
      write_file(staging / "frame-00000.png", "still " + args.front());
    };
    auto ran = run(args);
    ASSERT_TRUE(ran) << ran.error().to_string();
    // The frame was moved out of staging to launcher-home.png in the output folder, and the
    // staging folder was removed.
    EXPECT_EQ(read_file(out / "launcher-home.png"), "still " + args.front());
    EXPECT_FALSE(fs::exists(staging));
    ASSERT_TRUE(record_->config);
    // A capture runs at 1920x1080 in physical pixels with zero pacing, as window_settings gives
    // for a capture.
    EXPECT_EQ(record_->config->size, (qm_engine::PhysicalSize{1920, 1080}));
    EXPECT_FALSE(record_->config->logical_size);
    EXPECT_EQ(record_->config->pacing,
              (qm_engine::FramePacing{.focused = {0, 0}, .unfocused = {0, 0}}));
    qm_render::RenderConfig expected = window_common({}).render;
    // The capture settings for the staging folder are the only difference from the window road's
    // renderer settings.
    expected.capture = *preview::capture_settings(PreviewState::Home, staging);
    EXPECT_EQ(*record_->setup->config<qm_render::RenderConfig>(), expected);
  }
}

TEST_F(PreviewRoad, FailuresLeaveNoStagingBehind) {
  const fs::path out = dir_.path() / "stills";
  const fs::path staging = out / ".launcher-dev.capture";
  // Closed during the warm-up: no still.
  auto ran = run({"--preview", "dev", "--capture-images", out.string()});
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().to_string(), "the preview capture ended before its still was taken");
  EXPECT_FALSE(fs::exists(staging));
  // A still that could not be written stops the render thread.
  record_ = std::make_shared<testing::EngineRecord>();
  // fails_with makes the engine return this render error; the staging folder must be gone
  // afterwards as well.
  record_->fails_with =
      qm_engine::AppError{qm_engine::AppError::Render{"writing frame-00000.png: No space left"}};
  ran = run({"--preview", "dev", "--capture-images", out.string()});
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().to_string(),
            "render thread stopped: writing frame-00000.png: No space left");
  EXPECT_FALSE(fs::exists(staging));
  // A folder under a regular file: no window at all.
  write_file(dir_.path() / "file", "x");
  record_ = std::make_shared<testing::EngineRecord>();
  // The staging folder cannot be made under a regular file, so the run fails before the engine
  // runs at all.
  ran = run({"--preview", "dev", "--capture-images", (dir_.path() / "file" / "out").string()});
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().to_string(),
            "creating " + (dir_.path() / "file" / "out" / ".launcher-dev.capture").string() +
                ": Not a directory");
  EXPECT_EQ(record_->runs, 0);
}

// ---------------------------------------------------------------- the preview's still

TEST(PreviewStill, TheCaptureSettingsOfAState) {
  // The staging path need not exist: capture_settings only builds the settings.
  const fs::path staging = "/captures/.launcher-update-downloading.capture";
  auto settings = preview::capture_settings(PreviewState::UpdateDownloading, staging);
  ASSERT_TRUE(settings) << settings.error().to_string();
  // The expected script: a blank scene in a 1920x1080 window, one second of warm-up, a 60 Hz
  // timestep and half a second of running.
  auto script = qm_render::capture::Script::parse(
      "Script(scene: Blank, window: (1920, 1080), warmup_seconds: 1.0, timestep_hz: 60, "
      "duration_seconds: 0.5)");
  ASSERT_TRUE(script);
  // The capture is named "launcher-" plus the state's name, carries no commit, trace, core cap or
  // display, and writes frames into the staging folder.
  EXPECT_EQ(*settings,
            (qm_render::capture::CaptureSettings{
                .script = *script,
                .name = "launcher-update-downloading",
                .commit = "",
                .trace = std::nullopt,
                .target = qm_render::capture::target::Every{.dir = staging, .every = 1000},
                .core_cap = std::nullopt,
                .display = std::nullopt}));
  // Together these two checks tie kStillWidth and kStillHeight to 1920 and 1080.
  EXPECT_EQ(settings->script.window,
            (std::array<std::uint32_t, 2>{preview::kStillWidth, preview::kStillHeight}));
  EXPECT_EQ(settings->script.window, (std::array<std::uint32_t, 2>{1920, 1080}));
}

TEST(PreviewStill, TheStagingFolderAndItsError) {
  ScratchDir dir;
  // Missing parents a and b are created along with the staging folder.
  auto staging = preview::make_staging(dir.path() / "a" / "b", PreviewState::Home);
  ASSERT_TRUE(staging) << staging.error().to_string();
  EXPECT_EQ(*staging, dir.path() / "a" / "b" / ".launcher-home.capture");
  EXPECT_TRUE(fs::is_directory(*staging));
  // Again: it is there already.
  EXPECT_TRUE(preview::make_staging(dir.path() / "a" / "b", PreviewState::Home));

  write_file(dir.path() / "file", "x");
  auto under_file = preview::make_staging(dir.path() / "file" / "stills", PreviewState::Home);
  ASSERT_FALSE(under_file);
  // The message names the full staging path and the system's reason.
  EXPECT_EQ(under_file.error().to_string(),
            "creating " + (dir.path() / "file" / "stills" / ".launcher-home.capture").string() +
                ": Not a directory");
}

TEST(PreviewStill, TheStillIsMovedToItsNameAndTheStagingGoes) {
  ScratchDir dir;
  const fs::path out = dir.path() / "stills";
  // Another run's frame and an older still of the state: the first stays, the second goes.
  write_file(out / "frame-00000.png", "unrelated");
  write_file(out / "launcher-home.png", "older");
  // Two states share one output folder; each has its own staging folder and its own still name.
  for (PreviewState state : {PreviewState::Home, PreviewState::TermsNew}) {
    auto staging = preview::make_staging(out, state);
    ASSERT_TRUE(staging);
    write_file(*staging / "frame-00000.png", std::string("png of ") + std::string(state.name()));
    // finish_still moves the staging frame-00000.png to launcher-<state>.png and removes the
    // staging folder.
    ASSERT_TRUE(preview::finish_still(out, state));
    EXPECT_FALSE(fs::exists(*staging));
  }
  EXPECT_EQ(read_file(out / "launcher-home.png"), "png of home");
  EXPECT_EQ(read_file(out / "launcher-terms-new.png"), "png of terms-new");
  EXPECT_EQ(read_file(out / "frame-00000.png"), "unrelated");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // Sorted because directory iteration order is unspecified.
  EXPECT_EQ(names, (std::vector<std::string>{"frame-00000.png", "launcher-home.png",
                                             "launcher-terms-new.png"}));
}

TEST(PreviewStill, ARunEndedBeforeItsStillFailsAndLeavesNoStaging) {
  ScratchDir dir;
  auto staging = preview::make_staging(dir.path(), PreviewState::Dev);
  ASSERT_TRUE(staging);
  // Only frame-00000.png counts as the still; a later frame alone is not enough.
  write_file(*staging / "frame-00001.png", "not the still");
  auto finished = preview::finish_still(dir.path(), PreviewState::Dev);
  // finish_still fails without a still yet still removes the staging folder, and writes no
  // launcher-dev.png.
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().to_string(), "the preview capture ended before its still was taken");
  EXPECT_FALSE(fs::exists(*staging));
  EXPECT_FALSE(fs::exists(dir.path() / "launcher-dev.png"));

  // An engine error drops the staging the same way.
  ASSERT_TRUE(preview::make_staging(dir.path(), PreviewState::Dev));
  // drop_staging removes the staging folder without looking for a still, for runs that end in an
  // engine error.
  preview::drop_staging(dir.path(), PreviewState::Dev);
  EXPECT_FALSE(fs::exists(*staging));
}

}  // namespace
}  // namespace qm_launcher
