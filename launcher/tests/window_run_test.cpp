// The launcher window as a user opens it: qm-launcher with a development account remembered in a
// private keyring, against a game server that holds the branch-status request open. The window
// draws its UI, the request goes out, and a SIGTERM ends the process at once while that job is
// still blocked; without a display the same run ends with the no-display line.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>

#include "launcher/credential_store.hpp"
#include "launcher/tests/keyring_support.hpp"
#include "launcher/tests/process_support.hpp"
#include "launcher/tests/test_support.hpp"
#include "tools/fake_server/fake_server.hpp"

namespace qm_launcher {
namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDir;
using testing_support::Spawned;

// The last line of a text that ends with a line feed (the line feed kept).
std::string last_line(const std::string& text) {
  if (text.size() < 2) return text;
  const auto start = text.rfind('\n', text.size() - 2);
  return start == std::string::npos ? text : text.substr(start + 1);
}

// A game server whose /api/session/me answers only once the test lets it (or after a minute).
class HeldServer {
 public:
  HeldServer() : server_({.native_dir = {}, .launcher_dir = {}, .build = "b1", .feed_file = {}}) {
    server_.server().Get("/api/session/me", [this](const httplib::Request&, httplib::Response& r) {
      std::unique_lock lock(mutex_);
      ++asked_;
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::minutes(1), [this] { return released_; });
      r.set_content(R"({"access":true})", "application/json");
    });
  }
  ~HeldServer() {
    release();
    server_.stop();
  }
  bool start() { return server_.start(); }
  std::string url() const { return server_.base_url() + "/"; }

  // Waits until the request has come, at most `limit`.
  bool wait_asked(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return asked_ > 0; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int asked_ = 0;
  bool released_ = false;
  qm_tools::FakeServer server_;
};

class WindowRun : public testing_support::PrivateKeyringTest {
 protected:
  void SetUp() override {
    PrivateKeyringTest::SetUp();
    if (IsSkipped()) return;
    ::setenv("LOCALAPPDATA", (dir_.path() / "data").c_str(), 1);
    ::setenv("CINDRAL_LOG", "info", 1);
    // The test reads the log's fields as plain text: a terminal's colours would split them.
    ::setenv("NO_COLOR", "1", 1);
    ASSERT_TRUE(server_.start());
    // The development account the launcher restores at start.
    auto store = KeychainStore::for_dev(server_.url());
    ASSERT_TRUE(store) << store.error().to_string();
    ASSERT_TRUE(store->write("pilot"));
  }

  std::optional<Spawned> start_launcher() {
    return Spawned::start(
        dir_.path(), "launcher",
        {QM_LAUNCHER_EXECUTABLE, "--dev-auth", "--home", server_.url(), "--slot", server_.url(),
         "--no-self-update", "--install-dir", (dir_.path() / "install").string()});
  }

  ScratchDir dir_;
  HeldServer server_;
};

TEST_F(WindowRun, TheWindowDrawsItsUiAndEndsOnSigtermWhileAJobIsBlocked) {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
    GTEST_SKIP() << "no display: the launcher window needs X11 or Wayland";
  auto launcher = start_launcher();
  ASSERT_TRUE(launcher);
  // The restored sign-in starts the branch statuses, which wait on the held request.
  ASSERT_TRUE(server_.wait_asked(std::chrono::seconds(60))) << launcher->out() << launcher->err();
  // The log goes to standard output, the fatal line to standard error.
  const std::string log = launcher->out();
  const auto ui = log.find(" game UI ");
  ASSERT_NE(ui, std::string::npos) << log;
  const std::string ui_line = log.substr(ui, log.find('\n', ui) - ui);
  EXPECT_NE(ui_line.find(" hud_scale=1 "), std::string::npos) << ui_line;

  const auto asked = std::chrono::steady_clock::now();
  launcher->signal(SIGTERM);
  EXPECT_EQ(launcher->wait(std::chrono::seconds(5)), 0) << launcher->err();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  const std::string err = launcher->err();
  EXPECT_EQ(err.find("qm-launcher: "), std::string::npos) << err;
  EXPECT_EQ(err.find("panicked"), std::string::npos) << err;
  EXPECT_EQ(launcher->out().find(" ERROR "), std::string::npos) << launcher->out();
}

TEST_F(WindowRun, WithoutADisplayTheRunEndsWithTheNoDisplayLine) {
  const char* display = std::getenv("DISPLAY");
  const std::string kept = display ? display : "";
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  auto launcher = start_launcher();
  if (display) ::setenv("DISPLAY", kept.c_str(), 1);
  ASSERT_TRUE(launcher);
  EXPECT_EQ(launcher->wait(std::chrono::seconds(5)), 1) << launcher->err();
  const std::string err = launcher->err();
  EXPECT_TRUE(last_line(err).starts_with(
      "qm-launcher: no display to open the window on (DISPLAY and WAYLAND_DISPLAY are unset): "))
      << err;
  EXPECT_EQ(err.find("panicked"), std::string::npos) << err;
}

}  // namespace
}  // namespace qm_launcher
