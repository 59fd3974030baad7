#pragma once
// Running the built qm-capture-run (or another program) as a user would, and reading what it
// leaves behind.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/os/tests/run_program.hpp"
#include "render/tests/capture_files.hpp"

namespace qm_capture_run::testing {

namespace fs = std::filesystem;
using qm_render::capture::testing::read_file;
using qm_render::capture::testing::TempDir;
using qm_render::capture::testing::write_file;

using ToolRun = qm_os::testing::ProgramRun;
using qm_os::testing::EnvChanges;

inline bool has_display() { return std::getenv("DISPLAY") != nullptr; }

// The Khronos validation layer on, through the loader, reporting errors, warnings and its
// one start-up note (which shows that it ran) on standard output. `settings_dir` is a folder
// for the layer's settings file.
inline EnvChanges validated(const fs::path& settings_dir) {
  write_file(settings_dir / "vk_layer_settings.txt",
             "khronos_validation.report_flags = info,warn,error\n"
             "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
             "khronos_validation.log_filename = stdout\n");
  return {{"VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation"},
          {"VK_LAYER_SETTINGS_PATH", settings_dir.string()}};
}

// What every run of the tool starts from, whatever the environment of the test: plain log lines
// (the tests search them for text), the default log filter, and no session bus, so that no
// library the window uses launches one that outlives the run. `env` changes it further.
inline EnvChanges tool_environment(const EnvChanges& env) {
  EnvChanges all = {
      {"NO_COLOR", "1"}, {"CINDRAL_LOG", std::nullopt}, {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
  for (const auto& [name, value] : env) all[name] = value;
  return all;
}

inline ToolRun run_tool(const fs::path& dir, std::vector<std::string> args,
                        const EnvChanges& env = {}) {
  return qm_os::testing::run_program(dir, QM_CAPTURE_RUN_EXECUTABLE, std::move(args),
                                     tool_environment(env));
}

// The layer ran (its start-up note is there) and said nothing else.
inline void expect_validation_silent(const ToolRun& run) {
  std::size_t notes = 0;
  std::istringstream lines(run.out + run.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Validation") == std::string::npos) {
      continue;
    }
    EXPECT_NE(line.find("createinstance-status-message"), std::string::npos) << line;
    ++notes;
  }
  EXPECT_EQ(notes, 1U) << "the validation layer did not run";
}

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;

  std::array<std::uint8_t, 4> at(std::uint32_t x, std::uint32_t y) const {
    const std::size_t i = (std::size_t{y} * width + x) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
  }
};

// A still as libpng reads it, 8-bit RGBA as stored.
inline std::optional<Image> read_png(const fs::path& path) {
  const std::string bytes = read_file(path);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    return std::nullopt;
  }
  image.format = PNG_FORMAT_RGBA;
  Image out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// A Triangle run of 20 recorded steps at 128 × 128.
inline constexpr std::string_view kTriangle128 =
    "Script(scene: Triangle, window: (128, 128), warmup_seconds: 0.1, timestep_hz: 20, "
    "duration_seconds: 1.0)";

// A scratch folder per test, with the scripts written into it.
class CaptureRun : public ::testing::Test {
 protected:
  fs::path script(std::string_view name, std::string_view text) {
    const fs::path path = dir_.path() / name;
    write_file(path, std::string(text));
    return path;
  }
  TempDir dir_;
};

// Runs that open the window: skipped without a display.
class CaptureRunOnScreen : public CaptureRun {
 protected:
  void SetUp() override {
    if (!has_display()) {
      GTEST_SKIP() << "no X display";
    }
  }
};

// An flock(2) on a file, released when this ends; `held()` says whether it was taken.
class FileLock {
 public:
  FileLock(const fs::path& path, int operation)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    int taken = -1;
    while (fd_ >= 0 && (taken = ::flock(fd_, operation)) != 0 && errno == EINTR) {
    }
    if (fd_ >= 0 && taken != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Which test run this process belongs to: its parent (ctest, or the shell that started the
// program by hand) with the parent's start time, and the two programs as built. The processes
// that one ctest run starts for the cases of a suite share the suite's run of the tool; a later
// test run, or a rebuilt program, makes its own.
inline std::string test_run_key() {
  const pid_t parent = ::getppid();
  std::string started = "0";
  std::ifstream stat_file(fmt::format("/proc/{}/stat", static_cast<long>(parent)));
  const std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
  // Field 22 (start time), counted from field 3 after the name's closing parenthesis: the name
  // itself may hold spaces.
  if (const auto close = stat.rfind(')'); close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int n = 3; n <= 22 && fields >> field; ++n) started = field;
  }
  const auto built = [](const fs::path& program) {
    std::error_code unknown;
    const auto time = fs::last_write_time(program, unknown);
    return unknown ? 0 : static_cast<long long>(time.time_since_epoch().count());
  };
  const std::size_t programs = std::hash<std::string>{}(
      fmt::format("{}/{}", built("/proc/self/exe"), built(QM_CAPTURE_RUN_EXECUTABLE)));
  return fmt::format("{}-{}-{:x}", static_cast<long>(parent), started, programs);
}

// A run of the tool and the folder it wrote into.
struct SharedFolderRun {
  fs::path dir;
  ToolRun run;
};

// Makes the run `name` with `make(dir)` once for all the processes of this test run (ctest runs
// each case in a process of its own, several at once): the first process to ask makes it under
// a lock, in a folder of the build tree named after the run and `test_run_key()`; the others wait
// for it and read what it left. The folder is theirs to read only. Each process holds a shared
// lock on the folders it reads while it lives, so a later test run removes only earlier folders
// that nobody reads any more.
inline SharedFolderRun run_once(std::string_view name,
                                const std::function<ToolRun(const fs::path&)>& make) {
  const fs::path root = fs::path(QM_CAPTURE_RUNS_DIR) / "shared";
  fs::create_directories(root);
  const std::string prefix = std::string(name) + "-";
  SharedFolderRun made{root / (prefix + test_run_key()), {}};
  const FileLock making(root / (std::string(name) + ".lock"), LOCK_EX);
  fs::create_directories(made.dir);
  static std::vector<std::unique_ptr<FileLock>> reading;
  reading.push_back(std::make_unique<FileLock>(made.dir / "readers.lock", LOCK_SH));
  if (fs::exists(made.dir / "status")) {
    made.run.status = std::stoi(read_file(made.dir / "status"));
    made.run.out = read_file(made.dir / "out.txt");
    made.run.err = read_file(made.dir / "err.txt");
    return made;
  }
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(root)) {
    const std::string folder = entry.path().filename().string();
    if (!entry.is_directory() || !folder.starts_with(prefix)) continue;
    if (entry.path() == made.dir) {
      // A process of this run that ended before its run did: start again.
      for (const auto& left : fs::directory_iterator(made.dir))
        if (left.path().filename() != "readers.lock") fs::remove_all(left.path(), ignored);
      continue;
    }
    const FileLock unread(entry.path() / "readers.lock", LOCK_EX | LOCK_NB);
    if (unread.held()) fs::remove_all(entry.path(), ignored);
  }
  made.run = make(made.dir);
  write_file(made.dir / "out.txt", made.run.out);
  write_file(made.dir / "err.txt", made.run.err);
  write_file(made.dir / "status", std::to_string(made.run.status));  // last: the run is whole
  return made;
}

// One whole run of the tool, made once for the suite's tests (see `run_once`) and read by all of
// them, so each output has its own test without running the script again. `Self::start(dir)`
// writes the script into the folder `dir` (through `script`) and runs it. Skipped without a
// display.
template <class Self>
class SharedRun : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    if (!has_display()) {
      return;
    }
    state_ = std::make_unique<SharedFolderRun>();
    *state_ = run_once(::testing::UnitTest::GetInstance()->current_test_suite()->name(),
                       [](const fs::path& dir) {
                         state_->dir = dir;
                         return Self::start(dir);
                       });
  }
  static void TearDownTestSuite() { state_.reset(); }

 protected:
  void SetUp() override {
    if (!state_) {
      GTEST_SKIP() << "no X display";
    }
    ASSERT_EQ(run().status, 0) << run().err << run().out;
  }
  static const ToolRun& run() { return state_->run; }
  static const fs::path& dir() { return state_->dir; }
  static fs::path script(std::string_view name, std::string_view text) {
    write_file(state_->dir / name, std::string(text));
    return state_->dir / name;
  }

 private:
  static inline std::unique_ptr<SharedFolderRun> state_;
};

}  // namespace qm_capture_run::testing
