#pragma once
// Running the built qm-capture-run (or another program) as a user would, and reading what it
// leaves behind.

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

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

inline ToolRun run_tool(const fs::path& dir, std::vector<std::string> args,
                        const EnvChanges& env = {}) {
  return qm_os::testing::run_program(dir, QM_CAPTURE_RUN_EXECUTABLE, std::move(args), env);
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

// One whole run of the tool, made before the first test of a suite and read by all of them, so
// each output has its own test without running the script again. `Self::start(dir)` writes the
// script into the scratch folder `dir` and runs it. Skipped without a display.
template <class Self>
class SharedRun : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    if (!has_display()) {
      return;
    }
    state_ = std::make_unique<State>();
    state_->dir = fs::temp_directory_path() /
                  ("qm-capture-run-" +
                   std::string(::testing::UnitTest::GetInstance()->current_test_suite()->name()) +
                   "-" + std::to_string(::getpid()));
    fs::remove_all(state_->dir);
    fs::create_directories(state_->dir);
    state_->run = Self::start(state_->dir);
  }
  static void TearDownTestSuite() {
    if (state_) {
      std::error_code ignored;
      fs::remove_all(state_->dir, ignored);
    }
    state_.reset();
  }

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
  struct State {
    fs::path dir;
    ToolRun run;
  };
  static inline std::unique_ptr<State> state_;
};

}  // namespace qm_capture_run::testing
