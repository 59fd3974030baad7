#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "render/half.hpp"
#include "render/lights/field.hpp"
#include "render/lights/map.hpp"

namespace qm_render::lights {
namespace {

TEST(HalfFloat, TruncatingConversionTable) {
  struct Case {
    float value;
    std::uint16_t bits;
  };
  const Case cases[] = {
      {0.7f, 0x3999},  // nearest would be 0x399A
      {1.0f, 0x3C00},
      {-1000.0f, 0xE3D0},  // exact
      {65504.0f, 0x7BFF},
      {65535.0f, 0x7BFF},
      {70000.0f, 0x7BFF},  // not infinity
      {-70000.0f, 0xFBFF},
      {std::numeric_limits<float>::infinity(), 0x7BFF},
      {std::numeric_limits<float>::quiet_NaN(), 0x7BFF},
      {0.00005f, 0x0000},  // below 2^-14: zero, not the nearest subnormal
      {-0.00005f, 0x8000},
      {0.00006103515625f, 0x0400},  // 2^-14
      {0.0f, 0x0000},
      {-2.5f, 0xC100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(half::from_f32_truncating(c.value), c.bits) << c.value;
  }
  EXPECT_EQ(half::to_f32(0x3C00), 1.0f);
  EXPECT_EQ(half::to_f32(0xE3D0), -1000.0f);
  EXPECT_EQ(half::to_f32(0x7BFF), 65504.0f);
  EXPECT_EQ(half::to_f32(0x0001), std::ldexp(1.0f, -24));
}

FieldLight light(std::int64_t x, std::int64_t z, double radius, Channel ch = Channel::Night) {
  return {.x = x,
          .z = z,
          .storey = 0,
          .colour = {1.0, 0.5, 0.25},
          .radius = radius,
          .strength = 2.0,
          .channel = ch};
}

LightField open_field(std::uint64_t side, std::uint64_t storeys = 1) {
  LightField f = LightField::create(side, storeys, {{0.5, 0.5, 0.5}, 4.0});
  std::fill(f.open.begin(), f.open.end(), 1);
  return f;
}

// The raw flood value of a cell before 1 - exp(-v).
double raw(const std::vector<float>& grid, std::uint64_t cell, std::size_t k) {
  return -std::log(1.0 - static_cast<double>(grid[cell * 3 + k]));
}

TEST(LightField, SingleLightFalloff) {
  LightField f = open_field(9);
  f.sources.push_back(light(4, 4, 4.0));
  const SpreadGrids g = f.spread({});
  EXPECT_NEAR(raw(g.night, f.cell(0, 4, 4), 0), 2.0, 1e-6);  // colour x strength
  EXPECT_NEAR(raw(g.night, f.cell(0, 4, 4), 1), 1.0, 1e-6);
  EXPECT_NEAR(raw(g.night, f.cell(0, 6, 4), 0), 2.0 * 0.25, 1e-6);  // 2 east: (1 - 2/4)^2
  EXPECT_EQ(g.night[f.cell(0, 8, 4) * 3], 0.0f);                    // 4 away: at the radius
  EXPECT_EQ(g.fill[f.cell(0, 4, 4) * 3], 0.0f);
  // Diagonal neighbour: the straight distance wins over 0.92 of the path.
  EXPECT_NEAR(raw(g.night, f.cell(0, 5, 5), 0), 2.0 * std::pow(1 - std::sqrt(2.0) / 4, 2), 1e-6);
}

TEST(LightField, LightWallStopsAndBends) {
  LightField f = open_field(9);
  f.light_west[f.cell(0, 5, 4)] = 1;  // wall between (4, 4) and (5, 4)
  f.sources.push_back(light(4, 4, 4.0));
  const SpreadGrids g = f.spread({});
  // East through the wall is refused, and so are the diagonals through it (the south-east
  // step from (4, 3) lands on the walled edge): (5, 4) is reached round the wall's end,
  // north, east, south, a path of 3, so e = max(1, 0.92 x 3).
  const double d54 = raw(g.night, f.cell(0, 5, 4), 0);
  EXPECT_NEAR(d54, 2.0 * std::pow(1 - 0.92 * 3 / 4, 2), 1e-6);
  // Without the wall it would be 1 tile.
  LightField open = open_field(9);
  open.sources.push_back(light(4, 4, 4.0));
  EXPECT_NEAR(raw(open.spread({}).night, open.cell(0, 5, 4), 0), 2.0 * 0.5625, 1e-6);
}

TEST(LightField, DiagonalNeedsBothOrthogonalSteps) {
  LightField f = open_field(5);
  // Block south of (2, 2) by closing (2, 3); east stays open. The south-east diagonal needs
  // the south step free of walls, not an open cell: close the south neighbour's north edge.
  f.light_north[f.cell(0, 2, 3)] = 1;
  f.light_north[f.cell(0, 3, 3)] = 1;  // and the east column, so (3, 3) is only diagonal
  f.light_west[f.cell(0, 3, 3)] = 1;
  f.sources.push_back(light(2, 2, 2.5));
  const SpreadGrids g = f.spread({});
  EXPECT_EQ(g.night[f.cell(0, 3, 3) * 3], 0.0f);
  EXPECT_GT(g.night[f.cell(0, 1, 3) * 3], 0.0f);  // south-west still fine
}

TEST(LightField, ClosedCellsAndSeedOutsideFloors) {
  LightField f = LightField::create(5, 2, {{1, 1, 1}, 4.0});
  // Storey 0 without floors: the light keeps to its own seed cell.
  f.sources.push_back(light(2, 2, 3.0));
  // A light outside the grid and one on a storey that does not exist are ignored.
  f.sources.push_back(light(7, 2, 3.0));
  FieldLight high = light(2, 2, 3.0);
  high.storey = 5;
  f.sources.push_back(high);
  const SpreadGrids g = f.spread({});
  EXPECT_NEAR(raw(g.night, f.cell(0, 2, 2), 0), 2.0, 1e-6);
  EXPECT_EQ(g.night[f.cell(0, 3, 2) * 3], 0.0f);
  EXPECT_EQ(g.night[f.cell(1, 2, 2) * 3], 0.0f);
}

// A room of covered open cells in [x0, x1) x [z0, z1) on storey 0.
void room(LightField& f, std::int64_t x0, std::int64_t x1, std::int64_t z0, std::int64_t z1) {
  for (auto z = z0; z < z1; ++z)
    for (auto x = x0; x < x1; ++x) {
      const auto c = f.cell(0, static_cast<std::uint64_t>(x), static_cast<std::uint64_t>(z));
      f.open[c] = 1;
      f.cover[c] = 1;
    }
}

std::vector<std::pair<std::int64_t, std::int64_t>> places(const std::vector<FieldLight>& ls) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const FieldLight& l : ls) out.emplace_back(l.x, l.z);
  return out;
}

TEST(LightField, FillLightsOnTheSpacingGrid) {
  LightField f = LightField::create(12, 1, {{0.2, 0.3, 0.4}, 4.0});
  room(f, 0, 12, 0, 12);
  f.fittings.push_back({5, 5, 0});
  const std::vector<FieldLight> fills = f.build();
  // x mod 4 = 2 and z mod 4 = 2; the squares of reach 2 leave no gaps in a 12 x 12 room.
  const std::vector<std::pair<std::int64_t, std::int64_t>> expected{
      {2, 2}, {6, 2}, {10, 2}, {2, 6}, {6, 6}, {10, 6}, {2, 10}, {6, 10}, {10, 10}};
  EXPECT_EQ(places(fills), expected);
  for (const FieldLight& l : fills) {
    EXPECT_DOUBLE_EQ(l.radius, 4.8);
    EXPECT_EQ(l.strength, 1.0);
    EXPECT_EQ(l.channel, Channel::Fill);
    EXPECT_EQ(l.colour, (std::array<double, 3>{0.2, 0.3, 0.4}));
  }
}

TEST(LightField, SmallSpacingLightsEveryCellAndNarrowRoomsGetOne) {
  LightField f = LightField::create(6, 1, {{1, 1, 1}, 1.4});
  room(f, 0, 2, 0, 2);
  f.fittings.push_back({0, 0, 0});
  const std::vector<FieldLight> every = f.build();
  ASSERT_EQ(every.size(), 4u);
  EXPECT_EQ(every[0].radius, 3.0);

  LightField narrow = LightField::create(8, 1, {{1, 1, 1}, 4.0});
  room(narrow, 4, 5, 0, 2);  // a corridor one tile wide at x = 4: off the x mod 4 = 2 grid
  narrow.fittings.push_back({4, 1, 0});
  EXPECT_EQ(places(narrow.build()), (std::vector<std::pair<std::int64_t, std::int64_t>>{{4, 0}}));
}

TEST(LightField, RoomsSplitByRoomWallsAndUncoveredAreas) {
  LightField f = LightField::create(8, 1, {{1, 1, 1}, 1.0});
  room(f, 0, 4, 0, 2);
  for (std::uint64_t z = 0; z < 2; ++z) f.room_west[f.cell(0, 2, z)] = 1;  // splits x < 2 | x >= 2
  f.fittings.push_back({3, 0, 0});
  // An open but uncovered area with a fitting is never a room.
  for (std::uint64_t x = 5; x < 8; ++x) f.open[f.cell(0, x, 4)] = 1;
  f.fittings.push_back({6, 4, 0});
  const std::vector<FieldLight> fills = f.build();
  EXPECT_EQ(places(fills),
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{2, 0}, {3, 0}, {2, 1}, {3, 1}}));
  // Light from the lit room still crosses the room wall, which is no light wall.
  const SpreadGrids g = f.spread(fills);
  EXPECT_GT(g.fill[f.cell(0, 1, 0) * 3], 0.0f);
}

// ---- Tile light map ---------------------------------------------------------------------

std::shared_ptr<qm_assets::OwnedChunkLights> flat_tables(std::uint64_t w, std::uint64_t d,
                                                         std::vector<std::int32_t> planes,
                                                         float floor) {
  auto t = std::make_shared<qm_assets::OwnedChunkLights>();
  t->planes = std::move(planes);
  t->elevations.assign(w * d * t->planes.size(), floor);
  t->cover.assign(w * d * t->planes.size(), 0);
  return t;
}

qm_assets::LightSourceRecord light_source(std::int32_t x, std::int32_t z, std::int32_t plane,
                                          bool fill, std::array<float, 3> colour, float radius,
                                          float strength) {
  return {.tile_x = x,
          .tile_z = z,
          .plane = plane,
          .flag = fill ? 1u : 0u,
          .values_16 = {colour[0], colour[1]},
          .value_24 = colour[2],
          .value_28 = radius,
          .value_32 = strength};
}

qm_assets::HaloRecord halo_at(std::array<float, 3> position, std::int32_t plane, std::int32_t x,
                              std::int32_t z) {
  return {.position = position, .plane = plane, .tile_x = x, .tile_z = z};
}

MapSettings settings() {
  return {.fill_colour = {1.0, 0.6939, 0.3916}, .fill_spacing = 4, .side = 128, .light_radius = 1};
}

float night_at(const TileLightMap& m, std::uint64_t layer, std::uint64_t x, std::uint64_t z,
               std::size_t channel) {
  return half::to_f32(m.night[((layer * 128 + z) * 128 + x) * 4 + channel]);
}

TEST(TileLightMap, NoOverlapGivesEmptyStoreys) {
  auto t = flat_tables(16, 16, {0}, 0.0f);
  const WindowSource far{t, 16, 16, 200, 0};
  const TileLightMap m = TileLightMap::build({&far, 1}, settings(), {1000, -50}, true);
  EXPECT_EQ(m.storeys, 0u);
  EXPECT_EQ(m.sources, 0u);
  EXPECT_TRUE(m.lights.empty());
  ASSERT_EQ(m.night.size(), 4u * 128 * 128 * 4);
  for (std::uint64_t layer = 0; layer < 4; ++layer) {
    EXPECT_EQ(night_at(m, layer, 7, 9, 3), -1000.0f);
    EXPECT_EQ(night_at(m, layer, 7, 9, 0), 0.0f);
  }
  EXPECT_EQ(std::count(m.fill.begin(), m.fill.end(), 0), static_cast<long>(m.fill.size()));
  EXPECT_EQ(m.window_x, 1000);
  EXPECT_EQ(m.window_z, -50);
}

TEST(TileLightMap, TablesShorterThanTheirGridAreSkipped) {
  auto t = flat_tables(4, 4, {0}, 1.0f);
  t->elevations.resize(15);
  const WindowSource s{t, 4, 4, 0, 0};
  const TileLightMap m = TileLightMap::build({&s, 1}, settings(), {0, 0}, true);
  EXPECT_EQ(m.storeys, 0u);
  EXPECT_EQ(night_at(m, 0, 0, 0, 3), -1000.0f);
}

TEST(TileLightMap, PlanesBecomeAscendingStoreys) {
  auto a = flat_tables(4, 4, {3, -1}, 1.0f);
  auto b = flat_tables(4, 4, {7}, 2.0f);
  b->elevations[0] = -600.0f;  // no floor at (0, 0)
  const WindowSource sources[] = {{a, 4, 4, 0, 0}, {b, 4, 4, 10, 0}};
  const TileLightMap m = TileLightMap::build(sources, settings(), {0, 0}, true);
  EXPECT_EQ(m.storeys, 3u);
  EXPECT_EQ(night_at(m, 0, 1, 1, 3), 1.0f);   // plane -1 -> storey 0
  EXPECT_EQ(night_at(m, 1, 1, 1, 3), 1.0f);   // plane 3 -> storey 1
  EXPECT_EQ(night_at(m, 2, 11, 1, 3), 2.0f);  // plane 7 -> storey 2
  EXPECT_EQ(night_at(m, 2, 10, 0, 3), -600.0f);
  EXPECT_EQ(night_at(m, 3, 11, 1, 3), -1000.0f);
}

TEST(TileLightMap, FivePlanesKeepTheLowestFour) {
  auto t = flat_tables(2, 2, {5, 1, 4, 2, 3}, 0.0f);
  for (std::size_t p = 0; p < 5; ++p) t->elevations[p * 4] = static_cast<float>(t->planes[p]);
  const WindowSource s{t, 2, 2, 0, 0};
  const TileLightMap m = TileLightMap::build({&s, 1}, settings(), {0, 0}, true);
  EXPECT_EQ(m.storeys, 5u);
  for (std::uint64_t layer = 0; layer < 4; ++layer) {
    EXPECT_EQ(night_at(m, layer, 0, 0, 3), static_cast<float>(layer + 1));
  }
}

TEST(TileLightMap, RegionWestOfTheWindowIsClipped) {
  auto t = flat_tables(24, 2, {0}, 0.0f);
  for (std::uint64_t x = 0; x < 24; ++x) t->elevations[x] = static_cast<float>(x);
  const WindowSource s{t, 24, 2, -20, 0};
  const TileLightMap m = TileLightMap::build({&s, 1}, settings(), {0, 0}, true);
  EXPECT_EQ(night_at(m, 0, 0, 0, 3), 20.0f);
  EXPECT_EQ(night_at(m, 0, 3, 0, 3), 23.0f);
  EXPECT_EQ(night_at(m, 0, 4, 0, 3), -1000.0f);
}

TEST(TileLightMap, WindowLightsFromSourcesAndHalos) {
  auto t = flat_tables(8, 8, {2}, 0.0f);
  t->elevations[5 * 8 + 5] = -500.0f;  // (5, 5) has no floor
  t->sources.push_back(light_source(1, 1, 2, false, {1, 0.5f, 0.25f}, 3, 0.5f));
  t->sources.push_back(light_source(3, 1, 2, true, {1, 1, 1}, 2, 1));
  t->sources.push_back(light_source(5, 5, 2, false, {1, 1, 1}, 2, 1));
  t->sources.push_back(light_source(1, 1, 9, false, {1, 1, 1}, 2, 1));
  // Two halos on (1, 1): the later one sets the light's height.
  t->halos.push_back(halo_at({1.1f, 9.0f, 1.2f}, 2, 1, 1));
  t->halos.push_back(halo_at({1.3f, 5.25f, 1.4f}, 2, 1, 1));
  const WindowSource s{t, 8, 8, 10, 20};
  const TileLightMap m = TileLightMap::build({&s, 1}, settings(), {100, 200}, true);
  EXPECT_EQ(m.sources, 3u);        // the plane-9 source has no storey
  ASSERT_EQ(m.lights.size(), 2u);  // the source without floor makes no window light
  const WindowLight& a = m.lights[0];
  EXPECT_EQ(a.tile_x, 111);
  EXPECT_EQ(a.tile_z, 221);
  EXPECT_EQ(a.plane, 2);
  EXPECT_EQ(a.kind, WindowLightKind::Night);
  EXPECT_EQ(a.position, (std::array<float, 3>{11.3f, 5.0f, 21.4f}));
  EXPECT_FLOAT_EQ(a.range, std::hypot(3.0f, 5.0f));
  EXPECT_FLOAT_EQ(a.colour[0], 0.5f * 10 * 6.25f);
  EXPECT_FLOAT_EQ(a.colour[1], 0.5f * 0.5f * 10 * 6.25f);
  const WindowLight& b = m.lights[1];
  EXPECT_EQ(b.kind, WindowLightKind::FillSource);
  EXPECT_EQ(b.channel, 1);
  EXPECT_EQ(b.position, (std::array<float, 3>{13.0f, 2.0f, 21.0f}));
  EXPECT_FLOAT_EQ(b.range, std::hypot(2.0f, 2.0f));
  EXPECT_FLOAT_EQ(b.colour[0], 10.0f);
  // The floorless source still lights the map from its seed cell.
  EXPECT_GT(night_at(m, 0, 15, 25, 0), 0.0f);
  EXPECT_GT(night_at(m, 0, 11, 21, 0), 0.0f);
}

TEST(TileLightMap, PlacedFillLightsAndPointMode) {
  auto t = flat_tables(6, 6, {0}, 1.0f);
  std::fill(t->cover.begin(), t->cover.end(), 1);
  t->fittings.push_back({.tile_x = 2, .tile_z = 2, .plane = 0});
  const WindowSource s{t, 6, 6, 0, 0};
  const TileLightMap tiles = TileLightMap::build({&s, 1}, settings(), {0, 0}, true);
  ASSERT_FALSE(tiles.lights.empty());
  const WindowLight& f = tiles.lights[0];
  EXPECT_EQ(f.kind, WindowLightKind::PlacedFill);
  EXPECT_EQ(f.position, (std::array<float, 3>{2.0f, 3.0f, 2.0f}));
  EXPECT_FLOAT_EQ(f.range, std::hypot(4.8f, 2.0f));
  EXPECT_FLOAT_EQ(f.colour[1], 0.6939f * 10.0f);
  EXPECT_GT(half::to_f32(tiles.fill[(2 * 128 + 2) * 4]), 0.0f);
  EXPECT_EQ(tiles.fill[(2 * 128 + 2) * 4 + 3], 0);

  const TileLightMap points = TileLightMap::build({&s, 1}, settings(), {0, 0}, false);
  EXPECT_TRUE(points.night.empty());
  EXPECT_TRUE(points.fill.empty());
  EXPECT_EQ(points.lights.size(), tiles.lights.size());
}

}  // namespace
}  // namespace qm_render::lights
