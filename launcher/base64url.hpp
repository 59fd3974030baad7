#pragma once
// Base64 with the URL-safe alphabet and no padding (RFC 4648, section 5), as identity tokens
// and the browser hand-off carry it.

#include <optional>
#include <string>
#include <string_view>

namespace qm_launcher {

std::string base64url(std::string_view bytes);
// None for a character outside the alphabet, an impossible length, or non-zero trailing bits.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace qm_launcher
