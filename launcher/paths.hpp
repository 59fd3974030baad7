#pragma once
// Where the launcher keeps things, how a server slot URL reads, and every URL built from a
// server's base URL. Pure rules: nothing here touches the disk or the network.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qm_launcher::paths {

inline constexpr std::string_view kDataFolder = "CindralSpace";
inline constexpr std::string_view kBranchFile = "branch";
inline constexpr std::string_view kInstalledLauncherFile = "Cindral Space.exe";

// A slot text split at its first "://". The scheme is not checked and may be empty.
struct Slot {
  std::string scheme;
  std::string rest;

  // "{}: not a URL" when the text has no "://".
  static qm::Result<Slot> parse(std::string_view text);
  // `rest` up to its first "/", port included.
  std::string_view host() const;
};

// The text without any of its trailing "/".
std::string_view trim(std::string_view text);

// The per-user data folder, "CindralSpace" in the platform's data home; not created here.
qm::Result<std::filesystem::path> data_root();
qm::Result<std::filesystem::path> branch_file();

// The folder name a slot installs into: its host, sanitised. A name that would not be a plain
// folder of its own (empty, or starting with ".", such as "." and "..") is "{}: no host".
qm::Result<std::string> slot_folder_name(std::string_view slot);
qm::Result<std::filesystem::path> slot_install_dir(std::string_view slot);

// ASCII letters, digits, "-" and "." stay; every other character becomes one "_".
std::string sanitise(std::string_view text);

struct NativeManifestUrls {
  std::string slot;      // the trimmed slot
  std::string manifest;  // its native manifest URL for the platform
  std::string server;    // the trimmed slot again: the server the branch talks to
};
NativeManifestUrls native_manifest_url(std::string_view slot, std::string_view platform);
std::string launcher_manifest_url(std::string_view base, std::string_view platform);
std::string desktop_auth_url(std::string_view home);
// "ws" or "wss" on the slot's host, path "/ws"; the scheme must be exactly http or https.
qm::Result<std::string> websocket_url(std::string_view slot);
// The text after the first "://", trimmed.
std::string host_label(std::string_view url);

// The absolute URL of a manifest entry's `url`, resolved against the manifest's own URL.
qm::Result<std::string> resolve_url(std::string_view manifest_url, std::string_view entry_url);

}  // namespace qm_launcher::paths
