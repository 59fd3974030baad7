#pragma once
// UTF-8 checks shared by the readers (string tables, font licences, tag texts).

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace qm_assets::utf8 {

// Where and why the first invalid sequence of some bytes fails.
struct Fault {
  std::size_t position = 0;  // byte offset of the sequence's first byte
  bool incomplete = false;   // cut short by the end of the bytes, rather than malformed
  std::string describe() const;
};

// None when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
std::optional<Fault> check(std::span<const std::byte> bytes);

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD (maximal-subpart rule).
std::string decode_lossy(std::span<const std::byte> bytes);

}  // namespace qm_assets::utf8
