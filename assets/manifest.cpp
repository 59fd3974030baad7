#include "assets/manifest.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "assets/utf8.hpp"
#include "platform/os/file.hpp"

namespace qm_assets {

namespace json = qm::json;

namespace {

constexpr std::string_view kManifestFile = "manifest.json";
// The revision is looked for only this far into the file, so that polling it stays cheap.
constexpr std::size_t kRevisionWindow = 128;
constexpr std::string_view kRevisionPattern = "\"revision\": \"";

json::Result<ManifestEntry> read_entry(const json::Value& value) {
  auto record =
      QM_TRY(json::Record::open(value, "ManifestEntry", {"kind", "file", "hash", "size"}));
  ManifestEntry entry;
  QM_TRY(record.read("kind", entry.kind));
  QM_TRY(record.read("file", entry.file));
  QM_TRY(record.read("hash", entry.hash));
  QM_TRY(record.read("size", entry.size));
  return entry;
}

json::Result<Manifest> read_manifest(const json::Value& value) {
  // "revision" is not a field: only read_revision reads it, from the raw bytes.
  auto record = QM_TRY(json::Record::open(value, "Manifest", {"format", "assets"}));
  Manifest manifest;
  QM_TRY(record.read("format", manifest.format));
  QM_TRY(record.read("assets", manifest.assets,
                     [](const json::Value& assets) { return json::read_map(assets, read_entry); }));
  return manifest;
}

// A relative path whose every component stays inside the folder it is joined to.
bool stays_inside(const std::filesystem::path& file) {
  if (file.has_root_path()) return false;
  for (const auto& part : file) {
    if (part == "..") return false;
  }
  return true;
}

}  // namespace

AssetResult<Manifest> Manifest::load(const std::filesystem::path& cooked) {
  const std::filesystem::path path = cooked / kManifestFile;
  std::error_code status_error;
  if (!std::filesystem::is_regular_file(path, status_error)) return Manifest{};

  auto bytes = AlignedBytes::read_file(path, kMaxListingBytes);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  if (utf8::check(bytes->bytes())) {
    return std::unexpected(AssetError::io(std::make_error_code(std::errc::illegal_byte_sequence),
                                          "stream did not contain valid UTF-8"));
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes->bytes().data()), bytes->size());

  auto parsed = manifest::from_json(text);
  if (!parsed) return asset_fail(fmt::format("{}: {}", path.string(), parsed.error().to_string()));
  if (parsed->format != 3) return Manifest{};
  return std::move(*parsed);
}

std::expected<CookedFile, NoCookedFile> Manifest::file_of(const std::filesystem::path& cooked,
                                                          std::string_view name) const {
  const auto found = assets.find(name);
  if (found == assets.end()) return std::unexpected(NoCookedFile::NotListed);
  const std::filesystem::path file = found->second.file;
  if (!stays_inside(file)) return std::unexpected(NoCookedFile::LeavesFolder);
  return CookedFile{.path = cooked / file, .size = found->second.size};
}

std::optional<AssetResult<CookedContainer>> Manifest::open(const std::filesystem::path& cooked,
                                                           std::string_view name) const {
  auto file = file_of(cooked, name);
  if (!file) {
    if (file.error() == NoCookedFile::NotListed) return std::nullopt;
    return asset_fail(fmt::format("{}: {}", name, manifest::kLeavesFolder));
  }
  auto container = CookedContainer::open(file->path, file->size);
  if (!container) {
    return std::unexpected(
        CookedContainer::naming_path(std::move(container).error(), file->path).within(name));
  }
  return container;
}

std::optional<std::filesystem::path> Manifest::path_of(const std::filesystem::path& cooked,
                                                       std::string_view name) const {
  const auto found = assets.find(name);
  if (found == assets.end()) return std::nullopt;
  // The file name comes from a server through installs: an absolute path would replace the
  // folder when joined, and ".." would climb out of it.
  const std::filesystem::path file = found->second.file;
  if (!stays_inside(file)) return std::nullopt;
  return cooked / file;
}

AssetHashes Manifest::into_hashes() && {
  AssetHashes hashes;
  while (!assets.empty()) {
    auto node = assets.extract(assets.begin());
    hashes.emplace_hint(hashes.end(), std::move(node.key()), std::move(node.mapped().hash));
  }
  return hashes;
}

namespace manifest {

json::Result<Manifest> from_json(std::string_view text) {
  return json::read_document(text, read_manifest);
}

std::expected<std::optional<std::string>, std::error_code> read_revision(
    const std::filesystem::path& cooked) {
  const std::filesystem::path path = cooked / kManifestFile;
  // The recook watch polls this on the streaming thread: a FIFO in its place must not stall it.
  auto file = qm_os::File::open(path, qm_os::FileMode::ReadNoWait);
  if (!file) {
    if (file.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>{};
    return std::unexpected(file.error());
  }
  const auto type = file->type();
  if (!type) return std::unexpected(type.error());
  // What reading it would have said of a folder; read(2)'s own word for any other object
  // unsuitable for reading.
  if (*type == qm_os::FileType::Directory) {
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  }
  if (*type != qm_os::FileType::Regular) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  std::array<std::byte, kRevisionWindow> buffer{};
  const auto got = file->read(buffer);
  if (!got) return std::unexpected(got.error());
  const std::size_t filled = *got;

  // A character cut at the window's edge becomes U+FFFD, like any invalid sequence.
  const std::string head = utf8::decode_lossy(std::span(buffer.data(), filled));
  const auto start = head.find(kRevisionPattern);
  if (start == std::string::npos) return std::optional<std::string>{};
  const auto value = start + kRevisionPattern.size();
  const auto end = head.find('"', value);
  if (end == std::string::npos) return std::optional<std::string>{};
  return std::optional<std::string>(head.substr(value, end - value));
}

std::vector<std::string> removed_names(const AssetHashes& previous, const AssetHashes& newer) {
  std::vector<std::string> removed;
  for (const auto& [name, hash] : previous) {
    if (!newer.contains(name)) removed.push_back(name);
  }
  return removed;
}

}  // namespace manifest

}  // namespace qm_assets
