// Region containers come from the cooked folder: whatever a file holds, the ground routine
// must stay inside it and give a grid of width × width finite heights or a finite flat height.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "assets/chunk.hpp"
#include "assets/container.hpp"
#include "render/region_ground.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm_assets;
  auto container = CookedContainer::parse(AlignedBytes::copy_from(
      std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), size)));
  if (!container) return 0;
  const auto chunk = ChunkAsset::parse(*container);
  if (!chunk) return 0;
  const qm_render::RegionGround ground = qm_render::region_ground(*container, *chunk);
  if (ground.heights.size() != std::size_t{ground.width} * ground.width) std::abort();
  if (!std::isfinite(ground.flat)) std::abort();
  for (const float h : ground.heights) {
    if (!std::isfinite(h)) std::abort();
  }
  return 0;
}
