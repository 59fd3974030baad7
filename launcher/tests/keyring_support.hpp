#pragma once
// A private Secret Service for tests: a D-Bus session bus and a GNOME Keyring daemon unlocked
// with a test password, both children of the test process and ended by their ids. Everything
// they keep goes to a scratch home, never to the user's keyring. libsecret keeps its first bus
// connection for the life of the process, so one keyring serves a whole test program.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace qm_launcher::testing_support {

namespace keyring_detail {

// Starts a program with its arguments (no shell) and `input` on its standard input; gives its
// process id and a pipe of its standard output, or nothing when it cannot be started.
struct Child {
  pid_t pid = 0;
  int out = -1;
};
inline std::optional<Child> start(const std::vector<std::string>& args, const std::string& input) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned == 0 && !input.empty()) {
    [[maybe_unused]] auto written = ::write(in[1], input.data(), input.size());
  }
  ::close(in[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  return Child{pid, out[0]};
}

// Runs a program to its end: its standard output when it succeeded.
inline std::optional<std::string> run(const std::vector<std::string>& args) {
  auto child = start(args, "");
  if (!child) return std::nullopt;
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(child->out, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(child->out);
  int status = 0;
  ::waitpid(child->pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

inline void stop(pid_t& pid) {
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = 0;
  }
}

}  // namespace keyring_detail

class PrivateKeyring {
 public:
  // Points HOME, the XDG folders and the session bus of this process (and of the programs it
  // starts) at a fresh scratch home under `name`, then starts the bus and the keyring there.
  // Gives an empty text when the Secret Service is up, else why it is not (a reason to skip).
  std::string start(const std::string& name) {
    using keyring_detail::run;
    using keyring_detail::start;
    namespace fs = std::filesystem;
    home_ = fs::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    // The bus runs in the foreground as our child, so that we can end it by its id.
    auto bus = start({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, "");
    if (!bus) return "no Secret Service here: dbus-daemon could not be started";
    bus_pid_ = bus->pid;
    std::string address;
    char c = 0;
    while (::read(bus->out, &c, 1) == 1 && c != '\n') address.push_back(c);
    ::close(bus->out);
    if (address.empty()) return "no Secret Service here: dbus-daemon gave no bus address";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    auto keyring =
        start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
              "keyring-test-password");
    if (!keyring) return "no Secret Service here: gnome-keyring-daemon could not be started";
    keyring_pid_ = keyring->pid;
    ::close(keyring->out);
    // Wait until the keyring owns the Secret Service's name on the bus.
    for (int i = 0; i < 100; ++i) {
      auto owner = run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                        "string:org.freedesktop.secrets"});
      if (owner && owner->find("boolean true") != std::string::npos) return "";
      ::usleep(50'000);
    }
    return "no Secret Service here: gnome-keyring-daemon did not take the Secret Service's name "
           "on the bus";
  }

  void stop() {
    keyring_detail::stop(keyring_pid_);
    keyring_detail::stop(bus_pid_);
    if (!home_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(home_, ec);
      home_.clear();
    }
  }
  ~PrivateKeyring() { stop(); }

  const std::filesystem::path& home() const { return home_; }

 private:
  std::filesystem::path home_;
  pid_t bus_pid_ = 0;
  pid_t keyring_pid_ = 0;
};

// A test suite over one private keyring, started before its first test and ended after its
// last (libsecret keeps its first bus connection, so one suite per test program); each test is
// skipped with the reason when there is no Secret Service here.
class PrivateKeyringTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keyring_ = new PrivateKeyring();
    skip_ = keyring_->start(std::string("qm_") +
                            ::testing::UnitTest::GetInstance()->current_test_suite()->name());
  }
  static void TearDownTestSuite() {
    delete keyring_;
    keyring_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

 private:
  static inline PrivateKeyring* keyring_ = nullptr;
  static inline std::string skip_;
};

}  // namespace qm_launcher::testing_support
