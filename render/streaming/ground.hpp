#pragma once
// Point questions about the ground and the sound scene, answered from the regions resident at
// that moment: the ground under a point, a unit's raw height sample, its drift look, the tile
// sound of a unit on a storey, and the sound emitters whose reach covers a point. Nothing here
// loads anything: a place whose region is not resident (or not yet Ready) has no answer, and the
// caller copes. Region layers come from cooked data and are read through clamps and bounds
// checks, so no query faults on them.
//
// Render thread only; the queries only read.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "render/seams/world.hpp"
#include "render/space.hpp"
#include "render/streaming/region.hpp"
#include "render/streaming/space.hpp"

namespace qm_render::streaming {

// The world's resident slots by cell, walked column then row.
using ResidentSlots = std::map<RegionCell, RegionSlot>;

// What every query reads of the world: its resident slots, the space's region grid, the home
// cell (whose corner the render frame counts from) and the space's name hash.
struct ResidentWorld {
  const ResidentSlots* slots = nullptr;  // none: nothing is resident
  RegionGrid grid{};
  RegionCell home{};
  std::uint64_t space_hash = 0;
};

// A Ready region holding a unit, with the unit's coordinates from the region's corner.
struct UnitPlace {
  const Region* region = nullptr;
  RegionCell cell{};
  std::int64_t local_x = 0;
  std::int64_t local_z = 0;
};

// One sound emitter whose reach covers a point. `emitter` stays valid until the next world
// update.
struct NearEmitter {
  std::uint64_t id = 0;
  std::array<double, 2> position{};  // world (x, z): the region's corner plus its own, not wrapped
  std::array<std::uint8_t, 8> params{};  // the emitter record's bytes 16 to 23
  const SoundEmitter* emitter = nullptr;
};

namespace ground {

// FNV-1a 64 over `bytes`, from `hash` rather than the offset basis.
std::uint64_t fnv1a(std::uint64_t hash, std::span<const std::uint8_t> bytes);

// index × cell, the corner of a grid line in units, held at the i64 maximum.
std::int64_t corner(std::uint32_t index, std::uint32_t cell);

// The unit's x on the grid's planet: [-0.5, width - 0.5) on a wrapping grid, else unchanged.
double wrapped_unit_x(const RegionGrid& grid, double x);

// The Ready region holding unit (x, z), none when the region is absent or not Ready. Outside a
// plain grid the edge region answers, with local coordinates past its edge.
std::optional<UnitPlace> place_of(const ResidentWorld& world, std::int64_t x, std::int64_t z);

// (x, z) in the render frame: from the home cell's corner, x taken into [-width/2, width/2) on
// a wrapping grid.
std::array<double, 2> render_relative(const ResidentWorld& world, double x, double z);

// The ground point under (x, z) in the render frame: the four unit samples around it weighed
// bilinearly, a missing region dropping its corners and the rest renormalised. None when no
// sample is resident.
std::optional<GroundPoint> ground_height(const ResidentWorld& world, double x, double z);

// The raw height sample of a unit.
std::optional<float> ground_sample(const ResidentWorld& world, std::int64_t x, std::int64_t z);

// The unit's drift look (red, green, blue, alpha; sRGB). None outside the region's cell.
std::optional<std::array<std::uint8_t, 4>> drift_look(const ResidentWorld& world, std::int64_t x,
                                                      std::int64_t z);

// The tile sound of a unit on a storey; none when the region is not resident, an empty record
// when the unit lies outside its tile sound grid.
std::optional<TileSound> probe(const ResidentWorld& world, std::int64_t x, std::int64_t z,
                               std::int64_t level);

// The emitters within their radius plus `margin` of (x, z), regions in map order, each
// region's emitters in order. An emitter exactly at that distance is included.
std::vector<NearEmitter> emitters_near(const ResidentWorld& world, double x, double z,
                                       double margin);

// The seam's forms of the answers: the tile sound as the hearing's place record (kind 1 with a
// value), and a near emitter with its passed-through bytes read as two little-endian f32.
CellRecord cell_record(const TileSound& sound);
NearSource near_source(const NearEmitter& near);

}  // namespace ground

}  // namespace qm_render::streaming
