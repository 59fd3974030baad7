// Opening a link through the real job starter, with a stand-in "xdg-open" first on PATH.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/log.hpp"
#include "launcher/app/tests/app_support.hpp"

namespace qm_launcher::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

class OpenLink : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qm_app_link_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string path = dir_.string() + ":/usr/bin:/bin";
    ::setenv("PATH", path.c_str(), 1);
    app_ = LauncherApp::init("b", branch::table(kDevServer, "linux-x64"), "u", false, real_jobs());
  }
  void TearDown() override {
    qm::log::install(qm::log::Options{});
    fs::remove_all(dir_);
  }
  void opener(const std::string& body) {
    const fs::path script = dir_ / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nDIR='" << dir_.string() << "'\n" << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }

  fs::path dir_;
  std::unique_ptr<LauncherApp> app_;
};

TEST_F(OpenLink, ReturnsAtOnceWhileTheOpenerBlocks) {
  ASSERT_EQ(::mkfifo((dir_ / "release").c_str(), 0600), 0);
  opener("echo \"$1\" > \"$DIR/seen\"\nread line < \"$DIR/release\"\n: > \"$DIR/done\"");
  const auto start = std::chrono::steady_clock::now();
  app_->act(Action::OpenLink{"https://example.com/news/1"});
  // The opener stays blocked until this thread releases it; waiting for it here, even for
  // the opener's bounded 2 s, would show as the act taking that long.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_TRUE(wait_until([&] { return slurp(dir_ / "seen") == "https://example.com/news/1\n"; }));
  EXPECT_FALSE(fs::exists(dir_ / "done"));
  const int fd = ::open((dir_ / "release").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "\n", 1), 1);
  ::close(fd);
  EXPECT_TRUE(wait_until([&] { return fs::exists(dir_ / "done"); }));
}

TEST_F(OpenLink, AFailingOpenerIsOnlyLogged) {
  const fs::path log = dir_ / "log.txt";
  std::ofstream sink(log);
  qm::log::Options options;
  options.colour = false;
  options.out = &sink;
  qm::log::install(options);
  opener("exit 3");
  app_->act(Action::OpenLink{"https://example.com/news/2"});
  const std::string line =
      " WARN qm_launcher::screen::home: couldn't open the browser: Input/output error\n";
  ASSERT_TRUE(wait_until([&] { return slurp(log).find(line) != std::string::npos; })) << slurp(log);
  std::this_thread::sleep_for(50ms);
  const std::string all = slurp(log);
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1) << all;
  EXPECT_FALSE(app_->close_window);
  EXPECT_FALSE(app_->error);
}

}  // namespace
}  // namespace qm_launcher::testing
