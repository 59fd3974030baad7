#pragma once
// UTF-8 checks for text that arrives from outside (reply bodies, file names).

#include <optional>
#include <string>
#include <string_view>

namespace qm_launcher::utf8 {

// The text when it is valid UTF-8; with `replace`, each invalid sequence becomes U+FFFD
// instead of failing.
std::optional<std::string> checked(std::string_view bytes, bool replace);

inline bool valid(std::string_view bytes) { return checked(bytes, false).has_value(); }
inline std::string lossy(std::string_view bytes) { return *checked(bytes, true); }

}  // namespace qm_launcher::utf8
