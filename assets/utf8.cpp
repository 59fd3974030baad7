/*
 * Validates and repairs UTF-8 with one scanner that measures the sequence starting at a position.
 * check stops at the first bad sequence and reports its starting byte and whether the end of the
 * input cut it off. decode_lossy copies valid sequences and writes one three-byte replacement
 * sequence for each maximal invalid subpart.
 */
#include "assets/utf8.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace qm_assets::utf8 {
namespace {

// The length of the valid sequence at `i`, or the length of its maximal invalid subpart
// (at least 1) with `valid` false.
std::size_t scan(std::span<const std::byte> s, std::size_t i, bool& valid, bool& incomplete) {
  const auto at = [&](std::size_t k) { return std::to_integer<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = at(i);
  valid = false;
  incomplete = false;
  if (b0 < 0x80) {
    valid = true;
    return 1;
  }
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  // Lone continuation bytes, C0, C1 and F5 to FF take the final else branch and are one-byte
  // faults.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // Only the second byte has a narrowed range. E0 80 fails at k = 1 and returns 1, so the 80 is
    // scanned again as its own fault.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    // E2 82 at the end of the input returns 2 with incomplete set, so the whole cut-off sequence
    // counts as one fault.
    if (i + k >= s.size()) {
      incomplete = true;
      return k;
    }
    const std::uint8_t b = at(i + k);
    const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return k;
  }
  valid = true;
  return need + 1;
}

}  // namespace

std::string Fault::describe() const {
  return incomplete ? fmt::format("incomplete UTF-8 sequence at byte {}", position)
                    : fmt::format("invalid UTF-8 sequence at byte {}", position);
}

std::optional<Fault> check(std::span<const std::byte> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    bool valid = false, incomplete = false;
    const std::size_t n = scan(bytes, i, valid, incomplete);
    // The position is where the bad sequence starts, not the byte that broke it.
    if (!valid) return Fault{.position = i, .incomplete = incomplete};
    i += n;
  }
  return std::nullopt;
}

std::string decode_lossy(std::span<const std::byte> bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    bool valid = false, incomplete = false;
    const std::size_t n = scan(bytes, i, valid, incomplete);
    if (valid) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += n;
  }
  return out;
}

}  // namespace qm_assets::utf8
