#include "engine/tests/fakes.hpp"

#include <filesystem>

#include "base/log.hpp"

namespace qm_engine::testing {

int live_threads() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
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
