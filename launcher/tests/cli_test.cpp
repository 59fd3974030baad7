// Runs the built qm-launcher as a user would and checks its output and exit status.

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "launcher/branch.hpp"
#include "launcher/command_line.hpp"
#include "launcher/identity.hpp"
#include "launcher/tests/install_support.hpp"
#include "launcher/tests/process_support.hpp"
#include "launcher/tests/test_support.hpp"
#include "platform/os/tests/run_program.hpp"
#include "tools/fake_server/fake_server.hpp"

namespace qm_launcher {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::Spawned;
using testing_support::write_file;

using LauncherRun = qm_os::testing::ProgramRun;

// Runs the launcher (or another executable) with `args`, its standard output and error sent to
// files in `dir`.
LauncherRun run_launcher(const fs::path& dir, std::vector<std::string> args,
                         const char* executable = QM_LAUNCHER_EXECUTABLE) {
  return qm_os::testing::run_program(dir, executable, std::move(args));
}

// The headless road's arguments to install from `slot` into `install` and start nothing.
std::vector<std::string> headless_install(const std::string& slot, const fs::path& install) {
  return {"--headless", "--no-self-update", "--no-launch",   "--slot",
          slot,         "--install-dir",    install.string()};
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

TEST_F(Cli, TheWindowRoadsNeedADisplay) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  for (std::vector<std::string> args : {std::vector<std::string>{"--no-self-update"},
                                        std::vector<std::string>{"--preview", "home"}}) {
    args.insert(args.begin(), QM_LAUNCHER_EXECUTABLE);
    auto launcher = Spawned::start(dir_.path(), "launcher", args);
    ASSERT_TRUE(launcher);
    EXPECT_EQ(launcher->wait(std::chrono::seconds(5)), 1) << args.back();
    const LauncherRun run{.status = 1, .out = launcher->out(), .err = launcher->err()};
    // The fatal line is the last line on standard error. Its cause is SDL's: here its offscreen
    // driver starts and then makes no window that Vulkan can draw into.
    const std::string line = run.err.substr(run.err.rfind('\n', run.err.size() - 2) + 1);
    EXPECT_TRUE(
        line.starts_with("qm-launcher: no display to open the window on (DISPLAY and "
                         "WAYLAND_DISPLAY are unset): "))
        << run.err;
    EXPECT_TRUE(line.ends_with("\n"));
    EXPECT_EQ(run.err.find("panicked"), std::string::npos) << run.err;
  }
}

TEST_F(Cli, HeadlessInstallsFromTheSlotAndPrintsTheOutcome) {
  testing_support::write_build(dir_.path() / "pub", "b1",
                               {{"client", "#!/bin/sh\n"}, {"cooked/a", "a"}}, "client");
  qm_tools::FakeServer server(qm_tools::FakeServerOptions{.native_dir = dir_.path() / "pub",
                                                          .launcher_dir = {},
                                                          .build = "b1",
                                                          .feed_file = std::nullopt});
  ASSERT_TRUE(server.start());
  std::vector<std::string> args = headless_install(server.base_url(), dir_.path() / "install");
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

// A hostile server's names reach the terminal of a headless install only with their control
// characters escaped: none can retitle, clear or recolour it, and a NUL cannot cut a line.
TEST_F(Cli, HeadlessOutputShowsTheServersControlCharactersEscaped) {
  struct Case {
    std::string character;
    std::string shown;
  };
  const Case cases[] = {
      {std::string(1, '\0'), "\\u{0}"},
      {"\a", "\\u{7}"},
      {"\b", "\\u{8}"},
      {"\t", "\\u{9}"},
      {"\n", "\\u{a}"},
      {"\r", "\\u{d}"},
      {"\x1b]0;owned\x07", "\\u{1b}]0;owned\\u{7}"},
      {"\x1b[2J", "\\u{1b}[2J"},
      {"\x7f", "\\u{7f}"},
      {"\xc2\x9b"
       "31m",
       "\\u{9b}31m"},
  };
  qm_tools::FakeServer server(qm_tools::FakeServerOptions{.native_dir = dir_.path() / "pub",
                                                          .launcher_dir = {},
                                                          .build = "b1",
                                                          .feed_file = std::nullopt});
  ASSERT_TRUE(server.start());
  const std::vector<std::string> args =
      headless_install(server.base_url(), dir_.path() / "install");
  const auto raw_control = [](const std::string& text) {
    for (unsigned char c : text)
      if ((c < 0x20 && c != '\n') || c == 0x7f) return true;
    return text.find("\xc2\x9b") != std::string::npos;
  };
  for (const Case& c : cases) {
    // An error that quotes the manifest: the client it names is not among its files.
    fs::remove_all(dir_.path() / "pub");
    testing_support::write_build(dir_.path() / "pub", "b1", {{"client", "#!/bin/sh\n"}},
                                 "cli" + c.character + "ent");
    LauncherRun run = run_launcher(dir_.path(), args);
    EXPECT_EQ(run.status, 1) << c.shown;
    EXPECT_EQ(run.err, "qm-launcher: the client cli" + c.shown + "ent is not among the files\n");
    EXPECT_FALSE(raw_control(run.out + run.err)) << c.shown;

    // The build the outcome line names.
    fs::remove_all(dir_.path() / "pub");
    fs::remove_all(dir_.path() / "install");
    testing_support::write_build(dir_.path() / "pub", "b" + c.character + "1",
                                 {{"client", "#!/bin/sh\n"}}, "client");
    run = run_launcher(dir_.path(), args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.ends_with("build b" + c.shown + "1: downloaded 1 files, 0.0 MB\n"))
        << run.out;
    EXPECT_FALSE(raw_control(run.out + run.err)) << c.shown;
  }
}

TEST_F(Cli, TheWindowRoadInstallsTheLauncherAndHandsOver) {
  ::setenv("LOCALAPPDATA", (dir_.path() / "data").c_str(), 1);
  ::setenv("HOME", (dir_.path() / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir_.path() / "xdg").c_str(), 1);
  ::setenv("XDG_DESKTOP_DIR", (dir_.path() / "desk").c_str(), 1);
  // The installed copy it hands over to would open the window; without a display it ends.
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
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

// Whether another process of this user may attach a debugger to `pid`: a child gives up
// CAP_SYS_PTRACE (the tests may run as root, which could attach to anything) and tries; it
// keeps its other capabilities, since the kernel lets no one trace a process that holds
// capabilities its tracer lacks. 1: attached, 0: refused with EPERM, -1: the probe failed.
int attachable_by_the_same_user(pid_t pid) {
  const pid_t prober = ::fork();
  if (prober == 0) {
    __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
    __user_cap_data_struct caps[2] = {};
    if (::syscall(SYS_capget, &header, caps) != 0) ::_exit(3);
    caps[CAP_SYS_PTRACE / 32].effective &= ~(1u << (CAP_SYS_PTRACE % 32));
    if (::syscall(SYS_capset, &header, caps) != 0) ::_exit(3);
    // SEIZE does not stop the tracee; the kernel detaches when the prober exits.
    if (::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0) ::_exit(0);
    ::_exit(errno == EPERM ? 1 : 2);
  }
  int status = 0;
  if (prober < 0 || ::waitpid(prober, &status, 0) != prober || !WIFEXITED(status)) return -1;
  switch (WEXITSTATUS(status)) {
    case 0: return 1;
    case 1: return 0;
    default: return -1;
  }
}

// The soft and hard core size limits of `pid`, as /proc gives them ("0 0", "unlimited ...").
std::string core_limits(pid_t pid) {
  std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/limits"));
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("Max core file size")) continue;
    std::istringstream fields(line.substr(std::string_view("Max core file size").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  }
  return "none";
}

// A road that can hold a secret keeps it in the process: no core file, no debugger of the same
// user, no TLS key log. The headless road is held at its first request so that it can be
// looked at while it runs.
TEST_F(Cli, TheHeadlessRoadKeepsItsSecretsInTheProcess) {
  testing_support::write_build(dir_.path() / "pub", "b1", {{"client", "#!/bin/sh\n"}}, "client");
  qm_tools::FakeServer server(qm_tools::FakeServerOptions{.native_dir = dir_.path() / "pub",
                                                          .launcher_dir = {},
                                                          .build = "b1",
                                                          .feed_file = std::nullopt});
  ASSERT_TRUE(server.start());
  qm_tools::Fault hold;
  hold.kind = qm_tools::FaultKind::NoAnswer;
  hold.times = -1;
  hold.delay = std::chrono::seconds(60);
  server.add_fault(hold);
  const fs::path key_log = dir_.path() / "tls-keys.log";
  ::setenv("SSLKEYLOGFILE", key_log.c_str(), 1);
  ::setenv("CINDRAL_LOG", "debug", 1);
  ::setenv("NO_COLOR", "1", 1);

  // The probe works here: an ordinary child of this test can be attached to.
  const pid_t plain = ::fork();
  if (plain == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(plain, 0);
  EXPECT_EQ(attachable_by_the_same_user(plain), 1);
  ::kill(plain, SIGKILL);
  ::waitpid(plain, nullptr, 0);

  std::vector<std::string> args = headless_install(server.base_url(), dir_.path() / "install");
  args.insert(args.begin(), QM_LAUNCHER_EXECUTABLE);
  auto launcher = Spawned::start(dir_.path(), "launcher", std::move(args));
  ::unsetenv("SSLKEYLOGFILE");
  ASSERT_TRUE(launcher);
  const pid_t pid = launcher->pid();

  // Once the manifest request has arrived, the HTTP and TLS libraries have started.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server.requests().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(server.requests().empty());

  EXPECT_EQ(core_limits(pid), "0 0");
  EXPECT_EQ(attachable_by_the_same_user(pid), 0);
  EXPECT_FALSE(fs::exists(key_log)) << "the TLS library was told to log its keys";
  launcher->signal(SIGKILL);
  launcher->wait(std::chrono::seconds(10));
  // From inside: the road read its own state back.
  EXPECT_NE(launcher->out().find("qm_os::hardening: secrets stay in this process "
                                 "core_dumps=off dumpable=0 tls_key_log=off"),
            std::string::npos)
      << launcher->out();
}

// The fake server as ./dev.sh run starts it, and its address once it listens.
std::optional<std::pair<Spawned, std::string>> start_fake_server(const fs::path& dir,
                                                                 std::vector<std::string> args) {
  args.insert(args.begin(), QM_FAKE_SERVER_EXECUTABLE);
  auto server = Spawned::start(dir, "server", std::move(args));
  if (!server || !server->wait_for_output("\n", std::chrono::seconds(10))) return std::nullopt;
  const std::string line = server->out();
  if (!line.starts_with("serving on ")) return std::nullopt;
  std::string url = line.substr(11, line.size() - 12);
  return std::pair(std::move(*server), std::move(url));
}

TEST_F(Cli, TheFakeServersCodesOpenDevAndOthersAreRefused) {
  auto server = start_fake_server(
      dir_.path(), {"--accounts", "local-demo-key", "--code", "HJKM-2345", "--port", "0"});
  ASSERT_TRUE(server);
  const std::string& url = server->second;
  http::Agent agent = account::auth_agent();
  // A bearer without a dot is a development account's name to the fake.
  EXPECT_EQ(branch::post_redeem(agent, url, "pilot", "ABCD-EFGH"), branch::RedeemReply::Invalid);
  auto me = agent.get(url + "/api/session/me", "pilot");
  ASSERT_TRUE(me);
  EXPECT_EQ(me->body.view(), R"({"access":false})");
  EXPECT_EQ(branch::post_redeem(agent, url, "pilot", "HJKM-2345"), branch::RedeemReply::Accepted);
  me = agent.get(url + "/api/session/me", "pilot");
  ASSERT_TRUE(me);
  EXPECT_EQ(me->body.view(), R"({"access":true})");
  // Not used up by one redeem: every player of a local run may use it.
  EXPECT_EQ(branch::post_redeem(agent, url, "other", "HJKM-2345"), branch::RedeemReply::Accepted);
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
