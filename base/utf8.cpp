#include "base/utf8.hpp"

namespace qm::utf8 {

int sequence_at(std::string_view bytes) {
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  const unsigned char c = byte(0);
  std::size_t length = 0;
  // The allowed range of the second byte; it excludes overlong forms, surrogates and code
  // points above U+10FFFF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c < 0x80) {
    length = 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    lo = c == 0xE0 ? 0xA0 : 0x80;
    hi = c == 0xED ? 0x9F : 0xBF;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    lo = c == 0xF0 ? 0x90 : 0x80;
    hi = c == 0xF4 ? 0x8F : 0xBF;
  }
  std::size_t valid = length == 0 ? 0 : 1;  // bytes of the sequence that are right so far
  while (valid > 0 && valid < length && valid < bytes.size()) {
    const unsigned char next = byte(valid);
    const unsigned char low = valid == 1 ? lo : 0x80;
    const unsigned char high = valid == 1 ? hi : 0xBF;
    if (next < low || next > high) break;
    ++valid;
  }
  if (length != 0 && valid == length) return static_cast<int>(length);
  return -static_cast<int>(valid == 0 ? 1 : valid);
}

}  // namespace qm::utf8
