// Any text must read as a manifest or a selection, or be refused with a message; a manifest
// that was read must never resolve an asset to a path outside its cooked folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "assets/manifest.hpp"
#include "assets/selection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto selection = qm_assets::CookedSelection::from_json(text); !selection) {
    if (selection.error().message().empty()) std::abort();
  }

  auto manifest = qm_assets::manifest::from_json(text);
  if (!manifest) {
    if (manifest.error().message().empty()) std::abort();
    return 0;
  }
  const std::filesystem::path cooked = "/cooked";
  for (const auto& [name, entry] : manifest->assets) {
    const auto path = manifest->path_of(cooked, name);
    // The look-up with the size tells the same story: a file where path_of gives one, an
    // entry that leaves the folder where it gives none.
    const auto file = manifest->file_of(cooked, name);
    if (file.has_value() != path.has_value()) std::abort();
    if (!file && file.error() != qm_assets::NoCookedFile::LeavesFolder) std::abort();
    if (file && (file->path != *path || file->size != entry.size)) std::abort();
    if (!path) continue;
    const auto relative = path->lexically_relative(cooked);
    if (relative.empty() || *relative.begin() == "..") std::abort();
  }
  const std::size_t count = manifest->assets.size();
  const auto hashes = std::move(*manifest).into_hashes();
  if (hashes.size() != count || qm_assets::manifest::removed_names(hashes, {}).size() != count)
    std::abort();
  return 0;
}
