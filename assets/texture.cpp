/*
 * Validates cooked texture and font containers and reads the KTX 2.0 framing inside textures.
 * TextureAsset::parse checks the container kind and sections, then the header's format, role,
 * dimensions and level count. It then hands the KTX2 bytes to read_ktx2 and demands that the KTX2
 * header agree with the texture header and that each level be exactly the size its block count
 * gives. read_ktx2 checks every offset and length against the buffer, and check_dfd walks any data
 * format descriptor, so level_bytes can slice the returned ranges directly. Both asset types keep
 * views into the container's bytes, which must outlive them.
 */
#include "assets/texture.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "assets/utf8.hpp"
#include "base/bytes.hpp"

namespace qm_assets {

// Roles 2 and 3 share BC5. No role yields Bc7Linear, so a header with format 2 is always refused
// by the role check in TextureAsset::parse.
std::optional<TextureFormat> format_for_role(std::uint32_t role) {
  switch (role) {
    case 1: return TextureFormat::Bc7Srgb;
    case 2:
    case 3: return TextureFormat::Bc5;
    case 4: return TextureFormat::Bc4;
    default: return std::nullopt;
  }
}

std::uint32_t vk_format_of(TextureFormat format) {
  switch (format) {
    case TextureFormat::Bc7Srgb: return 146;    // VK_FORMAT_BC7_SRGB_BLOCK
    case TextureFormat::Bc7Linear: return 145;  // VK_FORMAT_BC7_UNORM_BLOCK
    case TextureFormat::Bc5: return 141;        // VK_FORMAT_BC5_UNORM_BLOCK
    case TextureFormat::Bc4: return 139;        // VK_FORMAT_BC4_UNORM_BLOCK
  }
  // Reached only for a value outside the four enumerators; TextureAsset::parse casts only 1 to 4.
  return 0;
}

// BC4 stores 8 bytes per 4 x 4 block, every other format 16.
std::uint32_t block_bytes_of(TextureFormat format) { return format == TextureFormat::Bc4 ? 8 : 16; }

// ---------------------------------------------------------------------------------------------
// KTX 2.0 framing (Khronos KTX File Format Specification 2.0)

namespace {

constexpr std::array<std::uint8_t, 12> kKtx2Identifier = {0xAB, 0x4B, 0x54, 0x58, 0x20, 0x32,
                                                          0x30, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A};
// The fixed header length. The level index starts right after it, with one 24-byte entry per
// level.
constexpr std::size_t kKtx2HeaderBytes = 80;
constexpr std::size_t kKtx2LevelEntryBytes = 24;

std::unexpected<std::string> ktx2_fail(const char* text) {
  return std::unexpected(std::string(text));
}

// Walks the basic data format descriptor blocks and refuses a sample whose bit length can't
// be stored (the field holds the length minus one).
std::expected<void, std::string> check_dfd(std::span<const std::byte> dfd) {
  // The descriptor's first word is its total size; it may be shorter than the section but never
  // longer.
  if (dfd.size() < 4) return ktx2_fail("unexpected end of buffer");
  const std::uint32_t total = qm::load_le<std::uint32_t>(dfd.data());
  if (total > dfd.size()) return ktx2_fail("unexpected end of buffer");
  std::size_t pos = 4;
  // Bytes after the last whole 8-byte block header are ignored.
  while (pos + 8 <= total) {
    const std::uint32_t word0 = qm::load_le<std::uint32_t>(dfd.data() + pos);
    const std::uint32_t word1 = qm::load_le<std::uint32_t>(dfd.data() + pos + 4);
    // The vendor id is the low 17 bits and the descriptor type the high 15 bits of the first word;
    // the block size is the high 16 bits of the second word.
    const std::uint32_t vendor = word0 & 0x1FFFF;
    const std::uint32_t type = word0 >> 17;
    const std::uint32_t block_size = word1 >> 16;
    // Refusing sizes under 8 also makes pos advance on each pass, so a zero size can't loop
    // forever.
    if (block_size < 8 || !qm::range_fits(pos, block_size, total))
      return ktx2_fail("unexpected end of buffer");
    // Only the basic descriptor (vendor 0, type 0) is inspected. Its samples start 24 bytes into
    // the block and take 16 bytes each, and byte 2 of each sample is the bit-length field tested.
    if (vendor == 0 && type == 0 && block_size >= 24) {
      for (std::size_t s = pos + 24; s + 16 <= pos + block_size; s += 16) {
        if (std::to_integer<std::uint8_t>(dfd[s + 2]) == 0xFF)
          return ktx2_fail("invalid sample bit length");
      }
    }
    pos += block_size;
  }
  return {};
}

}  // namespace

std::expected<Ktx2Info, std::string> read_ktx2(std::span<const std::byte> bytes) {
  // Checking 80 bytes first lets every fixed header read below go unchecked.
  if (bytes.size() < kKtx2HeaderBytes) return ktx2_fail("unexpected end of buffer");
  if (std::memcmp(bytes.data(), kKtx2Identifier.data(), kKtx2Identifier.size()) != 0) {
    return ktx2_fail("unexpected magic numbers");
  }
  const auto u32 = [&](std::size_t at) { return qm::load_le<std::uint32_t>(bytes.data() + at); };
  const auto u64 = [&](std::size_t at) { return qm::load_le<std::uint64_t>(bytes.data() + at); };
  Ktx2Info info;
  info.vk_format = u32(12);
  info.pixel_width = u32(20);
  info.pixel_height = u32(24);
  info.level_count = u32(40);
  info.supercompression = u32(44);
  if (info.pixel_width == 0) return ktx2_fail("zero pixel width");
  // Byte 36 is the face count, read only to refuse zero.
  if (u32(36) == 0) return ktx2_fail("zero face count");

  const std::uint64_t size = bytes.size();
  const std::uint64_t dfd_offset = u32(48), dfd_length = u32(52);
  const std::uint64_t kvd_offset = u32(56), kvd_length = u32(60);
  const std::uint64_t sgd_offset = u64(64), sgd_length = u64(72);
  if (!qm::range_fits(dfd_offset, dfd_length, size) ||
      !qm::range_fits(kvd_offset, kvd_length, size) ||
      !qm::range_fits(sgd_offset, sgd_length, size)) {
    return ktx2_fail("unexpected end of buffer");
  }
  // A level count of 0 asks the loader to make the mips; the file still holds level 0.
  const std::uint64_t entries = std::max<std::uint32_t>(info.level_count, 1);
  if (!qm::range_fits(kKtx2HeaderBytes, entries * kKtx2LevelEntryBytes, size)) {
    return ktx2_fail("unexpected end of buffer");
  }
  info.levels.reserve(static_cast<std::size_t>(entries));
  for (std::uint64_t i = 0; i < entries; ++i) {
    const std::size_t at = kKtx2HeaderBytes + static_cast<std::size_t>(i) * kKtx2LevelEntryBytes;
    // Each entry is offset, length and a third 8-byte word that isn't read.
    const Ktx2Level level{.offset = u64(at), .length = u64(at + 8)};
    if (!qm::range_fits(level.offset, level.length, size))
      return ktx2_fail("unexpected end of buffer");
    info.levels.push_back(level);
  }
  // A zero length means no descriptor, which is accepted.
  if (dfd_length > 0) {
    auto dfd = check_dfd(
        bytes.subspan(static_cast<std::size_t>(dfd_offset), static_cast<std::size_t>(dfd_length)));
    if (!dfd) return std::unexpected(std::move(dfd).error());
  }
  return info;
}

// ---------------------------------------------------------------------------------------------
// Textures

AssetResult<TextureAsset> TextureAsset::parse(const CookedContainer& container) {
  QM_TRY(expect_kind(container, AssetKind::Texture));
  const auto head =
      QM_TRY(header_section(container, "TEX ", TextureHeader::kSize, "texture header"));
  TextureAsset texture;
  texture.header = RecordLayout<TextureHeader>::load(head.data());
  texture.ktx2 = QM_TRY(container.section("KTX2"));
  const TextureHeader& h = texture.header;

  // Checked before the cast, so TextureFormat only ever holds a declared value here.
  if (h.format < 1 || h.format > 4) return asset_fail(fmt::format("texture format {}", h.format));
  const auto format = static_cast<TextureFormat>(h.format);
  if (format_for_role(h.role) != format) return asset_fail(fmt::format("texture role {}", h.role));
  // The largest legal mip count: 256 x 64 gives bit_width(256) = 9, so 10 levels are refused, and
  // 1 x 1 allows exactly 1.
  const std::uint32_t most_levels = std::bit_width(std::max(h.width, h.height));
  // These checks run before read_ktx2, so a bad header is reported even when the KTX2 bytes are
  // unreadable.
  if (h.width == 0 || h.height == 0 || h.level_count < 1 || h.level_count > most_levels) {
    return asset_fail(
        fmt::format("{} levels for a {}\u00D7{} texture", h.level_count, h.width, h.height));
  }

  auto ktx = read_ktx2(texture.ktx2);
  if (!ktx) return asset_fail("KTX2: " + ktx.error());
  // The renderer uploads the levels as they stand, so they must not be supercompressed.
  if (ktx->vk_format != vk_format_of(format) || ktx->pixel_width != h.width ||
      ktx->pixel_height != h.height || ktx->level_count != h.level_count ||
      ktx->supercompression != 0) {
    return asset_fail("the KTX2 doesn't match the texture header");
  }
  const std::uint64_t block = block_bytes_of(format);
  for (std::size_t i = 0; i < ktx->levels.size(); ++i) {
    // Dimensions halve with each level but never drop below 1.
    const std::uint64_t w = std::max<std::uint32_t>(h.width >> i, 1);
    const std::uint64_t hh = std::max<std::uint32_t>(h.height >> i, 1);
    // The block count is rounded up on each axis. 10 x 6 BC4 level 1 is 5 x 3, which gives 2 x 1
    // blocks of 8 bytes, 16 bytes in all.
    const std::uint64_t expected = (w + 3) / 4 * ((hh + 3) / 4) * block;
    if (ktx->levels[i].length != expected)
      return asset_fail(fmt::format("level {} is the wrong size", i));
  }
  if (ktx->levels.size() != h.level_count) return asset_fail("the KTX2 is missing levels");
  texture.levels = std::move(ktx->levels);
  return texture;
}

// ---------------------------------------------------------------------------------------------
// Fonts

AssetResult<FontAsset> FontAsset::parse(const CookedContainer& container) {
  QM_TRY(expect_kind(container, AssetKind::Font));
  const auto licence = QM_TRY(container.section("LICE"));
  // check returns a fault only for bytes that aren't UTF-8, so any value means refusal; an empty
  // licence passes.
  if (utf8::check(licence)) return asset_fail("a font's licence isn't UTF-8");
  FontAsset font;
  // The view points into the container's LICE section; nothing is copied.
  font.licence = std::string_view(reinterpret_cast<const char*>(licence.data()), licence.size());
  font.font = QM_TRY(container.section("TTF "));
  return font;
}

}  // namespace qm_assets
