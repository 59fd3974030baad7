/*
 * Copies the running launcher into the per-user data root under a fixed name, marks the copy
 * executable and adds a programs-menu shortcut and a desktop shortcut pointing at it.
 * install_launcher compares both paths in canonical form and returns an empty optional when they
 * are already the same file, so the installed copy never copies onto itself. Otherwise it creates
 * the folder, replaces the file and returns the new path. Folder, copy or permission failures end
 * the call with an error, while shortcut failures are only logged as a warning.
 */
#include "launcher/self_install.hpp"

#include <string>

#include "base/log.hpp"
#include "launcher/files/ops.hpp"
#include "launcher/paths.hpp"
#include "launcher/update.hpp"
#include "platform/os/replace.hpp"
#include "platform/os/shortcut.hpp"

namespace qm_launcher::install {

namespace fs = std::filesystem;

namespace {

qm::Result<void> add_shortcuts(const fs::path& installed) {
  qm_os::Shortcut shortcut{
      .name = std::string(kShortcutName),
      .target = installed,
      .working_dir = installed.has_parent_path() ? installed.parent_path() : installed};
  for (auto folder : {qm_os::programs_folder(), qm_os::desktop_folder()}) {
    // A missing folder ends the loop, so a desktop shortcut is never tried without a programs
    // folder. The caller only warns about it.
    if (!folder) return qm::fail("no home folder to put shortcuts in");
    auto written = files::check(qm_os::write_shortcut(*folder, shortcut));
    QM_TRY(files::context_writing(std::move(written), *folder / (shortcut.name + ".desktop")));
  }
  return {};
}

}  // namespace

qm::Result<std::optional<fs::path>> install_launcher(const fs::path& running) {
  fs::path root = QM_TRY(paths::data_root());
  fs::path installed = root / std::string(kInstalledName);
  std::error_code ec1;
  std::error_code ec2;
  fs::path a = fs::canonical(running, ec1);
  fs::path b = fs::canonical(installed, ec2);
  // If either canonical call fails, for example because nothing is installed yet, the paths count
  // as different and the copy goes ahead.
  if (!ec1 && !ec2 && a == b) return std::optional<fs::path>();
  std::error_code ec;
  fs::create_directories(installed.parent_path(), ec);
  QM_TRY(files::context_creating(files::check(ec), installed.parent_path()));
  QM_TRY(files::context_copying_to(files::check(qm_os::replace_file_with_copy(running, installed)),
                                   installed));
  QM_TRY(files::context_copying_to(update::make_executable(installed), installed));
  if (auto added = add_shortcuts(installed); !added) {
    QM_WARN("qm_launcher::install",
            "adding the launcher's shortcuts: " + added.error().to_string());
  }
  return std::optional<fs::path>(installed);
}

}  // namespace qm_launcher::install
