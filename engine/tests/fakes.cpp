#include "engine/tests/fakes.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace qm_engine::testing {

std::vector<std::string> running_thread_names() {
  // A thread sets PF_EXITING first thing on its way out, before its joiner is woken. The flag is
  // in the kernel's flags word, the ninth field of stat (the seventh after the name).
  constexpr unsigned long kExiting = 0x4;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream stat_file(entry.path() / "stat");
    std::string stat;
    std::getline(stat_file, stat);
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;  // gone while listed
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    unsigned long flags = 0;
    for (int i = 0; i < 6; ++i) fields >> field;
    if (!(fields >> flags) || (flags & kExiting) != 0) continue;
    names.push_back(stat.substr(open + 1, close - open - 1));
  }
  std::sort(names.begin(), names.end());
  return names;
}

int live_threads() {
  // Only the engine's own threads count: the sanitizers and the GPU driver start helper
  // threads of their own at times no test controls.
  int count = 0;
  for (const std::string& name : running_thread_names()) {
    if (name.starts_with("job-") || name == "streaming" || name == "network" || name == "audio" ||
        name == "render") {
      ++count;
    }
  }
  return count;
}

LogCapture::LogCapture() {
  qm::log::Options options;
  options.filter = *qm::log::Filter::parse("info");
  options.colour = false;
  options.out = &out_;
  qm::log::install(options);
}

LogCapture::~LogCapture() {
  qm::log::Options options;
  options.colour = false;
  qm::log::install(options);
}

int LogCapture::count(const std::string& needle) const {
  const std::string all = out_.str();
  int n = 0;
  for (std::size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace qm_engine::testing
