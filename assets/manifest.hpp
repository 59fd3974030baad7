#pragma once
// The cooked folder's "manifest.json": every cooked asset by name, with its kind, the
// container file that holds it, a hash and a size. Read whole and parsed on every load;
// nothing is cached and nothing here writes it.
//
// Asset names ("character:body-v2") are opaque keys compared as exact bytes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "assets/container.hpp"
#include "base/json/json.hpp"

namespace qm_assets {

struct ManifestEntry {
  std::string kind;  // the kind's name ("mesh", "font", ...), kept as text
  std::string file;  // the container file, relative to the cooked folder
  std::string hash;  // opaque; only compared for equality
  std::uint64_t size = 0;
  friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

// Asset name to hash, in byte order of the names.
using AssetHashes = std::map<std::string, std::string, std::less<>>;

// An asset's container file as its manifest entry gives it.
struct CookedFile {
  std::filesystem::path path;
  std::uint64_t size = 0;  // the file's length in bytes, as the entry records it
};

// Why a manifest gives no file for a name.
enum class NoCookedFile : std::uint8_t {
  NotListed,     // the manifest lacks the name
  LeavesFolder,  // the entry's file is absolute or climbs out with ".."
};

struct Manifest {
  using Assets = std::map<std::string, ManifestEntry, std::less<>>;

  std::uint32_t format = 3;  // always 3 in a manifest that `load` gives
  Assets assets;             // in byte order of the names

  // The manifest of a cooked folder. No "manifest.json" there (or not a regular file) gives
  // the empty manifest, and so does a manifest of another format than 3. A read failure, or
  // content that is not UTF-8, is the I/O case; a parse failure reads "{path}: {message}";
  // a file over kMaxListingBytes is refused unread.
  static AssetResult<Manifest> load(const std::filesystem::path& cooked);

  // The container file of an asset: `cooked` (the folder the manifest came from) joined with
  // its entry's file. None when the name is not in the manifest, and none when the entry's
  // file is absolute or holds a ".." component, so that it cannot point outside the folder.
  std::optional<std::filesystem::path> path_of(const std::filesystem::path& cooked,
                                               std::string_view name) const;

  // The same look-up, telling a name that is not listed from an entry that leaves the folder,
  // with the size the entry records.
  std::expected<CookedFile, NoCookedFile> file_of(const std::filesystem::path& cooked,
                                                  std::string_view name) const;

  // The container of an asset, read through `file_of`: a file of another length than its
  // entry records is refused before it is read. None when the name is not listed (the caller
  // words that report). Every failure names the asset: an entry that leaves the folder fails
  // with "{name}: its manifest entry leaves the cooked folder", any other with "{name}: " before
  // the error of `CookedContainer::open` naming the file (`CookedContainer::naming_path`).
  std::optional<AssetResult<CookedContainer>> open(const std::filesystem::path& cooked,
                                                   std::string_view name) const;

  // Takes the manifest over and keeps each asset's name and hash, moving both.
  AssetHashes into_hashes() &&;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

namespace manifest {

// Why an entry that leaves the cooked folder is refused, after the asset's name.
inline constexpr std::string_view kLeavesFolder = "its manifest entry leaves the cooked folder";

// Parses a manifest's text (any format number; `Manifest::load` tests it).
qm::json::Result<Manifest> from_json(std::string_view text);

// The revision of the cooked data, read cheaply: the text between `"revision": "` (exactly
// one space after the colon) and the next quotation mark, when both lie within the file's
// first 128 bytes, taken verbatim. None when the file or the pattern is absent; any other
// failure to open or read the file is returned: is_a_directory for a folder, and
// invalid_argument for anything else that is no regular file (opening never waits).
std::expected<std::optional<std::string>, std::error_code> read_revision(
    const std::filesystem::path& cooked);

// The names of `previous` that `newer` lacks, in byte order. Hashes are not looked at.
std::vector<std::string> removed_names(const AssetHashes& previous, const AssetHashes& newer);

}  // namespace manifest

}  // namespace qm_assets
