#pragma once
// The cooked container: one file, a 48-byte header, a table of tagged sections, and the
// section payloads on 16-byte boundaries so that readers can view records in place.
//
// Everything here is a pure function of its input: no locking, logging or global state, so
// any thread may parse and read containers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/error.hpp"  // QM_TRY works with AssetResult too

namespace qm_assets {

// The error of every asset reader: a message, or a system I/O error that keeps the system's
// own text. It carries no path; callers that read files put the path in front themselves.
class AssetError {
 public:
  static AssetError message(std::string text) { return AssetError(std::move(text), {}); }
  static AssetError io(std::error_code code) { return AssetError(code.message(), code); }
  static AssetError io(std::error_code code, std::string text) {
    return AssetError(std::move(text), code);
  }

  bool is_io() const { return static_cast<bool>(code_); }
  // The system error of the I/O case; empty for a message.
  std::error_code io_code() const { return code_; }
  const std::string& to_string() const { return text_; }
  // The same case with "{context}: " in front of the text.
  AssetError within(std::string_view context) const {
    return AssetError(std::string(context) + ": " + text_, code_);
  }

 private:
  AssetError(std::string text, std::error_code code) : text_(std::move(text)), code_(code) {}
  std::string text_;
  std::error_code code_;
};

template <class T>
using AssetResult = std::expected<T, AssetError>;

inline std::unexpected<AssetError> asset_fail(std::string text) {
  return std::unexpected(AssetError::message(std::move(text)));
}

enum class AssetKind : std::uint32_t {
  Mesh = 1,
  Texture = 2,
  Region = 3,
  Character = 4,
  Catalogue = 5,
  Sound = 6,
  Font = 7,
  Icon = 8,
  Picture = 9,
};

// The kind's name as messages and manifests spell it; "unknown" outside 1 to 9.
std::string_view kind_name(std::uint32_t kind);
inline std::string_view kind_name(AssetKind kind) {
  return kind_name(static_cast<std::uint32_t>(kind));
}

// A four-byte section tag in file order; shorter names are padded with spaces ("POS ").
struct SectionTag {
  std::array<char, 4> chars{};

  constexpr SectionTag() = default;
  constexpr explicit SectionTag(std::array<char, 4> c) : chars(c) {}
  // From a four-character literal: SectionTag("POS ").
  constexpr SectionTag(const char (&text)[5]) : chars{text[0], text[1], text[2], text[3]} {}

  // The tag for messages: its bytes as UTF-8 (invalid sequences become U+FFFD), trailing
  // white space removed, control characters escaped (`\u{1b}`), as a file's bytes may be
  // anything and the message may reach a terminal.
  std::string to_text() const;
  // Byte by byte: the defaulted comparison calls memcmp, which dominated section look-ups.
  friend constexpr bool operator==(const SectionTag& a, const SectionTag& b) {
    return a.chars[0] == b.chars[0] && a.chars[1] == b.chars[1] && a.chars[2] == b.chars[2] &&
           a.chars[3] == b.chars[3];
  }
};

struct SectionEntry {
  SectionTag tag{};
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t reserved = 0;
};

inline constexpr std::uint32_t kContainerMagic = 0x41434D51;  // "QMCA" read little-endian
inline constexpr std::uint32_t kContainerVersion = 3;
inline constexpr std::size_t kContainerHeaderBytes = 48;
inline constexpr std::size_t kSectionEntryBytes = 16;
// The longest file a container reader takes: offsets and sizes are 32-bit, so no container
// reaches 4 GiB, and a longer file is refused before it is read.
inline constexpr std::uint64_t kMaxContainerBytes = (std::uint64_t{1} << 32) - 1;
// The longest manifest or selection read. Their JSON is parsed into a tree several times its
// size, and a manifest entry is about 150 bytes: 256 MiB holds well over a million assets.
inline constexpr std::uint64_t kMaxListingBytes = std::uint64_t{256} << 20;

struct ContainerHeader {
  std::uint32_t magic = kContainerMagic;
  std::uint32_t version = kContainerVersion;
  std::uint32_t kind = 0;
  std::uint32_t section_count = 0;
  // Opaque to every reader; the writer copies them from its caller.
  std::array<std::byte, 32> header_bytes{};
};

// An owned buffer whose start is 16-byte aligned, held as whole 16-byte units. The bytes past
// the length up to the next unit boundary are zero.
class AlignedBytes {
 public:
  AlignedBytes() = default;
  AlignedBytes(AlignedBytes&& other) noexcept { *this = std::move(other); }
  // A moved-from buffer is empty, never a length without storage.
  AlignedBytes& operator=(AlignedBytes&& other) noexcept {
    buffer_ = std::move(other.buffer_);
    capacity_ = std::exchange(other.capacity_, 0);
    units_ = std::exchange(other.units_, 0);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  // A copy of `bytes` in a fresh aligned buffer; an empty range allocates nothing.
  static AlignedBytes copy_from(std::span<const std::byte> bytes);
  // Reads a whole file with one allocation sized from its metadata and one read. The file is
  // outside input: opening it never waits, and before anything is allocated it is refused
  // when it is no regular file (the I/O case is_a_directory or invalid_argument, "{path} is a
  // FIFO, not a regular file"), when it is longer than `max_bytes` (file_too_large), or when
  // `exact_bytes` is given and its length differs (a message). Those refusals name the path,
  // and so does not_enough_memory for a buffer the memory cannot hold; any other failing
  // system call is the I/O case without the path.
  static AssetResult<AlignedBytes> read_file(const std::filesystem::path& path,
                                             std::uint64_t max_bytes = kMaxContainerBytes,
                                             std::optional<std::uint64_t> exact_bytes = {});

  std::span<const std::byte> bytes() const { return {data(), size_}; }
  std::size_t size() const { return size_; }
  std::size_t length_units() const { return units_; }
  std::size_t capacity_units() const { return capacity_; }

 private:
  struct alignas(16) Unit {
    std::byte b[16];
  };
  // Room for `size` bytes that the caller fills whole; the padding after them reads zero.
  explicit AlignedBytes(std::size_t size);
  const std::byte* data() const { return buffer_ ? buffer_[0].b : nullptr; }
  std::byte* mutable_data() { return buffer_ ? buffer_[0].b : nullptr; }

  std::unique_ptr<Unit[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t units_ = 0;
  std::size_t size_ = 0;
};

// What the writer takes: sections in file order, the 32 opaque header bytes and the kind.
struct ContainerParts {
  std::vector<std::pair<SectionTag, std::vector<std::byte>>> sections{};
  std::array<std::byte, 32> header_bytes{};
  AssetKind kind = AssetKind::Mesh;
};

// One cooked file held whole, or a container nested in one. Immutable after parsing; section
// ranges borrow its buffer and stay valid while it lives, also after the container has been
// moved (to another thread, say), because the buffer itself never moves.
class CookedContainer {
 public:
  CookedContainer(CookedContainer&& other) noexcept { *this = std::move(other); }
  // A moved-from container is empty, never a view of a buffer it no longer holds.
  CookedContainer& operator=(CookedContainer&& other) noexcept {
    buffer_ = std::move(other.buffer_);
    bytes_ = std::exchange(other.bytes_, {});
    header_ = other.header_;
    entries_ = std::move(other.entries_);
    other.entries_.clear();
    return *this;
  }

  // read_file, then parse. A parse failure reads "{path}: {message}"; I/O errors carry no path.
  // `exact_bytes` is the length a manifest entry records for the file, when there is one.
  static AssetResult<CookedContainer> open(const std::filesystem::path& path,
                                           std::optional<std::uint64_t> exact_bytes = {});
  // A failure of `open(path)` that names the file whatever it was: a system error's own text
  // ("No such file or directory") gets the path in front; every other failure starts with it.
  static AssetError naming_path(AssetError error, const std::filesystem::path& path);
  // Checks the header and the section table; on failure the buffer is released.
  static AssetResult<CookedContainer> parse(AlignedBytes bytes);
  // The container nested at `bytes`, a range of `buffer`'s bytes (a piece of a region, say),
  // checked as `parse` does. Its section views need a 16-byte aligned start: there it shares
  // `buffer`, which then lives as long as it does; elsewhere it is copied into an aligned
  // buffer of its own.
  static AssetResult<CookedContainer> parse_nested(std::shared_ptr<const AlignedBytes> buffer,
                                                   std::span<const std::byte> bytes);
  // Whether `parse_nested` shares the buffer for a container at `bytes`.
  static bool shares(std::span<const std::byte> bytes);

  // The payload of the first entry with `tag`, else "no {tag} section". Inline, like `find`:
  // a parse looks sections up a dozen times, and a call returned its result through memory.
  AssetResult<std::span<const std::byte>> section(SectionTag tag) const {
    if (auto found = find(tag)) return *found;
    return missing(tag);
  }
  // The same for optional sections: none when absent.
  std::optional<std::span<const std::byte>> find(SectionTag tag) const {
    for (const SectionEntry& entry : entries_) {
      if (entry.tag == tag) return bytes().subspan(entry.offset, entry.size);
    }
    return std::nullopt;
  }
  bool has(SectionTag tag) const { return find(tag).has_value(); }

  // The whole file (or the nested container's range of it).
  std::span<const std::byte> bytes() const { return bytes_; }
  // The buffer holding the bytes, for containers nested in them to share.
  const std::shared_ptr<const AlignedBytes>& buffer() const { return buffer_; }
  const ContainerHeader& header() const { return header_; }
  std::uint32_t kind() const { return header_.kind; }
  const std::vector<SectionEntry>& entries() const { return entries_; }

  // The file's bytes for `parts`. Fails, instead of writing wrapped 32-bit offsets, when the
  // file would reach 4 GiB.
  static AssetResult<std::vector<std::byte>> encode(const ContainerParts& parts);

 private:
  static std::unexpected<AssetError> missing(SectionTag tag);

  CookedContainer(std::shared_ptr<const AlignedBytes> buffer, std::span<const std::byte> bytes,
                  ContainerHeader header, std::vector<SectionEntry> entries)
      : buffer_(std::move(buffer)), bytes_(bytes), header_(header), entries_(std::move(entries)) {}
  // Checks `bytes`, which `buffer` holds, as a container.
  static AssetResult<CookedContainer> parse_in(std::shared_ptr<const AlignedBytes> buffer,
                                               std::span<const std::byte> bytes);

  std::shared_ptr<const AlignedBytes> buffer_;
  std::span<const std::byte> bytes_{};
  ContainerHeader header_;
  std::vector<SectionEntry> entries_{};
};

// The kind check every kind reader starts with: "a {file's kind} file, not a {expected}".
AssetResult<void> expect_kind(const CookedContainer& container, AssetKind expected);
// A fixed-size header section: "no {} section", or "{label}: {size} bytes" when its size differs.
AssetResult<std::span<const std::byte>> header_section(const CookedContainer& container,
                                                       SectionTag tag, std::size_t size,
                                                       std::string_view label);

namespace detail {
// The payload offsets and the total length of a container whose sections have these lengths,
// or an error when an offset or the total would not fit in 32 bits.
struct ContainerLayout {
  std::vector<std::uint32_t> offsets{};
  std::uint64_t total = 0;
};
AssetResult<ContainerLayout> plan_layout(std::span<const std::uint64_t> lengths);
}  // namespace detail

}  // namespace qm_assets
