// Runs the built qm-launcher as a user would and checks its output and exit status.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/command_line.hpp"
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

// Runs the launcher with `args`, its standard output and error sent to files in `dir`.
LauncherRun run_launcher(const fs::path& dir, std::vector<std::string> args) {
  return qm_os::testing::run_program(dir, QM_LAUNCHER_EXECUTABLE, std::move(args));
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

}  // namespace
}  // namespace qm_launcher
