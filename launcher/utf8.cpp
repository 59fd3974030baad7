/*
 * Tests text for valid UTF-8 without a copy, or copies it through append_checked into a string
 * reserved to the input's size.
 */
#include "launcher/utf8.hpp"

namespace qm_launcher::utf8 {

bool valid(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const int length = sequence_at(bytes.substr(i));
    // A negative length marks an invalid sequence.
    if (length < 0) return false;
    i += static_cast<std::size_t>(length);
  }
  return true;
}

std::optional<std::string> checked(std::string_view bytes, bool replace) {
  std::string out;
  out.reserve(bytes.size());
  if (!append_checked(bytes, replace, out)) return std::nullopt;
  return out;
}

}  // namespace qm_launcher::utf8
