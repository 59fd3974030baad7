/*
 * Hands the process entry to launcher_main and returns its status unchanged.
 */
#include "launcher/launcher.hpp"

int main(int argc, char** argv) { return qm_launcher::launcher_main(argc, argv); }
