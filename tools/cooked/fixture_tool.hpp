#pragma once
// qm-cooked-fixture: writes one named cooked fixture folder, so that a run of the renderer or of
// a capture script can be tried on cooked data without the cooking tool:
//
//   qm-cooked-fixture <fixture> DIR
//
// Each fixture is a row of one table, with its summary in the usage text.

#include <iosfwd>
#include <span>
#include <string>

namespace qm_cooked {

std::string fixture_tool_usage();

// Runs the tool on its arguments (without the program name): 0 after writing the folder and
// printing what was written on `out`; 1 with the usage on `err` for a missing DIR, an unknown
// fixture or extra arguments, and 1 with the reason when the folder cannot be written.
int fixture_tool(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace qm_cooked
