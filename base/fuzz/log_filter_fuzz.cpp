// The log filter comes from the environment: any text must parse or be refused cleanly, and
// a parsed filter must answer for any target.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t split = text.find('\n');
  const auto filter = qm::log::Filter::parse(text.substr(0, split));
  if (filter) {
    const std::string_view target =
        split == std::string_view::npos ? "qm_engine::app" : text.substr(split + 1);
    for (auto level : {qm::log::Level::Trace, qm::log::Level::Info, qm::log::Level::Error}) {
      (void)filter->enabled(level, target);
    }
  }
  return 0;
}
