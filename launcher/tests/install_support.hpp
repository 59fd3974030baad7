#pragma once
// A build served by the fake game server, written file by file for the install tests.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "launcher/files/ops.hpp"
#include "launcher/manifest.hpp"
#include "launcher/paths.hpp"
#include "launcher/tests/test_support.hpp"
#include "tools/fake_server/fake_server.hpp"

namespace qm_launcher::testing_support {

// Writes each file as an object named by its digest under `root`/objects and the manifest
// under `root`/<platform>/manifest.json, entries in the map's (byte) order.
inline manifest::NativeManifest write_build(const fs::path& root, const std::string& build,
                                            const std::map<std::string, std::string>& content,
                                            const std::string& client,
                                            const std::string& platform = "linux-x64") {
  manifest::NativeManifest m{.build = build, .platform = platform, .client = client, .files = {}};
  fs::create_directories(root / "objects");
  for (const auto& [path, bytes] : content) {
    fs::path tmp = root / "objects" / ".tmp";
    write_file(tmp, bytes);
    auto digest = files::sha256_file(tmp);
    fs::rename(tmp, root / "objects" / digest->sha256);
    m.files.push_back({.path = path,
                       .url = "../objects/" + digest->sha256,
                       .size = bytes.size(),
                       .sha256 = digest->sha256});
  }
  write_file(root / platform / "manifest.json", m.to_json());
  return m;
}

inline bool is_executable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
}

// Waits up to 10 s for a file that another process writes.
inline bool wait_for_file(const fs::path& path) {
  for (int i = 0; i < 1000; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace qm_launcher::testing_support
