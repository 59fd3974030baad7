#pragma once
// The ground of one cooked region container: the square grid of height samples inside the
// region's margin, or, for a container without usable region data, one flat height taken from
// the pieces its chunk places. A pure computation over parsed sections; any thread.

#include <cstdint>
#include <vector>

#include "assets/chunk.hpp"
#include "assets/container.hpp"

namespace qm_render {

struct RegionGround {
  std::vector<float> heights{};  // width × width, row by row; empty for a flat ground
  std::uint32_t width = 0;       // cells per side; 0 for a flat ground
  float flat = 0;                // the flat ground's height; 0 with a height grid

  bool operator==(const RegionGround&) const = default;
};

// Never fails: a region section that does not parse, a piece that cannot be found and a piece
// whose mesh does not parse are skipped. The result is always finite: height samples that are
// not finite read as 0.0, corner heights that are not finite are not seen.
RegionGround region_ground(const qm_assets::CookedContainer& container,
                           const qm_assets::ChunkAsset& chunk);

}  // namespace qm_render
