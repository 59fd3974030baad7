#include "launcher/progress_text.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace qm_launcher::screen {

std::string format_size(std::uint64_t bytes) {
  double mb = static_cast<double>(bytes) / 1'000'000.0;
  if (mb >= 1000.0) return fmt::format("{:.2f} GB", mb / 1000.0);
  if (mb >= 10.0) return fmt::format("{:.0f} MB", mb);
  return fmt::format("{:.1f} MB", mb);
}

std::string time_left(std::uint64_t s) {
  if (s < 60) return fmt::format("{} s left", std::max<std::uint64_t>(s, 1));
  if (s < 3600) return fmt::format("{} min {} s left", s / 60, s % 60);
  return fmt::format("{} h {} min left", s / 3600, (s / 60) % 60);
}

std::string short_build(std::string_view build) {
  // A UTF-8 continuation byte (10xxxxxx) does not start a character.
  if (build.size() > 7 && (static_cast<unsigned char>(build[7]) & 0xC0) != 0x80)
    build = build.substr(0, 7);
  return qm::utf8::escape_controls(build);
}

std::pair<std::string, double> progress_line(const update::UpdateProgress& progress) {
  std::uint64_t bytes = progress.bytes.load();
  std::uint64_t done = progress.bytes_done.load();
  double fraction = std::min(
      1.0, static_cast<double>(done) / static_cast<double>(std::max<std::uint64_t>(bytes, 1)));
  switch (progress.phase()) {
    case update::UpdatePhase::Checking: return {"Checking for updates", fraction};
    case update::UpdatePhase::Downloading:
      return {
          fmt::format("Downloading {} of {} files, {:.1f} of {:.1f} MB", progress.files_done.load(),
                      progress.files.load(), static_cast<double>(done) / 1e6,
                      static_cast<double>(std::max<std::uint64_t>(bytes, 1)) / 1e6),
          fraction};
    case update::UpdatePhase::Installing: return {"Installing", fraction};
    case update::UpdatePhase::Starting: return {"Starting", fraction};
  }
  return {"", fraction};
}

}  // namespace qm_launcher::screen
