#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/os/data_home.hpp"
#include "platform/os/replace.hpp"

namespace fs = std::filesystem;

namespace {

void set_or_unset(const char* name, const char* value) {
  if (value == nullptr) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value, 1);
  }
}

struct DataHomeCase {
  const char* name;
  const char* local;
  const char* xdg;
  const char* home;
  std::optional<std::string> expected;
};

// Test names stay readable in the test list.
void PrintTo(const DataHomeCase& c, std::ostream* os) {
  *os << testing::PrintToString(std::string(c.name));
}

class DataHome : public testing::TestWithParam<DataHomeCase> {};

TEST_P(DataHome, FollowsTheVariablesInOrder) {
  const DataHomeCase& c = GetParam();
  set_or_unset("LOCALAPPDATA", c.local);
  set_or_unset("XDG_DATA_HOME", c.xdg);
  set_or_unset("HOME", c.home);
  std::optional<fs::path> got = qm_os::data_home();
  if (c.expected) {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->string(), *c.expected);
  } else {
    EXPECT_FALSE(got.has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DataHome,
    testing::Values(DataHomeCase{"local_first", "/l", "/x", "/h", "/l"},
                    DataHomeCase{"xdg_second", nullptr, "/x", "/h", "/x"},
                    DataHomeCase{"empty_local_skipped", "", "/x", "/h", "/x"},
                    DataHomeCase{"relative_xdg_ignored", nullptr, "rel", "/h", "/h/.local/share"},
                    DataHomeCase{"home_last", nullptr, nullptr, "/h", "/h/.local/share"},
                    DataHomeCase{"nothing", nullptr, nullptr, nullptr, std::nullopt},
                    DataHomeCase{"empty_home", nullptr, "", "", std::nullopt}),
    [](const testing::TestParamInfo<DataHomeCase>& p) { return std::string(p.param.name); });

class Replace : public testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / ("qm_os_replace_" + std::to_string(::getpid()) + "_" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Every name in the folder, to see that no temporary file was left.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

TEST_F(Replace, WritesANewFileAndReplacesAnOldOne) {
  fs::path target = dir_ / "a.json";
  ASSERT_FALSE(qm_os::replace_file_with(target, "first"));
  EXPECT_EQ(read(target), "first");
  ASSERT_FALSE(qm_os::replace_file_with(target, "2"));
  EXPECT_EQ(read(target), "2");
  EXPECT_EQ(names(), std::vector<std::string>{"a.json"});
}

TEST_F(Replace, CopiesWholeAndLeavesNoTemporaryFile) {
  fs::path source = dir_ / "src";
  std::string big(3 * 1024 * 1024 + 17, 'q');
  big[12345] = 'x';
  ASSERT_FALSE(qm_os::replace_file_with(source, big));
  fs::path target = dir_ / "dst";
  ASSERT_FALSE(qm_os::replace_file_with(target, "old and longer than nothing"));
  ASSERT_FALSE(qm_os::replace_file_with_copy(source, target));
  EXPECT_EQ(read(target), big);
  EXPECT_EQ(names(), (std::vector<std::string>{"dst", "src"}));
}

TEST_F(Replace, UnflushedCopiesAreWholeAndTheFileSystemSyncs) {
  fs::path source = dir_ / "src";
  ASSERT_FALSE(qm_os::replace_file_with(source, std::string(70000, 'z')));
  ASSERT_FALSE(qm_os::replace_file_with_copy(source, dir_ / "dst", {.flush = false}));
  EXPECT_EQ(read(dir_ / "dst"), std::string(70000, 'z'));
  EXPECT_FALSE(qm_os::sync_file_system(dir_));
  EXPECT_EQ(qm_os::sync_file_system(dir_ / "missing"), std::errc::no_such_file_or_directory);
  EXPECT_EQ(names(), (std::vector<std::string>{"dst", "src"}));
}

TEST_F(Replace, FailuresLeaveTheTargetAndNoTemporaryFile) {
  fs::path target = dir_ / "t";
  ASSERT_FALSE(qm_os::replace_file_with(target, "kept"));
  std::error_code ec = qm_os::replace_file_with_copy(dir_ / "missing", target);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_EQ(read(target), "kept");
  // A target whose folder is missing cannot be written beside.
  EXPECT_TRUE(qm_os::replace_file_with(dir_ / "no" / "t", "x"));
  EXPECT_EQ(names(), std::vector<std::string>{"t"});
}

TEST_F(Replace, RenameReplacesAnExistingFile) {
  ASSERT_FALSE(qm_os::replace_file_with(dir_ / "a", "new"));
  ASSERT_FALSE(qm_os::replace_file_with(dir_ / "b", "old"));
  ASSERT_FALSE(qm_os::rename_replacing(dir_ / "a", dir_ / "b"));
  EXPECT_EQ(read(dir_ / "b"), "new");
  EXPECT_EQ(qm_os::rename_replacing(dir_ / "a", dir_ / "b"), std::errc::no_such_file_or_directory);
}

TEST_F(Replace, ThroughANamedTemporaryFileEachStepReportsItself) {
  const fs::path target = dir_ / "prefs.toml";
  const fs::path partial = dir_ / "prefs.toml.partial";
  // A partial file left by an earlier failure is overwritten, not refused.
  ASSERT_FALSE(qm_os::replace_file_with(partial, "a stale and longer partial text"));
  ASSERT_TRUE(qm_os::replace_file_through(target, partial, "new").has_value());
  EXPECT_EQ(read(target), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"prefs.toml"});

  // A rename over a folder fails after the write: the partial file stays.
  const fs::path folder = dir_ / "folder";
  fs::create_directories(folder / "inside");
  const auto renamed = qm_os::replace_file_through(folder, partial, "text");
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error().step, qm_os::ReplaceError::Step::Rename);
  EXPECT_EQ(renamed.error().code, std::errc::is_a_directory);
  EXPECT_EQ(read(partial), "text");

  // A temporary file that cannot be created fails at the write; the target is untouched.
  const auto written = qm_os::replace_file_through(target, dir_ / "no" / "partial", "x");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().step, qm_os::ReplaceError::Step::Write);
  EXPECT_EQ(written.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(read(target), "new");
}

}  // namespace
