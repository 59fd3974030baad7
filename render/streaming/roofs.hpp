#pragma once
// Roofs: when a roof stands between the eye and the subject the view follows, or covers the
// subject, the roof pieces around that place are hidden so that the subject stays visible
// inside. Once a frame `Roofs::update` finds the roofed units to cut away (the seeds), floods
// them into a set of hidden tiles (the cut) and, when the cut changed, gives the hidden flags of
// every roof piece. `Roofs::hides` answers by the applied cut for any item on a storey and unit:
// door leaves bound to a roof, ambient sources, night lights.
//
// The roof map is rebuilt lazily: the world marks it dirty when the resident regions change,
// and the next update rebuilds it and makes a fresh cut (with a new generation, so the flags are
// sent again). Between changes a cut is remade only when its inputs change, and flags are sent
// only for a new cut. Render thread only.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "render/capture/sequence.hpp"
#include "render/scene/instances.hpp"
#include "render/seams/world.hpp"
#include "render/streaming/door_fades.hpp"
#include "render/streaming/ground.hpp"
#include "render/streaming/region.hpp"

namespace qm_render::streaming {

// Why a cut hides what it hides; its byte is the world's roof byte.
enum class RoofCause : std::uint8_t {
  UnderRoof = 0,  // the subject's own unit is roofed above it
  NearRoofs = 1,  // roofed units above it lie close by
  SightLine = 2,  // a roof crosses the line from the subject to the eye
  AtPoints = 3,   // only the extra points are under roofs
  AllAbove = 4,   // every roof above the subject's storey
  Scripted = 5,   // a capture script's cutaway tiles
  Nothing = 255,
};

struct RoofUnit {
  std::int64_t x = 0;
  std::int64_t z = 0;

  bool operator==(const RoofUnit&) const = default;
};
struct RoofUnitHash {
  std::size_t operator()(const RoofUnit& u) const {
    // Units are small neighbouring integers: a multiply and two folds spread them well.
    std::uint64_t h =
        static_cast<std::uint64_t>(u.x) * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(u.z);
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ull;
    h ^= h >> 32;
    return static_cast<std::size_t>(h);
  }
};
using RoofUnitSet = std::unordered_set<RoofUnit, RoofUnitHash>;
// Roofed units (x wrapped on a planet) to their tile.
using RoofMap = std::unordered_map<RoofUnit, RoofTile, RoofUnitHash>;

// The set kind of a cut without a set (causes AllAbove and Nothing).
inline constexpr std::int32_t kNoRoofSet = 2;
// The flood stops taking work once the set holds more tiles than this.
inline constexpr std::size_t kRoofFloodLimit = 4095;
// The sight line is walked in steps of this many units, at most kSightSteps of them.
inline constexpr double kSightStep = 0.25;
inline constexpr std::uint32_t kSightSteps = 4096;

struct RoofCut {
  std::int32_t set_kind = kNoRoofSet;  // 0 or 1: the set is valid and this is the wrap flag
  std::int64_t width = 0;              // the roof map's width, for wrapping x
  RoofUnitSet hidden{};                // the flooded tiles, x wrapped
  std::uint8_t radius = 0;             // 1 for the automatic causes, 0 for Scripted
  std::int64_t subject_level = 0;
  std::uint64_t generation = 0;
  RoofCause cause = RoofCause::Nothing;
};

// What the frame tells the roofs about its subject.
struct RoofView {
  std::optional<std::array<std::int64_t, 2>> first{};  // extra places to keep clear (units)
  std::optional<std::array<std::int64_t, 2>> second{};
  std::array<std::int64_t, 2> subject_unit{};
  std::int64_t subject_level = 0;
  std::array<double, 3> subject_position{};  // world units
};

// The inputs a cut is made from; an equal set of inputs makes the same cut.
struct RoofInputs {
  std::vector<RoofUnit> seeds{};  // in the order found, x unwrapped
  RoofCause cause = RoofCause::Nothing;
  std::int64_t subject_level = 0;

  bool operator==(const RoofInputs&) const = default;
};

struct Roofs {
  std::int32_t wraps = 0;  // the roof map's wrap flag: 1 on a planet
  std::int64_t width = 0;  // columns × cell on a planet, else 0
  RoofMap map{};
  double highest = -std::numeric_limits<double>::infinity();  // of every roof in the map
  bool dirty = false;  // the resident regions changed: rebuild before the next cut
  std::uint64_t generation = 0;
  RoofCut pending{};  // the latest cut made
  std::optional<RoofInputs> cached{};
  RoofCut applied{};  // the cut the hidden flags and `hides` follow

  // Starts afresh for a newly entered space.
  void reset(const RegionGrid& grid);

  // The frame's roof pass: rebuilds the map when dirty, finds the seeds, makes a new cut when
  // the inputs changed, and applies a new cut. Gives the (piece handle, hidden) pairs of every
  // roof piece of the Ready regions when it applied one, else none. A piece shares the hidden
  // flag with a vanishing door leaf of the same instance that `doors` holds open.
  std::optional<std::vector<scene::Visibility>> update(
      const ResidentSlots& slots, const RegionGrid& grid, const DoorStates& doors,
      const RoofView& view, const std::array<double, 3>& eye, bool hide_all,
      const capture::RoofMode& mode);

  // The roof tile of a unit (x wrapped first on a planet).
  std::optional<RoofTile> tile_at(std::int64_t x, std::int64_t z) const;

  // Whether the applied cut hides an item on storey `level` at unit (x, z).
  bool hides(std::int64_t level, std::int64_t x, std::int64_t z) const;

  // The roof byte: the applied cut's cause.
  std::uint8_t roof_byte() const { return static_cast<std::uint8_t>(applied.cause); }
  // Open sky: the subject's own unit has no roof above it.
  bool open_sky() const { return applied.cause != RoofCause::UnderRoof; }

  // Empties the map and fills it from the Ready regions' roof tiles; forgets the cached inputs.
  void rebuild(const ResidentSlots& slots, const RegionGrid& grid);
};

namespace roofs {

// Whether some (x + dx, z + dz) with dz in [−radius, radius] is among the cut's hidden tiles
// (x + dx wrapped when the cut wraps).
bool scan_row(const RoofCut& cut, std::uint8_t radius, std::int64_t x, std::int64_t z,
              std::int64_t dx);

// This frame's seeds and cause.
RoofInputs seeds(const Roofs& roofs, const RoofView& view, const std::array<double, 3>& eye,
                 bool hide_all, const capture::RoofMode& mode);

// The cut the inputs make (its generation left 0): the seeds flooded across the 8-connected
// roofs above the subject's storey (for Scripted only across roofs of the seed's level), until
// the set holds more than kRoofFloodLimit tiles.
RoofCut flood(const Roofs& roofs, const RoofInputs& inputs);

}  // namespace roofs

// Fills `out` (cleared first) with the ambient sources of the Ready regions that the applied
// cut does not hide, positions in the render frame.
void visible_ambient_sources(const ResidentWorld& world, const Roofs& roofs,
                             std::vector<RoofRecord>& out);

}  // namespace qm_render::streaming
