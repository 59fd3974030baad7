/*
 * Checks, reads and writes the string section: a little-endian count n, n + 1 offsets, then the
 * UTF-8 text. parse validates the whole section once and keeps borrowed views of the offsets and
 * the text, so get only compares the index with the count before slicing. encode writes the same
 * layout from a list of strings.
 */
#include "assets/strings.hpp"

#include <cstring>

#include <fmt/format.h>

#include "assets/utf8.hpp"
#include "base/bytes.hpp"

namespace qm_assets {

AssetResult<StringTable> StringTable::parse(std::span<const std::byte> bytes) {
  if (bytes.size() < 4) return asset_fail("the string table is cut short");
  const std::uint32_t n = qm::load_le<std::uint32_t>(bytes.data());
  // The header is the 4-byte count plus n + 1 four-byte offsets, so 8 + 4n bytes. It is computed
  // in 64 bits so that a large n cannot wrap the sum.
  const std::uint64_t head = 8 + std::uint64_t{4} * n;
  if (bytes.size() < head) return asset_fail("the string table is cut short");

  const auto text = bytes.subspan(static_cast<std::size_t>(head));
  if (auto fault = utf8::check(text)) return asset_fail("the string table: " + fault->describe());

  const auto offsets = bytes.subspan(4, static_cast<std::size_t>(head - 4));
  std::uint32_t previous = 0;
  // The bound is inclusive because there are n + 1 offsets. Each offset must not fall below the
  // one before it, must not pass the end of the text, and must not land on a UTF-8 continuation
  // byte (10xxxxxx), so every slice starts on a character.
  for (std::size_t i = 0; i <= n; ++i) {
    const std::uint32_t o = qm::load_le<std::uint32_t>(offsets.data() + 4 * i);
    const bool inside_char =
        o != 0 && o < text.size() && (std::to_integer<std::uint8_t>(text[o]) & 0xC0) == 0x80;
    if (o < previous || o > text.size() || inside_char) {
      return asset_fail("the string table's offsets are out of order");
    }
    previous = o;
  }

  StringTable table;
  table.count_ = n;
  table.offsets_ = Records<std::uint32_t>(offsets);
  table.text_ = std::string_view(reinterpret_cast<const char*>(text.data()), text.size());
  return table;
}

std::optional<std::string_view> StringTable::get(std::uint32_t index) const {
  if (index >= count_) return std::nullopt;
  const std::uint32_t begin = offsets_[index];
  const std::uint32_t end = offsets_[index + 1];
  // index + 1 is at most n, the last offset, so end is always present. For the texts "ab" and "c",
  // the offsets are 0, 2, 3 and get(1) gives substr(2, 1) = "c".
  return text_.substr(begin, end - begin);
}

AssetResult<std::vector<std::byte>> StringTable::encode(std::span<const std::string> texts) {
  std::uint64_t total = 0;
  for (const std::string& t : texts) total += t.size();
  // Offsets are 32-bit and the count is too; keep the whole section addressable.
  if (texts.size() >= 0xFFFFFFFFu || total > 0xFFFFFFFFu) {
    return asset_fail("a string table must stay below 4 GiB of text");
  }
  const std::size_t head = 8 + 4 * texts.size();
  std::vector<std::byte> out(head + static_cast<std::size_t>(total));
  qm::store_le<std::uint32_t>(out.data(), static_cast<std::uint32_t>(texts.size()));
  std::uint32_t offset = 0;
  std::size_t i = 0;
  for (const std::string& t : texts) {
    qm::store_le<std::uint32_t>(out.data() + 4 + 4 * i, offset);
    if (!t.empty()) std::memcpy(out.data() + head + offset, t.data(), t.size());
    offset += static_cast<std::uint32_t>(t.size());
    ++i;
  }
  // The closing offset, stored after the loop at i = texts.size(), equals the total text length.
  // An empty string copies nothing and shares its offset with the next string.
  qm::store_le<std::uint32_t>(out.data() + 4 + 4 * i, offset);
  return out;
}

}  // namespace qm_assets
