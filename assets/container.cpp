/*
 * Reads and writes cooked containers: a header with a magic word, format version, kind and section
 * count, followed by 16-byte section entries (tag, offset, size, a reserved word) and then
 * payloads at 16-byte multiples. AlignedBytes holds a file's bytes in whole 16-byte blocks, and
 * read_file fills it from a regular file after type and size checks. CookedContainer::open reads a
 * file and calls parse, which places the buffer under shared ownership and hands it to parse_in,
 * the one place that validates the header and the section table. parse_nested reuses an outer
 * buffer for an aligned sub-range and copies otherwise. encode performs the reverse of parse_in,
 * placing sections with plan_layout.
 */
#include "assets/container.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "assets/utf8.hpp"
#include "base/assert.hpp"
#include "base/bytes.hpp"
#include "base/utf8.hpp"
#include "platform/os/file.hpp"

namespace qm_assets {

// Maps a kind word to a name for messages; any value outside 1 to 9 gives "unknown", so a corrupt
// kind still produces a readable error.
std::string_view kind_name(std::uint32_t kind) {
  switch (kind) {
    case 1: return "mesh";
    case 2: return "texture";
    case 3: return "region";
    case 4: return "character";
    case 5: return "catalogue";
    case 6: return "sound";
    case 7: return "font";
    case 8: return "icon";
    case 9: return "picture";
    default: return "unknown";
  }
}

// Trailing whitespace is stripped, so a padded tag such as "STR " prints as "STR", and control
// characters are escaped so a corrupt tag cannot break a one-line message.
std::string SectionTag::to_text() const {
  std::string text = utf8::decode_lossy(std::as_bytes(std::span(chars)));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\r' || text.back() == '\f' || text.back() == '\v')) {
    text.pop_back();
  }
  return qm::utf8::escape_controls(text);
}

// ---------------------------------------------------------------------------------------------
// AlignedBytes

AlignedBytes::AlignedBytes(std::size_t size)
    : capacity_(size / 16 + (size % 16 != 0 ? 1 : 0)), units_(capacity_), size_(size) {
  // A zero size allocates nothing. Example: 20 bytes give a capacity of 2 blocks, or 32 bytes, and
  // clearing the last block zeroes bytes 20 to 31.
  if (capacity_ > 0) {
    // Both makers write every byte straight after; only the padding past them is cleared.
    buffer_ = std::make_unique_for_overwrite<Unit[]>(capacity_);
    buffer_[capacity_ - 1] = Unit{};
  }
}

AlignedBytes AlignedBytes::copy_from(std::span<const std::byte> bytes) {
  AlignedBytes out(bytes.size());
  // memcpy is skipped for an empty span, whose data pointer may be null.
  if (!bytes.empty()) {
    std::memcpy(out.mutable_data(), bytes.data(), bytes.size());
  }
  return out;
}

AssetResult<AlignedBytes> AlignedBytes::read_file(const std::filesystem::path& path,
                                                  std::uint64_t max_bytes,
                                                  std::optional<std::uint64_t> exact_bytes) {
  // A FIFO or a device in place of a file would make a plain open or read wait for ever.
  auto file = qm_os::File::open(path, qm_os::FileMode::ReadNoWait);
  if (!file) return std::unexpected(AssetError::io(file.error()));
  const auto stat = file->stat();
  if (!stat) return std::unexpected(AssetError::io(stat.error()));
  if (stat->type != qm_os::FileType::Regular) {
    // The I/O case: what the path names, not what a file holds, is wrong.
    const auto code = stat->type == qm_os::FileType::Directory ? std::errc::is_a_directory
                                                               : std::errc::invalid_argument;
    return std::unexpected(AssetError::io(
        std::make_error_code(code),
        fmt::format("{} is {}, not a regular file", path.string(), qm_os::type_name(stat->type))));
  }
  const std::uint64_t length = stat->size;
  // A size that differs from the manifest is reported as bad content, not as an I/O error.
  if (exact_bytes && length != *exact_bytes) {
    return asset_fail(fmt::format("{} holds {} bytes, not the {} its manifest entry records",
                                  path.string(), length, *exact_bytes));
  }
  // Capping at SIZE_MAX - 16 keeps the constructor's round-up to 16 from overflowing size_t.
  const std::uint64_t limit = std::min<std::uint64_t>(max_bytes, SIZE_MAX - 16);
  if (length > limit) {
    return std::unexpected(AssetError::io(
        std::make_error_code(std::errc::file_too_large),
        fmt::format("{} holds {} bytes, over the limit of {}", path.string(), length, limit)));
  }

  AlignedBytes out;
  // A failed allocation becomes an I/O error, not an exception thrown to the caller.
  try {
    out = AlignedBytes(static_cast<std::size_t>(length));
  } catch (const std::bad_alloc&) {
    return std::unexpected(
        AssetError::io(std::make_error_code(std::errc::not_enough_memory),
                       fmt::format("{}: {} bytes don't fit in memory", path.string(), length)));
  }
  const auto got = file->read(std::span(out.mutable_data(), out.size_));
  if (!got) return std::unexpected(AssetError::io(got.error()));
  // A short read fails rather than leaving the tail of the buffer unfilled.
  if (*got < out.size_) {
    // The file shrank between the metadata and the read.
    return std::unexpected(
        AssetError::io(std::make_error_code(std::errc::io_error), "failed to fill whole buffer"));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// CookedContainer

AssetError CookedContainer::naming_path(AssetError error, const std::filesystem::path& path) {
  const std::string shown = path.string();
  // Only I/O errors get the path as a prefix, and not when their text already begins with it, as
  // read_file's messages do.
  if (!error.is_io() || error.to_string().starts_with(shown)) return error;
  return error.within(shown);
}

AssetResult<CookedContainer> CookedContainer::open(const std::filesystem::path& path,
                                                   std::optional<std::uint64_t> exact_bytes) {
  auto bytes = AlignedBytes::read_file(path, kMaxContainerBytes, exact_bytes);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  // Read errors pass through unchanged; parse errors are prefixed with the path.
  auto parsed = parse(std::move(*bytes));
  if (!parsed) {
    return asset_fail(fmt::format("{}: {}", path.string(), parsed.error().to_string()));
  }
  return parsed;
}

AssetResult<CookedContainer> CookedContainer::parse(AlignedBytes buffer) {
  // The span is taken before the buffer moves into shared ownership, and parse_in receives both.
  const std::span<const std::byte> file = buffer.bytes();
  return parse_in(std::make_shared<const AlignedBytes>(std::move(buffer)), file);
}

bool CookedContainer::shares(std::span<const std::byte> bytes) {
  // Section offsets are multiples of 16 relative to a container's start, so a nested container can
  // share its outer buffer only when that start is itself 16-aligned.
  return std::bit_cast<std::uintptr_t>(bytes.data()) % 16 == 0;
}

AssetResult<CookedContainer> CookedContainer::parse_nested(
    std::shared_ptr<const AlignedBytes> buffer, std::span<const std::byte> bytes) {
  QM_ASSERT(buffer != nullptr, "a nested container needs the buffer it lies in");
  const auto start = std::bit_cast<std::uintptr_t>(buffer->bytes().data());
  const auto at = std::bit_cast<std::uintptr_t>(bytes.data());
  // The range checks subtract before comparing, so a span running past the buffer is caught
  // without any addition that could wrap.
  QM_ASSERT(bytes.empty() || (at >= start && at - start <= buffer->size() &&
                              bytes.size() <= buffer->size() - (at - start)),
            "a nested container must lie inside the buffer given with it");
  // An empty or unaligned span is copied into a fresh aligned buffer; an aligned one shares the
  // outer buffer without copying.
  if (!bytes.empty() && shares(bytes)) return parse_in(std::move(buffer), bytes);
  return parse(AlignedBytes::copy_from(bytes));
}

AssetResult<CookedContainer> CookedContainer::parse_in(std::shared_ptr<const AlignedBytes> buffer,
                                                       std::span<const std::byte> file) {
  const std::uint64_t length = file.size();
  if (length < kContainerHeaderBytes) return asset_fail("shorter than a header");

  const std::byte* p = file.data();
  ContainerHeader header;
  // Header fields are little-endian, and the magic word is checked before any other field is
  // trusted.
  header.magic = qm::load_le<std::uint32_t>(p);
  if (header.magic != kContainerMagic) return asset_fail("not a cooked asset");
  header.version = qm::load_le<std::uint32_t>(p + 4);
  if (header.version != kContainerVersion) {
    return asset_fail(fmt::format("format version {}, not {}", header.version, kContainerVersion));
  }
  header.kind = qm::load_le<std::uint32_t>(p + 8);
  header.section_count = qm::load_le<std::uint32_t>(p + 12);
  std::memcpy(header.header_bytes.data(), p + 16, header.header_bytes.size());

  // At most 2^32 entries of 16 bytes: no overflow in 64 bits.
  const std::uint64_t table_end =
      kContainerHeaderBytes + std::uint64_t{kSectionEntryBytes} * header.section_count;
  // The whole section table must fit in the bytes given before any entry is read.
  if (table_end > length) return asset_fail("the section table is cut short");

  std::vector<SectionEntry> entries(header.section_count);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::byte* e = p + kContainerHeaderBytes + i * kSectionEntryBytes;
    std::memcpy(entries[i].tag.chars.data(), e, 4);
    entries[i].offset = qm::load_le<std::uint32_t>(e + 4);
    entries[i].size = qm::load_le<std::uint32_t>(e + 8);
    entries[i].reserved = qm::load_le<std::uint32_t>(e + 12);
  }
  for (const SectionEntry& entry : entries) {
    // Each section must start after the table, at a 16-byte multiple, and end inside the file.
    // Example: offset 128 with size 100 in a 200-byte file reaches 228 and fails.
    if (entry.offset < table_end || entry.offset % 16 != 0 ||
        !qm::range_fits(entry.offset, entry.size, length)) {
      return asset_fail(fmt::format("section {} lies outside the file", entry.tag.to_text()));
    }
  }
  // Duplicate tags are not rejected here.
  return CookedContainer(std::move(buffer), file, header, std::move(entries));
}

std::unexpected<AssetError> CookedContainer::missing(SectionTag tag) {
  return asset_fail(fmt::format("no {} section", tag.to_text()));
}

namespace detail {

// Assigns each section an offset after the table, padding each end up to 16. Example: with a table
// ending at byte 64, lengths 5 and 20 give offsets 64 and 80 (69 rounds to 80) and a total of 112
// (100 rounds up).
AssetResult<ContainerLayout> plan_layout(std::span<const std::uint64_t> lengths) {
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 32;
  ContainerLayout layout;
  layout.offsets.reserve(lengths.size());
  // The count is limited so the table alone stays below 4 GiB, which keeps the first offset and
  // the multiplication below within range.
  if (lengths.size() > (kLimit - kContainerHeaderBytes) / kSectionEntryBytes) {
    return asset_fail("a container can't hold that many sections");
  }
  std::uint64_t offset = kContainerHeaderBytes + kSectionEntryBytes * std::uint64_t{lengths.size()};
  for (const std::uint64_t len : lengths) {
    // Every offset, size and the file's end must stay below 4 GiB; checked before adding so
    // that nothing wraps even in 64 bits.
    if (offset >= kLimit || len >= kLimit || len > kLimit - offset) {
      return asset_fail("a container must stay below 4 GiB");
    }
    layout.offsets.push_back(static_cast<std::uint32_t>(offset));
    offset += len;
    offset = (offset + 15) / 16 * 16;
  }
  // The final padding can push the total to 4 GiB, so the end is checked once more.
  if (offset >= kLimit) return asset_fail("a container must stay below 4 GiB");
  layout.total = offset;
  return layout;
}

}  // namespace detail

AssetResult<std::vector<std::byte>> CookedContainer::encode(const ContainerParts& parts) {
  std::vector<std::uint64_t> lengths;
  lengths.reserve(parts.sections.size());
  for (const auto& [tag, payload] : parts.sections) lengths.push_back(payload.size());
  auto layout = detail::plan_layout(lengths);
  if (!layout) return std::unexpected(std::move(layout).error());

  // The vector starts zero-filled, so padding between sections and any unused header bytes are
  // written as zeros.
  std::vector<std::byte> out(static_cast<std::size_t>(layout->total));
  std::byte* p = out.data();
  qm::store_le<std::uint32_t>(p, kContainerMagic);
  qm::store_le<std::uint32_t>(p + 4, kContainerVersion);
  qm::store_le<std::uint32_t>(p + 8, static_cast<std::uint32_t>(parts.kind));
  qm::store_le<std::uint32_t>(p + 12, static_cast<std::uint32_t>(parts.sections.size()));
  std::memcpy(p + 16, parts.header_bytes.data(), parts.header_bytes.size());
  for (std::size_t i = 0; i < parts.sections.size(); ++i) {
    const auto& [tag, payload] = parts.sections[i];
    std::byte* e = p + kContainerHeaderBytes + i * kSectionEntryBytes;
    std::memcpy(e, tag.chars.data(), 4);
    qm::store_le<std::uint32_t>(e + 4, layout->offsets[i]);
    qm::store_le<std::uint32_t>(e + 8, static_cast<std::uint32_t>(payload.size()));
    // The reserved word is always written as 0; parse_in reads it but does not check it.
    qm::store_le<std::uint32_t>(e + 12, 0);
    if (!payload.empty()) std::memcpy(p + layout->offsets[i], payload.data(), payload.size());
  }
  return out;
}

AssetResult<void> expect_kind(const CookedContainer& container, AssetKind expected) {
  // Both kinds are named in the message, so a wrong file reads as, for example, "a mesh file, not
  // a region".
  if (container.kind() != static_cast<std::uint32_t>(expected)) {
    return asset_fail(
        fmt::format("a {} file, not a {}", kind_name(container.kind()), kind_name(expected)));
  }
  return {};
}

AssetResult<std::span<const std::byte>> header_section(const CookedContainer& container,
                                                       SectionTag tag, std::size_t size,
                                                       std::string_view label) {
  auto bytes = container.section(tag);
  // A missing section passes its error through unchanged.
  if (!bytes) return bytes;
  // A wrong size is reported with the label and the actual byte count, so a short or long header
  // fails before any record is loaded from it.
  if (bytes->size() != size) return asset_fail(fmt::format("{}: {} bytes", label, bytes->size()));
  return bytes;
}

}  // namespace qm_assets
