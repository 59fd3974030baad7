#pragma once
// Unicode white space (the White_Space property) in UTF-8 text typed by the player.

#include <cstddef>
#include <string_view>

namespace qm_launcher::text {

bool is_white_space(char32_t c);

// One character of valid UTF-8 at the front of `text`: its code point and length in bytes.
// Invalid bytes come back one at a time as U+FFFD.
struct Decoded {
  char32_t code = 0;
  std::size_t length = 0;
};
Decoded decode_front(std::string_view text);

// `text` without white space at either end.
std::string_view trim(std::string_view text);

}  // namespace qm_launcher::text
