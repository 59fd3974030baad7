/*
 * Answers ground queries against the streamed regions. A world unit (x, z) is mapped to its region
 * cell and local coordinates, with x wrapped on a planet, and only a Ready region in the slot map
 * supplies heights, drift looks, tile sounds and emitters. Heights come from a region's sample
 * table read with clamped coordinates, and ground_height blends them bilinearly. Returned
 * positions count from the home cell's corner. Emitter ids are hashed from the space hash, the
 * cell and the emitter index.
 */
#include "render/streaming/ground.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/numeric.hpp"

namespace qm_render::streaming {

namespace {

constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;
constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

// a − b, held at the i64 bounds instead of overflowing.
std::int64_t minus_saturated(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  // Overflow happens only when b pushes away from a: a positive b puts the true result below the
  // minimum, and a negative b puts it above the maximum.
  return b > 0 ? std::numeric_limits<std::int64_t>::min() : kMaxI64;
}

double planet_width(const RegionGrid& grid) {
  return grid.wraps ? static_cast<double>(grid.columns) * grid.cell : 0.0;
}

// v mod width with the remainder's sign made positive: [0, width) (a tiny negative remainder
// that rounds up to the width counts as 0).
double modulo(double v, double width) {
  double r = std::fmod(v, width);
  if (r < 0) r += width;
  // fmod(−3, 10) is −3, which gives 7. A remainder like −1e−17 becomes exactly width after the
  // add, so it is turned into 0.
  return r >= width ? 0.0 : r;
}

// v taken into [−width/2, width/2). Reduced first, so that a huge v keeps its remainder.
double around_half(double v, double width) {
  // With width 10, 7 reduces to 7, is shifted by 5 to 12 and reduced to 2, and less 5 gives −3,
  // the shorter way round.
  return modulo(modulo(v, width) + width * 0.5, width) - width * 0.5;
}

// floor((v + 0.5) / cell) clamped to [0, n − 1] (n − 1 taken as 0 when n is 0); NaN gives 0.
std::uint32_t line_of(double v, std::uint32_t cell, std::uint32_t n) {
  if (cell == 0 || n == 0) return 0;
  // With cell 64, v = 63.4 gives floor(63.9 / 64) = 0 and v = 63.5 gives 1, matching cells that
  // start at −0.5.
  const double line = std::floor((v + 0.5) / cell);
  // Written as !(line > 0) so it also catches NaN, since every comparison with NaN is false.
  if (!(line > 0)) return 0;
  const double last = static_cast<double>(n - 1);
  return line >= last ? n - 1 : static_cast<std::uint32_t>(line);
}

const Region* ready_at(const ResidentWorld& world, RegionCell cell) {
  if (world.slots == nullptr) return nullptr;
  const auto it = world.slots->find(cell);
  return it == world.slots->end() ? nullptr : it->second.ready();
}

// The region's height at its local unit: clamped into its samples, or its base height when it
// has none (or its sample table is shorter than its side says).
float height_at(const Region& region, std::int64_t x, std::int64_t z) {
  const std::uint64_t side = region.samples_per_side;
  if (region.height_samples.empty() || side == 0) return region.base_height;
  const auto last = static_cast<std::int64_t>(side - 1);
  const auto cx = static_cast<std::uint64_t>(std::clamp<std::int64_t>(x, 0, last));
  const auto cz = static_cast<std::uint64_t>(std::clamp<std::int64_t>(z, 0, last));
  const std::uint64_t index = cz * side + cx;
  // Guards against a sample table shorter than side × side.
  if (index >= region.height_samples.size()) return region.base_height;
  return region.height_samples[index];
}

// The neighbour unit after v; the largest i64 stays itself rather than overflowing.
std::int64_t next_unit(std::int64_t v) { return v == kMaxI64 ? v : v + 1; }

}  // namespace

TileSound Region::tile_sound_at(std::int64_t x, std::int64_t z, std::int64_t level) const {
  TileSound grid_record;
  const std::uint64_t stride = tile_sound_stride;
  const std::uint64_t count = tile_sounds.size();
  // Negative or too-wide coordinates skip the grid table; requiring x < stride also makes stride
  // non-zero for the division below.
  if (x >= 0 && z >= 0 && static_cast<std::uint64_t>(x) < stride) {
    const auto ux = static_cast<std::uint64_t>(x), uz = static_cast<std::uint64_t>(z);
    // uz × stride + ux < count, without the product overflowing.
    if (ux < count && uz <= (count - ux - 1) / stride) grid_record = tile_sounds[uz * stride + ux];
  }
  if (!surface_sounds.empty()) {
    if (const auto it = surface_sounds.find(SurfaceKey{x, z, level}); it != surface_sounds.end()) {
      // A surface entry at this exact unit and level replaces only the handle and keeps the grid
      // record's other fields.
      grid_record.first = it->second;
      return grid_record;
    }
  }
  // Without a surface entry, only level 0 keeps the grid table's handle; other storeys get none.
  if (level != 0) grid_record.first = nullptr;
  return grid_record;
}

namespace ground {

std::uint64_t fnv1a(std::uint64_t hash, std::span<const std::uint8_t> bytes) {
  // FNV-1a: xor each byte in, then multiply. Because it starts from the given hash, calls can be
  // chained.
  for (const std::uint8_t b : bytes) hash = (hash ^ b) * kFnvPrime;
  return hash;
}

std::int64_t corner(std::uint32_t index, std::uint32_t cell) {
  // Two u32 can pass the i64 range.
  const std::uint64_t product = std::uint64_t{index} * cell;
  // The largest index times the largest cell is about 1.8e19, above the i64 maximum, so the corner
  // is held at that maximum.
  return static_cast<std::int64_t>(std::min<std::uint64_t>(product, kMaxI64));
}

double wrapped_unit_x(const RegionGrid& grid, double x) {
  const double width = planet_width(grid);
  if (!(width > 0)) return x;
  // Maps x into [−0.5, width − 0.5), the span the cells cover. With width 256, x = 255.7 becomes
  // 256.2 mod 256 = 0.2, and less 0.5 gives −0.3.
  return modulo(modulo(x, width) + 0.5, width) - 0.5;
}

namespace {

// The unit's cell and its coordinates from the cell's corner; the region is not looked up.
UnitPlace unit_place(const RegionGrid& grid, std::int64_t x, std::int64_t z) {
  std::int64_t unit_x = x;
  double fx = static_cast<double>(x);
  if (planet_width(grid) > 0) {
    fx = wrapped_unit_x(grid, fx);
    // An integer x stays integral after wrapping, since width is columns × cell.
    unit_x = qm::saturate_cast<std::int64_t>(fx);
  }
  // line_of clamps to the grid's edges, so a unit beyond them gets the edge cell and a local
  // coordinate below 0 or at least cell.
  const RegionCell cell{line_of(fx, grid.cell, grid.columns),
                        line_of(static_cast<double>(z), grid.cell, grid.rows)};
  return UnitPlace{.region = nullptr,
                   .cell = cell,
                   .local_x = minus_saturated(unit_x, corner(cell.x, grid.cell)),
                   .local_z = minus_saturated(z, corner(cell.y, grid.cell))};
}

}  // namespace

std::optional<UnitPlace> place_of(const ResidentWorld& world, std::int64_t x, std::int64_t z) {
  UnitPlace place = unit_place(world.grid, x, z);
  // An installing or absent cell gives no place.
  place.region = ready_at(world, place.cell);
  if (place.region == nullptr) return std::nullopt;
  return place;
}

std::array<double, 2> render_relative(const ResidentWorld& world, double x, double z) {
  const double cell = world.grid.cell;
  double rx = x - world.home.x * cell;
  const double rz = z - world.home.y * cell;
  const double width = planet_width(world.grid);
  // Then x takes the shorter way round: with width 1024 and home at column 0, x = 1000 becomes
  // −24.
  if (width > 0) rx = around_half(rx, width);
  return {rx, rz};
}

std::optional<GroundPoint> ground_height(const ResidentWorld& world, double x, double z) {
  const auto x0 = qm::floor_to<std::int64_t>(x);
  const auto z0 = qm::floor_to<std::int64_t>(z);
  // The fractions within the unit square are the bilinear weights; x0, x1, z0 and z1 are its
  // integer corners.
  const double fx = x - std::floor(x), fz = z - std::floor(z);
  const std::int64_t x1 = next_unit(x0), z1 = next_unit(z0);
  const struct {
    std::int64_t x, z;
    double weight;
  } corners[4] = {{x0, z0, (1 - fx) * (1 - fz)},
                  {x1, z0, fx * (1 - fz)},
                  {x0, z1, (1 - fx) * fz},
                  {x1, z1, fx * fz}};
  double sum = 0, total = 0;
  std::optional<double> last;
  // The corners mostly share one region: look each cell up once.
  std::optional<RegionCell> looked_up;
  const Region* region = nullptr;
  for (const auto& c : corners) {
    const UnitPlace place = unit_place(world.grid, c.x, c.z);
    // The cell is compared with the last one looked up; only a change queries the slot map again.
    if (place.cell != looked_up) {
      looked_up = place.cell;
      region = ready_at(world, place.cell);
    }
    // Corners in a non-Ready region drop out, and their weight drops with them.
    if (region == nullptr) continue;
    const double height = height_at(*region, place.local_x, place.local_z);
    sum += c.weight * height;
    total += c.weight;
    last = height;
  }
  if (!last) return std::nullopt;
  // Dividing by the weights present renormalises: fx = 0.25 and fz = 0 with the x1 region missing
  // gives 0.75·h0 / 0.75 = h0. When the present weights are nearly zero, the last height found is
  // used instead.
  const double height = total > 1e-6 ? sum / total : *last;
  const auto [rx, rz] = render_relative(world, x, z);
  return GroundPoint{static_cast<float>(rx), static_cast<float>(height), static_cast<float>(rz)};
}

std::optional<float> ground_sample(const ResidentWorld& world, std::int64_t x, std::int64_t z) {
  const std::optional<UnitPlace> place = place_of(world, x, z);
  if (!place) return std::nullopt;
  return height_at(*place->region, place->local_x, place->local_z);
}

std::optional<std::array<std::uint8_t, 4>> drift_look(const ResidentWorld& world, std::int64_t x,
                                                      std::int64_t z) {
  const std::optional<UnitPlace> place = place_of(world, x, z);
  if (!place) return std::nullopt;
  const std::int64_t cell = world.grid.cell;
  // At the grid's edges unit_place can give local coordinates outside the cell, and the look table
  // covers only the cell's own units.
  if (place->local_x < 0 || place->local_x >= cell || place->local_z < 0 ||
      place->local_z >= cell) {
    return std::nullopt;
  }
  // Both below a u32 cell: the u64 sum cannot overflow.
  const std::uint64_t index = static_cast<std::uint64_t>(place->local_z) * world.grid.cell +
                              static_cast<std::uint64_t>(place->local_x);
  const auto& looks = place->region->drift_looks;
  // A table shorter than cell × cell has no look at this unit.
  if (index >= looks.size()) return std::nullopt;
  return looks[index].look;
}

std::optional<TileSound> probe(const ResidentWorld& world, std::int64_t x, std::int64_t z,
                               std::int64_t level) {
  const std::optional<UnitPlace> place = place_of(world, x, z);
  if (!place) return std::nullopt;
  return place->region->tile_sound_at(place->local_x, place->local_z, level);
}

std::vector<NearEmitter> emitters_near(const ResidentWorld& world, double x, double z,
                                       double margin) {
  std::vector<NearEmitter> out;
  if (world.slots == nullptr) return out;
  const RegionGrid& grid = world.grid;
  const double cell = grid.cell;
  const double width = planet_width(grid);
  const auto wrap = [&](double v) { return width > 0 ? around_half(v, width) : v; };
  // All x distances are measured from this column's corner, so the viewer and each emitter wrap
  // the same way.
  const std::uint32_t column = line_of(wrapped_unit_x(grid, x), grid.cell, grid.columns);
  const double column_x = column * cell;
  const double b = wrap(x - column_x);
  for (const auto& [key, slot] : *world.slots) {
    const Region* region = slot.ready();
    if (region == nullptr || region->emitters.empty()) continue;
    std::array<std::uint8_t, 8> key_bytes{};
    // The cell bytes are little-endian, column first, so the hash does not depend on host byte
    // order.
    for (int i = 0; i < 4; ++i) {
      key_bytes[i] = static_cast<std::uint8_t>(key.x >> (8 * i));
      key_bytes[4 + i] = static_cast<std::uint8_t>(key.y >> (8 * i));
    }
    // Seeding with the space hash gives the same cell a different id in another space.
    const std::uint64_t region_hash = fnv1a(world.space_hash, key_bytes);
    const double corner_x = key.x * cell, corner_z = key.y * cell;
    for (std::uint64_t i = 0; i < region->emitters.size(); ++i) {
      const SoundEmitter& emitter = region->emitters[i];
      // A world position, not wrapped: the cell corner plus the emitter's offset.
      const std::array<double, 2> position{emitter.x + corner_x, emitter.z + corner_z};
      // Example: width 1024, cell 64 and viewer x = 1020 give column 15, column_x 960 and b 60. An
      // emitter at x = 4 wraps from −956 to 68, so dx = 8 across the seam.
      const double dx = wrap(position[0] - column_x) - b;
      const double dz = position[1] - z;
      // An emitter is kept when it lies within its radius plus the caller's margin.
      if (std::hypot(dx, dz) > emitter.radius + margin) continue;
      std::array<std::uint8_t, 8> index_bytes{};
      // The index, as eight little-endian bytes, completes the id, so the id follows the emitter's
      // position in the region's list.
      for (int k = 0; k < 8; ++k) index_bytes[k] = static_cast<std::uint8_t>(i >> (8 * k));
      out.push_back(NearEmitter{.id = fnv1a(region_hash, index_bytes),
                                .position = position,
                                .params = emitter.bytes_16,
                                .emitter = &emitter});
    }
  }
  return out;
}

CellRecord cell_record(const TileSound& sound) {
  // kind 1 marks a record that carries a value; without one, value reads 0.
  return CellRecord{.kind = sound.value ? 1u : 0u,
                    .value = sound.value.value_or(0.0f),
                    .handle = sound.first,
                    .sound = sound.second};
}

NearSource near_source(const NearEmitter& near) {
  const auto f32_at = [&](std::size_t at) {
    std::uint32_t bits = 0;
    // Assembles params[at..at+3] little-endian, independent of host byte order; bytes 0–3 and 4–7
    // give the two values.
    for (std::size_t i = 0; i < 4; ++i) bits |= std::uint32_t{near.params[at + i]} << (8 * i);
    return std::bit_cast<float>(bits);
  };
  return NearSource{.id = near.id,
                    .position = near.position,
                    .values = {f32_at(0), f32_at(4)},
                    .source = near.emitter != nullptr ? near.emitter->source : nullptr};
}

}  // namespace ground

}  // namespace qm_render::streaming
