#pragma once
// Running the built qm-capture-run (or another program) as a user would, and reading what it
// leaves behind.

#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cstdlib>
#include <filesystem>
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

// The validation layer on, through the loader, so that any misuse of Vulkan is printed.
inline const EnvChanges kValidated = {{"VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation"},
                                      {"VK_LOADER_DEBUG", "layer"}};

inline ToolRun run_tool(const fs::path& dir, std::vector<std::string> args,
                        const EnvChanges& env = {}) {
  return qm_os::testing::run_program(dir, QM_CAPTURE_RUN_EXECUTABLE, std::move(args), env);
}

// What the validation layer said; fails the test when the layer was not loaded at all.
inline void expect_validation_silent(const ToolRun& run) {
  const std::string all = run.out + run.err;
  EXPECT_NE(all.find("VK_LAYER_KHRONOS_validation"), std::string::npos)
      << "the validation layer was not loaded";
  EXPECT_EQ(all.find("Validation Error"), std::string::npos) << all;
  EXPECT_EQ(all.find("Validation Warning"), std::string::npos) << all;
  EXPECT_EQ(all.find("VUID"), std::string::npos) << all;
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

}  // namespace qm_capture_run::testing
