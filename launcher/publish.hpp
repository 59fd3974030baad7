#pragma once
// Publishing: turns a build on disk into a content-addressed object store ("objects/<sha256>")
// and a per-platform manifest ("<platform>/manifest.json") that the game server hands out.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "launcher/manifest.hpp"

namespace qm_launcher::manifest {

// The `publish` command: the client, then every file of the cooked folder (which must hold
// "manifest.json" at its top). No manifest is written before every object is stored.
qm::Result<NativeManifest> publish_native(std::string_view build, std::string_view platform,
                                          const std::filesystem::path& client,
                                          const std::filesystem::path& cooked,
                                          const std::filesystem::path& out);

// The `publish-launcher` command: the launcher's one file.
qm::Result<LauncherManifest> publish_launcher(std::string_view build, std::string_view platform,
                                              const std::filesystem::path& launcher,
                                              const std::filesystem::path& out);

// Appends the relative path ("/" between folders) of every file under `folder`, depth first,
// entries sorted by name byte for byte, folders and files together.
qm::Result<void> collect_files(const std::filesystem::path& folder, std::string_view prefix,
                               std::vector<std::string>& out);

// Stores `source` as objects/<sha256> and gives its entry. An object already there with the
// source's size is kept; anything else is replaced through a temporary file, so that an
// interrupted copy never stands under an object's name. The copy is not flushed to disk here:
// the publish operations sync the store once before writing their manifest.
qm::Result<File> store_object(const std::filesystem::path& objects, std::string path,
                              const std::filesystem::path& source);

// The path's last component, or "{}: no file name".
qm::Result<std::string> file_name(const std::filesystem::path& path);

// Whether `a` sorts before `b`: by file name, byte for byte.
bool by_file_name(const std::filesystem::directory_entry& a,
                  const std::filesystem::directory_entry& b);

}  // namespace qm_launcher::manifest
