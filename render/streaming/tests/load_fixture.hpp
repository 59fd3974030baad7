#pragma once
// Cooked folders held in memory for the region load job: asset name to container bytes, read
// through the job's opener as the world reads files through the manifest.

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "assets/container.hpp"
#include "render/streaming/load.hpp"
#include "tools/cooked/fixtures.hpp"

namespace qm_render::streaming::testing {

struct MemoryCooked {
  std::map<std::string, qm_cooked::Bytes, std::less<>> files;

  explicit MemoryCooked(const qm_cooked::CookedFolder& folder = {}) {
    for (const auto& asset : folder.assets) files[asset.name] = asset.bytes;
  }

  // Absent: not cooked; bytes that are no container: the reader's text after the name.
  std::expected<qm_assets::CookedContainer, MissingCooked> open(std::string_view name) const {
    const auto found = files.find(name);
    if (found == files.end()) {
      return std::unexpected(MissingCooked{MissingCooked::NotCooked{std::string(name)}});
    }
    auto parsed =
        qm_assets::CookedContainer::parse(qm_assets::AlignedBytes::copy_from(found->second));
    if (!parsed) {
      return std::unexpected(
          MissingCooked{MissingCooked::Failed{std::string(name), parsed.error().to_string()}});
    }
    return std::move(*parsed);
  }

  AssetOpener opener() const {
    return [this](std::string_view name) { return open(name); };
  }
};

inline RegionRequest request_for(std::uint32_t x, std::uint32_t y, std::string space = "isle") {
  return {.space = std::make_shared<const std::string>(std::move(space)),
          .x = x,
          .y = y,
          .generation = 7};
}

}  // namespace qm_render::streaming::testing
