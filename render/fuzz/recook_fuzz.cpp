// The recook watch compares two manifests the cooker wrote: whatever the two texts hold, the
// changes are sorted and unique and agree with both manifests as they read, and every changed
// name goes through the region-name parser without harm.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "assets/manifest.hpp"
#include "render/streaming/space.hpp"
#include "render/streaming/world_cpu.hpp"

namespace {

namespace fs = std::filesystem;
using qm_render::streaming::ChangeKind;

const fs::path& folder() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("qm-fuzz-recook-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

void write_manifest(std::string_view text) {
  std::ofstream(folder() / "manifest.json", std::ios::binary | std::ios::trunc)
      .write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Asset name -> hash as the listing keeps them; none when the manifest does not read.
std::optional<std::map<std::string, std::string, std::less<>>> hashes() {
  auto manifest = qm_assets::Manifest::load(folder());
  if (!manifest) return std::nullopt;
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& [name, entry] : manifest->assets) out.emplace(name, entry.hash);
  return out;
}

}  // namespace

// The input is the first manifest, a NUL byte, then the second.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view first = input.substr(0, split);
  const std::string_view second =
      split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);

  write_manifest(first);
  const auto before = hashes();
  auto listing = qm_render::streaming::space::list_folder(folder());
  if (listing.files != before.value_or(decltype(listing.files){})) std::abort();

  write_manifest(second);
  const auto after = hashes();
  const auto kept = listing.files;
  const auto changes = qm_render::streaming::space::rescan(listing, std::string("next"));
  if (!after) {
    if (!changes.empty() || listing.files != kept) std::abort();
    return 0;
  }
  if (listing.files != *after || listing.revision != "next") std::abort();

  std::size_t expected = 0;
  for (const auto& [name, hash] : *after) {
    const auto old = kept.find(name);
    if (old == kept.end() || old->second != hash) ++expected;
  }
  for (const auto& [name, hash] : kept) {
    if (!after->contains(name)) ++expected;
  }
  if (changes.size() != expected) std::abort();
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const auto& c = changes[i];
    if (i > 0 && !(changes[i - 1].name < c.name)) std::abort();  // sorted, each name once
    const auto old = kept.find(c.name);
    const auto now = after->find(c.name);
    switch (c.kind) {
      case ChangeKind::Added:
        if (old != kept.end() || now == after->end()) std::abort();
        break;
      case ChangeKind::Changed:
        if (old == kept.end() || now == after->end() || old->second == now->second) std::abort();
        break;
      case ChangeKind::Removed:
        if (old == kept.end() || now != after->end()) std::abort();
        break;
    }
    const auto cell = qm_render::streaming::space::parse_region_name("isle", false, c.name);
    if (cell && (cell->x > 99 || cell->y > 99)) std::abort();
    (void)qm_render::streaming::space::parse_region_name(c.name, true, c.name);
  }
  return 0;
}
