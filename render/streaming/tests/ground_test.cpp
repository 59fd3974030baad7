// The point queries over hand-made resident regions: ground height and samples, drift looks,
// tile sound probes and the emitters near a point.
#include "render/streaming/ground.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "render/streaming/tests/resident_fixture.hpp"

namespace qm_render::streaming {
namespace {

using testing::ResidentFixture;
using testing::shared_text;

// Units per region side; with one height sample per unit each region holds 4 × 4 samples.
constexpr std::uint32_t kCell = 4;

// The ramp every test region samples: the height of world unit (x, z) is x + 100 z, so any
// bilinear mix of resident samples is again x + 100 z.
float ramp(std::int64_t x, std::int64_t z) { return static_cast<float>(x + 100 * z); }

// Fills a region with the ramp's samples (one per unit, side = cell) and drift looks
// (local x, local z, column, row).
void fill_ground(Region& region, std::uint32_t cx, std::uint32_t cy) {
  // Samples go row by row, local z outer and x inner, so local (lx, lz) is index lz · 4 + lx.
  region.samples_per_side = kCell;
  for (std::uint32_t lz = 0; lz < kCell; ++lz) {
    for (std::uint32_t lx = 0; lx < kCell; ++lx) {
      // World unit = region · 4 + local; e.g. region (1, 2) at local (2, 1) is unit (6, 9).
      region.height_samples.push_back(ramp(cx * kCell + lx, cy * kCell + lz));
      // The look bytes name the local unit and the region, so a lookup shows which entry answered:
      // unit (6, 9) gives {2, 1, 1, 2}.
      region.drift_looks.push_back(
          {{static_cast<std::uint8_t>(lx), static_cast<std::uint8_t>(lz),
            static_cast<std::uint8_t>(cx), static_cast<std::uint8_t>(cy)}});
    }
  }
}

// A 4 × 3 grid of 4-unit cells, every cell resident except those listed.
ResidentFixture ground_world(
    bool wraps, const std::set<std::pair<std::uint32_t, std::uint32_t>>& missing = {}) {
  // Four columns by three rows of 4-unit cells: the world spans 16 units in x and 12 in z.
  ResidentFixture f(RegionGrid{.columns = 4, .rows = 3, .cell = kCell, .wraps = wraps});
  for (std::uint32_t x = 0; x < 4; ++x) {
    for (std::uint32_t y = 0; y < 3; ++y) {
      if (missing.contains({x, y})) continue;
      fill_ground(f.ready(x, y), x, y);
    }
  }
  return f;
}

constexpr double kLargest = 1e300;  // saturates to the largest i64

struct GroundRow {
  const char* name;
  bool wraps;
  std::set<std::pair<std::uint32_t, std::uint32_t>> missing;
  double x, z;
  std::optional<float> height;  // none: no ground
  float render_x;               // the expected x' (z' is z: home (0, 0))
};

TEST(GroundHeight, Table) {
  const float m = std::numeric_limits<float>::max();
  // Worked rows: between samples 5.25 + 100 · 6.5 = 655.25; at the seam z 1.25 weights rows 1 and
  // 2 by 0.75 and 0.25, and with only column 3 resident the x weights renormalise onto it, 0.75 ·
  // 103 + 0.25 · 203 = 128; on the planet 15.5 mixes units 15 and 0 half and half, and its render
  // x lies within half the 16-unit width of home, −0.5.
  const std::vector<GroundRow> rows = {
      {"an exact unit gives its sample", false, {}, 5, 6, ramp(5, 6), 5},
      {"between samples the ramp", false, {}, 5.25, 6.5, 5.25f + 650, 5.25f},
      {"four samples in one missing region", false, {{1, 1}}, 5.5, 5.5, std::nullopt, 0},
      // (3, 1) and (3, 2) resident, (4, 1) and (4, 2) not: renormalised over the left pair.
      {"the seam to a missing region", false, {{1, 0}}, 3.5, 1.25, 0.75f * 103 + 0.25f * 203, 3.5f},
      // fx = 0 and the x0 column missing: weight total 0, last found is (8, 2).
      {"fx 0 with only the next column resident", false, {{1, 0}}, 7, 1.5, ramp(8, 2), 7},
      // The last column (15) and the first (0) are neighbours on the planet.
      {"just below the planet's width",
       true,
       {},
       15.5,
       1,
       0.5f * ramp(15, 1) + 0.5f * ramp(0, 1),
       -0.5f},
      {"left of a plain grid the edge continues", false, {}, -10.5, 1, ramp(0, 1), -10.5f},
      {"right of a plain grid the edge continues", false, {}, 100, 1, ramp(15, 1), 100},
      {"the largest x on a plain grid", false, {}, kLargest, 1, ramp(15, 1), m},
      {"the largest x on a planet", true, {}, 9223372036854775807.0, 1, ramp(0, 1), 0},
  };
  // Each row builds its own world, since the wrap and the missing cells differ from row to row.
  for (const GroundRow& row : rows) {
    SCOPED_TRACE(row.name);
    const ResidentFixture f = ground_world(row.wraps, row.missing);
    const auto got = ground::ground_height(f.view(), row.x, row.z);
    ASSERT_EQ(got.has_value(), row.height.has_value());
    if (!got) continue;
    // Element 1 of the result is the height, element 0 the render x and element 2 the render z.
    EXPECT_FLOAT_EQ((*got)[1], *row.height);
    if (row.x != kLargest) {
      EXPECT_FLOAT_EQ((*got)[0], row.render_x);
    }
    EXPECT_FLOAT_EQ((*got)[2], static_cast<float>(row.z));
  }
}

TEST(GroundHeight, OnAPlanetRenderXLiesInHalfAWidthEitherSide) {
  ResidentFixture f = ground_world(true);
  f.home = {3, 1};  // corner (12, 4); the planet is 16 wide
  // E.g. x = 20 is 4 on the planet and 4 − 12 = −8, inside the range; x = 3.999 gives −8.001,
  // outside it, so it comes out as 7.999.
  for (const double x : {15.999, 0.0, 4.0, 3.999, -0.001, 20.0, -33.5}) {
    SCOPED_TRACE(x);
    const auto got = ground::ground_height(f.view(), x, 5);
    ASSERT_TRUE(got);
    EXPECT_GE((*got)[0], -8.0f);
    EXPECT_LT((*got)[0], 8.0f);
    // The same place on the planet: x' + 12 is x modulo 16.
    EXPECT_NEAR(std::remainder((*got)[0] + 12.0 - x, 16.0), 0.0, 1e-3);
    // z 5 less the home corner's 4.
    EXPECT_FLOAT_EQ((*got)[2], 1.0f);
  }
}

TEST(GroundHeight, ARegionWithoutSamplesAnswersItsBaseHeight) {
  ResidentFixture f = ground_world(false, {{3, 2}});
  // Region (3, 2), units 12..15 in x and 8..11 in z, was left without samples, so its base height
  // answers both queries.
  f.ready(3, 2).base_height = 7.5f;
  EXPECT_FLOAT_EQ((*ground::ground_height(f.view(), 13.3, 9.7))[1], 7.5f);
  EXPECT_EQ(ground::ground_sample(f.view(), 14, 10), 7.5f);
  // A sample table shorter than its side says is read as no samples.
  Region& short_table = *f.slots.at(RegionCell{3, 2}).ready();
  short_table.samples_per_side = 4;
  short_table.height_samples = {1, 2, 3};
  // Unit (12, 8) is local (0, 0), index 0, inside the three entries, so its own sample answers.
  EXPECT_EQ(ground::ground_sample(f.view(), 12, 8), 1.0f);
  // Unit (15, 11) is local (3, 3), index 15, past the table's end, so the base height answers.
  EXPECT_EQ(ground::ground_sample(f.view(), 15, 11), 7.5f);
}

TEST(GroundHeight, RegionsThatAreNotReadyCountAsAbsent) {
  ResidentFixture f = ground_world(false);
  f.failed(1, 1);
  // Region (1, 1), units 4..7 both ways, is failed, so no sample answers at 5.5.
  EXPECT_FALSE(ground::ground_height(f.view(), 5.5, 5.5));
  EXPECT_FALSE(ground::ground_sample(f.view(), 5, 5));
  const ResidentFixture empty(RegionGrid{.columns = 4, .rows = 3, .cell = kCell});
  EXPECT_FALSE(ground::ground_height(empty.view(), 1, 1));
  // A default ResidentWorld gives no ground either.
  EXPECT_FALSE(ground::ground_height(ResidentWorld{}, 1, 1));
}

TEST(GroundHeight, NonFinitePositionsDoNotFault) {
  const ResidentFixture f = ground_world(true);
  for (const double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity()}) {
    // NaN lands on unit 0, infinities saturate and wrap: some resident sample answers.
    SCOPED_TRACE(v);
    const auto got = ground::ground_height(f.view(), v, 1);
    ASSERT_TRUE(got);
    EXPECT_TRUE(std::isfinite((*got)[1]));
  }
}

struct SampleRow {
  const char* name;
  bool wraps;
  std::int64_t x, z;
  std::optional<float> sample;
};

TEST(GroundHeight, GroundSampleTable) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Off a plain grid a unit clamps to the nearest edge unit (−3 to column 0, 40 to row 11); on a
  // planet x wraps, so 17 is unit 1 and −1 is unit 15. Unit (5, 5) lies in the missing region (1,
  // 1).
  const std::vector<SampleRow> rows = {
      {"a unit's own sample", false, 9, 6, ramp(9, 6)},
      {"a missing region", false, 5, 5, std::nullopt},
      {"left of a plain grid", false, -3, 2, ramp(0, 2)},
      {"below a plain grid", false, 2, -9, ramp(2, 0)},
      {"past the last row", false, 2, 40, ramp(2, 11)},
      {"around a planet", true, 17, 2, ramp(1, 2)},
      {"around a planet backwards", true, -1, 2, ramp(15, 2)},
      {"the largest unit", false, kMax, kMax, ramp(15, 11)},
      {"the smallest unit", false, kMin, kMin, ramp(0, 0)},
      {"the largest unit on a planet", true, kMax, 0, ramp(0, 0)},
  };
  for (const SampleRow& row : rows) {
    SCOPED_TRACE(row.name);
    const ResidentFixture f = ground_world(row.wraps, {{1, 1}});
    EXPECT_EQ(ground::ground_sample(f.view(), row.x, row.z), row.sample);
  }
}

struct LookRow {
  const char* name;
  bool wraps;
  std::int64_t x, z;
  std::optional<std::array<std::uint8_t, 4>> look;
};

TEST(GroundHeight, DriftLookTable) {
  // Unlike heights, looks do not clamp: off a plain grid there is none. Unit (9, 1) lies in the
  // missing region (2, 0); on a planet 16 wraps to unit 0.
  const std::vector<LookRow> rows = {
      {"a unit's look", false, 6, 9, {{2, 1, 1, 2}}},
      {"the cell's first unit", false, 4, 8, {{0, 0, 1, 2}}},
      {"left of a plain grid: none", false, -1, 0, std::nullopt},
      {"past the last column: none", false, 16, 0, std::nullopt},
      {"past the last row: none", false, 0, 12, std::nullopt},
      {"around a planet", true, 16, 0, {{0, 0, 0, 0}}},
      {"a missing region", false, 9, 1, std::nullopt},
  };
  for (const LookRow& row : rows) {
    SCOPED_TRACE(row.name);
    const ResidentFixture f = ground_world(row.wraps, {{2, 0}});
    EXPECT_EQ(ground::drift_look(f.view(), row.x, row.z), row.look);
  }
  // Looks shorter than the cell: an index past their end gives none.
  ResidentFixture f = ground_world(false);
  f.ready(0, 0).drift_looks.resize(5);
  // Unit (0, 1) is index 1 · 4 + 0 = 4, inside the five looks; unit (1, 1) is index 5, past them.
  EXPECT_TRUE(ground::drift_look(f.view(), 0, 1));
  EXPECT_FALSE(ground::drift_look(f.view(), 1, 1));
}

// ---- Probes ----

// Region (1, 0) of a 2 × 1 grid with a 4-wide tile sound grid of 3 rows: unit (x, z) has value
// x + 10 z, first name "floor x,z", second name "wind".
ResidentFixture sound_world() {
  // The sound region (1, 0) covers world x 4..7; region (0, 0) stays absent.
  ResidentFixture f(RegionGrid{.columns = 2, .rows = 1, .cell = kCell});
  Region& region = f.ready(1, 0);
  // Records go row by row, so local (x, z) is index z · 4 + x, twelve records in three rows.
  region.tile_sound_stride = 4;
  for (int z = 0; z < 3; ++z) {
    for (int x = 0; x < 4; ++x) {
      region.tile_sounds.push_back(
          TileSound{.first = shared_text("floor " + std::to_string(x) + "," + std::to_string(z)),
                    .second = shared_text("wind"),
                    .value = static_cast<float>(x + 10 * z)});
    }
  }
  region.tile_sounds[5].value.reset();  // unit (1, 1) has no value
  // Surface keys are (local x, local z, storey): world (5, 1) on storey 0 is key {1, 1, 0}; a null
  // name overrides with silence.
  region.surface_sounds = {{SurfaceKey{1, 1, 0}, shared_text("rug")},
                           {SurfaceKey{2, 2, 3}, shared_text("roof tin")},
                           {SurfaceKey{3, 0, 1}, nullptr}};
  return f;
}

struct ProbeRow {
  const char* name;
  std::int64_t x, z, level;
  bool found;
  std::optional<float> value;
  std::optional<std::string> surface, sound;
};

TEST(WorldProbe, Table) {
  // E.g. world (6, 1) is local (2, 1), value 2 + 10 = 12. Off storey 0 without an override the
  // surface name is dropped while the value and second name stay; an override keyed to another
  // storey does not apply; past the grid inside a resident region the record is found but empty.
  const std::vector<ProbeRow> rows = {
      {"the grid record on the ground", 6, 1, 0, true, 12.0f, "floor 2,1", "wind"},
      {"an override on the ground", 5, 1, 0, true, std::nullopt, "rug", "wind"},
      {"an override above the ground", 6, 2, 3, true, 22.0f, "roof tin", "wind"},
      {"an override to silence", 7, 0, 1, true, 3.0f, std::nullopt, "wind"},
      {"above the ground without an override", 6, 1, 2, true, 12.0f, std::nullopt, "wind"},
      {"below the ground without an override", 6, 1, -1, true, 12.0f, std::nullopt, "wind"},
      {"an override on another storey does not count", 5, 1, 1, true, std::nullopt, std::nullopt,
       "wind"},
      {"outside the tile sound grid: an empty record", 6, 3, 0, true, std::nullopt, std::nullopt,
       std::nullopt},
      {"beyond the grid's last row: an empty record", 6, 100, 0, true, std::nullopt, std::nullopt,
       std::nullopt},
      {"a region not resident: none", 1, 1, 0, false, std::nullopt, std::nullopt, std::nullopt},
  };
  const ResidentFixture f = sound_world();
  for (const ProbeRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<TileSound> got = ground::probe(f.view(), row.x, row.z, row.level);
    ASSERT_EQ(got.has_value(), row.found);
    if (!got) continue;
    EXPECT_EQ(got->value, row.value);
    EXPECT_EQ(got->first ? std::optional<std::string>(*got->first) : std::nullopt, row.surface);
    EXPECT_EQ(got->second ? std::optional<std::string>(*got->second) : std::nullopt, row.sound);
    // The hearing's place record from it.
    const CellRecord cell = ground::cell_record(*got);
    EXPECT_EQ(cell.kind, row.value ? 1u : 0u);
    EXPECT_EQ(cell.value, row.value.value_or(0.0f));
    EXPECT_EQ(cell.handle, got->first);
    EXPECT_EQ(cell.sound, got->second);
  }
}

TEST(WorldProbe, GridRecordsShareTheirNames) {
  const ResidentFixture f = sound_world();
  const auto got = ground::probe(f.view(), 4, 0, 0);
  ASSERT_TRUE(got);
  const Region& region = *f.slots.at(RegionCell{1, 0}).ready();
  // Pointer equality: the probed record shares the region's name object rather than holding its
  // own text.
  EXPECT_EQ(got->first.get(), region.tile_sounds[0].first.get());
}

TEST(WorldProbe, TileSoundAtBoundsTable) {
  Region region;
  region.tile_sound_stride = 2;
  // Stride 2 with five records: rows 0 and 1 are full, row 2 holds only x = 0.
  region.tile_sounds.resize(5, TileSound{.value = 1.0f});  // a ragged last row
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // (1, 2) would be index 5, past the end; (2, 0) has index 2 in range, yet x is not below the
  // stride, so it is outside; negative and largest coordinates are outside too.
  const struct {
    std::int64_t x, z;
    bool inside;
  } rows[] = {{0, 0, true},   {1, 1, true},   {0, 2, true},     {1, 2, false},   {2, 0, false},
              {-1, 0, false}, {0, -1, false}, {0, kMax, false}, {kMax, 0, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.x << "," << row.z);
    EXPECT_EQ(region.tile_sound_at(row.x, row.z, 0).value.has_value(), row.inside);
  }
  // A zero stride leaves every unit outside.
  region.tile_sound_stride = 0;
  EXPECT_FALSE(region.tile_sound_at(0, 0, 0).value);
}

// ---- Emitters near a point ----

std::uint64_t hand_fnv(std::uint64_t h, const std::vector<std::uint8_t>& bytes) {
  // FNV-1a: each byte is xored in, then the hash is multiplied by the 64-bit FNV prime.
  for (const std::uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  return h;
}

// x and z are local to the region the emitter is placed in; bytes are its eight parameter bytes,
// and the shared source repeats the radius.
SoundEmitter emitter_at(double x, double z, float radius, std::array<std::uint8_t, 8> bytes = {}) {
  return SoundEmitter{.name = shared_text("hum"),
                      .x = x,
                      .z = z,
                      .radius = radius,
                      .bytes_16 = bytes,
                      .source = std::make_shared<const SoundSource>(
                          SoundSource{.sound = shared_text("hum"), .radius = radius})};
}

TEST(EmittersNear, AnEmitterExactlyAtRadiusPlusMarginIsIncluded) {
  ResidentFixture f(RegionGrid{.columns = 4, .rows = 2, .cell = kCell});
  f.ready(0, 0).emitters = {emitter_at(1, 1, 2.5f)};
  // 4.5 away along x, from a point in the next column.
  EXPECT_EQ(ground::emitters_near(f.view(), 5.5, 1, 2.0).size(), 1u);
  EXPECT_EQ(ground::emitters_near(f.view(), 1, 5.5, 2.0).size(), 1u);
  EXPECT_TRUE(ground::emitters_near(f.view(), 5.5 + 1e-9, 1, 2.0).empty());
  EXPECT_TRUE(ground::emitters_near(f.view(), 1, 5.5 + 1e-9, 2.0).empty());
}

TEST(EmittersNear, IdsHashTheSpaceTheRegionAndTheIndex) {
  ResidentFixture f(RegionGrid{.columns = 4, .rows = 3, .cell = kCell});
  // The space hash is FNV-1a over the space's name from the standard offset basis.
  f.space_hash = hand_fnv(0xcbf29ce484222325ull, {'i', 's', 'l', 'e'});
  f.ready(2, 1).emitters = {emitter_at(0, 0, 100), emitter_at(1, 1, 100)};
  f.ready(0, 2).emitters = {emitter_at(3, 3, 100)};
  // The failed region (1, 1) adds nothing; radius 100 puts all three resident emitters in range.
  f.failed(1, 1);
  const auto near = ground::emitters_near(f.view(), 8, 4, 2.0);
  ASSERT_EQ(near.size(), 3u);
  // Map order: column, then row.
  const std::uint64_t r02 = hand_fnv(f.space_hash, {0, 0, 0, 0, 2, 0, 0, 0});
  const std::uint64_t r21 = hand_fnv(f.space_hash, {2, 0, 0, 0, 1, 0, 0, 0});
  EXPECT_EQ(near[0].id, hand_fnv(r02, {0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(near[1].id, hand_fnv(r21, {0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(near[2].id, hand_fnv(r21, {1, 0, 0, 0, 0, 0, 0, 0}));
  // Positions are world units: region (0, 2) starts at (0, 8), so local (3, 3) is (3, 11); region
  // (2, 1) starts at (8, 4), giving (9, 5).
  EXPECT_EQ(near[0].position, (std::array<double, 2>{3, 11}));
  EXPECT_EQ(near[2].position, (std::array<double, 2>{9, 5}));
  // Another space names every emitter anew.
  f.space_hash = hand_fnv(0xcbf29ce484222325ull, {'m', 'o', 'o', 'n'});
  EXPECT_NE(ground::emitters_near(f.view(), 8, 4, 2.0)[0].id, near[0].id);
}

TEST(EmittersNear, PositionsAreNotWrappedAcrossAPlanetsSeam) {
  ResidentFixture f(RegionGrid{.columns = 4, .rows = 1, .cell = kCell, .wraps = true});
  f.ready(3, 0).emitters = {emitter_at(3, 1, 1.0f)};               // world (15, 1)
  // Across the seam: 16 − 15 + 0.5 = 1.5, exactly the radius 1 plus the 0.5 margin.
  const auto near = ground::emitters_near(f.view(), 0.5, 1, 0.5);  // 1.5 away across the seam
  ASSERT_EQ(near.size(), 1u);
  EXPECT_EQ(near[0].position, (std::array<double, 2>{15, 1}));
  // A planet's width further along is the same place.
  EXPECT_EQ(ground::emitters_near(f.view(), 16.5, 1, 0.5).size(), 1u);
  // 1.6 is 2.6 away across the seam and 13.4 the other way, both beyond 1.5.
  EXPECT_TRUE(ground::emitters_near(f.view(), 1.6, 1, 0.5).empty());
}

TEST(EmittersNear, ValuesComeFromTheRecordsBytes) {
  ResidentFixture f(RegionGrid{.columns = 1, .rows = 1, .cell = kCell});
  // The first eight parameter bytes hold two floats in the machine's byte order.
  const auto a = std::bit_cast<std::array<std::uint8_t, 4>>(1.5f);
  const auto b = std::bit_cast<std::array<std::uint8_t, 4>>(-0.25f);
  SoundEmitter emitter = emitter_at(1, 1, 3, {a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3]});
  emitter.source = std::make_shared<const SoundSource>(
      SoundSource{.sound = shared_text("bell"), .radius = 3, .second = 0.75f, .flag = 1});
  f.ready(0, 0).emitters = {emitter};
  // A zero margin still finds an emitter at distance 0.
  const auto near = ground::emitters_near(f.view(), 1, 1, 0);
  ASSERT_EQ(near.size(), 1u);
  const Region& region = *f.slots.at(RegionCell{0, 0}).ready();
  // The near entry points into the region's own emitter list.
  EXPECT_EQ(near[0].emitter, &region.emitters[0]);
  EXPECT_EQ(near[0].params, region.emitters[0].bytes_16);
  const NearSource source = ground::near_source(near[0]);
  EXPECT_EQ(source.values, (std::array<float, 2>{1.5f, -0.25f}));
  EXPECT_EQ(source.id, near[0].id);
  EXPECT_EQ(source.position, near[0].position);
  // The shared record itself, so that the hearing's reference outlives the next update.
  EXPECT_EQ(source.source.get(), region.emitters[0].source.get());
  EXPECT_EQ(source.source->second, 0.75f);
}

}  // namespace
}  // namespace qm_render::streaming
