#pragma once
// The texts that show an install's progress: sizes, time left, the headless progress line.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "launcher/update.hpp"

namespace qm_launcher::screen {

// Decimal units: "{:.2} GB" from 1000 MB, "{:.0} MB" from 10 MB, else "{:.1} MB".
std::string format_size(std::uint64_t bytes);
// "{} s left" (0 counts as 1), "{} min {} s left", "{} h {} min left".
std::string time_left(std::uint64_t seconds);
// A build's first 7 bytes when it is longer and byte 8 starts a character; else the whole. The
// build comes from a server: its control characters are shown escaped.
std::string short_build(std::string_view build);
// The headless progress line and the fraction done (at most 1).
std::pair<std::string, double> progress_line(const update::UpdateProgress& progress);

}  // namespace qm_launcher::screen
