// The values this build was configured with (CMake cache variables of launcher/CMakeLists.txt).
#include "launcher/command_line.hpp"
#include "launcher/identity.hpp"

namespace qm_launcher {

const std::string_view kProductionServer = QM_LAUNCHER_PRODUCTION_SERVER;
const std::string_view kDevServer = QM_LAUNCHER_DEV_SERVER;
const std::string_view kDefaultApiKey = QM_LAUNCHER_API_KEY;
const std::string_view kDefaultProject = QM_LAUNCHER_PROJECT;
const std::string_view kIdentityServiceUrl = QM_LAUNCHER_IDENTITY_URL;
const std::string_view kTokenServiceUrl = QM_LAUNCHER_TOKEN_URL;

}  // namespace qm_launcher
