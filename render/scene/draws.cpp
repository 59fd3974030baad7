#include "render/scene/draws.hpp"

#include <array>
#include <string>

#include <unicode/ustring.h>

namespace qm_render::scene::draws {
namespace {

constexpr std::array<std::string_view, 5> kKeys = {"leaf", "pod", "wood", "stone", "rock"};
// Lower-casing never joins characters, so a part of more code points than the longest key
// cannot become one.
constexpr std::size_t kLongestKey = 5;

}  // namespace

std::uint32_t name_key(std::string_view name) {
  const std::string_view part = name.substr(0, name.find('.'));
  // Plain lower-case ASCII needs no mapping.
  std::string lower;
  bool ascii = true;
  for (char c : part) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    if (part.size() > kLongestKey) return 0;
    for (char c : part)
      lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  } else {
    // Count code points first: a long part is no key, whatever it maps to.
    std::size_t points = 0;
    for (std::size_t i = 0; i < part.size(); ++i)
      points += (static_cast<unsigned char>(part[i]) & 0xC0) != 0x80;
    if (points > kLongestKey) return 0;
    std::array<UChar, 32> wide{};
    std::int32_t wide_length = 0;
    UErrorCode error = U_ZERO_ERROR;
    u_strFromUTF8WithSub(wide.data(), static_cast<std::int32_t>(wide.size()), &wide_length,
                         part.data(), static_cast<std::int32_t>(part.size()), 0xFFFD, nullptr,
                         &error);
    if (U_FAILURE(error)) return 0;
    std::array<UChar, 64> mapped{};
    const std::int32_t mapped_length =
        u_strToLower(mapped.data(), static_cast<std::int32_t>(mapped.size()), wide.data(),
                     wide_length, "", &error);
    if (U_FAILURE(error)) return 0;
    for (std::int32_t i = 0; i < mapped_length; ++i) {
      if (mapped[i] >= 0x80) return 0;  // every key is ASCII
      lower.push_back(static_cast<char>(mapped[i]));
    }
  }
  for (std::size_t k = 0; k < kKeys.size(); ++k)
    if (lower == kKeys[k]) return static_cast<std::uint32_t>(k + 1);
  return 0;
}

}  // namespace qm_render::scene::draws
