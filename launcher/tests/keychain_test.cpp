// The stored sign-in through a real Secret Service: a private D-Bus session bus and a GNOME
// Keyring daemon unlocked with a test password, started here and ended with the suite.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/credential_store.hpp"
#include "launcher/tests/test_support.hpp"

extern char** environ;

namespace qm_launcher {
namespace {

namespace fs = std::filesystem;

// Starts a program with its arguments (no shell) and `input` on its standard input; gives its
// process id and a pipe of its standard output, or nothing when it cannot be started.
struct Child {
  pid_t pid = 0;
  int out = -1;
};
std::optional<Child> start(const std::vector<std::string>& args, const std::string& input) {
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
std::optional<std::string> run(const std::vector<std::string>& args) {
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

void stop(pid_t& pid) {
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = 0;
  }
}

// One bus and keyring for the whole suite: libsecret keeps its first bus connection for the
// life of the process.
class Keychain : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Everything the daemons keep goes to a scratch folder, never to the user's keyring.
    home_ = new fs::path(fs::temp_directory_path() / ("qm_keychain_" + std::to_string(::getpid())));
    fs::remove_all(*home_);
    fs::create_directories(*home_ / "run");
    fs::permissions(*home_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("HOME", home_->c_str(), 1);
    ::setenv("XDG_DATA_HOME", (*home_ / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (*home_ / "run").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (*home_ / "config").c_str(), 1);
    // The bus runs in the foreground as our child, so that we can end it by its id.
    auto bus = start({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, "");
    if (!bus) {
      skip_ = "no Secret Service here: dbus-daemon could not be started";
      return;
    }
    bus_pid_ = bus->pid;
    std::string address;
    char c = 0;
    while (::read(bus->out, &c, 1) == 1 && c != '\n') address.push_back(c);
    ::close(bus->out);
    if (address.empty()) {
      skip_ = "no Secret Service here: dbus-daemon gave no bus address";
      return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    auto keyring =
        start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
              "keyring-test-password");
    if (!keyring) {
      skip_ = "no Secret Service here: gnome-keyring-daemon could not be started";
      return;
    }
    keyring_pid_ = keyring->pid;
    ::close(keyring->out);
    // Wait until the keyring owns the Secret Service's name on the bus.
    for (int i = 0; i < 100; ++i) {
      auto owner = run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                        "string:org.freedesktop.secrets"});
      if (owner && owner->find("boolean true") != std::string::npos) {
        return;
      }
      ::usleep(50'000);
    }
    skip_ =
        "no Secret Service here: gnome-keyring-daemon did not take the Secret Service's name on "
        "the bus";
  }
  static void TearDownTestSuite() {
    stop(keyring_pid_);
    stop(bus_pid_);
    if (home_ != nullptr) {
      std::error_code ec;
      fs::remove_all(*home_, ec);
      delete home_;
      home_ = nullptr;
    }
  }
  void SetUp() override {
    if (!skip_.empty()) {
      GTEST_SKIP() << skip_;
    }
  }

  static inline fs::path* home_ = nullptr;
  static inline pid_t bus_pid_ = 0;
  static inline pid_t keyring_pid_ = 0;
  static inline std::string skip_;
};

TEST_F(Keychain, SessionRoundTrip) {
  auto store = KeychainStore::for_project("cindral-space");
  ASSERT_TRUE(store);
  auto nothing = store->read();
  ASSERT_TRUE(nothing) << nothing.error().to_string();
  EXPECT_FALSE(nothing->has_value());
  EXPECT_TRUE(store->remove());

  ASSERT_TRUE(store->write("refresh-token-1"));
  ASSERT_TRUE(store->write("refresh-token-2 \u00e9\U0001F600"));
  EXPECT_EQ(store->read().value()->view(), "refresh-token-2 \u00e9\U0001F600");

  // The development entry is a separate entry of the same service.
  auto dev = KeychainStore::for_dev("http://127.0.0.1:8080");
  ASSERT_TRUE(dev);
  EXPECT_FALSE(dev->read().value().has_value());
  ASSERT_TRUE(dev->write("pilot"));
  EXPECT_EQ(store->read().value()->view(), "refresh-token-2 \u00e9\U0001F600");

  EXPECT_FALSE(CredentialStore::delete_if_equal(*store, "refresh-token-1").value());
  EXPECT_TRUE(CredentialStore::delete_if_equal(*store, "refresh-token-2 \u00e9\U0001F600").value());
  EXPECT_FALSE(store->read().value().has_value());
  EXPECT_EQ(dev->read().value()->view(), "pilot");
  EXPECT_TRUE(dev->remove());
  EXPECT_TRUE(dev->remove());
}

TEST_F(Keychain, LengthLimitInUtf16Units) {
  auto store = KeychainStore::for_project("limits");
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->write(std::string(1280, 'a')));
  EXPECT_EQ(store->read().value()->size(), 1280u);
  auto too_long = store->write(std::string(1281, 'a'));
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().to_string().starts_with("writing the keychain: "));
  // 640 characters outside the BMP are 1280 units.
  std::string astral;
  for (int i = 0; i < 640; ++i) astral += "\U0001F600";
  EXPECT_TRUE(store->write(astral));
  EXPECT_FALSE(store->write(astral + "a"));
  EXPECT_FALSE(store->write("\xFF"));
}

// Without a Secret Service there is no fallback: every operation fails with its context. (Run on
// its own: in a process that already reached a bus, libsecret would keep using that one.)
TEST(KeychainUnavailable, FailsWithoutFallingBack) {
  testing_support::ScratchDir dir;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir.path() / "no-bus").string()).c_str(),
           1);
  ::setenv("HOME", dir.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
  auto store = KeychainStore::for_project("cindral-space");
  ASSERT_TRUE(store);
  auto read = store->read();
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().to_string().starts_with("reading the keychain: "))
      << read.error().to_string();
  auto written = store->write("token");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().to_string().starts_with("writing the keychain: "));
  auto removed = store->remove();
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().to_string().starts_with("deleting from the keychain: "));
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(dir.path() / "data") || fs::is_empty(dir.path() / "data", ec));
}

}  // namespace
}  // namespace qm_launcher
