/*
 * Prepares everything the launcher window needs before the engine takes over. This covers the
 * build line, the icon decoded from embedded PNG bytes, the engine settings (paced or unpaced) and
 * the font set. window_app combines the branch table, the remembered branch, the credential
 * stores, the self-update part and one update context per server branch into a LauncherApp.
 * engine_error turns an engine failure into the run's error and detects a missing display.
 */
#include "launcher/window_setup.hpp"

#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "launcher/account.hpp"
#include "launcher/branch.hpp"
#include "launcher/credential_store.hpp"
#include "launcher/paths.hpp"
#include "launcher/screen/art.hpp"
#include "launcher/thumbs.hpp"
#include "launcher/update.hpp"
#include "platform/os/process.hpp"
#include "ui/fonts/launcher_fonts.hpp"
#include "ui/text.hpp"

namespace qm_launcher {

namespace {

// Log target for the warning logged when the branch file's path cannot be found.
constexpr std::string_view kTarget = "qm_launcher";

// A variable that is set but empty counts as unset.
bool variable_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

std::string launcher_build_line() {
  return fmt::format("Launcher {} \u00b7 {}", kLauncherVersion,
                     paths::host_label(kProductionServer));
}

std::shared_ptr<const qm_engine::WindowIcon> window_icon_from(std::string_view png) {
  auto image = thumbs::decode_png(png);
  // A failed decode returns null instead of an error, so the window simply has no icon.
  if (!image) return nullptr;
  return std::make_shared<const qm_engine::WindowIcon>(qm_engine::WindowIcon{
      .width = image->width, .height = image->height, .rgba = std::move(image->rgba)});
}

std::shared_ptr<const qm_engine::WindowIcon> window_icon() {
  return window_icon_from(screen::icon_png());
}

qm_engine::EngineConfig window_settings(qm_engine::PhysicalSize size, bool capture) {
  qm_engine::EngineConfig config;
  config.title = std::string(kWindowTitle);
  config.size = size;
  config.icon = window_icon();
  // A capture run draws as fast as it can: its clock is the script's, not the wall's.
  config.pacing = capture ? qm_engine::FramePacing{.focused = {.enabled = 0, .fps = 0},
                                                   .unfocused = {.enabled = 0, .fps = 0}}
                          : qm_engine::FramePacing::make(false, 0);
  // Logical pixels are used only outside capture; a capture's size stays in physical pixels.
  config.logical_size = !capture;
  return config;
}

std::shared_ptr<qm_ui::UiFonts> launcher_fonts() {
  auto fonts = std::make_shared<qm_ui::UiFonts>();
  qm_ui::register_launcher_fonts(*fonts);
  return fonts;
}

qm::Result<std::unique_ptr<LauncherApp>> window_app(const LaunchOptions& options,
                                                    std::span<const std::string> args,
                                                    std::string build_line, AppSeams seams) {
  std::vector<branch::Branch> table = branch::table(options.slot, kPlatform);

  std::optional<std::filesystem::path> branch_file;
  // "live" is used when no branch file path exists; branch_file then stays empty and is handed on
  // as nullopt.
  std::string remembered = "live";
  if (auto file = paths::branch_file()) {
    branch_file = std::move(*file);
    remembered = branch::remembered(*branch_file);
  } else {
    QM_WARN(kTarget, file.error().to_string());
  }

  std::string home = options.home;
  // The home is taken from options.home if given; otherwise from the remembered branch's slot in
  // the table; otherwise kDevServer is used.
  if (home.empty()) home = branch::slot_for(table, remembered).value_or(std::string(kDevServer));

  std::optional<account::IdentityClient> identity;
  if (options.api_key && options.project && !options.dev_auth) {
    identity = account::IdentityClient{
        .api_key = *options.api_key,
        .agent = std::make_shared<http::Agent>(account::auth_agent()),
    };
  }
  std::shared_ptr<CredentialStore> store;
  // With a project, the keychain store is used, and failing to open it ends the run through
  // QM_TRY; without one, a MemoryStore is used.
  if (options.project) {
    store = std::make_shared<KeychainStore>(QM_TRY(KeychainStore::for_project(*options.project)));
  } else {
    store = std::make_shared<MemoryStore>();
  }
  std::shared_ptr<CredentialStore> dev_store;
  if (options.dev_auth) {
    // The dev keychain is keyed by the home chosen above.
    dev_store = std::make_shared<KeychainStore>(QM_TRY(KeychainStore::for_dev(home)));
  }
  // This must run before home is moved into account_context below.
  std::string auth_url = paths::desktop_auth_url(home);
  account::AccountContext account_context{
      .home = std::move(home),
      .identity = std::move(identity),
      .store = std::move(store),
      .game_agent = std::make_shared<http::Agent>(account::auth_agent()),
      .dev_store = std::move(dev_store),
  };

  std::filesystem::path executable = std::move(seams.executable);
  // An empty path in the seams means the running executable is used; if it cannot be found, the
  // run fails.
  if (executable.empty()) {
    auto found = qm_os::current_executable();
    if (!found) return qm::fail("the launcher's own path cannot be found");
    executable = std::move(*found);
  }
  // Runs on every start, with or without --self-update.
  update::remove_old(executable);
  std::optional<update::LauncherPart> launcher_part;
  // Without --self-update, launcher_part stays empty and every target carries an empty launcher
  // field.
  if (options.self_update) {
    launcher_part = update::LauncherPart{
        .executable = executable,
        .manifest_url = paths::launcher_manifest_url(kProductionServer, kPlatform),
    };
  }

  std::vector<BranchTarget> targets;
  targets.reserve(table.size());
  // Each table entry is moved into its BranchTarget; the table is not used after this loop.
  for (branch::Branch& entry : table) {
    std::optional<update::UpdateContext> target;
    // A branch without a server is still listed, but with no update context.
    if (entry.server) {
      const branch::BranchServer& server = *entry.server;
      target.emplace();
      target->server = server.slot;
      target->native_manifest_url = server.native_manifest;
      // Only the branch that --slot names installs where --install-dir says.
      target->install_dir = server.slot == options.slot
                                ? options.install_dir
                                : QM_TRY(paths::slot_install_dir(server.slot));
      target->client_options = options.client_args;
      target->launcher = launcher_part;
      target->policy = update::RetryPolicy{};
      target->agent = http::agent();
      // Each target gets its own copy of the process arguments.
      target->launcher_args.assign(args.begin(), args.end());
    }
    targets.push_back(BranchTarget{.branch = std::move(entry), .target = std::move(target)});
  }
  return LauncherApp::create(std::move(account_context), std::move(targets),
                             std::string(kProductionServer), std::move(branch_file),
                             std::move(build_line), std::move(auth_url), std::move(seams.jobs));
}

qm::Error engine_error(const qm_engine::AppError& error) {
  // Without a display SDL 2.26 falls back to its offscreen video driver, which starts but makes
  // no window a Vulkan surface can use: the failure then comes at the window's creation.
  const bool window_stage = std::holds_alternative<qm_engine::AppError::EventLoop>(error.value) ||
                            std::holds_alternative<qm_engine::AppError::Window>(error.value);
  // If either variable is set, a window-stage failure is reported as the engine's own error,
  // without the no-display message.
  if (window_stage && !variable_set("DISPLAY") && !variable_set("WAYLAND_DISPLAY")) {
    // The no-display message comes first, with the engine's text attached as the inner error.
    return qm::Error(std::string(kNoDisplay), qm::Error(error.to_string()));
  }
  return qm::Error(error.to_string());
}

}  // namespace qm_launcher
