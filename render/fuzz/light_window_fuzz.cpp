// Region containers come from the cooked folder, and the window may sit anywhere: whatever the
// light tables hold, the map build must give texel arrays of exactly four 128 x 128 layers (or
// none in point mode) with every window light's tile inside the window, and the halo gathering
// must keep to the region's own halos, each at the region's origin slot.
//
// Input: 24 bytes of placement (source offset x and z as i32, window tile x and z as i32, the
// region's column and row as u16, the roof cut's subject storey as i8, its reach, set kind and
// a flags byte: bit 0 the tile flag, bit 1 a cut with a roofed set), then the container.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "assets/chunk.hpp"
#include "assets/container.hpp"
#include "render/lights/map.hpp"
#include "render/lights/window.hpp"

namespace {

template <class T>
T read(const std::uint8_t* data) {
  T v;
  std::memcpy(&v, data, sizeof v);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm_render;
  using namespace qm_render::lights;
  constexpr std::size_t kHead = 24;
  if (size < kHead) return 0;
  const auto ox = read<std::int32_t>(data), oz = read<std::int32_t>(data + 4);
  // Far windows only test the saturation of world tiles; keep them where tiles are exact.
  const std::int64_t window_x = read<std::int32_t>(data + 8) * std::int64_t{4096};
  const std::int64_t window_z = read<std::int32_t>(data + 12);
  const auto column = read<std::uint16_t>(data + 16), row = read<std::uint16_t>(data + 18);
  const auto subject = static_cast<std::int8_t>(data[20]);
  const std::uint8_t reach = data[21] % 4, set_kind = data[22] % 3, flags = data[23];
  const bool tiles = (flags & 1) != 0;

  auto container = qm_assets::CookedContainer::parse(qm_assets::AlignedBytes::copy_from(
      std::span<const std::byte>(reinterpret_cast<const std::byte*>(data + kHead), size - kHead)));
  if (!container) return 0;
  const auto chunk = qm_assets::ChunkAsset::parse(*container);
  if (!chunk) return 0;
  const auto lights = std::make_shared<const qm_assets::OwnedChunkLights>(
      chunk->lights.to_owned(chunk->header.tile_count()));

  const std::array<std::int64_t, 2> window{window_x, window_z};
  const WindowSource source{.tables = lights,
                            .width = chunk->header.tiles_x,
                            .depth = chunk->header.tiles_z,
                            .ox = ox,
                            .oz = oz};
  const TileLightMap map = TileLightMap::build(
      {&source, 1},
      {.fill_colour = {1.0, 0.6939, 0.3916}, .fill_spacing = 4, .side = 128, .light_radius = 1},
      window, tiles);
  const std::size_t texels = tiles ? std::size_t{4} * 128 * 128 * 4 : 0;
  if (map.night.size() != texels || map.fill.size() != texels) std::abort();
  for (const WindowLight& l : map.lights) {
    if (l.tile_x < window_x || l.tile_x - window_x >= 128) std::abort();
    if (l.tile_z < window_z || l.tile_z - window_z >= 128) std::abort();
  }

  streaming::RoofCut cut{
      .set_kind = set_kind,
      .width = 64,
      .radius = reach,
      .subject_level = subject,
      .cause = (flags & 2) != 0 ? streaming::RoofCause::NearRoofs : streaming::RoofCause::AllAbove};
  for (std::int64_t i = 0; i < 64; ++i) cut.hidden.insert({column + i % 8, row + i / 8});
  const FrameLists lists{.columns = 64,
                         .cell = 16,
                         .wraps = set_kind == 1,
                         .regions = std::make_shared<const std::vector<FrameRegion>>(
                             std::vector<FrameRegion>{{.cell = {column, row},
                                                       .loaded = true,
                                                       .lights = lights,
                                                       .light_width = chunk->header.tiles_x,
                                                       .light_depth = chunk->header.tiles_z,
                                                       .origin_slot = 5}}),
                         .roof_cut = std::make_shared<const streaming::RoofCut>(std::move(cut))};
  std::vector<GpuHalo> halos;
  gather_halos(lists, window_regions(lists), halos);
  if (halos.size() > lights->halos.size()) std::abort();
  for (const GpuHalo& h : halos) {
    if (h.origin != 5 || h.reserved[0] != 0 || h.reserved[1] != 0) std::abort();
  }
  return 0;
}
