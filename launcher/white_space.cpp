/*
 * Decodes UTF-8 one character at a time and trims Unicode white space from both ends of a view.
 * decode_front yields a code point and its byte length; any malformed, overlong, surrogate or
 * out-of-range sequence becomes U+FFFD with length one, so trim always advances and broken bytes
 * never count as white space.
 */
#include "launcher/white_space.hpp"

namespace qm_launcher::text {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

Decoded decode_front(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) {
    return {lead, 1};
  }
  std::size_t length = 0;
  char32_t code = 0;
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, min = 0x10000;
  } else {
    // This covers stray continuation bytes 0x80 to 0xBF and leads 0xF8 and up.
    return {0xFFFD, 1};
  }
  if (text.size() < length) {
    return {0xFFFD, 1};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) {
      return {0xFFFD, 1};
    }
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // For example, C0 80 decodes to 0, below min 0x80, so this overlong form is rejected.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return {0xFFFD, 1};
  }
  return {code, length};
}

std::string_view trim(std::string_view text) {
  // From the front: drop leading white space.
  while (!text.empty()) {
    Decoded d = decode_front(text);
    if (!is_white_space(d.code)) {
      break;
    }
    text.remove_prefix(d.length);
  }
  // From the back: find where the last non-white character ends.
  std::size_t end = 0;
  std::size_t at = 0;
  // The back is scanned forward to keep character boundaries; end stays 0 when every character is
  // white.
  while (at < text.size()) {
    Decoded d = decode_front(text.substr(at));
    at += d.length;
    if (!is_white_space(d.code)) {
      end = at;
    }
  }
  return text.substr(0, end);
}

}  // namespace qm_launcher::text
