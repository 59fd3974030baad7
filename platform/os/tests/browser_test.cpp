// Opening an address: the opener is a stand-in "xdg-open" placed first on PATH.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/os/browser.hpp"

namespace qm_os {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class OpenUrl : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qm_os_browser_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::string path = dir_.string() + ":/usr/bin:/bin";
    ::setenv("PATH", path.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Installs the opener with this shell body; $1 is the address, $DIR this test's folder.
  void opener(const std::string& body) {
    fs::path script = dir_ / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nDIR='" << dir_.string() << "'\n" << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }

  fs::path dir_;
};

TEST_F(OpenUrl, AnOpenerThatExitsAtOnceGivesItsStatus) {
  opener("echo \"$1\" > \"$DIR/seen\"\nexit 0");
  EXPECT_EQ(open_url("https://example.com/a b"), std::error_code());
  EXPECT_EQ(slurp(dir_ / "seen"), "https://example.com/a b\n");
  opener("exit 3");
  EXPECT_EQ(open_url("https://example.com/"), std::make_error_code(std::errc::io_error));
}

TEST_F(OpenUrl, AnOpenerStillRunningAfterTheWaitCountsAsOpened) {
  ASSERT_EQ(::mkfifo((dir_ / "release").c_str(), 0600), 0);
  opener("echo \"$1\" > \"$DIR/seen\"\nread line < \"$DIR/release\"\n: > \"$DIR/done\"\nexit 7");
  EXPECT_EQ(open_url("http://127.0.0.1:9/page"), std::error_code());
  EXPECT_EQ(slurp(dir_ / "seen"), "http://127.0.0.1:9/page\n");
  EXPECT_FALSE(fs::exists(dir_ / "done")) << "the opener was still blocked";
  // Let it end; its late exit status is no failure of ours and is reaped elsewhere.
  int fd = ::open((dir_ / "release").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "\n", 1), 1);
  ::close(fd);
  for (int i = 0; i < 1000 && !fs::exists(dir_ / "done"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(dir_ / "done"));
}

TEST_F(OpenUrl, OnlyWebAddressesReachTheOpener) {
  opener(": > \"$DIR/ran\"");
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "HTTPS://upper.example",
                          "ftp://example.com", ""})
    EXPECT_EQ(open_url(url), std::make_error_code(std::errc::invalid_argument)) << url;
  EXPECT_FALSE(fs::exists(dir_ / "ran"));
}

}  // namespace
}  // namespace qm_os
