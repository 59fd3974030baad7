#pragma once
// Cooked textures (one block-compressed 2-D image with its mip chain, framed as a KTX 2.0
// file plus a small header of what the renderer expects) and cooked fonts (a font file and
// its licence text).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assets/container.hpp"
#include "assets/records.hpp"

namespace qm_assets {

enum class TextureFormat : std::uint32_t {
  Bc7Srgb = 1,
  Bc7Linear = 2,
  Bc5 = 3,
  Bc4 = 4,
};

// The format a texture role (1 to 4) demands; none for any other role. No role takes BC7 linear.
std::optional<TextureFormat> format_for_role(std::uint32_t role);

// The KTX2 vkFormat of a texture format, and the bytes of one 4 x 4 block of it.
std::uint32_t vk_format_of(TextureFormat format);
std::uint32_t block_bytes_of(TextureFormat format);

struct TextureHeader {
  std::uint32_t format = 0;
  std::uint32_t role = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t level_count = 0;
  std::array<std::uint32_t, 3> carried{};
  static constexpr std::size_t kSize = 32, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.format), v(s.role), v(s.width), v(s.height), v(s.level_count), v(s.carried);
  }
};

// What the textures need of a KTX 2.0 file: four header fields, the supercompression scheme and
// each level's byte range within the file, level 0 (the largest) first.
struct Ktx2Level {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
struct Ktx2Info {
  std::uint32_t vk_format = 0;
  std::uint32_t pixel_width = 0;
  std::uint32_t pixel_height = 0;
  std::uint32_t level_count = 0;
  std::uint32_t supercompression = 0;  // 0: none
  std::vector<Ktx2Level> levels{};
};
// Reads the KTX 2.0 framing; every index and level range is checked against the bytes. The
// error is one of the reader's fixed descriptions ("unexpected end of buffer", ...).
std::expected<Ktx2Info, std::string> read_ktx2(std::span<const std::byte> bytes);

// A parsed texture: the header fields, a view of the KTX2 bytes and its level ranges.
struct TextureAsset {
  TextureHeader header{};
  std::span<const std::byte> ktx2{};
  std::vector<Ktx2Level> levels{};  // offsets into `ktx2`, level 0 first

  static AssetResult<TextureAsset> parse(const CookedContainer& container);
  // The bytes of level `i`, as the texture table uploads them.
  std::span<const std::byte> level_bytes(std::size_t i) const {
    return ktx2.subspan(static_cast<std::size_t>(levels[i].offset),
                        static_cast<std::size_t>(levels[i].length));
  }
};

// A parsed font: its licence and the font file, both views into the container.
struct FontAsset {
  std::string_view licence{};
  std::span<const std::byte> font{};

  static AssetResult<FontAsset> parse(const CookedContainer& container);
};

}  // namespace qm_assets
