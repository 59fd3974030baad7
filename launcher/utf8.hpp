#pragma once
// UTF-8 checks for text that arrives from outside (reply bodies, file names).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace qm_launcher::utf8 {

using qm::utf8::sequence_at;

// Appends `bytes` to `out` (any sink with append(std::string_view)) when they are valid UTF-8;
// with `replace`, each invalid sequence becomes U+FFFD instead of failing. False when a
// sequence is invalid and not replaced; `out` then holds what came before it.
template <class Out>
bool append_checked(std::string_view bytes, bool replace, Out& out) {
  std::size_t run = 0;  // the valid bytes not yet appended
  std::size_t i = 0;
  while (i < bytes.size()) {
    const int length = sequence_at(bytes.substr(i));
    if (length > 0) {
      i += static_cast<std::size_t>(length);
      run += static_cast<std::size_t>(length);
      continue;
    }
    out.append(bytes.substr(i - run, run));
    run = 0;
    if (!replace) return false;
    out.append("\xEF\xBF\xBD");
    i += static_cast<std::size_t>(-length);
  }
  out.append(bytes.substr(i - run, run));
  return true;
}

// Checked without a copy.
bool valid(std::string_view bytes);

// The text when it is valid UTF-8; with `replace`, each invalid sequence becomes U+FFFD
// instead of failing.
std::optional<std::string> checked(std::string_view bytes, bool replace);

inline std::string lossy(std::string_view bytes) { return *checked(bytes, true); }

}  // namespace qm_launcher::utf8
