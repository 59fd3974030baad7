#include "engine/tests/fakes.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include "base/log.hpp"

namespace qm_engine::testing {

int live_threads() {
  // Only the engine's own threads count: the sanitizers and the GPU driver start helper
  // threads of their own at times no test controls.
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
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
