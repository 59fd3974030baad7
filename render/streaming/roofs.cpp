#include "render/streaming/roofs.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "base/numeric.hpp"

namespace qm_render::streaming {

namespace {

// a + b held at the i64 bounds: units come from scripts and saturated positions, so a step
// beside the largest one must not overflow.
std::int64_t roof_plus(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

std::int64_t roof_wrap(std::int64_t x, std::int64_t width) {
  if (width <= 0) return x;
  const std::int64_t r = x % width;
  return r < 0 ? r + width : r;
}

std::int64_t map_wrap(const Roofs& roofs, std::int64_t x) {
  return roofs.wraps != 0 ? roof_wrap(x, roofs.width) : x;
}

// The unit's roof tile when it lies above the subject's storey.
std::optional<RoofTile> roof_above(const Roofs& roofs, RoofUnit unit, std::int64_t level) {
  std::optional<RoofTile> tile = roofs.tile_at(unit.x, unit.z);
  if (tile && tile->level > level) return tile;
  return std::nullopt;
}

std::optional<RoofUnit> sight_line_seed(const Roofs& roofs, const RoofView& view,
                                        const std::array<double, 3>& eye) {
  const auto& p = view.subject_position;
  const double ex = eye[0] - p[0], ey = eye[1] - p[1], ez = eye[2] - p[2];
  const double d = std::hypot(ex, ez);
  // An eye at no finite distance gives no line to walk.
  if (!(d >= kSightStep) || !std::isfinite(d)) return std::nullopt;
  const RoofUnit subject{view.subject_unit[0], view.subject_unit[1]};
  // Capped, so that an eye far away (where s would stop growing) still ends the walk.
  for (std::uint32_t k = 1; k <= kSightSteps; ++k) {
    const double s = k * kSightStep;
    if (!(s < d)) break;
    const double t = s / d;
    const double h = p[1] + ey * t;
    if (h > roofs.highest) break;
    const RoofUnit u{qm::floor_to<std::int64_t>(p[0] + ex * t + 0.5),
                     qm::floor_to<std::int64_t>(p[2] + ez * t + 0.5)};
    if (u == subject) continue;
    const std::optional<RoofTile> tile = roof_above(roofs, u, view.subject_level);
    if (tile && h <= tile->roof_height) return u;
  }
  return std::nullopt;
}

}  // namespace

void Roofs::reset(const RegionGrid& grid) {
  *this = Roofs{};
  wraps = grid.wraps ? 1 : 0;
  width = grid.wraps ? ground::corner(grid.columns, grid.cell) : 0;
}

void Roofs::rebuild(const ResidentSlots& slots, const RegionGrid& grid) {
  dirty = false;
  wraps = grid.wraps ? 1 : 0;
  width = grid.wraps ? ground::corner(grid.columns, grid.cell) : 0;
  map.clear();
  highest = -std::numeric_limits<double>::infinity();
  for (const auto& [cell, slot] : slots) {
    const Region* region = slot.ready();
    if (region == nullptr) continue;
    for (RoofTile tile : region->roof_tiles) {
      if (tile.roof_height > highest) highest = tile.roof_height;
      tile.unit_x = map_wrap(*this, tile.unit_x);
      map.insert_or_assign(RoofUnit{tile.unit_x, tile.unit_z}, tile);
    }
  }
  cached.reset();
}

std::optional<RoofTile> Roofs::tile_at(std::int64_t x, std::int64_t z) const {
  const auto it = map.find(RoofUnit{map_wrap(*this, x), z});
  if (it == map.end()) return std::nullopt;
  return it->second;
}

bool Roofs::hides(std::int64_t level, std::int64_t x, std::int64_t z) const {
  if (applied.cause == RoofCause::Nothing) return false;
  if (applied.subject_level >= level) return false;
  if (applied.set_kind == kNoRoofSet) return true;
  const std::int64_t r = applied.radius;
  for (std::int64_t dx = -r; dx <= r; ++dx) {
    if (roofs::scan_row(applied, applied.radius, x, z, dx)) return true;
  }
  return false;
}

std::optional<std::vector<scene::Visibility>> Roofs::update(
    const ResidentSlots& slots, const RegionGrid& grid, const DoorStates& doors,
    const RoofView& view, const std::array<double, 3>& eye, bool hide_all,
    const capture::RoofMode& mode) {
  if (dirty) rebuild(slots, grid);
  RoofInputs inputs = roofs::seeds(*this, view, eye, hide_all, mode);
  if (!cached || *cached != inputs) {
    pending = roofs::flood(*this, inputs);
    pending.generation = ++generation;
    cached = std::move(inputs);
  }
  if (pending.generation == applied.generation) return std::nullopt;
  applied = pending;

  // Vanishing leaves held open stay hidden whatever the roofs say; their openness is last
  // frame's, since the door pass runs after this one.
  std::vector<std::uint32_t> open_leaves;
  for (const auto& [cell, slot] : slots) {
    const Region* region = slot.ready();
    if (region == nullptr) continue;
    for (const DoorLeaf& leaf : region->door_leaves) {
      if (leaf.motion != 2 || !leaf.name) continue;
      const auto it = doors.find(*leaf.name);
      if (it != doors.end() && it->second.openness >= 1.0f) open_leaves.push_back(leaf.handle);
    }
  }
  std::ranges::sort(open_leaves);
  std::vector<scene::Visibility> flags;
  for (const auto& [cell, slot] : slots) {
    const Region* region = slot.ready();
    if (region == nullptr) continue;
    for (const RoofPiece& piece : region->roof_pieces) {
      const bool hidden = hides(piece.level, piece.unit_x, piece.unit_z) ||
                          std::ranges::binary_search(open_leaves, piece.handle);
      flags.push_back(scene::Visibility{.handle = piece.handle, .hidden = hidden});
    }
  }
  return flags;
}

namespace roofs {

bool scan_row(const RoofCut& cut, std::uint8_t radius, std::int64_t x, std::int64_t z,
              std::int64_t dx) {
  if (cut.hidden.empty()) return false;
  std::int64_t ux = roof_plus(x, dx);
  if (cut.set_kind == 1) ux = roof_wrap(ux, cut.width);
  const std::int64_t r = radius;
  for (std::int64_t dz = -r; dz <= r; ++dz) {
    if (cut.hidden.contains(RoofUnit{ux, roof_plus(z, dz)})) return true;
  }
  return false;
}

RoofInputs seeds(const Roofs& roofs, const RoofView& view, const std::array<double, 3>& eye,
                 bool hide_all, const capture::RoofMode& mode) {
  const std::int64_t level = view.subject_level;
  RoofInputs out{.seeds = {}, .cause = RoofCause::Nothing, .subject_level = level};
  if (hide_all) {
    out.cause = RoofCause::AllAbove;
    return out;
  }
  switch (mode.kind) {
    case capture::RoofMode::Kind::On: return out;
    case capture::RoofMode::Kind::Cutaway:
      for (const auto& tile : mode.tiles) {
        const RoofUnit unit{tile[0], tile[1]};
        if (roof_above(roofs, unit, level)) out.seeds.push_back(unit);
      }
      out.cause = RoofCause::Scripted;
      return out;
    case capture::RoofMode::Kind::Auto: break;
  }
  const RoofUnit subject{view.subject_unit[0], view.subject_unit[1]};
  if (roof_above(roofs, subject, level)) {
    out.seeds.push_back(subject);
    out.cause = RoofCause::UnderRoof;
  }
  if (out.seeds.empty()) {
    for (std::int64_t dx = -2; dx <= 2; ++dx) {
      for (std::int64_t dz = -2; dz <= 2; ++dz) {
        const RoofUnit unit{roof_plus(subject.x, dx), roof_plus(subject.z, dz)};
        if (roof_above(roofs, unit, level)) out.seeds.push_back(unit);
      }
    }
    if (!out.seeds.empty()) out.cause = RoofCause::NearRoofs;
  }
  if (out.seeds.empty()) {
    if (const auto seed = sight_line_seed(roofs, view, eye)) {
      out.seeds.push_back(*seed);
      out.cause = RoofCause::SightLine;
    }
  }
  const bool found = !out.seeds.empty();
  for (const auto& point : {view.first, view.second}) {
    if (!point) continue;
    const RoofUnit unit{(*point)[0], (*point)[1]};
    if (!roof_above(roofs, unit, level)) continue;
    if (std::ranges::find(out.seeds, unit) != out.seeds.end()) continue;
    out.seeds.push_back(unit);
  }
  if (!found) out.cause = out.seeds.empty() ? RoofCause::Nothing : RoofCause::AtPoints;
  return out;
}

RoofCut flood(const Roofs& roofs, const RoofInputs& inputs) {
  RoofCut cut;
  cut.cause = inputs.cause;
  cut.subject_level = inputs.subject_level;
  if (inputs.cause == RoofCause::AllAbove || inputs.cause == RoofCause::Nothing) return cut;
  const std::int64_t level = inputs.subject_level;
  const bool scripted = inputs.cause == RoofCause::Scripted;
  // The work list holds wrapped units with their roof level: wrapping a neighbour of a wrapped
  // unit finds the same tile as wrapping the neighbour of the unwrapped one.
  struct Work {
    RoofUnit unit;
    std::int64_t level;
  };
  std::vector<Work> work;
  for (const RoofUnit& seed : inputs.seeds) {
    const std::optional<RoofTile> tile = roof_above(roofs, seed, level);
    if (!tile) continue;
    const RoofUnit wrapped{map_wrap(roofs, seed.x), seed.z};
    if (cut.hidden.insert(wrapped).second) work.push_back({wrapped, tile->level});
  }
  for (std::size_t next = 0; next < work.size() && cut.hidden.size() <= kRoofFloodLimit; ++next) {
    const Work entry = work[next];
    for (std::int64_t dx = -1; dx <= 1; ++dx) {
      const std::int64_t x = map_wrap(roofs, roof_plus(entry.unit.x, dx));
      for (std::int64_t dz = -1; dz <= 1; ++dz) {
        const RoofUnit unit{x, roof_plus(entry.unit.z, dz)};
        if (cut.hidden.contains(unit)) continue;
        const auto it = roofs.map.find(unit);
        if (it == roofs.map.end() || it->second.level <= level) continue;
        if (scripted && it->second.level != entry.level) continue;
        cut.hidden.insert(unit);
        work.push_back({unit, it->second.level});
      }
    }
  }
  cut.radius = scripted ? 0 : 1;
  cut.set_kind = roofs.wraps;
  cut.width = roofs.width;
  return cut;
}

}  // namespace roofs

void visible_ambient_sources(const ResidentWorld& world, const Roofs& roofs,
                             std::vector<RoofRecord>& out) {
  out.clear();
  if (world.slots == nullptr) return;
  const double cell = world.grid.cell;
  const std::int64_t columns = world.grid.columns;
  const std::int64_t half = columns / 2;
  for (const auto& [key, slot] : *world.slots) {
    const Region* region = slot.ready();
    if (region == nullptr) continue;
    std::int64_t dx = static_cast<std::int64_t>(key.x) - world.home.x;
    if (world.grid.wraps && columns > 0) dx = roof_wrap(dx + half, columns) - half;
    const std::int64_t dz = static_cast<std::int64_t>(key.y) - world.home.y;
    const std::int64_t corner_x = ground::corner(key.x, world.grid.cell);
    const std::int64_t corner_z = ground::corner(key.y, world.grid.cell);
    for (std::size_t k = 0; k < region->ambient_sources.size(); ++k) {
      const qm_assets::AmbientSourceRecord& source = region->ambient_sources[k];
      const auto word = [&](std::size_t i) { return std::bit_cast<std::int32_t>(source.words[i]); };
      const auto real = [&](std::size_t i) { return std::bit_cast<float>(source.words[i]); };
      const std::int64_t storey = word(8);
      if (storey > 0 &&
          roofs.hides(storey, roof_plus(corner_x, word(9)), roof_plus(corner_z, word(10)))) {
        continue;
      }
      RoofRecord record;
      record.record = source;
      record.region_x = key.x;
      record.region_y = key.y;
      record.index = static_cast<std::uint32_t>(k);
      record.position = {static_cast<float>(real(0) + static_cast<double>(dx) * cell), real(1),
                         static_cast<float>(real(2) + static_cast<double>(dz) * cell)};
      out.push_back(record);
    }
  }
}

}  // namespace qm_render::streaming
