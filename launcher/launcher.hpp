#pragma once

namespace qm_launcher {

// The process entry: installs the logger, reads the command line and takes one road. Gives
// the process exit status: 0 after a normal end or --help, 1 after any error, which it has
// printed as "qm-launcher: {}" on standard error.
int launcher_main(int argc, char** argv);

}  // namespace qm_launcher
