#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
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
  EXPECT_EQ(*status, ExitStatus::exited(7));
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
  ASSERT_EQ(*child->wait(), ExitStatus::exited(0));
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
  EXPECT_EQ(*child->wait(), ExitStatus::exited(0));
}

TEST_F(ProcessTest, AMissingProgramIsAnError) {
  ProcessOptions options;
  options.program = dir_ / "nothing-here";
  auto child = start_process(options);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), std::make_error_code(std::errc::no_such_file_or_directory));
}

TEST_F(ProcessTest, TheExitStatusTellsASignalFromAnExitCode) {
  struct Case {
    std::string script;
    ExitStatus status;
    std::string text;
    bool success;
  };
  const Case cases[] = {
      {"exit 0", ExitStatus::exited(0), "exit status 0", true},
      {"exit 3", ExitStatus::exited(3), "exit status 3", false},
      {"exit 137", ExitStatus::exited(137), "exit status 137", false},
      {"kill -9 $$", ExitStatus::signaled(9), "signal 9", false},
      {"kill -15 $$", ExitStatus::signaled(15), "signal 15", false},
  };
  for (const Case& c : cases) {
    ProcessOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", c.script};
    auto child = start_process(options);
    ASSERT_TRUE(child);
    auto status = child->wait();
    ASSERT_TRUE(status) << c.script;
    EXPECT_EQ(*status, c.status) << c.script;
    EXPECT_EQ(status->to_string(), c.text);
    EXPECT_EQ(status->success(), c.success) << c.script;
  }
}

TEST_F(ProcessTest, AChildIsWaitedForOnceAndNeverInPlaceOfAnother) {
  ProcessOptions first;
  first.program = "/bin/sh";
  first.args = {"-c", "exit 4"};
  ProcessOptions second;
  second.program = "/bin/sh";
  second.args = {"-c", "exit 5"};
  auto a = start_process(first);
  auto b = start_process(second);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a->wait(), ExitStatus::exited(4));
  auto again = a->wait();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::make_error_code(std::errc::no_child_process));
  EXPECT_EQ(*b->wait(), ExitStatus::exited(5));
  EXPECT_FALSE(Child().wait());
}

TEST(ProcessErrors, AWriteThatTakesNothingHasItsOwnText) {
  EXPECT_EQ(write_zero_error().message(), "failed to write whole buffer");
  EXPECT_NE(write_zero_error(), std::make_error_code(std::errc::broken_pipe));
}

void on_alarm(int) {}

// A signal that arrives while the pipe is full interrupts the write (with nothing or part of it
// taken); every byte must still arrive, once.
TEST_F(ProcessTest, InterruptedWritesGoOnUntilEveryByteIsTaken) {
  struct sigaction action {};
  action.sa_handler = on_alarm;  // no SA_RESTART: the write returns early
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
  itimerval every_200us{{0, 200}, {0, 200}};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every_200us, nullptr), 0);

  ProcessOptions options;
  options.program = "/bin/sh";
  // A slow start keeps the pipe full, so writes block and signals land in them.
  options.args = {"-c", "sleep 0.1; cat > got"};
  options.working_dir = dir_;
  options.pipe_stdin = true;
  auto child = start_process(options);
  ASSERT_TRUE(child);
  std::string big(8 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 2654435761u >> 13);
  std::error_code written = child->write_stdin(big);

  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &previous, nullptr);
  EXPECT_FALSE(written) << written.message();
  ASSERT_EQ(*child->wait(), ExitStatus::exited(0));
  EXPECT_TRUE(slurp(dir_ / "got") == big) << "the bytes that arrived differ";
}

// Sets PATH for one test and puts the old value back.
class ScopedPath {
 public:
  explicit ScopedPath(const char* value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    if (value != nullptr) {
      ::setenv("PATH", value, 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  ~ScopedPath() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST_F(ProcessTest, FindProgramTakesTheFirstExecutableFileOnThePath) {
  auto make = [&](const fs::path& file, fs::perms perms) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "#!/bin/sh\n";
    fs::permissions(file, perms);
  };
  const fs::perms exec = fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read;
  const fs::perms plain = fs::perms::owner_read | fs::perms::owner_write;
  make(dir_ / "a" / "tool", exec);
  make(dir_ / "b" / "tool", exec);
  fs::create_directories(dir_ / "folder" / "tool");  // a folder of that name
  make(dir_ / "plain" / "tool", plain);
  // An empty entry does not mean the working folder.
  make(dir_ / "work" / "tool", exec);
  const fs::path previous = fs::current_path();
  fs::current_path(dir_ / "work");

  const std::string a = (dir_ / "a").string(), b = (dir_ / "b").string();
  const std::string folder = (dir_ / "folder").string(), plain_dir = (dir_ / "plain").string();
  struct Case {
    std::string path;
    std::string name;
    std::optional<fs::path> found;
  };
  const Case cases[] = {
      {a + ":" + b, "tool", dir_ / "a" / "tool"},
      {b + ":" + a, "tool", dir_ / "b" / "tool"},
      {"::" + b, "tool", dir_ / "b" / "tool"},
      {"", "tool", std::nullopt},
      {folder + ":" + plain_dir + ":" + b, "tool", dir_ / "b" / "tool"},
      {folder + ":" + plain_dir, "tool", std::nullopt},
      {a + ":" + b, "missing", std::nullopt},
  };
  for (const Case& c : cases) {
    ScopedPath path(c.path.c_str());
    EXPECT_EQ(find_program(c.name), c.found) << "PATH=" << c.path << " name " << c.name;
  }
  fs::current_path(previous);
}

TEST(FindProgram, WithoutPathItLooksInTheUsualFolders) {
  ScopedPath unset(nullptr);
  auto sh = find_program("sh");
  ASSERT_TRUE(sh);
  const fs::path folder = sh->parent_path();
  EXPECT_TRUE(folder == "/usr/local/bin" || folder == "/usr/bin" || folder == "/bin") << *sh;
}

}  // namespace
}  // namespace qm_os
