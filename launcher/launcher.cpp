#include "launcher/launcher.hpp"

#include "base/log.hpp"

namespace qm_launcher {

int launcher_main(int /*argc*/, char** /*argv*/) {
  qm::log::install(qm::log::options_from_environment());
  QM_INFO("qm_launcher", "no road is built yet", {"version", kLauncherVersion});
  return 0;
}

}  // namespace qm_launcher
