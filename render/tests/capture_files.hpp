#pragma once
// Files for the capture tests: a fresh folder per test and whole-file reads.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace qm_render::capture::testing {

// A fresh folder per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            ("qm-capture-" + std::string(info->test_suite_name()) + "-" + info->name() + "-" +
             std::to_string(::getpid()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The names in a folder, sorted.
inline std::vector<std::string> listing(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A fake ffmpeg first on PATH while it lives: it makes its output file at once and keeps the
// frames it reads in `frames`.
class FakeFfmpeg {
 public:
  FakeFfmpeg(const std::filesystem::path& bin, const std::filesystem::path& frames) {
    if (const char* path = std::getenv("PATH")) old_path_ = path;
    std::filesystem::create_directories(bin);
    const std::filesystem::path file = bin / "ffmpeg";
    std::ofstream(file) << "#!/bin/sh\nfor out in \"$@\"; do :; done\n"
                           "printf clip > \"${out#file:}\"\ncat > '"
                        << frames.string() << "'\n";
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  ~FakeFfmpeg() {
    if (old_path_) ::setenv("PATH", old_path_->c_str(), 1);
  }

 private:
  std::optional<std::string> old_path_;
};

}  // namespace qm_render::capture::testing
