// Region containers come from the cooked folder: whatever a chunk holds, the records its install
// builds stay within the chunk's own counts (instances, door leaves, roof pieces and tiles,
// palettes) and every handle a record names is one the scene gave.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "assets/chunk.hpp"
#include "assets/container.hpp"
#include "render/streaming/install.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm_render::streaming;
  auto container = qm_assets::CookedContainer::parse(qm_assets::AlignedBytes::copy_from(
      std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), size)));
  if (!container) return 0;
  const auto chunk = qm_assets::ChunkAsset::parse(*container);
  if (!chunk) return 0;

  // One piece mesh short of the chunk's pieces, so that the last piece's instances go out.
  std::vector<PieceMesh> pieces;
  for (std::uint32_t i = 0; i + 1 < chunk->pieces.size(); ++i) pieces.push_back({i, i * 4});
  const install::InstanceInputs inputs{
      .pieces = pieces,
      .model = [](std::string_view name) -> std::optional<PieceMesh> {
        if (name.size() % 2 == 0) return std::nullopt;
        return PieceMesh{.mesh = 1000 + static_cast<std::uint32_t>(name.size()),
                         .material_base = 7};
      },
      .hides = [](std::int64_t level, std::int64_t x,
                  std::int64_t z) { return (level + x + z) % 3 == 0; },
      .palette_base = 5,
      .origin = 3,
      .corner = {-64, 4096},
  };
  const install::BuiltInstances built = install::instances(*chunk, inputs);
  if (built.built.size() != chunk->instances.size()) std::abort();
  if (built.records.size() > chunk->instances.size()) std::abort();
  for (const auto& position : built.built) {
    if (position && *position >= built.records.size()) std::abort();
  }
  if (built.roof_pieces.size() > built.records.size()) std::abort();
  for (const auto& record : built.records) {
    if (record.origin != 3) std::abort();
    if ((record.flags & qm_render::instance_flags::PALETTE) != 0 &&
        record.tint - 5 >= chunk->tints.size()) {
      std::abort();
    }
  }

  std::vector<std::uint32_t> handles(built.records.size());
  for (std::uint32_t i = 0; i < handles.size(); ++i) handles[i] = 2 * i + 1;
  const std::vector<DoorLeaf> leaves = install::door_leaves(*chunk, built, handles);
  if (leaves.size() > chunk->door_leaves.size()) std::abort();
  for (const DoorLeaf& leaf : leaves) {
    if (std::find(handles.begin(), handles.end(), leaf.handle) == handles.end()) std::abort();
    if (!leaf.name) std::abort();
  }
  const std::vector<RoofPiece> roofs = install::roof_pieces(built, handles);
  if (roofs.size() != built.roof_pieces.size()) std::abort();
  if (install::roof_tiles(*chunk, inputs.corner).size() != chunk->cover.size()) std::abort();
  if (install::palettes(*chunk).size() != chunk->tints.size()) std::abort();
  const RegionLights lights = install::region_lights(*chunk);
  if (lights.width != chunk->header.tiles_x || lights.depth != chunk->header.tiles_z) std::abort();
  return 0;
}
