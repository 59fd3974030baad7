#pragma once
// The launcher's command line: the built-in settings, the usage text, the two publish
// commands' arguments and the options of every other road.

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "launcher/preview_state.hpp"

namespace qm_launcher {

// Build settings (CMake cache variables; see launcher/CMakeLists.txt).
extern const std::string_view kProductionServer;
extern const std::string_view kDevServer;
extern const std::string_view kDefaultApiKey;
extern const std::string_view kDefaultProject;
// The platform this build installs the game for.
inline constexpr std::string_view kPlatform = "linux-x64";
inline constexpr std::string_view kLauncherVersion = "0.1.0";

// The usage text, without a trailing line feed.
const std::string& usage();

struct LaunchOptions {
  std::string slot = std::string(kDevServer);
  std::filesystem::path install_dir;  // the slot's per-user folder unless --install-dir
  std::vector<std::string> client_args;
  std::string home;  // empty: the chosen branch's server
  std::optional<std::string> api_key = std::string(kDefaultApiKey);
  std::optional<std::string> project = std::string(kDefaultProject);
  std::optional<std::filesystem::path> capture_images;
  bool headless = false;
  bool launch = true;
  bool self_update = true;
  bool dev_auth = false;
  std::optional<PreviewState> preview;
};

// -h or --help was given: print the usage and end with status 0.
struct ShowHelp {};

// The options of every road but publishing, install_dir worked out. Errors carry the whole
// message (usage text included where it belongs).
qm::Result<std::variant<LaunchOptions, ShowHelp>> parse_options(std::span<const std::string> args);

// The arguments after a publish command as key (option without "--") and value.
qm::Result<std::map<std::string, std::string>> parse_publish_args(
    std::string_view command, std::span<const std::string> args);

// Runs `publish` or `publish-launcher` with the arguments after the command and gives the line
// to print on success (with its line feed); with -h or --help among them, the usage instead.
qm::Result<std::string> run_publish_command(std::string_view command,
                                            std::span<const std::string> args);

}  // namespace qm_launcher
