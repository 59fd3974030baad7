#pragma once
// The string section through which records name things: a count n, n + 1 offsets into the
// text, then the UTF-8 text. Records hold 32-bit indices; 0xFFFFFFFF names nothing.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assets/container.hpp"
#include "assets/records.hpp"

namespace qm_assets {

inline constexpr std::uint32_t kNoString = 0xFFFFFFFF;

// A borrowed view of a string section, checked once so that lookups need no further test.
class StringTable {
 public:
  StringTable() = default;

  static AssetResult<StringTable> parse(std::span<const std::byte> bytes);
  // The strings back to back after their count and offsets; fails when the text would not fit
  // 32-bit offsets.
  static AssetResult<std::vector<std::byte>> encode(std::span<const std::string> texts);

  // String `index`, or none when it is not below the count (so kNoString yields none).
  std::optional<std::string_view> get(std::uint32_t index) const;
  std::uint32_t size() const { return count_; }
  // True for kNoString and for every index below the count.
  bool none_or_valid(std::uint32_t index) const { return index == kNoString || index < count_; }

 private:
  std::uint32_t count_ = 0;
  Records<std::uint32_t> offsets_{};
  std::string_view text_{};
};

}  // namespace qm_assets
