// Runs the built qm-launcher as a user would and checks its output and exit status.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "launcher/branch.hpp"
#include "launcher/command_line.hpp"
#include "launcher/identity.hpp"
#include "launcher/tests/install_support.hpp"
#include "launcher/tests/test_support.hpp"
#include "platform/os/tests/run_program.hpp"
#include "tools/fake_server/fake_server.hpp"

namespace qm_launcher {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

using LauncherRun = qm_os::testing::ProgramRun;

// Runs the launcher (or another executable) with `args`, its standard output and error sent to
// files in `dir`.
LauncherRun run_launcher(const fs::path& dir, std::vector<std::string> args,
                         const char* executable = QM_LAUNCHER_EXECUTABLE) {
  return qm_os::testing::run_program(dir, executable, std::move(args));
}

class Cli : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("LOCALAPPDATA", (dir_.path() / "appdata").c_str(), 1);
    ::setenv("CINDRAL_LOG", "warn", 1);
  }
  ScratchDir dir_;
};

TEST_F(Cli, PublishFromTheCommandLine) {
  fs::path build = dir_.path() / "build";
  write_file(build / "cindral", std::string(2'000'000, 'c'));
  write_file(build / "cooked" / "manifest.json", "{}");
  write_file(build / "cooked" / "maps" / "a.bin", std::string(450'000, 'a'));
  LauncherRun run = run_launcher(
      dir_.path(),
      {"publish", "--build", "b12", "--client", (build / "cindral").string(), "--cooked",
       (build / "cooked").string(), "--out", (dir_.path() / "www").string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "published 3 files, 2.5 MB, for build b12 on linux-x64\n");
  EXPECT_EQ(run.err, "");
  std::string manifest = read_file(dir_.path() / "www" / "linux-x64" / "manifest.json");
  EXPECT_TRUE(manifest.starts_with(
      "{\n  \"build\": \"b12\",\n  \"platform\": \"linux-x64\",\n  \"client\": \"cindral\",\n"));

  LauncherRun launcher = run_launcher(
      dir_.path(), {"publish-launcher", "--build", "L1", "--launcher", QM_LAUNCHER_EXECUTABLE,
                    "--out", (dir_.path() / "www-launcher").string(), "--platform", "linux-x64"});
  EXPECT_EQ(launcher.status, 0) << launcher.err;
  EXPECT_TRUE(launcher.out.starts_with("published the launcher, ")) << launcher.out;
  EXPECT_TRUE(launcher.out.ends_with(" MB, for build L1 on linux-x64\n")) << launcher.out;
}

TEST_F(Cli, ErrorsEndWithTheFatalLineAndStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  std::vector<Case> cases = {
      {{"publish", "--build", "b"}, "qm-launcher: publish needs --client\n\n" + usage() + "\n"},
      {{"publish", "--build"}, "qm-launcher: --build needs a value\n"},
      {{"--frob"}, "qm-launcher: unknown option --frob\n\n" + usage() + "\n"},
      {{"publish", "--build", "b", "--client", "/nonexistent/c", "--cooked", "c", "--out",
        (dir_.path() / "o").string()},
       "qm-launcher: opening /nonexistent/c: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    LauncherRun run = run_launcher(dir_.path(), c.args);
    EXPECT_EQ(run.status, 1) << c.args.front();
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(Cli, HelpPrintsTheUsageAndSucceeds) {
  LauncherRun run = run_launcher(dir_.path(), {"--no-launch", "--help", "--frob"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, usage() + "\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(Cli, RoadsNotYetBuiltSayItAndFail) {
  LauncherRun window = run_launcher(dir_.path(), {"--no-self-update"});
  EXPECT_EQ(window.status, 1);
  EXPECT_TRUE(window.err.starts_with("qm-launcher: the launcher window is not available"))
      << window.err;
}

TEST_F(Cli, HeadlessInstallsFromTheSlotAndPrintsTheOutcome) {
  testing_support::write_build(dir_.path() / "pub", "b1",
                               {{"client", "#!/bin/sh\n"}, {"cooked/a", "a"}}, "client");
  qm_tools::FakeServer server(qm_tools::FakeServerOptions{.native_dir = dir_.path() / "pub",
                                                          .launcher_dir = {},
                                                          .build = "b1",
                                                          .feed_file = std::nullopt});
  ASSERT_TRUE(server.start());
  std::vector<std::string> args = {"--headless",
                                   "--no-self-update",
                                   "--no-launch",
                                   "--slot",
                                   server.base_url(),
                                   "--install-dir",
                                   (dir_.path() / "install").string()};
  LauncherRun run = run_launcher(dir_.path(), args);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.ends_with("build b1: downloaded 2 files, 0.0 MB\n")) << run.out;
  EXPECT_EQ(read_file(dir_.path() / "install/cooked/a"), "a");
  // Up to date: nothing fetched.
  run = run_launcher(dir_.path(), args);
  EXPECT_TRUE(run.out.ends_with("build b1: downloaded 0 files, 0.0 MB\n")) << run.out;
  // A failure ends the run with the fatal line.
  args[4] = server.base_url() + "/nowhere";
  run = run_launcher(dir_.path(), args);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "qm-launcher: " + server.base_url() +
                         "/nowhere/download/native/linux-x64/manifest.json: HTTP 404\n");
}

TEST_F(Cli, TheWindowRoadInstallsTheLauncherAndHandsOver) {
  ::setenv("LOCALAPPDATA", (dir_.path() / "data").c_str(), 1);
  ::setenv("HOME", (dir_.path() / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir_.path() / "xdg").c_str(), 1);
  ::setenv("XDG_DESKTOP_DIR", (dir_.path() / "desk").c_str(), 1);
  LauncherRun run = run_launcher(dir_.path(), {});
  EXPECT_EQ(run.status, 0) << run.err;
  fs::path installed = dir_.path() / "data/CindralSpace/Cindral Space";
  EXPECT_EQ(read_file(installed), read_file(QM_LAUNCHER_EXECUTABLE));
  EXPECT_TRUE(fs::exists(dir_.path() / "xdg/applications/Cindral Space.desktop"));
  EXPECT_TRUE(fs::exists(dir_.path() / "desk/Cindral Space.desktop"));
}

TEST_F(Cli, TheLocalLauncherNamesItsLoopbackServers) {
  LauncherRun run = run_launcher(dir_.path(), {"--help"}, QM_LAUNCHER_LOCAL_EXECUTABLE);
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string server = QM_LOCAL_SERVER;
  EXPECT_TRUE(server.starts_with("http://127.0.0.1:")) << server;
  EXPECT_NE(run.out.find("(default:\n                         " + server + ")\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(server + "/download/launcher/"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("cindral.invalid"), std::string::npos) << run.out;
}

// The fake server as ./dev.sh run starts it: its address, once it listens, and its process.
struct ServerProcess {
  pid_t pid = 0;
  std::string url;
  ~ServerProcess() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

std::unique_ptr<ServerProcess> start_fake_server(const fs::path& dir,
                                                 std::vector<std::string> args) {
  std::vector<std::string> argv_text = {QM_FAKE_SERVER_EXECUTABLE};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  fs::path out = dir / "server.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  auto server = std::make_unique<ServerProcess>();
  int spawned = posix_spawn(&server->pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return nullptr;
  for (int i = 0; i < 200; ++i) {
    std::string text = read_file(out);
    if (auto at = text.find("serving on "); at != std::string::npos && text.ends_with("\n")) {
      server->url = text.substr(at + 11, text.size() - at - 12);
      return server;
    }
    ::usleep(25'000);
  }
  return nullptr;
}

TEST_F(Cli, TheFakeServersCodesOpenDevAndOthersAreRefused) {
  auto server = start_fake_server(
      dir_.path(), {"--accounts", "local-demo-key", "--code", "HJKM-2345", "--port", "0"});
  ASSERT_NE(server, nullptr);
  http::Agent agent = account::auth_agent();
  // A bearer without a dot is a development account's name to the fake.
  EXPECT_EQ(branch::post_redeem(agent, server->url, "pilot", "ABCD-EFGH"),
            branch::RedeemReply::Invalid);
  auto me = agent.get(server->url + "/api/session/me", "pilot");
  ASSERT_TRUE(me);
  EXPECT_EQ(me->body, R"({"access":false})");
  EXPECT_EQ(branch::post_redeem(agent, server->url, "pilot", "HJKM-2345"),
            branch::RedeemReply::Accepted);
  me = agent.get(server->url + "/api/session/me", "pilot");
  ASSERT_TRUE(me);
  EXPECT_EQ(me->body, R"({"access":true})");
  // Not used up by one redeem: every player of a local run may use it.
  EXPECT_EQ(branch::post_redeem(agent, server->url, "other", "HJKM-2345"),
            branch::RedeemReply::Accepted);
}

TEST_F(Cli, TheFakeServerRefusesCodesWithoutAccounts) {
  LauncherRun run =
      run_launcher(dir_.path(), {"--code", "HJKM-2345", "--port", "0"}, QM_FAKE_SERVER_EXECUTABLE);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "qm-fake-server: --code needs --accounts\n");
  EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace qm_launcher
