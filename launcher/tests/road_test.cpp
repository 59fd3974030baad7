// Starting the client, the self-update, the headless driver and the launcher's own install,
// run against the fake server with the sample client standing in for the game.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "launcher/headless.hpp"
#include "launcher/self_install.hpp"
#include "launcher/tests/install_support.hpp"
#include "launcher/update.hpp"
#include "platform/os/shortcut.hpp"

extern char** environ;

namespace qm_launcher {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

constexpr update::RetryPolicy kFast{.base = std::chrono::milliseconds(1), .workers = 8, .tries = 3};

std::string sample_client_bytes() { return read_file(QM_SAMPLE_CLIENT); }

nlohmann::json read_record_of_client(const fs::path& record) {
  EXPECT_TRUE(wait_for_file(record)) << record;
  return nlohmann::json::parse(read_file(record));
}

class RoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    record_ = scratch_.path() / "client-record.json";
    // Clients that inherit our standard input must not find a pipe there that never ends.
    ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
    ::setenv("QM_SAMPLE_CLIENT_RECORD", record_.c_str(), 1);
    server_ = std::make_unique<qm_tools::FakeServer>(
        qm_tools::FakeServerOptions{.native_dir = scratch_.path() / "pub",
                                    .launcher_dir = scratch_.path() / "publ",
                                    .build = "b1",
                                    .feed_file = std::nullopt});
    ASSERT_TRUE(server_->start());
  }
  fs::path dir() const { return scratch_.path() / "install"; }

  // A launcher manifest on the fake server whose one file has `content`.
  void publish_launcher(const std::string& content) {
    auto native = write_build(scratch_.path() / "publ", "L2", {{"launcher", content}}, "launcher");
    manifest::LauncherManifest m{
        .build = "L2", .platform = "linux-x64", .launcher = native.files[0]};
    write_file(scratch_.path() / "publ/linux-x64/manifest.json", m.to_json());
  }

  ScratchDir scratch_;
  fs::path record_;
  std::unique_ptr<qm_tools::FakeServer> server_;
};

TEST_F(RoadTest, StartClientHandsTheSessionOnStandardInput) {
  manifest::NativeManifest m{
      .build = "b1", .platform = "linux-x64", .client = "bin/client", .files = {}};
  write_file(dir() / "bin/client", sample_client_bytes());
  update::UpdateContext context;
  context.server = "http://example.test/";
  context.install_dir = dir();
  context.client_options = {"--fullscreen", "x y"};
  context.launcher = update::LauncherPart{.executable = "/opt/launcher", .manifest_url = "unused"};
  ASSERT_TRUE(update::play(context, m, R"({"apiKey":"k","refreshToken":"t"})"));
  auto record = read_record_of_client(record_);
  EXPECT_EQ(record["cwd"], dir().string());
  EXPECT_EQ(record["args"], nlohmann::json({"--cooked", (dir() / "cooked").string(), "--slot",
                                            "http://example.test/", "--launcher", "/opt/launcher",
                                            "--fullscreen", "x y"}));
  // The session arrived whole ({"apiKey":"k","refreshToken":"t"}, by its SHA-256), and the
  // record keeps the token only as its length and fingerprint.
  EXPECT_EQ(record["stdin"], nlohmann::json({{"bytes", 33}, {"sha256", "e9546866"}}));
  EXPECT_EQ(
      record["session"],
      nlohmann::json({{"apiKey", "k"}, {"refreshToken", {{"bytes", 1}, {"sha256", "e3b98a4d"}}}}));
}

TEST_F(RoadTest, StartClientFailures) {
  manifest::NativeManifest m{
      .build = "b1", .platform = "linux-x64", .client = "client", .files = {}};
  auto missing = update::start_client(dir(), m, {}, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "starting " + (dir() / "client").string() + ": No such file or directory");
  // A client that ends at once, before reading a session larger than a pipe holds.
  write_file(dir() / "client", "#!/bin/sh\nexit 0\n");
  std::string session(1 << 20, 'x');
  auto handed = update::start_client(dir(), m, {}, session);
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error().to_string(), "handing the session to the client: Broken pipe");
}

// The sample client run from a terminal (no record file): what it prints. Its standard input
// is a pipe holding `session`.
std::string sample_client_prints(const fs::path& dir, const std::string& session) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
  const fs::path out = dir / "client.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string program = QM_SAMPLE_CLIENT;
  char* argv[] = {program.data(), nullptr};
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with("QM_SAMPLE_CLIENT_RECORD=")) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  if (spawned == 0) (void)!::write(fds[1], session.data(), session.size());
  ::close(fds[1]);
  if (spawned != 0) return "not started";
  ::waitpid(pid, nullptr, 0);
  return read_file(out);
}

TEST_F(RoadTest, TheSampleClientShowsSecretsOnlyAsLengthAndFingerprint) {
  struct Case {
    std::string session;
    std::string secret;
    std::string shown;  // the session as printed
  };
  const Case cases[] = {
      {R"({"apiKey":"local-demo-key","refreshToken":"AMf-vBxLiveRefreshToken_0123456789"})",
       "AMf-vBxLiveRefreshToken_0123456789",
       "  \"session\": {\n    \"apiKey\": \"local-demo-key\",\n    \"refreshToken\": {\n      "
       "\"bytes\": 34,\n      \"sha256\": \"e647114b\"\n    }\n  },\n  \"stdin\": {\n    "
       "\"bytes\": 79,\n    \"sha256\": \"9cee9f13\"\n  }\n}\n"},
      {R"({"dev":"alice"})", "alice",
       "  \"session\": {\n    \"dev\": {\n      \"bytes\": 5,\n      \"sha256\": \"2bd806c9\"\n    "
       "}\n  },\n  \"stdin\": {\n    \"bytes\": 15,\n    \"sha256\": \"a42f706f\"\n  }\n}\n"},
  };
  for (const Case& c : cases) {
    const std::string printed = sample_client_prints(scratch_.path(), c.session);
    EXPECT_TRUE(printed.starts_with("qm-sample-client started with:\n{\n")) << printed;
    EXPECT_TRUE(printed.ends_with(c.shown)) << printed;
    EXPECT_EQ(printed.find(c.secret), std::string::npos) << printed;
  }
}

TEST_F(RoadTest, HeadlessInstallsAndStartsTheClient) {
  write_build(scratch_.path() / "pub", "b1",
              {{"client", sample_client_bytes()}, {"cooked/a.bin", "A"}}, "client");
  LaunchOptions options;
  options.slot = server_->base_url();
  options.install_dir = dir();
  options.self_update = false;
  options.client_args = {"--", "--debug"};
  HeadlessSettings settings;
  settings.production_server = "http://127.0.0.1:1";  // never asked: no self-update
  settings.executable = scratch_.path() / "launcher";
  settings.policy = kFast;
  update::UpdateProgress progress;
  auto outcome = headless_run(options, progress, settings);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->kind, HeadlessOutcome::Kind::Started);
  EXPECT_EQ(outcome_line(*outcome),
            "build b1: downloaded 2 files, " +
                fmt::format("{:.1f}", static_cast<double>(outcome->installed.bytes) / 1e6) +
                " MB; started the client\n");
  auto record = read_record_of_client(record_);
  EXPECT_EQ(record["args"],
            nlohmann::json({"--cooked", (dir() / "cooked").string(), "--server",
                            "ws://127.0.0.1:" + std::to_string(server_->port()) + "/ws", "--",
                            "--debug"}));
  EXPECT_EQ(record["stdin"], nullptr);
  EXPECT_EQ(record["session"], nullptr);
  for (const auto& r : server_->requests()) EXPECT_FALSE(r.path.starts_with("/download/launcher/"));
  // Again: up to date, nothing started.
  options.launch = false;
  outcome = headless_run(options, progress, settings);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome_line(*outcome), "build b1: downloaded 0 files, 0.0 MB\n");
}

TEST_F(RoadTest, HeadlessRefusesASlotThatIsNotHttp) {
  write_build(scratch_.path() / "pub", "b1", {{"client", "c"}}, "client");
  LaunchOptions options;
  // The transport takes the scheme in any case; the client's server address does not.
  options.slot = "HTTP://127.0.0.1:" + std::to_string(server_->port());
  options.install_dir = dir();
  options.self_update = false;
  HeadlessSettings settings;
  settings.executable = scratch_.path() / "launcher";
  update::UpdateProgress progress;
  auto outcome = headless_run(options, progress, settings);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().to_string(), options.slot + ": a slot is http or https, not HTTP");
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(RoadTest, SelfUpdateSwapsTheExecutableAndRestartsWithUpdated) {
  fs::path exe = scratch_.path() / "bin" / "launcher";
  write_file(exe, "old launcher");
  write_file(update::old_path(exe), "left from before");
  publish_launcher(sample_client_bytes());
  LaunchOptions options;
  options.slot = server_->base_url();
  options.install_dir = dir();
  HeadlessSettings settings;
  settings.production_server = server_->base_url();
  settings.executable = exe;
  settings.own_args = {"--headless", "--slot", server_->base_url()};
  settings.policy = kFast;
  update::UpdateProgress progress;
  auto outcome = headless_run(options, progress, settings);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->kind, HeadlessOutcome::Kind::Restarted);
  EXPECT_EQ(outcome_line(*outcome), "updated the launcher; restarting\n");
  EXPECT_EQ(read_file(exe), sample_client_bytes());
  EXPECT_TRUE(is_executable(exe));
  EXPECT_EQ(read_file(update::old_path(exe)), "old launcher");
  EXPECT_FALSE(fs::exists(exe.string() + ".new"));
  auto record = read_record_of_client(record_);
  EXPECT_EQ(record["args"],
            nlohmann::json({"--updated", "--headless", "--slot", server_->base_url()}));
  // The game was not installed by this run.
  EXPECT_FALSE(update::read_record(dir()));
}

TEST_F(RoadTest, ACurrentLauncherIsLeftAlone) {
  fs::path exe = scratch_.path() / "launcher";
  write_file(exe, "same");
  write_file(update::old_path(exe), "old");
  publish_launcher("same");
  auto m = manifest::LauncherManifest::parse(
      read_file(scratch_.path() / "publ/linux-x64/manifest.json"));
  ASSERT_TRUE(m);
  update::UpdateProgress progress;
  auto replaced = update::replace_launcher(http::agent(), "http://unused.invalid/", *m, exe, dir(),
                                           kFast, progress);
  ASSERT_TRUE(replaced);
  EXPECT_FALSE(*replaced);
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_TRUE(fs::exists(update::old_path(exe)));
  EXPECT_EQ(progress.bytes.load(), 0u);
  update::UpdateContext context;
  auto refused = update::self_update(context, progress);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "this launcher doesn't update itself");
}

TEST(SelfInstallTest, CopiesItselfAndAddsShortcutsOnce) {
  ScratchDir scratch;
  ::setenv("LOCALAPPDATA", (scratch.path() / "data it's").c_str(), 1);
  ::setenv("HOME", (scratch.path() / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (scratch.path() / "xdg").c_str(), 1);
  ::setenv("XDG_DESKTOP_DIR", (scratch.path() / "desk").c_str(), 1);
  fs::path running = scratch.path() / "Downloads" / "launcher";
  write_file(running, "launcher bytes");
  auto installed = install::install_launcher(running);
  ASSERT_TRUE(installed) << installed.error().to_string();
  fs::path place = scratch.path() / "data it's" / "CindralSpace" / "Cindral Space";
  ASSERT_EQ(*installed, std::optional<fs::path>(place));
  EXPECT_EQ(read_file(place), "launcher bytes");
  EXPECT_TRUE(is_executable(place));
  std::string expected =
      "[Desktop Entry]\nType=Application\nVersion=1.5\nName=Cindral Space\nExec=" +
      *qm_os::desktop_exec_quote(place.string()) + "\nPath=" + place.parent_path().string() +
      "\nTerminal=false\n";
  EXPECT_EQ(read_file(scratch.path() / "xdg/applications/Cindral Space.desktop"), expected);
  EXPECT_EQ(read_file(scratch.path() / "desk/Cindral Space.desktop"), expected);
  // Started from the installed place: nothing to do.
  auto again = install::install_launcher(place);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // An older installed copy is overwritten.
  write_file(running, "newer bytes");
  ASSERT_TRUE(install::install_launcher(running));
  EXPECT_EQ(read_file(place), "newer bytes");
}

TEST(DesktopExecQuoteTest, Table) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"/opt/game", R"("/opt/game")"},
      {"/home/a b/x", R"("/home/a b/x")"},
      {"/it's", R"("/it's")"},
      {R"(/q"uote)", R"("/q\\"uote")"},
      {"/cost$HOME", R"("/cost\\$HOME")"},
      {"/back`tick", R"("/back\\`tick")"},
      {R"(/back\slash)", R"("/back\\\\slash")"},
      {"/100%", R"("/100%%")"},
      {"/line\nbreak", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(qm_os::desktop_exec_quote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qm_launcher
