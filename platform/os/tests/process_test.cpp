#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/os/process.hpp"

namespace qm_os {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qm_os_process_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ProcessTest, PipesStandardInputAndReportsTheExitStatus) {
  ProcessOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "cat > got; pwd > where; exit 7"};
  options.working_dir = dir_;
  options.pipe_stdin = true;
  auto child = start_process(options);
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->write_stdin("hello \"world\"\n"));
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 7);
  EXPECT_EQ(slurp(dir_ / "got"), "hello \"world\"\n");
  EXPECT_EQ(slurp(dir_ / "where"), fs::canonical(dir_).string() + "\n");
}

TEST_F(ProcessTest, InheritsNoDescriptorButTheStandardThree) {
  // A descriptor without close-on-exec, as libcurl leaves its sockets.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  int high = ::dup2(leaked, 57);
  ASSERT_EQ(high, 57);
  ProcessOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "ls /proc/$$/fd > " + (dir_ / "fds").string()};
  auto child = start_process(options);
  ::close(leaked);
  ::close(high);
  ASSERT_TRUE(child);
  ASSERT_EQ(*child->wait(), 0);
  std::istringstream fds(slurp(dir_ / "fds"));
  std::string fd;
  bool listed = false;
  // The shell keeps a descriptor or two of its own (dash saves one at 10); ours must be gone.
  while (fds >> fd) {
    listed = true;
    EXPECT_NE(fd, "57") << "the inherited descriptor reached the child";
  }
  EXPECT_TRUE(listed);
}

TEST_F(ProcessTest, AChildThatEndsEarlyGivesABrokenPipeNotAKilledParent) {
  ProcessOptions options;
  options.program = "/bin/true";
  options.pipe_stdin = true;
  auto child = start_process(options);
  ASSERT_TRUE(child);
  std::string big(1 << 20, 'x');
  EXPECT_EQ(child->write_stdin(big), std::make_error_code(std::errc::broken_pipe));
  EXPECT_EQ(*child->wait(), 0);
}

TEST_F(ProcessTest, AMissingProgramIsAnError) {
  ProcessOptions options;
  options.program = dir_ / "nothing-here";
  auto child = start_process(options);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), std::make_error_code(std::errc::no_such_file_or_directory));
}

}  // namespace
}  // namespace qm_os
