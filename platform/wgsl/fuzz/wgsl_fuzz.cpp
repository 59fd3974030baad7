// Feeds arbitrary text through every stage of the front end. A crash, a sanitizer report or
// a failure without a message is a bug.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/wgsl/wgsl.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto checked = qm_wgsl::check(text);
  if (!checked && (checked.error().diagnostic.message.empty() || checked.error().text.empty()))
    std::abort();
  return 0;
}
