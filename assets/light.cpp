/*
 * Reads a chunk's light tables out of a container's sections as views, then checks that the
 * per-plane grids match the chunk's tile count. `to_owned` copies those views into vectors that
 * outlive the container, taking the same tile count again to trim the cover grid.
 */
#include "assets/light.hpp"

#include <algorithm>

namespace qm_assets {

AssetResult<ChunkLights> ChunkLights::parse(const CookedContainer& container, std::uint64_t tiles) {
  ChunkLights lights;
  // Each QM_TRY returns the first failing section's error, so the grid check below runs only when
  // every section was read.
  lights.planes = QM_TRY(section_records<std::int32_t>(container, "LPLN", "light planes"));
  lights.elevations = QM_TRY(section_records<float>(container, "LELV", "light elevation"));
  lights.cover = QM_TRY(container.section("LCOV"));
  lights.edges = QM_TRY(section_records<LightEdgeRecord>(container, "LEDG", "light edges"));
  lights.sources = QM_TRY(section_records<LightSourceRecord>(container, "LSRC", "light sources"));
  lights.fittings =
      QM_TRY(section_records<LightFittingRecord>(container, "LFIT", "light fittings"));
  lights.halos = QM_TRY(section_records<HaloRecord>(container, "HALO", "halos"));

  // A product past 64 bits can match no section of a file below 4 GiB.
  std::uint64_t cells = 0;
  // Example: 64 tiles and 2 planes give 128 cells, so elevations must hold exactly 128 floats and
  // cover at least 128 bytes.
  const bool huge = __builtin_mul_overflow(tiles, std::uint64_t{lights.planes.size()}, &cells);
  if (huge || lights.elevations.size() != cells || lights.cover.size() < cells) {
    return asset_fail("the chunk's light grids don't fit it");
  }
  return lights;
}

OwnedChunkLights ChunkLights::to_owned(std::uint64_t tiles) const {
  const auto copy = [](const auto& view) {
    using R = std::decay_t<decltype(view[0])>;
    return std::vector<R>(view.begin(), view.end());
  };
  OwnedChunkLights out;
  out.planes = copy(planes);
  out.elevations = copy(elevations);
  std::uint64_t cells = 0;
  // On overflow the count saturates, so the min below keeps the whole cover.
  if (__builtin_mul_overflow(tiles, std::uint64_t{planes.size()}, &cells)) cells = UINT64_MAX;
  // Bytes past T x P are dropped, giving the owned cover exactly that length when cover is long
  // enough.
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(cells, cover.size()));
  out.cover.resize(keep);
  std::transform(cover.begin(), cover.begin() + static_cast<std::ptrdiff_t>(keep),
                 out.cover.begin(), [](std::byte b) { return std::to_integer<std::uint8_t>(b); });
  out.edges = copy(edges);
  out.sources = copy(sources);
  out.fittings = copy(fittings);
  out.halos = copy(halos);
  return out;
}

}  // namespace qm_assets
