/*
 * Builds the GPU records for two kinds of scene. Cooked meshes each get a square footprint from
 * their bounds; `lay_out_cooked` packs the footprints largest first into rows no wider than the
 * side of a square of their summed area, and `cooked_instances` turns each cell into a
 * shadow-casting instance, the whole layout centred on the origin, with a ground slab and an
 * orbiting view sized from the layout's extent. Region chunks become terrain sets, palettes and
 * instances; `HeightRange` gathers the vertical span of their bounds and `region_view` centres the
 * orbit on it. Bounds that are not finite fall back to fixed sizes or are skipped.
 */
#include "render/scene/cooked_layout.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "base/bytes.hpp"

namespace qm_render::scene {

namespace {

// The smallest cell: a mesh with no horizontal size, plus the room around it.
constexpr float kMinSide = 0.1f;
// Added to the larger horizontal side: a 2 x 3 mesh gets a cell of 3 + 0.5 = 3.5, and a mesh with
// no horizontal size 0.1 + 0.5 = 0.6.
constexpr float kRoom = 0.5f;

// The grass and rock colours of meshes that the world tints.
constexpr std::array<std::uint8_t, 3> kMapMeanTint{0x7A, 0x9A, 0x4F};
constexpr std::array<std::uint8_t, 3> kRockTint{0x88, 0x79, 0x69};

bool finite_bounds(const std::array<float, 3>& lo, const std::array<float, 3>& hi) {
  return std::all_of(lo.begin(), lo.end(), [](float v) { return std::isfinite(v); }) &&
         std::all_of(hi.begin(), hi.end(), [](float v) { return std::isfinite(v); });
}

// A maximum that ignores a NaN operand.
float max_of(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

// The offsets that centre a mesh's bounds on its cell and rest its lowest point on y = 0;
// zero for bounds that are not finite.
std::array<float, 3> centring(const CookedPlacement& p) {
  const auto& lo = p.bounds_min;
  const auto& hi = p.bounds_max;
  if (!finite_bounds(lo, hi)) return {0, 0, 0};
  // Halves first: the sum of two large finite floats may overflow.
  return {lo[0] / 2 + hi[0] / 2, -lo[1], lo[2] / 2 + hi[2] / 2};
}

// An untinted, unrotated shadow caster moved by `at`, seen from any distance.
GpuInstance cooked_shadow_caster(const std::array<float, 3>& at, std::uint32_t mesh,
                                 std::uint32_t material_base) {
  // The fourth column of each row carries `at`, beside an identity rotation.
  return GpuInstance{
      .rows = {{{1, 0, 0, at[0]}, {0, 1, 0, at[1]}, {0, 0, 1, at[2]}}},
      .mesh = mesh,
      .material_base = material_base,
      .tint = 0xFFFFFFFF,
      .flags = instance_flags::CASTS_SHADOW,
      .origin = 0,
      .reach = UNBOUNDED_REACH,
      .sway = 0,
      .motion = 0,
  };
}

}  // namespace

float cooked_footprint(const std::array<float, 3>& lo, const std::array<float, 3>& hi) {
  if (!finite_bounds(lo, hi)) return kMinSide + kRoom;
  const float side = max_of(max_of(hi[0] - lo[0], hi[2] - lo[2]), kMinSide) + kRoom;
  // hi - lo of two finite floats can overflow to infinity, and that side also falls back to the
  // smallest cell.
  return std::isfinite(side) ? side : kMinSide + kRoom;
}

float CookedLayout::extent() const { return std::max(width, depth) / 2; }

CookedLayout lay_out_cooked(std::span<const float> footprints) {
  CookedLayout layout;
  layout.order.resize(footprints.size());
  std::iota(layout.order.begin(), layout.order.end(), 0u);
  // Stable, so equal footprints keep their input order.
  std::stable_sort(layout.order.begin(), layout.order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return footprints[a] > footprints[b]; });
  // In double: a sum of many squared sides may pass what a float holds.
  double area = 0;
  for (float f : footprints) area += double{f} * f;
  // The row limit is the side of a square of the summed cell areas, so the packing comes out
  // roughly square.
  const auto limit = static_cast<float>(std::sqrt(area));

  float x = 0, z = 0, d = 0;
  layout.cells.reserve(footprints.size());
  // Worked: footprints 3, 2, 2, 1 give area 18 and a limit of about 4.24; rows hold 3, then 2 and
  // 2, then 1, with centres (1.5, 1.5), (1, 4), (3, 4), (0.5, 5.5), width 4 and depth 5 + 1 = 6.
  for (std::uint32_t index : layout.order) {
    const float f = footprints[index];
    // x > 0 lets a cell wider than the limit still go first in its row, so every row holds at
    // least one cell.
    if (x + f > limit && x > 0) {
      z += d;
      x = 0;
      d = 0;
    }
    // cells[i] is the centre for order[i], in sorted order rather than input order.
    layout.cells.push_back({x + f / 2, z + f / 2});
    x += f;
    layout.width = std::max(layout.width, x);
    d = std::max(d, f);
  }
  // With no footprints, width and depth both stay 0.
  if (!footprints.empty()) layout.depth = z + d;
  return layout;
}

std::optional<std::array<std::uint8_t, 3>> cooked_tint(const qm_assets::MeshAsset& mesh) {
  const bool map_mean = std::any_of(
      mesh.materials.begin(), mesh.materials.end(),
      [](const qm_assets::MeshMaterialRecord& m) { return (m.flags & MATERIAL_MAP_MEAN) != 0; });
  // A map-mean material wins over a rock material when a mesh has both; a mesh with neither gets
  // no tint.
  if (map_mean) return kMapMeanTint;
  const bool rock = std::any_of(mesh.materials.begin(), mesh.materials.end(),
                                [&](const qm_assets::MeshMaterialRecord& m) {
                                  return mesh.strings.get(m.name) == "Rock.vertex-colour";
                                });
  if (rock) return kRockTint;
  return std::nullopt;
}

CookedInstances cooked_instances(std::span<const CookedPlacement> placements) {
  std::vector<float> footprints;
  footprints.reserve(placements.size());
  for (const CookedPlacement& p : placements) {
    footprints.push_back(cooked_footprint(p.bounds_min, p.bounds_max));
  }
  CookedInstances made{.layout = lay_out_cooked(footprints)};
  const CookedLayout& layout = made.layout;
  made.instances.reserve(placements.size());
  // Instances follow layout order, largest footprint first: instance i belongs to
  // placements[layout.order[i]].
  for (std::size_t i = 0; i < layout.order.size(); ++i) {
    const CookedPlacement& p = placements[layout.order[i]];
    const std::array<float, 3> c = centring(p);
    // Subtracting half the width and depth centres the layout on the origin; subtracting the
    // centring puts the mesh's own midpoint on its cell.
    const float tx = layout.cells[i][0] - layout.width / 2 - c[0];
    const float tz = layout.cells[i][1] - layout.depth / 2 - c[2];
    GpuInstance instance = cooked_shadow_caster({tx, c[1], tz}, p.mesh, p.material_base);
    if (p.tinted) {
      // Opaque alpha in the top byte and tint[0] in the lowest, so tint {1, 2, 3} becomes
      // 0xFF030201.
      instance.tint =
          0xFF000000u | std::uint32_t{p.tint[2]} << 16 | std::uint32_t{p.tint[1]} << 8 | p.tint[0];
      instance.flags |= instance_flags::TINTED;
    }
    made.instances.push_back(instance);
  }
  return made;
}

GpuMaterial cooked_ground_material() {
  return GpuMaterial{
      .base_colour = {0.254f, 0.216f, 0.168f, 1.0f},
      .reference_colour = {0, 0, 0},
      .map_mean = 0,
      .emissive = {0, 0, 0},
      .alpha_cutoff = 0.5f,
      .flags = 0,
      .alpha_mode = 0,
      .base_texture = NO_TEXTURE,
      .sampler_bits = 0,
      .metallic = 0.0f,
      .roughness = 0.9f,
      .terrain_set = 0,
      .tint_key = 0,
  };
}

GpuInstance cooked_ground_instance(std::uint32_t mesh, std::uint32_t material_base) {
  return cooked_shadow_caster({0, -0.1f, 0}, mesh, material_base);
}

std::array<float, 3> cooked_ground_half_extents(float extent) {
  // The slab reaches 4 past the layout's extent on each side.
  return {extent + 4, 0.1f, extent + 4};
}

ViewSpec cooked_view(float extent, Instant started) {
  // Worked: an extent of 10 gives distance 17, height 10 and far 220, orbiting the origin, where
  // the layout is centred.
  return ViewSpec{
      .start = started,
      .distance = 1.3f * extent + 4,
      .height = 0.7f * extent + 3,
      .period = 60,
      .far = 12 * extent + 100,
      .centre = {0, 0, 0},
  };
}

// ---------------------------------------------------------------------------------------------
// Regions

std::array<std::int32_t, 2> chunk_origin(const qm_assets::ChunkHeader& header) {
  const auto* bytes = header.carried_0.data();
  // Two little-endian signed 32-bit values from the first eight bytes of the header's carried_0.
  return {qm::load_le<std::int32_t>(bytes), qm::load_le<std::int32_t>(bytes + 4)};
}

GpuTerrainSet region_terrain_set(const qm_assets::ChunkAsset& chunk,
                                 const std::function<std::uint32_t(std::string_view)>& texture) {
  GpuTerrainSet set;
  const auto origin = chunk_origin(chunk.header);
  set.origin = {static_cast<float>(origin[0]), static_cast<float>(origin[1]), 0, 0};
  for (std::uint32_t i = 0; i < TERRAIN_SLOTS; ++i) {
    TerrainSlot& slot = set.slots[i];
    // Slots past the chunk's records get a neutral default: a mean of 1 in each channel, no
    // texture, and a scale, tint and roughness of 1.
    if (i >= chunk.terrain_slots.size()) {
      slot = TerrainSlot{.mean = {1, 1, 1},
                         .texture = NO_TEXTURE,
                         .scale = 1,
                         .tint = 1,
                         .contrast = 0,
                         .roughness = 1};
      continue;
    }
    const qm_assets::TerrainSlotRecord record = chunk.terrain_slots[i];
    const auto name = chunk.strings.get(record.texture);
    slot = TerrainSlot{.mean = record.mean_colour,
                       .texture = name ? texture(*name) : NO_TEXTURE,
                       .scale = record.scale,
                       .tint = record.tint,
                       .contrast = record.contrast,
                       .roughness = record.roughness};
  }
  return set;
}

GpuPalette region_palette(const qm_assets::TintRecord& record) {
  return GpuPalette{.tints = record.tints, .reserved = {0, 0, 0}};
}

GpuInstance region_instance(const qm_assets::InstanceRecord& record, std::uint32_t mesh,
                            std::uint32_t material_base, std::uint32_t palette_base) {
  const std::uint32_t f = record.flags;
  std::uint32_t flags = 0;
  // Bits 0 to 3 of the record's flags map one-to-one onto instance flags; bits 8 to 15 hold the
  // sway.
  if ((f & 1) != 0) flags |= instance_flags::CASTS_SHADOW;
  if ((f & 2) != 0) flags |= instance_flags::RIPPLE;
  if ((f & 4) != 0) flags |= instance_flags::VOID;
  if ((f & 8) != 0) flags |= instance_flags::INDOORS;
  std::uint32_t tint = 0xFFFFFFFF;
  // A palette index takes priority over a direct tint and is offset by palette_base.
  if (record.palette != qm_assets::kNoIndex) {
    tint = record.palette + palette_base;
    flags |= instance_flags::PALETTE;
  } else if (record.tint >= 0x1000000u) {
    tint = record.tint;
    flags |= instance_flags::TINTED;
  }
  GpuInstance instance{
      .mesh = mesh,
      .material_base = material_base,
      .tint = tint,
      .flags = flags,
      .origin = 0,
      .reach = record.reach,
      .sway = static_cast<float>((f >> 8) & 255u) / 255.0f,
      .motion = 0,
  };
  for (std::size_t r = 0; r < 3; ++r) {
    // The record's twelve transform floats are read row by row into the three rows.
    for (std::size_t c = 0; c < 4; ++c) instance.rows[r][c] = record.transform[r * 4 + c];
  }
  return instance;
}

void HeightRange::widen(const std::array<float, 3>& lo, const std::array<float, 3>& hi) {
  // Bounds that are not finite would carry into the orbit's centre and its view.
  if (!std::isfinite(lo[1]) || !std::isfinite(hi[1])) return;
  // The first finite bounds set the range; later ones only widen it.
  if (!range) {
    range = std::array<float, 2>{lo[1], hi[1]};
    return;
  }
  (*range)[0] = std::min((*range)[0], lo[1]);
  (*range)[1] = std::max((*range)[1], hi[1]);
}

ViewSpec region_view(float width, float depth, const HeightRange& heights, Instant started) {
  const float extent = std::max(width, depth) / 2;
  // Halves are summed, as in `centring`, so two large heights cannot overflow; with no range the
  // centre rests on y = 0.
  const float centre_y = heights.range ? (*heights.range)[0] / 2 + (*heights.range)[1] / 2 : 0.0f;
  // Worked: a 40 x 20 region gives extent 20, distance 22, height 16, far 360 and centre (20, y,
  // 10); the distance never falls below 4.
  return ViewSpec{
      .start = started,
      .distance = std::max(1.1f * extent, 4.0f),
      .height = 0.6f * extent + 4,
      .period = 90,
      .far = 8 * extent + 200,
      .centre = {width / 2, centre_y, depth / 2},
  };
}

}  // namespace qm_render::scene
