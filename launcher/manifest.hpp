#pragma once
// Manifests: the JSON records that describe a game-client build and a launcher build, the
// checks every manifest passes before anything is fetched or written from it, and their
// written form (also the install record, "manifest.json" in an install folder).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qm_launcher::manifest {

// The install record's name at the top of an install folder.
inline constexpr std::string_view kRecordName = "manifest.json";
// Names inside an install folder that the launcher writes itself; no build may bring a file
// there: the staging folder (first segment), the record's replacement on its way in, and the
// install's lock file.
inline constexpr std::string_view kStagingFolder = ".staging";
inline constexpr std::string_view kRecordNext = "manifest.json.next";
inline constexpr std::string_view kInstallLock = ".install.lock";

struct File {
  std::string path;  // inside the install folder, "/" between segments
  std::string url;   // relative to the manifest's URL, or absolute
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits

  // Writes this object into `out` as a pretty-printed member value whose opening line is
  // indented by `level` steps of two spaces.
  void write_json(std::string& out, int level) const;
  friend bool operator==(const File&, const File&) = default;
};

struct NativeManifest {
  std::string build;
  std::string platform;
  std::string client;  // the path of the client executable among `files`
  std::vector<File> files;

  // A reading failure is "the native manifest is malformed" over the reader's message; a read
  // manifest that breaks a rule gives validate()'s error.
  static qm::Result<NativeManifest> parse(std::string_view bytes);
  // The first rule broken, in `files` order, the client rule last.
  qm::Result<void> validate() const;
  // Two-space pretty JSON ending with a line feed.
  std::string to_json() const;
  friend bool operator==(const NativeManifest&, const NativeManifest&) = default;
};

struct LauncherManifest {
  std::string build;
  std::string platform;
  File launcher;

  static qm::Result<LauncherManifest> parse(std::string_view bytes);
  std::string to_json() const;
  friend bool operator==(const LauncherManifest&, const LauncherManifest&) = default;
};

// The digest and path rules of one entry.
qm::Result<void> check_entry(const File& file);

// The first entry whose path equals `path` byte for byte.
const File* find_file(std::span<const File> files, std::string_view path);

// `text` as a JSON string: `"` and `\` escaped, \b \t \n \f \r, other control characters as
// \u00xx; everything else, "/" and non-ASCII included, unchanged.
void write_string(std::string& out, std::string_view text);

}  // namespace qm_launcher::manifest
