// Cooked files come from disk and from nested pieces: any bytes must be refused with a
// message or give views whose every index the readers proved. Each input runs through the
// container parser and, whatever its kind, every typed reader; what they hand out is then
// walked the way the renderer would.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "assets/chunk.hpp"
#include "assets/container.hpp"
#include "assets/light.hpp"
#include "assets/mesh.hpp"
#include "assets/strings.hpp"
#include "assets/texture.hpp"

namespace {

using namespace qm_assets;

volatile std::uint64_t sink;

void walk_mesh(const MeshAsset& mesh) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < mesh.indices.size(); ++i)
    sum += mesh.positions[mesh.indices[i]].xyz[0] != 0;
  for (const DrawRange r : mesh.draw_ranges) {
    if (r.count != 0)
      sum +=
          mesh.indices[std::size_t{r.first} + r.count - 1];  // an empty range may start at the end
  }
  for (const SubmeshMaterial m : mesh.submeshes) sum += mesh.materials[m].alpha_mode;
  for (const MeshMaterialRecord& m : mesh.materials) {
    for (const std::uint32_t s : m.string_indices()) sum += mesh.strings.get(s).value_or("").size();
  }
  sink = sum;
}

void read_all(const CookedContainer& container, int depth) {
  if (auto mesh = MeshAsset::parse(container)) walk_mesh(*mesh);
  if (auto texture = TextureAsset::parse(container)) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < texture->levels.size(); ++i) sum += texture->level_bytes(i).size();
    sink = sum;
  }
  if (auto font = FontAsset::parse(container)) sink = font->licence.size() + font->font.size();
  if (RegionAsset::present(container)) {
    if (auto region = RegionAsset::parse(container)) {
      const std::size_t s = region->header.samples;
      if (s > 0)
        sink = std::bit_cast<std::uint32_t>(region->heights[s * s - 1]) + region->shore[s * s - 1];
    }
  }
  // The light tables on their own, so they are reached even when an earlier chunk table fails.
  if (auto lights = ChunkLights::parse(container, container.bytes().size() % 97)) {
    sink = lights->to_owned(container.bytes().size() % 97).cover.size();
  }
  if (auto chunk = ChunkAsset::parse(container)) {
    std::uint64_t sum = 0;
    for (const InstanceRecord& inst : chunk->instances) {
      sum += chunk->strings.get(inst.name).value_or("").size();
      if (inst.palette != kNoIndex) sum += chunk->tints[inst.palette].tints[0];
    }
    for (const std::uint32_t i : chunk->water_indices) sum += chunk->water_vertices[i].kind;
    for (const DoorLeafRecord leaf : chunk->door_leaves)
      sum += chunk->instances[leaf.instance].flags;
    const OwnedChunkLights lights = chunk->lights.to_owned(chunk->header.tile_count());
    sum += lights.cover.size();
    // Pieces nest containers; one level of nesting is what the format has.
    if (depth == 0) {
      for (std::uint32_t i = 0; i <= chunk->pieces.size() && i < 8; ++i) {
        if (auto piece = chunk->piece(i)) read_all(*piece, depth + 1);
      }
    }
    sink = sum;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  // The string table and the KTX2 framing are also read on their own, at any alignment.
  if (auto table = StringTable::parse(bytes)) {
    for (std::uint32_t i = 0; i < table->size() && i < 64; ++i) sink = table->get(i)->size();
  }
  if (auto ktx = read_ktx2(bytes)) sink = ktx->levels.size();

  auto container = CookedContainer::parse(AlignedBytes::copy_from(bytes));
  if (container) read_all(*container, 0);
  return 0;
}
