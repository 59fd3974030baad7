/*
 * Builds the light map of a square window of tiles from the light tables of the regions that
 * overlap it. build keeps each source whose tables fit and overlap the window, and collects their
 * plane ids into one sorted, distinct list whose index is the storey. It copies each region's
 * per-tile elevations and cover, edges, light sources, fittings and halo spots into a LightField,
 * then lets the field place fill lights. Every source and placed fill light becomes a WindowLight
 * in world tiles; in tile mode the field's spread grids are packed into four half-float layers.
 * The build time is recorded and logged.
 */
#include "render/lights/map.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <string>

#include "base/log.hpp"
#include "render/half.hpp"
#include "render/lights/field.hpp"

namespace qm_render::lights {

namespace {

constexpr const char* kMapTarget = "qm_render::lights::map";

// Storey index of a plane id, if the id is one of the window's planes.
std::optional<std::uint64_t> storey_of(const std::vector<std::int64_t>& planes, std::int64_t id) {
  // planes is sorted and distinct, so the match's index is the storey: with planes {-1, 0, 3}, id
  // 3 gives 2, and id 2 lands on 3, which does not match, so it gives nothing.
  const auto it = std::lower_bound(planes.begin(), planes.end(), id);
  if (it == planes.end() || *it != id) return std::nullopt;
  return static_cast<std::uint64_t>(it - planes.begin());
}

// The per-tile tables must cover every plane's grid; a source whose tables do not (or whose
// grid size overflows) is skipped rather than read out of bounds.
bool tables_fit(const WindowSource& s) {
  std::uint64_t per_plane = 0, tiles = 0;
  // Fails when width x depth or that times the plane count overflows 64 bits, or when either side
  // exceeds INT32_MAX, so the signed products in build start from bounded values.
  if (__builtin_mul_overflow(s.width, s.depth, &per_plane) ||
      __builtin_mul_overflow(per_plane, s.tables->planes.size(), &tiles) ||
      s.width > static_cast<std::uint64_t>(INT32_MAX) ||
      s.depth > static_cast<std::uint64_t>(INT32_MAX)) {
    return false;
  }
  // Longer tables are accepted; only the first width x depth x planes entries are read.
  return s.tables->elevations.size() >= tiles && s.tables->cover.size() >= tiles;
}

// A window tile at the end of the range (a viewer nowhere) must not overflow into UB.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // An overflowing sum overflowed in the direction of b's sign.
  return b > 0 ? INT64_MAX : INT64_MIN;
}

}  // namespace

TileLightMap TileLightMap::build(std::span<const WindowSource> all_sources,
                                 const MapSettings& settings,
                                 std::array<std::int64_t, 2> window_tile, bool tile_mode) {
  const auto started = std::chrono::steady_clock::now();
  const std::uint64_t side = settings.side;
  const auto iside = static_cast<std::int64_t>(side);

  std::vector<const WindowSource*> kept;
  for (const WindowSource& s : all_sources) {
    if (!s.tables || !tables_fit(s)) continue;
    const auto w = static_cast<std::int64_t>(s.width), d = static_cast<std::int64_t>(s.depth);
    // The region spans [ox, ox + width) by [oz, oz + depth) and is kept if that meets [0, side) on
    // both axes: with side 128, ox -10 and width 16 it covers window x 0..5.
    if (s.ox < iside && s.oz < iside && s.ox + w > 0 && s.oz + d > 0) kept.push_back(&s);
  }

  std::vector<std::int64_t> planes;
  for (const WindowSource* s : kept) {
    for (const std::int32_t id : s->tables->planes) planes.push_back(id);
  }
  std::sort(planes.begin(), planes.end());
  planes.erase(std::unique(planes.begin(), planes.end()), planes.end());
  // storeys counts the distinct plane ids of the kept sources and may exceed kLayers.
  const std::uint64_t storeys = planes.size();

  LightField field =
      LightField::create(side, storeys, {settings.fill_colour, settings.fill_spacing});
  // Cells that no region covers keep kNoFloor.
  std::vector<float> floors(side * side * storeys, kNoFloor);
  std::map<HaloKey, std::array<double, 3>> halo_spots;
  const auto in_window = [&](std::int64_t x, std::int64_t z) {
    return x >= 0 && x < iside && z >= 0 && z < iside;
  };
  const auto window_cell = [&](std::uint64_t storey, std::int64_t x, std::int64_t z) {
    // Storey-major, then z rows, then x: with side 128, storey 1, z 2 and x 3 the cell is 16384 +
    // 256 + 3 = 16643.
    return storey * side * side + static_cast<std::uint64_t>(z) * side +
           static_cast<std::uint64_t>(x);
  };

  for (const WindowSource* s : kept) {
    const qm_assets::OwnedChunkLights& t = *s->tables;
    const auto w = static_cast<std::int64_t>(s->width), d = static_cast<std::int64_t>(s->depth);
    // Clips the region's local range to the window: ox -10, width 16 and side 128 give x0 10 and
    // x1 16.
    const std::int64_t x0 = std::max(-s->ox, std::int64_t{0}), x1 = std::min(iside - s->ox, w);
    const std::int64_t z0 = std::max(-s->oz, std::int64_t{0}), z1 = std::min(iside - s->oz, d);
    for (std::size_t p = 0; p < t.planes.size(); ++p) {
      // The lookup always finds the id, since planes was built from every kept source's plane
      // list.
      const std::uint64_t storey = *storey_of(planes, t.planes[p]);
      for (std::int64_t z = z0; z < z1; ++z) {
        for (std::int64_t x = x0; x < x1; ++x) {
          // The region's per-tile index, plane by plane, each plane width x depth row by row.
          const auto src =
              static_cast<std::uint64_t>(static_cast<std::int64_t>(p) * w * d + z * w + x);
          const std::uint64_t c = window_cell(storey, s->ox + x, s->oz + z);
          const float e = t.elevations[src];
          // Where regions overlap, the later source overwrites the earlier; an elevation above
          // -500 marks the cell open, so kNoFloor (-1000) stays closed.
          floors[c] = e;
          field.open[c] = e > -500.0f ? 1 : 0;
          field.cover[c] = t.cover[src];
        }
      }
    }
    for (const qm_assets::LightEdgeRecord& e : t.edges) {
      const std::int64_t x = s->ox + e.x(), z = s->oz + e.z();
      const auto storey = storey_of(planes, e.plane());
      if (!in_window(x, z) || !storey) continue;
      const std::uint64_t c = window_cell(*storey, x, z);
      // Bit 1 picks the west or the north edge array; bit 4 sets the room edge and bit 2 the light
      // edge.
      const bool west = (e.flags() & 1u) != 0;
      if ((e.flags() & 4u) != 0) (west ? field.room_west : field.room_north)[c] = 1;
      if ((e.flags() & 2u) != 0) (west ? field.light_west : field.light_north)[c] = 1;
    }
    for (const qm_assets::LightSourceRecord& src : t.sources) {
      const std::int64_t x = s->ox + src.tile_x, z = s->oz + src.tile_z;
      const auto storey = storey_of(planes, src.plane);
      if (!in_window(x, z) || !storey) continue;
      const std::array<float, 3> colour = src.colour();
      // The source's radius is scaled by settings.light_radius, and fill() chooses the channel.
      field.sources.push_back({.x = x,
                               .z = z,
                               .storey = *storey,
                               .colour = {colour[0], colour[1], colour[2]},
                               .radius = static_cast<double>(src.radius()) * settings.light_radius,
                               .strength = src.strength(),
                               .channel = src.fill() ? Channel::Fill : Channel::Night});
    }
    for (const qm_assets::LightFittingRecord& f : t.fittings) {
      const std::int64_t x = s->ox + f.tile_x, z = s->oz + f.tile_z;
      const auto storey = storey_of(planes, f.plane);
      if (!in_window(x, z) || !storey) continue;
      field.fittings.push_back({x, z, *storey});
    }
    // Halos are not checked against the window. Each is keyed by window tile and storey with its
    // position moved into window x and z; a later halo at the same key replaces the earlier one.
    for (const qm_assets::HaloRecord& h : t.halos) {
      const auto storey = storey_of(planes, h.plane);
      if (!storey) continue;
      halo_spots[{s->ox + h.tile_x, s->oz + h.tile_z, *storey}] = {
          static_cast<double>(s->ox) + h.position[0], h.position[1],
          static_cast<double>(s->oz) + h.position[2]};
    }
  }
  field.planes = planes;
  field.floors = std::move(floors);
  field.halo_spots = std::move(halo_spots);

  // Runs after planes, floors and halo spots are all set; it returns the placed fill lights.
  const std::vector<FieldLight> fill_lights = field.build();

  TileLightMap map;
  map.window_x = window_tile[0];
  map.window_z = window_tile[1];
  map.storeys = storeys;
  map.sources = field.sources.size();

  // Skips lights outside the window, on a storey with no plane, or over a cell without a floor. A
  // light sits 2 m above the floor unless it is not a placed fill and its tile has a halo spot:
  // then it sits 0.25 below the halo, at least 1 m above the floor.
  const auto window_light = [&](const FieldLight& l, WindowLightKind kind) {
    if (!in_window(l.x, l.z) || l.storey >= storeys) return;
    const float floor = field.floors[window_cell(l.storey, l.x, l.z)];
    if (floor <= -500.0f) return;
    std::array<float, 3> position{static_cast<float>(l.x), floor + 2.0f, static_cast<float>(l.z)};
    float h = 2.0f;
    if (kind != WindowLightKind::PlacedFill) {
      const auto spot = field.halo_spots.find({l.x, l.z, l.storey});
      if (spot != field.halo_spots.end()) {
        const auto& [hx, hy, hz] = spot->second;
        position = {static_cast<float>(hx), static_cast<float>(hy) - 0.25f, static_cast<float>(hz)};
        h = std::max(static_cast<float>(hy) - 0.25f - floor, 1.0f);
      }
    }
    // The reach covers the radius on the ground from height h: radius 3 and h 4 give 5.
    const float range = std::hypot(static_cast<float>(l.radius), h);
    // Grows with the square of half the height, never below 1: h 4 and strength 0.5 give 0.5 x 10
    // x 4 = 20.
    const float intensity =
        static_cast<float>(l.strength) * 10.0f * std::max((h / 2) * (h / 2), 1.0f);
    // Window tiles become world tiles by adding the window's tile, saturating at the int64 limits.
    map.lights.push_back({.tile_x = saturating_add(l.x, window_tile[0]),
                          .tile_z = saturating_add(l.z, window_tile[1]),
                          .plane = field.planes[l.storey],
                          .kind = kind,
                          .position = position,
                          .range = range,
                          .colour = {static_cast<float>(l.colour[0]) * intensity,
                                     static_cast<float>(l.colour[1]) * intensity,
                                     static_cast<float>(l.colour[2]) * intensity},
                          .channel = static_cast<std::uint8_t>(l.channel)});
  };
  for (const FieldLight& l : field.sources) {
    window_light(l,
                 l.channel == Channel::Fill ? WindowLightKind::FillSource : WindowLightKind::Night);
  }
  for (const FieldLight& l : fill_lights) window_light(l, WindowLightKind::PlacedFill);

  if (tile_mode) {
    const SpreadGrids grids = field.spread(fill_lights);
    const std::uint64_t texels = kLayers * side * side;
    map.night.resize(texels * 4);
    map.fill.resize(texels * 4);
    const std::uint16_t no_floor = half::from_f32_truncating(kNoFloor);
    for (std::uint64_t s = 0; s < kLayers; ++s) {
      for (std::uint64_t i = 0; i < side * side; ++i) {
        std::uint16_t* n = &map.night[(s * side * side + i) * 4];
        std::uint16_t* f = &map.fill[(s * side * side + i) * 4];
        // Layers without a storey are cleared, with kNoFloor in the alpha of the night texel;
        // storeys beyond kLayers are not written.
        if (s >= storeys) {
          n[0] = n[1] = n[2] = 0;
          n[3] = no_floor;
          f[0] = f[1] = f[2] = f[3] = 0;
          continue;
        }
        const std::uint64_t c = s * side * side + i;
        for (std::size_t k = 0; k < 3; ++k) {
          n[k] = half::from_f32_truncating(grids.night[c * 3 + k]);
          f[k] = half::from_f32_truncating(grids.fill[c * 3 + k]);
        }
        // The night texel carries the floor height in alpha; the fill alpha stays 0.
        n[3] = half::from_f32_truncating(field.floors[c]);
        f[3] = 0;
      }
    }
  }

  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  // Splits the nanoseconds: 2,500,000,000 gives 2 seconds and 500,000,000 nanoseconds.
  map.duration_seconds = static_cast<std::uint64_t>(nanos / 1'000'000'000);
  map.duration_nanos = static_cast<std::uint32_t>(nanos % 1'000'000'000);
  // The plane ids are logged as "[a, b, c]".
  std::string plane_list = "[";
  for (std::size_t i = 0; i < planes.size(); ++i) {
    plane_list += (i == 0 ? "" : ", ") + std::to_string(planes[i]);
  }
  plane_list += "]";
  QM_DEBUG(kMapTarget, "tile light map built", {"sources", map.sources}, {"planes", plane_list},
           {"ms", static_cast<double>(nanos) / 1e6});
  return map;
}

}  // namespace qm_render::lights
