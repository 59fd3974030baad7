#pragma once

namespace qm_launcher {

inline constexpr const char* kLauncherVersion = "0.1.0";

// The process entry: installs the logger, reads the command line and takes one road.
int launcher_main(int argc, char** argv);

}  // namespace qm_launcher
