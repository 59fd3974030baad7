#include "base/utf8.hpp"

#include <cstdint>

#include <fmt/format.h>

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

namespace {

bool control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

void append_escaped(std::string& out, std::string_view text, bool keep_line_feeds) {
  std::size_t i = 0;
  while (i < text.size()) {
    const int length = sequence_at(text.substr(i));
    if (length < 0) {
      for (int k = 0; k < -length; ++k)
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i + k]));
      i += static_cast<std::size_t>(-length);
      continue;
    }
    // Every control is one byte, or two starting with C2 (U+0080 to U+009F).
    const auto first = static_cast<unsigned char>(text[i]);
    char32_t code = 0x100;  // none
    if (length == 1) code = first;
    if (length == 2 && first == 0xC2) code = static_cast<unsigned char>(text[i + 1]);
    if (control(code) && !(keep_line_feeds && code == '\n')) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(code));
    } else {
      out.append(text.substr(i, static_cast<std::size_t>(length)));
    }
    i += static_cast<std::size_t>(length);
  }
}

std::string escape_controls(std::string_view text, bool keep_line_feeds) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, keep_line_feeds);
  return out;
}

}  // namespace qm::utf8
