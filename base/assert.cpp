#include "base/assert.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/log.hpp"

namespace qm {

void assertion_failed(const char* file, int line, const char* condition,
                      std::string_view message) noexcept {
  // Standard error always gets the line, even when the log filter hides errors or the log
  // goes elsewhere: it is what a developer at a terminal (and a death test) reads.
  try {
    const std::string text =
        fmt::format("{}:{}: internal error: {} (failed: {})\n", file, line, message, condition);
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    QM_ERROR("qm::assert", "internal error", {"file", file}, {"line", line},
             {"condition", condition}, {"message", message});
  } catch (...) {
    std::fputs("internal error (and no memory to describe it)\n", stderr);
  }
  std::abort();
}

}  // namespace qm
