// Every executable of ours as a user first meets it: -h and --help print its usage on standard
// output and end with status 0, and a word that looks like an option is never taken for a path
// (a folder named "--help" made by mistake, a server serving a folder named "--build"); and
// a tool that cannot write its output says so.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/os/tests/run_program.hpp"

namespace {

namespace fs = std::filesystem;
using qm_os::testing::EnvChanges;
using qm_os::testing::ProgramRun;

struct Program {
  const char* name;  // as its usage names it
  const char* path;
};

const Program kPrograms[] = {
    {"qm-launcher", QM_LAUNCHER_EXECUTABLE},
    {"qm-launcher", QM_LAUNCHER_LOCAL_EXECUTABLE},
    {"qm-fake-server", QM_FAKE_SERVER_EXECUTABLE},
    {"qm-art", QM_ART_EXECUTABLE},
    {"qm-cooked-fixture", QM_COOKED_FIXTURE_EXECUTABLE},
    {"qm-sample-client", QM_SAMPLE_CLIENT_EXECUTABLE},
    {"wgsl_check", QM_WGSL_CHECK_EXECUTABLE},
};

// A scratch folder, which is also the program's working folder: whatever it makes by mistake
// lands there.
class Scratch {
 public:
  Scratch() {
    path_ = fs::temp_directory_path() /
            ("qm-help-" + std::to_string(::getpid()) + "-" + std::to_string(next_++));
    fs::remove_all(path_);
    fs::create_directories(path_ / "out");
  }
  ~Scratch() { fs::remove_all(path_); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // Runs the program in the folder (its output goes to out/).
  ProgramRun run(const char* program, const std::vector<std::string>& args) const {
    std::vector<std::string> all = args;
    const EnvChanges env = {{"LOCALAPPDATA", (path_ / "data").string()},
                            {"QM_SAMPLE_CLIENT_RECORD", std::nullopt},
                            {"NO_COLOR", "1"},
                            {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
    const fs::path previous = fs::current_path();
    fs::current_path(path_);
    ProgramRun run = qm_os::testing::run_program(path_ / "out", program, all, env);
    fs::current_path(previous);
    return run;
  }
  // The working folder, for what a case puts in the program's way.
  const fs::path& path() const { return path_; }

  // What the program left in its working folder besides its output.
  std::vector<std::string> left() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_))
      if (entry.path().filename() != "out") names.push_back(entry.path().filename().string());
    return names;
  }

 private:
  fs::path path_;
  static inline int next_ = 0;
};

TEST(Help, EveryProgramPrintsItsUsageOnStandardOutput) {
  for (const Program& p : kPrograms) {
    for (const char* flag : {"--help", "-h"}) {
      SCOPED_TRACE(std::string(p.path) + " " + flag);
      const Scratch scratch;
      const ProgramRun run = scratch.run(p.path, {flag});
      EXPECT_EQ(run.status, 0);
      EXPECT_TRUE(run.out.starts_with(std::string("usage: ") + p.name + " ")) << run.out;
      EXPECT_TRUE(run.out.ends_with("\n")) << run.out;
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(scratch.left(), std::vector<std::string>{});
    }
  }
}

// Each row: a program, arguments where a path is missing and an option-shaped word stands in
// its place, the status and a line of what it says on standard error.
TEST(Help, NoProgramTakesAnOptionShapedWordForAPath) {
  struct Case {
    const char* path;
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {QM_ART_EXECUTABLE, {"--out"}, 2, "qm-art: unknown option --out\n"},
      {QM_COOKED_FIXTURE_EXECUTABLE,
       {"grid", "--out"},
       1,
       "qm-cooked-fixture: --out looks like an option, not a folder\n"},
      {QM_FAKE_SERVER_EXECUTABLE,
       {"--native", "--build", "b1"},
       2,
       "qm-fake-server: --native needs a value\n"},
      {QM_FAKE_SERVER_EXECUTABLE, {"--port", "-1"}, 2, "qm-fake-server: --port needs a value\n"},
      {QM_FAKE_SERVER_EXECUTABLE,
       {"--port", "80x"},
       2,
       "qm-fake-server: --port needs a number from 0 to 65535, not 80x\n"},
      {QM_LAUNCHER_EXECUTABLE,
       {"--headless", "--install-dir", "--no-launch"},
       1,
       "qm-launcher: --install-dir needs a value\n"},
      {QM_LAUNCHER_EXECUTABLE,
       {"publish", "--build", "b", "--client", "c", "--cooked", "--out", "o"},
       1,
       "qm-launcher: --cooked needs a value\n"},
      {QM_WGSL_CHECK_EXECUTABLE, {"--strict"}, 2, "wgsl_check: unknown option --strict\n"},
      {QM_WGSL_CHECK_EXECUTABLE, {"--programs"}, 2, "wgsl_check: --programs needs a value\n"},
      {QM_WGSL_CHECK_EXECUTABLE,
       {"--programs", "--strict"},
       2,
       "wgsl_check: --programs needs a value\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.args.front());
    const Scratch scratch;
    const ProgramRun run = scratch.run(c.path, c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_TRUE(run.err.starts_with(c.says)) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(scratch.left(), std::vector<std::string>{});
  }
}

// A programs folder the shader checker cannot make, or a program's file it cannot write there,
// ends its run with the path and the cause.
TEST(WgslCheck, NamesAProgramsPathItCannotWrite) {
  struct Case {
    const char* dir;
    const char* in_the_way;  // a folder made in the working folder first, or null
    const char* says;
  };
  const Case cases[] = {
      {"/dev/null", nullptr, "wgsl_check: cannot make the folder /dev/null: Not a directory\n"},
      {"/dev/null/programs", nullptr,
       "wgsl_check: cannot make the folder /dev/null/programs: Not a directory\n"},
      {"programs", "programs/bloom.wgsl",
       "wgsl_check: cannot write programs/bloom.wgsl: Is a directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    const Scratch scratch;
    if (c.in_the_way) fs::create_directories(scratch.path() / c.in_the_way);
    const ProgramRun run = scratch.run(QM_WGSL_CHECK_EXECUTABLE, {"--programs", c.dir});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, c.says);
    EXPECT_EQ(run.out, "");
  }
}

// The publish commands teach too: their usage is the launcher's.
TEST(Help, ThePublishCommandsPrintTheUsage) {
  for (const char* command : {"publish", "publish-launcher"}) {
    SCOPED_TRACE(command);
    const Scratch scratch;
    const ProgramRun run = scratch.run(QM_LAUNCHER_EXECUTABLE, {command, "--build", "b", "--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.out.starts_with("usage: qm-launcher ")) << run.out;
    EXPECT_EQ(run.err, "");
  }
}

}  // namespace
