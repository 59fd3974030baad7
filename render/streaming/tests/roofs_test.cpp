// Roof cuts on hand-made roof maps: the seeds and their cause, the flood, the hidden flags and
// the items `hides` leaves out.
#include "render/streaming/roofs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include "render/streaming/tests/resident_fixture.hpp"

namespace qm_render::streaming {
namespace {

using testing::ResidentFixture;
using testing::shared_text;

using Units = std::set<std::pair<std::int64_t, std::int64_t>>;

Units units_of(const RoofUnitSet& set) {
  Units out;
  for (const RoofUnit& u : set) out.insert({u.x, u.z});
  return out;
}

// Every unit of the rectangle [x0, x1] × [z0, z1].
Units rectangle(std::int64_t x0, std::int64_t z0, std::int64_t x1, std::int64_t z1) {
  Units out;
  for (std::int64_t x = x0; x <= x1; ++x) {
    for (std::int64_t z = z0; z <= z1; ++z) out.insert({x, z});
  }
  return out;
}

void add_roof(Region& region, const Units& units, std::int64_t level, double height) {
  for (const auto& [x, z] : units) {
    region.roof_tiles.push_back(
        RoofTile{.unit_x = x, .unit_z = z, .level = level, .roof_height = height});
  }
}

RoofView subject_at(std::int64_t x, std::int64_t z, std::int64_t level, double y = 0) {
  return RoofView{.subject_unit = {x, z},
                  .subject_level = level,
                  .subject_position = {static_cast<double>(x), y, static_cast<double>(z)}};
}

// An eye straight above the subject: the sight line finds nothing.
std::array<double, 3> above(const RoofView& view) {
  return {view.subject_position[0], 30, view.subject_position[2]};
}

capture::RoofMode cutaway(std::vector<capture::RoofTile> tiles) {
  return capture::RoofMode{.kind = capture::RoofMode::Kind::Cutaway, .tiles = std::move(tiles)};
}

// A 4 × 4 grid of 8-unit cells. House A: a storey-2 roof 10 high over [10, 13] × [10, 13], a
// tile (14, 14) touching it only at a corner, and a separate tile (16, 11).
struct RoofWorld {
  ResidentFixture f;
  Roofs roofs{};
  DoorStates doors{};

  explicit RoofWorld(bool wraps = false)
      : f(RegionGrid{.columns = 4, .rows = 4, .cell = 8, .wraps = wraps}) {
    roofs.reset(f.grid);
    roofs.dirty = true;
  }
  Region& region() {
    return f.slots.contains({0, 0}) ? *f.slots.at({0, 0}).ready() : f.ready(0, 0);
  }
  void house_a() {
    add_roof(region(), rectangle(10, 10, 13, 13), 2, 10);
    add_roof(region(), {{14, 14}, {16, 11}}, 2, 10);
  }
  std::optional<std::vector<scene::Visibility>> frame(const RoofView& view,
                                                      std::array<double, 3> eye,
                                                      bool hide_all = false,
                                                      const capture::RoofMode& mode = {}) {
    return roofs.update(f.slots, f.grid, doors, view, eye, hide_all, mode);
  }
  Units hidden() const { return units_of(roofs.applied.hidden); }
};

// ---- Seeds and causes ----

TEST(Roofs, ASubjectOnTheTopStoreyTriggersNothing) {
  RoofWorld w;
  w.house_a();
  const RoofView view = subject_at(11, 11, 2, 12);
  w.frame(view, {0, 12, 11});  // even a sight line through the house
  EXPECT_EQ(w.roofs.applied.cause, RoofCause::Nothing);
  EXPECT_EQ(w.roofs.applied.set_kind, kNoRoofSet);
  EXPECT_FALSE(w.roofs.hides(3, 11, 11));
}

TEST(Roofs, UnderARoofTheWholeConnectedRoofAboveIsCut) {
  RoofWorld w;
  w.house_a();
  const RoofView view = subject_at(11, 11, 0);
  w.frame(view, above(view));
  EXPECT_EQ(w.roofs.applied.cause, RoofCause::UnderRoof);
  Units want = rectangle(10, 10, 13, 13);
  want.insert({14, 14});  // 8-connected
  EXPECT_EQ(w.hidden(), want);
  EXPECT_EQ(w.roofs.applied.radius, 1);
  EXPECT_EQ(w.roofs.applied.set_kind, 0);
  EXPECT_EQ(w.roofs.applied.subject_level, 0);
}

TEST(Roofs, TheFloodStopsPastItsLimit) {
  RoofWorld w;
  add_roof(w.region(), rectangle(0, 0, 99, 99), 1, 5);
  const RoofView view = subject_at(50, 50, 0);
  w.frame(view, above(view));
  const std::size_t n = w.roofs.applied.hidden.size();
  EXPECT_GT(n, kRoofFloodLimit);
  EXPECT_LE(n, kRoofFloodLimit + 8);
}

TEST(Roofs, RoofsCloseByAreNearRoofs) {
  RoofWorld w;
  w.house_a();
  const RoofView view = subject_at(8, 11, 0);  // two units west of the house
  EXPECT_EQ(roofs::seeds(w.roofs, view, above(view), false, {}).cause, RoofCause::Nothing)
      << "the map is built by the first update";
  w.frame(view, above(view));
  const RoofInputs inputs = roofs::seeds(w.roofs, view, above(view), false, {});
  EXPECT_EQ(inputs.cause, RoofCause::NearRoofs);
  EXPECT_EQ(inputs.seeds, (std::vector<RoofUnit>{{10, 10}, {10, 11}, {10, 12}, {10, 13}}));
  EXPECT_EQ(w.roofs.applied.cause, RoofCause::NearRoofs);
  EXPECT_TRUE(w.hidden().contains({13, 13}));
  // Three units away it is out of reach.
  const RoofView far = subject_at(7, 11, 0);
  EXPECT_EQ(roofs::seeds(w.roofs, far, above(far), false, {}).cause, RoofCause::Nothing);
}

TEST(Roofs, ARoofAcrossTheSightLine) {
  RoofWorld w;
  w.house_a();
  const RoofView view = subject_at(2, 11, 0);
  // Low eye beyond the house: the line meets (10, 11) at height 8 × 8/18 ≈ 3.6, below the roof.
  RoofInputs inputs = {};
  w.frame(view, {20, 8, 11});
  inputs = *w.roofs.cached;
  EXPECT_EQ(inputs.cause, RoofCause::SightLine);
  EXPECT_EQ(inputs.seeds, (std::vector<RoofUnit>{{10, 11}}));
  // A high eye is above every roof by the time the line reaches the house.
  EXPECT_EQ(roofs::seeds(w.roofs, view, {20, 40, 11}, false, {}).cause, RoofCause::Nothing);
  // An eye straight above: no line.
  EXPECT_EQ(roofs::seeds(w.roofs, view, {2.1, 3, 11.1}, false, {}).cause, RoofCause::Nothing);
  // The subject's own unit is skipped even under a roof (then it is UnderRoof anyway).
}

TEST(Roofs, AFarEyeEndsItsWalkAtTheStepCap) {
  RoofWorld w;
  // Roofs on row 20 at 1,020 and 1,030 units east of the subject's unit 2.
  add_roof(w.region(), {{1020, 20}, {1030, 40}}, 1, 5);
  w.frame(subject_at(2, 60, 0), {2, 30, 60});
  // The walk covers 4,096 steps of 0.25: units up to 1,026.
  const RoofView view = subject_at(2, 20, 0);
  EXPECT_EQ(roofs::seeds(w.roofs, view, {1e30, 0, 20}, false, {}).seeds,
            (std::vector<RoofUnit>{{1020, 20}}));
  const RoofView beyond = subject_at(2, 40, 0);
  EXPECT_EQ(roofs::seeds(w.roofs, beyond, {1e30, 0, 40}, false, {}).cause, RoofCause::Nothing);
  // No finite distance, no walk.
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(roofs::seeds(w.roofs, view, {inf, 0, 20}, false, {}).cause, RoofCause::Nothing);
  EXPECT_EQ(roofs::seeds(w.roofs, view, {std::nan(""), 0, 20}, false, {}).cause,
            RoofCause::Nothing);
}

TEST(Roofs, ExtraPointsUnderRoofs) {
  RoofWorld w;
  w.house_a();
  RoofView view = subject_at(30, 30, 0);
  view.first = std::array<std::int64_t, 2>{11, 11};
  view.second = std::array<std::int64_t, 2>{11, 11};  // already a seed: not twice
  w.frame(view, above(view));
  EXPECT_EQ(w.roofs.cached->cause, RoofCause::AtPoints);
  EXPECT_EQ(w.roofs.cached->seeds, (std::vector<RoofUnit>{{11, 11}}));
  EXPECT_TRUE(w.hidden().contains({10, 10}));
  // Beside a cause of their own, the points are appended and the cause stays.
  RoofView under = subject_at(12, 12, 0);
  under.second = std::array<std::int64_t, 2>{16, 11};
  under.first = std::array<std::int64_t, 2>{0, 0};  // no roof there
  const RoofInputs inputs = roofs::seeds(w.roofs, under, above(under), false, {});
  EXPECT_EQ(inputs.cause, RoofCause::UnderRoof);
  EXPECT_EQ(inputs.seeds, (std::vector<RoofUnit>{{12, 12}, {16, 11}}));
}

TEST(Roofs, CutawayTable) {
  // House B: storey 1 over [20, 23] × [2, 5], a storey-2 roof over [24, 25] × [2, 5] beside it.
  RoofWorld w;
  w.house_a();
  add_roof(w.region(), rectangle(20, 2, 23, 5), 1, 6);
  add_roof(w.region(), rectangle(24, 2, 25, 5), 2, 9);
  const RoofView view = subject_at(0, 30, 0);
  w.frame(view, above(view));  // builds the map
  const struct Row {
    const char* name;
    std::vector<capture::RoofTile> tiles;
    std::int64_t level;
    Units hidden;
  } rows[] = {
      {"tiles without a roof", {{0, 0}, {40, 40}}, 0, {}},
      {"a roof at the subject's storey", {{11, 11}}, 2, {}},
      {"only across one roof level", {{21, 3}}, 0, rectangle(20, 2, 23, 5)},
      {"the other level", {{25, 5}}, 0, rectangle(24, 2, 25, 5)},
      {"two houses",
       {{11, 11}, {24, 2}},
       0,
       [] {
         Units u = rectangle(10, 10, 13, 13);
         u.insert({14, 14});
         const Units b = rectangle(24, 2, 25, 5);
         u.insert(b.begin(), b.end());
         return u;
       }()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RoofView subject = subject_at(0, 30, row.level);
    w.frame(subject, above(subject), false, cutaway(row.tiles));
    EXPECT_EQ(w.roofs.applied.cause, RoofCause::Scripted);
    EXPECT_EQ(w.roofs.applied.radius, 0);
    EXPECT_EQ(w.hidden(), row.hidden);
  }
  // With nothing hidden, nothing is hidden.
  w.frame(view, above(view), false, cutaway({{0, 0}}));
  EXPECT_FALSE(w.roofs.hides(5, 0, 0));
  // Auto floods across any roof above the subject: both levels of house B.
  const RoofView under = subject_at(21, 3, 0);
  w.frame(under, above(under));
  Units both = rectangle(20, 2, 25, 5);
  EXPECT_EQ(w.hidden(), both);
}

TEST(Roofs, ModesOnAndHideAll) {
  RoofWorld w;
  w.house_a();
  const RoofView view = subject_at(11, 11, 0);
  w.frame(view, above(view), false, capture::RoofMode{.kind = capture::RoofMode::Kind::On});
  EXPECT_EQ(w.roofs.applied.cause, RoofCause::Nothing);
  // The hide-all flag wins over any mode.
  w.frame(view, above(view), true, cutaway({{11, 11}}));
  EXPECT_EQ(w.roofs.applied.cause, RoofCause::AllAbove);
  EXPECT_EQ(w.roofs.applied.set_kind, kNoRoofSet);
}

TEST(Roofs, ACutAcrossAPlanetsSeamIsOneSet) {
  RoofWorld w(true);  // 32 units around
  add_roof(w.region(), {{31, 5}, {0, 5}, {1, 6}, {30, 4}}, 1, 4);
  for (const std::int64_t x : {31LL, -1LL, 63LL}) {
    SCOPED_TRACE(x);
    const RoofView view = subject_at(x, 5, 0);
    w.frame(view, above(view));
    EXPECT_EQ(w.roofs.applied.cause, RoofCause::UnderRoof);
    EXPECT_EQ(w.hidden(), (Units{{30, 4}, {31, 5}, {0, 5}, {1, 6}}));
    EXPECT_EQ(w.roofs.applied.set_kind, 1);
    EXPECT_EQ(w.roofs.applied.width, 32);
  }
  // Items on either side of the seam, and a planet's width further, are hidden.
  EXPECT_TRUE(w.roofs.hides(1, -1, 5));
  EXPECT_TRUE(w.roofs.hides(1, 32, 5));
  EXPECT_TRUE(w.roofs.hides(1, 2, 7));  // radius 1 reaches (1, 6)
  EXPECT_FALSE(w.roofs.hides(1, 3, 5));
}

// ---- Hidden flags ----

TEST(Roofs, HideAllHidesPiecesAndRoofBoundLeavesAboveTheSubjectsStoreyOnly) {
  RoofWorld w;
  w.house_a();
  Region& region = w.region();
  region.roof_pieces = {{.unit_x = 11, .unit_z = 11, .level = 2, .handle = 1},
                        {.unit_x = 40, .unit_z = 40, .level = 3, .handle = 2},
                        {.unit_x = 11, .unit_z = 11, .level = 1, .handle = 3},
                        {.unit_x = 11, .unit_z = 11, .level = 0, .handle = 4}};
  const RoofView view = subject_at(30, 30, 1);
  const auto flags = w.frame(view, above(view), true);
  ASSERT_TRUE(flags);
  std::vector<std::pair<std::uint32_t, bool>> got;
  for (const auto& f : *flags) got.emplace_back(f.handle, f.hidden);
  EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, bool>>{
                     {1, true}, {2, true}, {3, false}, {4, false}}));
  // Roof-bound leaves follow the same test.
  EXPECT_TRUE(w.roofs.hides(2, 0, 0));
  EXPECT_FALSE(w.roofs.hides(1, 0, 0));
}

TEST(Roofs, FlagsAreSentOnlyForANewCut) {
  RoofWorld w;
  w.house_a();
  Region& region = w.region();
  region.roof_pieces = {{.unit_x = 11, .unit_z = 11, .level = 2, .handle = 1},
                        {.unit_x = 30, .unit_z = 30, .level = 2, .handle = 2}};
  const RoofView under = subject_at(11, 11, 0);
  int sent = 0;
  const auto frame = [&](const RoofView& view) {
    const auto flags = w.frame(view, above(view));
    if (flags) ++sent;
    return flags;
  };
  const auto first = frame(under);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[0].hidden, true);
  EXPECT_EQ((*first)[1].hidden, false);
  const std::uint64_t generation = w.roofs.applied.generation;
  frame(under);
  frame(under);
  EXPECT_EQ(sent, 1);  // nothing moved: no flags
  EXPECT_EQ(w.roofs.applied.generation, generation);
  // A move within the same roof changes the seeds: a new cut, the same set, sent again.
  frame(subject_at(12, 11, 0));
  EXPECT_EQ(sent, 2);
  // A rebuild forgets the inputs: the same frame makes a new cut and sends again.
  w.roofs.dirty = true;
  frame(subject_at(12, 11, 0));
  EXPECT_EQ(sent, 3);
  EXPECT_GT(w.roofs.applied.generation, generation + 1);
  frame(subject_at(12, 11, 0));
  EXPECT_EQ(sent, 3);
}

TEST(Roofs, APieceThatIsAnOpenVanishingLeafStaysHidden) {
  RoofWorld w;
  w.house_a();
  Region& region = w.region();
  region.roof_pieces = {{.unit_x = 30, .unit_z = 30, .level = 2, .handle = 7},
                        {.unit_x = 30, .unit_z = 31, .level = 2, .handle = 8}};
  region.door_leaves = {DoorLeaf{.name = shared_text("trap"), .motion = 2, .handle = 7},
                        DoorLeaf{.name = shared_text("lid"), .motion = 0, .handle = 8}};
  w.doors["trap"] = DoorFade{.openness = 1.0f, .seen = 1};
  w.doors["lid"] = DoorFade{.openness = 1.0f, .seen = 1};
  const RoofView view = subject_at(0, 0, 0);
  const auto flags = w.frame(view, above(view));
  ASSERT_TRUE(flags);
  ASSERT_EQ(flags->size(), 2u);
  EXPECT_TRUE((*flags)[0].hidden);
  EXPECT_FALSE((*flags)[1].hidden);  // only vanishing leaves count
}

// ---- The hiding test ----

TEST(Roofs, ScanRowAndHidesWithRadiusZeroAndOne) {
  RoofCut cut{.set_kind = 0,
              .hidden = {RoofUnit{5, 5}},
              .radius = 1,
              .subject_level = 0,
              .generation = 1,
              .cause = RoofCause::NearRoofs};
  const struct {
    std::int64_t x, z, dx;
    std::uint8_t radius;
    bool found;
  } rows[] = {{5, 5, 0, 0, true},  {5, 6, 0, 0, false},
              {5, 6, 0, 1, true},  {5, 7, 0, 1, false},
              {4, 5, 1, 0, true},  {4, 5, 0, 0, false},
              {6, 4, -1, 1, true}, {std::numeric_limits<std::int64_t>::max(), 5, 1, 1, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message()
                 << row.x << "," << row.z << " dx " << row.dx << " r " << int(row.radius));
    EXPECT_EQ(roofs::scan_row(cut, row.radius, row.x, row.z, row.dx), row.found);
  }
  Roofs roofs;
  roofs.applied = cut;
  EXPECT_TRUE(roofs.hides(1, 4, 4));  // radius 1: the neighbour too
  EXPECT_FALSE(roofs.hides(1, 3, 5));
  EXPECT_FALSE(roofs.hides(0, 5, 5));  // at the subject's storey
  roofs.applied.radius = 0;
  EXPECT_FALSE(roofs.hides(1, 4, 4));
  EXPECT_TRUE(roofs.hides(1, 5, 5));
  roofs.applied.cause = RoofCause::Nothing;
  EXPECT_FALSE(roofs.hides(1, 5, 5));
}

TEST(Roofs, RoofByteAndOpenSkyByCause) {
  const struct {
    RoofCause cause;
    std::uint8_t byte;
    bool open;
  } rows[] = {{RoofCause::UnderRoof, 0, false}, {RoofCause::NearRoofs, 1, true},
              {RoofCause::SightLine, 2, true},  {RoofCause::AtPoints, 3, true},
              {RoofCause::AllAbove, 4, true},   {RoofCause::Scripted, 5, true},
              {RoofCause::Nothing, 255, true}};
  for (const auto& row : rows) {
    Roofs roofs;
    roofs.applied.cause = row.cause;
    EXPECT_EQ(roofs.roof_byte(), row.byte);
    EXPECT_EQ(roofs.open_sky(), row.open);
  }
  // A fresh state: nothing, open sky.
  RoofWorld w;
  EXPECT_EQ(w.roofs.roof_byte(), 255);
  EXPECT_TRUE(w.roofs.open_sky());
}

// ---- Ambient sources ----

qm_assets::AmbientSourceRecord source_record(float x, float y, float z, std::int32_t storey,
                                             std::int32_t unit_x, std::int32_t unit_z) {
  qm_assets::AmbientSourceRecord r;
  r.words[0] = std::bit_cast<std::uint32_t>(x);
  r.words[1] = std::bit_cast<std::uint32_t>(y);
  r.words[2] = std::bit_cast<std::uint32_t>(z);
  r.words[3] = 1;  // smoke
  r.words[8] = std::bit_cast<std::uint32_t>(storey);
  r.words[9] = std::bit_cast<std::uint32_t>(unit_x);
  r.words[10] = std::bit_cast<std::uint32_t>(unit_z);
  return r;
}

TEST(Roofs, VisibleAmbientSourcesLeaveOutThoseTheCutHides) {
  RoofWorld w;
  w.house_a();
  // Region (1, 1) holds units [8, 16) × [8, 16): local (3, 3) is world (11, 11).
  Region& house = w.f.ready(1, 1);
  house.ambient_sources = {source_record(3, 12, 3, 2, 3, 3),      // a chimney on the roof: hidden
                           source_record(3, 1, 3, 0, 3, 3),       // storey 0: never left out
                           source_record(3, 1, 3, -1, 3, 3),      // below the ground
                           source_record(7.5f, 12, 0, 2, 7, 0)};  // (15, 8): off the cut
  const RoofView view = subject_at(11, 11, 0);
  w.frame(view, above(view));
  std::vector<RoofRecord> out{RoofRecord{}};  // cleared first
  visible_ambient_sources(w.f.view(), w.roofs, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].index, 1u);
  EXPECT_EQ(out[1].index, 2u);
  EXPECT_EQ(out[2].index, 3u);
  EXPECT_EQ(out[0].region_x, 1u);
  EXPECT_EQ(out[0].region_y, 1u);
  EXPECT_EQ(out[0].record.words, house.ambient_sources[1].words);
  EXPECT_EQ(out[0].position, (std::array<float, 3>{11, 1, 11}));
  // Hide-all leaves out every source above the subject's storey, storey 0 always stays.
  const RoofView below = subject_at(30, 30, -1);
  w.frame(below, above(below), true);
  visible_ambient_sources(w.f.view(), w.roofs, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].index, 1u);
  EXPECT_EQ(out[1].index, 2u);
}

TEST(Roofs, AmbientPositionsAcrossAPlanetsWrap) {
  ResidentFixture f(RegionGrid{.columns = 4, .rows = 4, .cell = 8, .wraps = true});
  f.home = {0, 1};
  f.ready(3, 0).ambient_sources = {source_record(1, 2, 3, 0, 1, 3)};
  f.ready(1, 2).ambient_sources = {source_record(1, 2, 3, 0, 1, 3)};
  f.ready(2, 1).ambient_sources = {source_record(1, 2, 3, 0, 1, 3)};
  Roofs roofs;
  roofs.reset(f.grid);
  std::vector<RoofRecord> out;
  visible_ambient_sources(f.view(), roofs, out);
  ASSERT_EQ(out.size(), 3u);
  // dx into [−2, 2): column 3 is one west of home, column 2 two west.
  EXPECT_EQ(out[0].position, (std::array<float, 3>{1 + 8, 2, 3 + 8}));  // column 1, row 2
  EXPECT_EQ(out[1].position, (std::array<float, 3>{1 - 16, 2, 3}));     // column 2, row 1
  EXPECT_EQ(out[2].position, (std::array<float, 3>{1 - 8, 2, 3 - 8}));  // column 3, row 0
  f.grid.wraps = false;
  visible_ambient_sources(f.view(), roofs, out);
  EXPECT_EQ(out[1].position, (std::array<float, 3>{1 + 16, 2, 3}));
  EXPECT_EQ(out[2].position, (std::array<float, 3>{1 + 24, 2, 3 - 8}));
}

}  // namespace
}  // namespace qm_render::streaming
