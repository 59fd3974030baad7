#include "render/region_ground.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "assets/mesh.hpp"
#include "base/bytes.hpp"

namespace qm_render {
namespace {

// The samples inside the margin: `cells` per side from (margin, margin), stride row_samples.
// The reader has matched the array to the header, but the indices are still formed in 64 bits
// with overflow checks so that a sample out of reach reads as 0.0 instead of past the end.
RegionGround height_grid(const qm_assets::RegionAsset& region) {
  const qm_assets::RegionHeader& h = region.header;
  const std::uint64_t size = region.heights.size();
  const std::byte* samples = region.heights.bytes().data();
  const std::uint64_t cells = h.cells;
  RegionGround ground{.width = h.cells, .flat = 0};
  ground.heights.assign(static_cast<std::size_t>(cells * cells), 0.0F);
  float* out = ground.heights.data();
  for (std::uint64_t y = 0; y < cells; ++y, out += cells) {
    std::uint64_t row = 0;
    std::uint64_t start = 0;
    if (__builtin_mul_overflow(std::uint64_t{h.border} + y, std::uint64_t{h.samples}, &row) ||
        __builtin_add_overflow(row, std::uint64_t{h.border}, &start) || start >= size) {
      continue;  // the whole row lies past the samples: 0.0
    }
    const std::uint64_t run = std::min(cells, size - start);
    const std::byte* in = samples + start * sizeof(float);
    for (std::uint64_t x = 0; x < run; ++x) {
      // The world stands on these samples; a NaN or infinity from the file counts as 0.0,
      // like a sample out of reach.
      const float sample = qm::load_le<float>(in + x * sizeof(float));
      out[x] = std::isfinite(sample) ? sample : 0.0F;
    }
  }
  return ground;
}

}  // namespace

RegionGround region_ground(const qm_assets::CookedContainer& container,
                           const qm_assets::ChunkAsset& chunk) {
  if (qm_assets::RegionAsset::present(container)) {
    if (auto region = qm_assets::RegionAsset::parse(container)) {
      return height_grid(*region);
    }
  }

  float lowest = std::numeric_limits<float>::infinity();
  float highest = -std::numeric_limits<float>::infinity();
  for (const qm_assets::InstanceRecord& record : chunk.instances) {
    if (record.excluded != 0) continue;  // the word at byte 68
    auto piece = chunk.piece(record.piece);
    if (!piece) continue;
    auto mesh = qm_assets::MeshAsset::parse(*piece);
    if (!mesh) continue;
    const auto& lo = mesh->header.bounds_min;
    const auto& hi = mesh->header.bounds_max;
    const std::array<float, 4> row{record.transform[4], record.transform[5], record.transform[6],
                                   record.transform[7]};
    for (int corner = 0; corner < 8; ++corner) {
      const float x = (corner & 1) != 0 ? hi[0] : lo[0];
      const float y = (corner & 2) != 0 ? hi[1] : lo[1];
      const float z = (corner & 4) != 0 ? hi[2] : lo[2];
      const float height = row[0] * x + row[1] * y + row[2] * z + row[3];
      // A transform or box from the file can make a corner NaN or infinite; the ground must
      // stay finite, so such corners are not seen.
      if (!std::isfinite(height)) continue;
      lowest = std::min(lowest, height);
      highest = std::max(highest, height);
    }
  }
  RegionGround ground;
  if (lowest <= highest) {
    // In double: two huge heights would sum past the float range.
    ground.flat = static_cast<float>((static_cast<double>(lowest) + highest) * 0.5);
  }
  return ground;
}

}  // namespace qm_render
