/*
 * Encodes bytes as unpadded URL-safe base64 and decodes it back, streaming bits through a 32-bit
 * accumulator whose low `count` bits are still pending. The decoder rejects any text the encoder
 * could never produce.
 */
#include "launcher/base64url.hpp"

#include <cstdint>

namespace qm_launcher {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int alphabet_value(char c) {
  auto at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

std::string base64url(std::string_view bytes) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char b : bytes) {
    bits = (bits << 8) | b;
    count += 8;
    // Each full 6-bit group at the top of the pending bits becomes one symbol; for example, one
    // byte leaves 2 bits pending after its first symbol.
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 0x3F];
    }
  }
  if (count > 0) {
    // The 2 or 4 leftover bits are padded with zero bits on the right, so one byte gives 2 symbols
    // and two bytes give 3.
    out += kAlphabet[(bits << (6 - count)) & 0x3F];
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // A length of 1 mod 4 leaves only 6 bits at the end, less than a byte, which the encoder never
  // emits.
  if (text.size() % 4 == 1) {
    return std::nullopt;
  }
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v = alphabet_value(c);
    if (v < 0) {
      return std::nullopt;
    }
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  // Leftover bits must be the zero padding the encoder adds.
  if ((bits & ((1u << count) - 1)) != 0) {
    return std::nullopt;  // non-zero trailing bits
  }
  return out;
}

}  // namespace qm_launcher
