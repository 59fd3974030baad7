#pragma once
// Captures the log for a test: what the code under test warned about, line by line.

#include <sstream>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace qm_render::testing {

// Collects the log lines (no colour, warn and above unless told) for its lifetime.
class LogCapture {
 public:
  explicit LogCapture(const char* filter = "warn") {
    qm::log::install({.filter = *qm::log::Filter::parse(filter), .colour = false, .out = &out_});
  }
  ~LogCapture() { qm::log::install(qm::log::options_from_environment()); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far, each without its timestamp (everything up to the first two spaces).
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find("  ");
      out.push_back(at == std::string::npos ? line : line.substr(at + 2));
    }
    return out;
  }

 private:
  std::ostringstream out_;
};

}  // namespace qm_render::testing
