// The light window without a device: its tuning, placement, build scheduling with a stepped
// clock, the application of answers, failed builds and space resets, and the halo gathering
// under the roof cut. Builds are stand-ins unless a case needs a real map.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/threads.hpp"
#include "render/lights/window.hpp"
#include "render/streaming/frame_lists.hpp"
#include "render/tests/log_capture.hpp"

namespace qm_render::lights {
namespace {

using namespace std::chrono_literals;
using Instant = LightWindow::Instant;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr auto kFrame = std::chrono::nanoseconds(16'666'667);  // 60 frames a second
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// ---- Fixtures --------------------------------------------------------------------------------

// A region's tables: one plane of 4 x 4 floors at height 0 and one night source per entry of
// `sources` (tile x, tile z).
std::shared_ptr<const qm_assets::OwnedChunkLights> tables(
    std::vector<std::array<std::int32_t, 2>> sources = {{1, 1}}) {
  auto t = std::make_shared<qm_assets::OwnedChunkLights>();
  t->planes = {0};
  t->elevations.assign(16, 0.0f);
  t->cover.assign(16, 0);
  for (const auto& [x, z] : sources) {
    t->sources.push_back({.tile_x = x,
                          .tile_z = z,
                          .values_16 = {1.0f, 0.5f},
                          .value_24 = 0.25f,
                          .value_28 = 3.0f,
                          .value_32 = 1.0f});
  }
  return t;
}

FrameRegion region(std::uint32_t x, std::uint32_t y, std::uint32_t slot,
                   std::shared_ptr<const qm_assets::OwnedChunkLights> lights = tables()) {
  return {.cell = {x, y},
          .loaded = true,
          .lights = std::move(lights),
          .light_width = 4,
          .light_depth = 4,
          .origin_slot = slot};
}

FrameLists lists_of(std::vector<FrameRegion> regions, std::uint64_t revision = 1) {
  return {.columns = 4,
          .cell = 16,
          .wraps = false,
          .home = {0, 0},
          .regions = std::make_shared<const std::vector<FrameRegion>>(std::move(regions)),
          .resident_revision = revision};
}

// A clock the test steps by hand.
struct SteppedClock {
  Instant now{};
  LightWindow::Clock clock() {
    return [this] { return now; };
  }
};

// A stand-in build that answers at once: one window light per source (at the source's offset),
// and, in tile mode, texel arrays whose first half says how many builds came before.
struct StandIn {
  std::shared_ptr<std::atomic<int>> builds = std::make_shared<std::atomic<int>>(0);
  MapBuild build() const {
    return [builds = builds](std::span<const WindowSource> sources, const MapSettings&,
                             std::array<std::int64_t, 2> tile, bool tiles) {
      TileLightMap map;
      map.window_x = tile[0];
      map.window_z = tile[1];
      map.storeys = 1;
      map.sources = sources.size();
      for (const WindowSource& s : sources) {
        map.lights.push_back({.tile_x = tile[0] + s.ox,
                              .tile_z = tile[1] + s.oz,
                              .position = {static_cast<float>(s.ox) + 0.5f, 2.0f,
                                           static_cast<float>(s.oz) + 0.25f}});
      }
      if (tiles) {
        map.night.assign(std::size_t{4} * 128 * 128 * 4, 0);
        map.fill.assign(map.night.size(), 0);
        map.night[0] = static_cast<std::uint16_t>(builds->load());
      }
      builds->fetch_add(1);
      return map;
    };
  }
};

// A window on a stepped clock with a stand-in build, inline.
struct Rig {
  SteppedClock time;
  StandIn stand_in;
  LightWindow window{time.clock()};
  Rig() { window.set_build(stand_in.build()); }

  WindowWork frame(const FrameLists& lists, std::array<double, 2> viewer = {32, 32},
                   LightMode mode = LightMode::Tile,
                   lighting::SkyKind sky = lighting::SkyKind::Atmospheric) {
    const WindowWork work = window.update(lists, viewer, sky, mode);
    time.now += kFrame;
    return work;
  }
  int builds() const { return stand_in.builds->load(); }
};

// Calls `update` until the build in flight has answered (pool builds), at most a few seconds.
void until_answered(LightWindow& w, const FrameLists& lists, LightMode mode = LightMode::Tile,
                    std::array<double, 2> viewer = {32, 32}) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (w.in_flight() && std::chrono::steady_clock::now() < deadline) {
    w.update(lists, viewer, lighting::SkyKind::Atmospheric, mode);
    if (w.in_flight()) std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(w.in_flight()) << "no answer from the pool";
}

// ---- Tuning ----------------------------------------------------------------------------------

TEST(LightWindow, FillColourToLinear) {
  struct Case {
    const char* text;
    std::array<double, 3> linear;
  };
  const Case cases[] = {
      {"#ffd9a8", {1.0, 0.6939, 0.3916}},
      {"#12", {0.0060, 0, 0}},
      {"#000000", {0, 0, 0}},
      {"#FFffFF", {1, 1, 1}},
      {"#zz8000", {0, 0.2159, 0}},
      {"", {0, 0, 0}},
      {"#", {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::array<double, 3> got = linear_fill_colour(c.text);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(got[k], c.linear[k], 5e-5);
  }
}

TEST(LightWindow, BuiltInTuningsGiveTheSameBuildSettings) {
  const WindowTuning a = window_tuning(NIGHT_TUNINGS[lighting::SkyKind::Atmospheric], true);
  EXPECT_EQ(a.light_radius, 1.0);
  EXPECT_EQ(a.fill_spacing, 4.0);
  EXPECT_NEAR(a.fill[1], 0.6939, 5e-5);
  EXPECT_EQ(window_tuning(NIGHT_TUNINGS[lighting::SkyKind::Airless], true), a);
  EXPECT_NE(window_tuning(NIGHT_TUNINGS[lighting::SkyKind::Atmospheric], false), a);
}

// ---- Placement -------------------------------------------------------------------------------

TEST(LightWindow, WindowStaysWithinTheDeadZone) {
  struct Case {
    const char* name;
    std::array<std::int64_t, 2> tile;
    double x, z, wrap;
    bool stays;
  };
  // A window at (0, 0) is centred on (64, 64).
  const Case cases[] = {
      {"at the centre", {0, 0}, 64, 64, 0, true},
      {"24 tiles east", {0, 0}, 88, 64, 0, true},
      {"24 tiles north-west", {0, 0}, 40, 40, 0, true},
      {"24.5 tiles east", {0, 0}, 88.5, 64, 0, false},
      {"24.5 tiles south", {0, 0}, 64, 88.5, 0, false},
      // A planet 256 tiles round; the window's centre at 250.
      {"across the seam, 11 tiles", {186, 0}, 5, 64, 256, true},
      {"across the seam, 24 tiles", {186, 0}, 18, 64, 256, true},
      {"across the seam, 26 tiles", {186, 0}, 20, 64, 256, false},
      {"the same without wrapping", {186, 0}, 5, 64, 0, false},
      {"a viewer nowhere", {0, 0}, kNaN, 64, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(window_stays(c.tile, c.x, c.z, c.wrap), c.stays);
  }
}

TEST(LightWindow, WindowTileRoundsHalfAwayFromZeroAndSaturates) {
  struct Case {
    const char* name;
    double x, z, wrap;
    std::array<std::int64_t, 2> tile;
  };
  const Case cases[] = {
      {"whole", 100, 10, 0, {36, -54}},
      {"half up", 64.5, 63.5, 0, {1, -1}},
      {"just under half", 64.49, 63.51, 0, {0, 0}},
      {"wrapped into the planet", -10, 64, 256, {182, 0}},
      {"wrapped from a lap round", 256 + 70, 64, 256, {6, 0}},
      {"undefined", kNaN, kNaN, 0, {0, 0}},
      {"past the range", 1e300, -1e300, 0, {kMax, kMin}},
      {"infinite", std::numeric_limits<double>::infinity(), 0, 0, {kMax, -64}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(window_tile_for(c.x, c.z, c.wrap), c.tile);
  }
}

TEST(LightWindow, OnlyLoadedRegionsWithTablesAndSlotsTakePart) {
  FrameRegion installing = region(0, 0, 1);
  installing.loaded = false;
  FrameRegion bare = region(1, 0, 2, nullptr);
  FrameRegion slotless = region(2, 0, 3);
  slotless.origin_slot.reset();
  Rig rig;
  const FrameLists lists = lists_of({installing, bare, slotless});
  EXPECT_TRUE(window_regions(lists).empty());
  for (int i = 0; i < 30; ++i) rig.frame(lists);
  EXPECT_FALSE(rig.window.window_tile());
  EXPECT_EQ(rig.builds(), 0);
  EXPECT_FALSE(rig.window.started());

  // One region that qualifies places the window and builds at once.
  const FrameLists one = lists_of({installing, bare, slotless, region(3, 0, 4)}, 2);
  rig.frame(one, {100.4, 10});
  ASSERT_TRUE(rig.window.window_tile());
  EXPECT_EQ(*rig.window.window_tile(), (std::array<std::int64_t, 2>{36, -54}));
  EXPECT_EQ(rig.builds(), 1);
}

TEST(LightWindow, SourcesCarryEachRegionsOffsetFromTheWindow) {
  FrameLists lists = lists_of({region(0, 0, 1), region(3, 2, 2)});
  const auto regions = window_regions(lists);
  const std::vector<WindowSource> plain = window_sources(lists, regions, {-20, 5});
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].ox, 20);
  EXPECT_EQ(plain[0].oz, -5);
  EXPECT_EQ(plain[1].ox, 68);
  EXPECT_EQ(plain[1].oz, 27);
  EXPECT_EQ(plain[1].width, 4u);
  EXPECT_EQ(plain[1].tables, lists.regions->at(1).lights);
  // On a planet of 64 tiles the region at column 3 lies 16 tiles west of column 0.
  lists.wraps = true;
  const std::vector<WindowSource> wrapped = window_sources(lists, regions, {-20, 5});
  EXPECT_EQ(wrapped[0].ox, 20);
  EXPECT_EQ(wrapped[1].ox, 4);
}

TEST(LightWindow, AWrappingSpaceWithoutWidthPlacesTheWindow) {
  Rig rig;
  FrameLists lists = lists_of({region(0, 0, 1)});
  lists.wraps = true;
  lists.columns = 0;
  rig.frame(lists, {300.5, -7});
  ASSERT_TRUE(rig.window.window_tile());
  EXPECT_EQ(*rig.window.window_tile(), (std::array<std::int64_t, 2>{237, -71}));
  EXPECT_EQ(rig.builds(), 1);
  rig.frame(lists, {300.5, -7});
  EXPECT_EQ(rig.window.window_corner(), (std::array<float, 2>{237, -71}));
  ASSERT_EQ(rig.window.point_sources().size(), 1u);
  // The stand-in's light sits half a tile into the region's corner tile.
  EXPECT_EQ(rig.window.point_sources()[0].scene, (math::Vec3{0.5f, 2, 0.25f}));
}

TEST(LightWindow, ViewerLeavingTheDeadZoneMovesTheWindowAndRebuilds) {
  Rig rig;
  const FrameLists lists = lists_of({region(0, 0, 1)});
  rig.frame(lists, {64, 64});
  rig.frame(lists, {64, 64});
  EXPECT_EQ(rig.builds(), 1);
  rig.frame(lists, {88, 40});  // 24 tiles: stays
  EXPECT_EQ(rig.builds(), 1);
  EXPECT_EQ(rig.window.pending(), Pending::Clean);
  rig.frame(lists, {88.5, 64});
  EXPECT_EQ(rig.builds(), 2);
  EXPECT_EQ(*rig.window.window_tile(), (std::array<std::int64_t, 2>{25, 0}));
}

// ---- Scheduling ------------------------------------------------------------------------------

TEST(LightWindow, AResidentChangeEveryFrameRebuildsEveryOneAndAHalfSeconds) {
  Rig rig;
  std::vector<int> build_frames;
  for (int f = 0; f < 600; ++f) {
    const int before = rig.builds();
    rig.frame(lists_of({region(0, 0, 1)}, static_cast<std::uint64_t>(f + 1)));
    if (rig.builds() != before) build_frames.push_back(f);
  }
  // At once, then 1.5 s after the first change of each burst (the frame after each build).
  EXPECT_EQ(build_frames, (std::vector<int>{0, 91, 182, 273, 364, 455, 546}));
}

TEST(LightWindow, OneChangeRebuildsAQuarterSecondLater) {
  Rig rig;
  for (int f = 0; f < 5; ++f) rig.frame(lists_of({region(0, 0, 1)}, 1));
  ASSERT_EQ(rig.builds(), 1);
  rig.frame(lists_of({region(0, 0, 1), region(1, 0, 2)}, 2));
  EXPECT_EQ(rig.window.pending(), Pending::Debounced);
  std::vector<int> later;
  for (int f = 1; f <= 40; ++f) {
    const int before = rig.builds();
    rig.frame(lists_of({region(0, 0, 1), region(1, 0, 2)}, 2));
    if (rig.builds() != before) later.push_back(f);
  }
  // 15 frames of 16.67 ms make the first quarter second.
  EXPECT_EQ(later, (std::vector<int>{15}));
}

TEST(LightWindow, TuningChangesRebuildOnlyAfterTheFirstBuild) {
  Rig rig;
  // Nothing to place a window on: the tile flag's change starts nothing.
  const FrameLists empty = lists_of({});
  rig.frame(empty, {32, 32}, LightMode::Tile);
  rig.frame(empty, {32, 32}, LightMode::Point);
  EXPECT_EQ(rig.builds(), 0);
  EXPECT_NE(rig.window.pending(), Pending::Immediate);

  const FrameLists lists = lists_of({region(0, 0, 1)});
  rig.frame(lists, {32, 32}, LightMode::Point);
  rig.frame(lists, {32, 32}, LightMode::Point);
  ASSERT_EQ(rig.builds(), 1);
  ASSERT_FALSE(rig.window.in_flight());
  // After the first build, a change starts a build in the same call.
  rig.frame(lists, {32, 32}, LightMode::Tile);
  EXPECT_EQ(rig.builds(), 2);
  EXPECT_TRUE(rig.window.in_flight());
  // With that build in flight, the next change waits for its answer, which the next call
  // drains before it starts the build.
  rig.frame(lists, {32, 32}, LightMode::Point);
  EXPECT_EQ(rig.builds(), 3);
}

TEST(LightWindow, NeverTwoBuildsInFlight) {
  auto pool = qm_engine::JobPool::build(1);
  ASSERT_TRUE(pool);
  SteppedClock time;
  LightWindow w(time.clock());
  w.set_pool(*pool);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> builds = 0;
  w.set_build([&, gate](std::span<const WindowSource>, const MapSettings&,
                        std::array<std::int64_t, 2> tile, bool) {
    ++builds;
    gate.wait();
    TileLightMap map;
    map.window_x = tile[0];
    map.window_z = tile[1];
    return map;
  });
  const FrameLists lists = lists_of({region(0, 0, 1)});
  w.update(lists, {32, 32}, lighting::SkyKind::Atmospheric, LightMode::Point);
  ASSERT_TRUE(w.in_flight());
  // A move, a tuning change and resident changes all wait.
  for (std::uint64_t r = 2; r < 10; ++r) {
    time.now += 1s;
    w.update(lists_of({region(0, 0, 1)}, r), {200, 32}, lighting::SkyKind::Atmospheric,
             r % 2 == 0 ? LightMode::Tile : LightMode::Point);
  }
  EXPECT_EQ(w.builds_started(), 1u);
  EXPECT_EQ(w.pending(), Pending::Immediate);
  release.set_value();
  until_answered(w, lists_of({region(0, 0, 1)}, 9), LightMode::Point);
  // The answer's call started the next build.
  EXPECT_EQ(w.builds_started(), 2u);
  until_answered(w, lists_of({region(0, 0, 1)}, 9), LightMode::Point);
  EXPECT_EQ(builds.load(), 2);
}

TEST(LightWindow, OnlyTheLastOfSeveralWaitingAnswersApplies) {
  Rig rig;
  const FrameLists lists = lists_of({region(0, 0, 1)});
  rig.frame(lists);
  for (const std::int64_t x : {10, 20, 30}) {
    TileLightMap map;
    map.window_x = x;
    map.lights.push_back({.tile_x = x});
    ASSERT_TRUE(rig.window.sender().send({.generation = rig.window.generation(), .map = map}));
  }
  rig.frame(lists);
  ASSERT_TRUE(rig.window.lights_tile());
  EXPECT_EQ((*rig.window.lights_tile())[0], 30);
  ASSERT_EQ(rig.window.window_lights().size(), 1u);
  EXPECT_EQ(rig.window.window_lights()[0].tile_x, 30);
}

// ---- Applying answers ------------------------------------------------------------------------

TEST(LightWindow, TileModeLeavesBothTexturesAndTheUploadedMap) {
  Rig rig;
  const FrameLists lists = lists_of({region(0, 0, 1), region(1, 0, 2)});
  EXPECT_EQ(rig.frame(lists, {64, 64}).textures, nullptr);  // built, answer waiting
  const WindowWork work = rig.frame(lists, {64, 64});
  ASSERT_NE(work.textures, nullptr);
  EXPECT_EQ(work.textures->night.size(), std::size_t{4} * 128 * 128 * 4);
  EXPECT_EQ(work.textures->fill.size(), work.textures->night.size());
  ASSERT_TRUE(rig.window.uploaded());
  EXPECT_EQ(*rig.window.uploaded(), (UploadedMap{.window_x = 0, .window_z = 0, .storeys = 1}));
  EXPECT_EQ(rig.window.window_lights().size(), 2u);
  // The textures are written once.
  EXPECT_EQ(rig.frame(lists, {64, 64}).textures, nullptr);
}

TEST(LightWindow, PointModeKeepsTheTexturesAndBringsLightsOnly) {
  Rig rig;
  const FrameLists lists = lists_of({region(0, 0, 1)});
  rig.frame(lists, {64, 64});
  rig.frame(lists, {64, 64});
  const UploadedMap tiles = *rig.window.uploaded();
  // Point mode: its build brings lights only, for a window that has moved meanwhile.
  rig.frame(lists, {64, 64}, LightMode::Point);
  const WindowWork work = rig.frame(lists, {100, 64}, LightMode::Point);
  EXPECT_EQ(work.textures, nullptr);
  EXPECT_EQ(*rig.window.uploaded(), tiles);
  EXPECT_EQ(*rig.window.lights_tile(), (std::array<std::int64_t, 2>{0, 0}));
  EXPECT_EQ(rig.window.window_corner(), (std::array<float, 2>{0, 0}));
}

TEST(LightWindow, OffModeDrainsNothingButStillPlacesLightsAndGathersHalos) {
  Rig rig;
  auto halo_tables = std::make_shared<qm_assets::OwnedChunkLights>(*tables());
  halo_tables->halos.push_back({.position = {1, 2, 3}});
  FrameLists lists = lists_of({region(0, 0, 1, halo_tables)});
  rig.frame(lists, {64, 64});
  rig.frame(lists, {64, 64});
  ASSERT_EQ(rig.window.point_sources().size(), 1u);
  EXPECT_EQ(rig.window.halos().size(), 1u);

  // Off: an answer stays waiting, nothing is scheduled.
  TileLightMap waiting;
  waiting.window_x = 7;
  ASSERT_TRUE(rig.window.sender().send({.generation = rig.window.generation(), .map = waiting}));
  lists.resident_revision = 2;
  lists.regions = std::make_shared<const std::vector<FrameRegion>>(
      std::vector<FrameRegion>{region(0, 0, 1, halo_tables), region(1, 0, 2, halo_tables)});
  lists.home = {1, 0};  // the scene frame now counts from column 1
  const WindowWork work = rig.frame(lists, {500, 64}, LightMode::Off);
  EXPECT_EQ(rig.builds(), 1);
  EXPECT_EQ(*rig.window.lights_tile(), (std::array<std::int64_t, 2>{0, 0}));
  EXPECT_EQ(rig.window.window_tile(), (std::array<std::int64_t, 2>{0, 0}));
  EXPECT_TRUE(work.halos);
  EXPECT_EQ(rig.window.halos().size(), 2u);
  ASSERT_EQ(rig.window.point_sources().size(), 1u);
  EXPECT_EQ(rig.window.point_sources()[0].scene, (math::Vec3{0.5f - 16, 2, 0.25f}));
  EXPECT_EQ(rig.window.window_corner(), (std::array<float, 2>{-16, 0}));
  // Back in tile mode the waiting answer applies.
  rig.frame(lists, {64, 64});
  EXPECT_EQ((*rig.window.lights_tile())[0], 7);
}

TEST(LightWindow, PlacementUsesTheMapsOwnWindowTile) {
  Rig rig;
  FrameLists lists = lists_of({region(0, 0, 1)});
  lists.home = {2, 1};
  rig.frame(lists, {64, 64});
  TileLightMap map;
  map.window_x = 40;
  map.window_z = -3;
  map.night.assign(std::size_t{4} * 128 * 128 * 4, 0);
  map.fill = map.night;
  map.storeys = 2;
  map.lights.push_back({.position = {1.5f, 3, 2.5f}});
  ASSERT_TRUE(rig.window.sender().send({.generation = rig.window.generation(), .map = map}));
  rig.frame(lists, {64, 64});
  EXPECT_EQ(*rig.window.uploaded(), (UploadedMap{.window_x = 40, .window_z = -3, .storeys = 2}));
  EXPECT_EQ(rig.window.window_corner(), (std::array<float, 2>{8, -19}));
  ASSERT_EQ(rig.window.point_sources().size(), 1u);
  EXPECT_EQ(rig.window.point_sources()[0].scene, (math::Vec3{9.5f, 3, -16.5f}));
}

TEST(LightWindow, AppliedMapIsLogged) {
  testing::LogCapture log("warn,qm_render::lights=debug");
  Rig rig;
  const FrameLists lists = lists_of({region(0, 0, 1, tables({{1, 1}, {2, 2}})), region(1, 0, 2)});
  rig.window.set_build({});  // the real build
  rig.frame(lists, {64, 64});
  rig.frame(lists, {64, 64});
  std::vector<std::string> uploaded;
  for (const std::string& line : log.lines()) {
    if (line.find("light window uploaded") != std::string::npos) uploaded.push_back(line);
  }
  ASSERT_EQ(uploaded.size(), 1u);
  EXPECT_NE(uploaded[0].find("DEBUG"), std::string::npos) << uploaded[0];
  EXPECT_NE(uploaded[0].find("qm_render::lights"), std::string::npos) << uploaded[0];
  EXPECT_NE(uploaded[0].find("sources=3"), std::string::npos) << uploaded[0];
  EXPECT_NE(uploaded[0].find("lights=3"), std::string::npos) << uploaded[0];
  EXPECT_NE(uploaded[0].find("ms="), std::string::npos) << uploaded[0];
}

// ---- Failures and resets ---------------------------------------------------------------------

TEST(LightWindow, AFailedInlineBuildReleasesTheWindow) {
  testing::LogCapture log("error");
  Rig rig;
  bool fail = true;
  rig.window.set_build([&, good = rig.stand_in.build()](
                           std::span<const WindowSource> sources, const MapSettings& settings,
                           std::array<std::int64_t, 2> tile, bool tiles) {
    if (fail) throw std::runtime_error("no room");
    return good(sources, settings, tile, tiles);
  });
  const FrameLists lists = lists_of({region(0, 0, 1)});
  rig.frame(lists);
  EXPECT_TRUE(rig.window.in_flight());
  rig.frame(lists);
  EXPECT_FALSE(rig.window.in_flight());
  EXPECT_FALSE(rig.window.lights_tile());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("qm_render::lights"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("no room"), std::string::npos) << lines[0];

  // The next change rebuilds.
  fail = false;
  rig.frame(lists_of({region(0, 0, 1)}, 2), {40, 32});
  for (int f = 0; f < 20; ++f) rig.frame(lists_of({region(0, 0, 1)}, 2), {40, 32});
  EXPECT_EQ(rig.builds(), 1);
  ASSERT_TRUE(rig.window.lights_tile());
}

TEST(LightWindow, AFailedPooledBuildReleasesTheWindow) {
  testing::LogCapture log("error");
  auto pool = qm_engine::JobPool::build(1);
  ASSERT_TRUE(pool);
  SteppedClock time;
  StandIn stand_in;
  LightWindow w(time.clock());
  w.set_pool(*pool);
  std::atomic<bool> fail = true;
  w.set_build([&, good = stand_in.build()](std::span<const WindowSource> sources,
                                           const MapSettings& settings,
                                           std::array<std::int64_t, 2> tile, bool tiles) {
    if (fail) throw std::runtime_error("no room");
    return good(sources, settings, tile, tiles);
  });
  const FrameLists lists = lists_of({region(0, 0, 1)});
  w.update(lists, {32, 32}, lighting::SkyKind::Atmospheric, LightMode::Tile);
  until_answered(w, lists);
  EXPECT_FALSE(w.lights_tile());
  fail = false;
  // A resident change, a quarter second later, rebuilds.
  w.update(lists_of({region(0, 0, 1)}, 2), {32, 32}, lighting::SkyKind::Atmospheric,
           LightMode::Tile);
  EXPECT_EQ(w.builds_started(), 1u);
  time.now += 250ms;
  w.update(lists_of({region(0, 0, 1)}, 2), {32, 32}, lighting::SkyKind::Atmospheric,
           LightMode::Tile);
  EXPECT_EQ(w.builds_started(), 2u);
  until_answered(w, lists_of({region(0, 0, 1)}, 2));
  EXPECT_TRUE(w.lights_tile());
  // The pool said what happened to the first build.
  bool panicked = false;
  for (const std::string& line : log.lines()) {
    panicked = panicked || line.find("a task panicked") != std::string::npos;
  }
  EXPECT_TRUE(panicked);
}

TEST(LightWindow, AnAnswerForTheLastSpaceIsDroppedAndTheNewSpaceBuilds) {
  auto pool = qm_engine::JobPool::build(1);
  ASSERT_TRUE(pool);
  SteppedClock time;
  StandIn stand_in;
  LightWindow w(time.clock());
  w.set_pool(*pool);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  w.set_build([gate, good = stand_in.build()](std::span<const WindowSource> sources,
                                              const MapSettings& settings,
                                              std::array<std::int64_t, 2> tile, bool tiles) {
    gate.wait();
    return good(sources, settings, tile, tiles);
  });
  auto halo_tables = std::make_shared<qm_assets::OwnedChunkLights>(*tables());
  halo_tables->halos.push_back({.position = {1, 2, 3}});
  const FrameLists old_space = lists_of({region(0, 0, 1, halo_tables)}, 5);
  w.update(old_space, {32, 32}, lighting::SkyKind::Atmospheric, LightMode::Tile);
  ASSERT_TRUE(w.in_flight());
  ASSERT_EQ(w.halos().size(), 1u);
  w.set_uploaded(UploadedMap{.window_x = 1, .window_z = 2, .storeys = 1});
  w.set_window_corner({5, 6});

  w.reset_space();
  EXPECT_TRUE(w.in_flight());
  EXPECT_FALSE(w.window_tile());
  EXPECT_FALSE(w.uploaded());
  EXPECT_FALSE(w.seen_revision());
  EXPECT_FALSE(w.halo_revisions());
  EXPECT_TRUE(w.halos().empty());
  EXPECT_EQ(w.window_corner(), (std::array<float, 2>{0, 0}));
  EXPECT_EQ(w.pending(), Pending::Clean);

  // The new space's revision count starts again; its first frame waits for the old build.
  const FrameLists new_space = lists_of({region(2, 2, 3)}, 1);
  time.now += 1s;
  w.update(new_space, {300, 300}, lighting::SkyKind::Atmospheric, LightMode::Tile);
  EXPECT_EQ(w.builds_started(), 1u);
  EXPECT_EQ(w.halo_revisions(), (std::array<std::uint64_t, 2>{1, 0}));
  release.set_value();
  until_answered(w, new_space, LightMode::Tile, {300, 300});
  // The old answer changed nothing, and the call that drained it started the new build.
  EXPECT_EQ(w.builds_started(), 2u);
  EXPECT_EQ(*w.window_tile(), (std::array<std::int64_t, 2>{236, 236}));
  until_answered(w, new_space, LightMode::Tile, {300, 300});
  ASSERT_TRUE(w.uploaded());
  EXPECT_EQ(w.uploaded()->window_x, 236);
  ASSERT_EQ(w.window_lights().size(), 1u);
  EXPECT_EQ(w.window_lights()[0].tile_x, 236 + (32 - 236));
}

// ---- Halo gathering --------------------------------------------------------------------------

TEST(HaloGathering, RoofCutTable) {
  using streaming::RoofCause;
  using streaming::RoofCut;
  using streaming::RoofUnit;
  struct Case {
    const char* name;
    std::int32_t plane;
    std::optional<RoofCause> cause;  // none: no roof state at all
    std::int64_t cut_level;
    std::int32_t set_kind;
    std::vector<RoofUnit> roofed;
    bool shows;
  };
  // The halo's region is at column 1, row 2 of 16-tile cells; its tile (3, 4) is world (19, 36).
  const Case cases[] = {
      {"ground floor under every roof",
       0,
       RoofCause::AllAbove,
       -5,
       streaming::kNoRoofSet,
       {},
       true},
      {"below the ground", -1, RoofCause::AllAbove, -5, streaming::kNoRoofSet, {}, true},
      {"no roof state", 2, std::nullopt, 0, 0, {}, true},
      {"no cut storey", 2, RoofCause::Nothing, 0, 0, {{19, 36}}, true},
      {"cut at the halo's storey", 2, RoofCause::UnderRoof, 2, 0, {{19, 36}}, true},
      {"cut above the halo", 2, RoofCause::UnderRoof, 3, 0, {{19, 36}}, true},
      {"roofed tile within the reach", 2, RoofCause::UnderRoof, 1, 0, {{20, 37}}, false},
      {"roofed tile on it", 2, RoofCause::NearRoofs, 1, 0, {{19, 36}}, false},
      {"roofed tiles out of reach", 2, RoofCause::UnderRoof, 1, 0, {{21, 36}, {19, 38}}, true},
      {"no roofed set", 2, RoofCause::AllAbove, 1, streaming::kNoRoofSet, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = std::make_shared<qm_assets::OwnedChunkLights>(*tables());
    t->halos.push_back(
        {.position = {3.5f, 6.0f, 4.5f}, .plane = c.plane, .tile_x = 3, .tile_z = 4});
    FrameLists lists = lists_of({region(1, 2, 9, t)});
    if (c.cause) {
      RoofCut cut{.set_kind = c.set_kind,
                  .width = 0,
                  .radius = 1,
                  .subject_level = c.cut_level,
                  .cause = *c.cause};
      for (const RoofUnit& u : c.roofed) cut.hidden.insert(u);
      lists.roof_cut = std::make_shared<const RoofCut>(std::move(cut));
    }
    std::vector<GpuHalo> out;
    gather_halos(lists, window_regions(lists), out);
    EXPECT_EQ(out.size(), c.shows ? 1u : 0u);
  }
}

TEST(HaloGathering, ReachWrapsRoundThePlanetAsTheRoofsDo) {
  // Column 3 of a 64-tile planet: tile 15 is world x 63, beside x 0 across the seam.
  const auto cut_with = [](std::int32_t set_kind) {
    streaming::RoofCut cut{.set_kind = set_kind,
                           .width = 64,
                           .radius = 1,
                           .subject_level = 0,
                           .cause = streaming::RoofCause::UnderRoof};
    cut.hidden.insert({0, 4});
    return std::make_shared<const streaming::RoofCut>(std::move(cut));
  };
  auto t = std::make_shared<qm_assets::OwnedChunkLights>(*tables());
  t->halos.push_back({.plane = 1, .tile_x = 15, .tile_z = 4});
  FrameLists lists = lists_of({region(3, 0, 1, t)});
  lists.wraps = true;
  std::vector<GpuHalo> out;
  lists.roof_cut = cut_with(1);
  gather_halos(lists, window_regions(lists), out);
  EXPECT_TRUE(out.empty());
  lists.roof_cut = cut_with(0);
  gather_halos(lists, window_regions(lists), out);
  EXPECT_EQ(out.size(), 1u);
}

TEST(HaloGathering, RecordsBecomeGpuHalosAtTheirRegionsSlot) {
  const auto halo = [](float x, std::uint32_t mask, std::uint32_t indoors) {
    qm_assets::HaloRecord h{.position = {x, 2.5f, 3.5f}};
    h.words_12 = {std::bit_cast<std::uint32_t>(0.75f), std::bit_cast<std::uint32_t>(1.0f),
                  std::bit_cast<std::uint32_t>(0.5f), std::bit_cast<std::uint32_t>(0.25f), mask};
    h.word_44 = indoors;
    return h;
  };
  auto a = std::make_shared<qm_assets::OwnedChunkLights>(*tables());
  a->halos = {halo(1, 8, 0), halo(2, 0x1F, 1)};
  auto b = std::make_shared<qm_assets::OwnedChunkLights>(*tables());
  b->halos = {halo(3, 1, 0)};
  FrameRegion skipped = region(0, 1, 4, b);
  skipped.loaded = false;
  const FrameLists lists = lists_of({region(0, 0, 11, a), skipped, region(2, 0, 12, b)});
  std::vector<GpuHalo> out{GpuHalo{}};  // replaced, not appended to
  gather_halos(lists, window_regions(lists), out);
  const std::vector<GpuHalo> expected = {
      {.position = {1, 2.5f, 3.5f},
       .origin = 11,
       .colour = {1, 0.5f, 0.25f},
       .size = 0.75f,
       .mask = 8,
       .indoors = 0},
      {.position = {2, 2.5f, 3.5f},
       .origin = 11,
       .colour = {1, 0.5f, 0.25f},
       .size = 0.75f,
       .mask = 0x1F,
       .indoors = 1},
      {.position = {3, 2.5f, 3.5f},
       .origin = 12,
       .colour = {1, 0.5f, 0.25f},
       .size = 0.75f,
       .mask = 1,
       .indoors = 0},
  };
  EXPECT_EQ(out, expected);
}

TEST(HaloGathering, RegatheredOnlyWhenARevisionMoves) {
  Rig rig;
  auto t = std::make_shared<qm_assets::OwnedChunkLights>(*tables());
  t->halos.push_back({.plane = 1, .tile_x = 1, .tile_z = 1});
  FrameLists lists = lists_of({region(0, 0, 1, t)}, 3);
  EXPECT_TRUE(rig.frame(lists).halos);
  EXPECT_FALSE(rig.frame(lists).halos);
  // A cut over the halo hides it once applied.
  streaming::RoofCut cut{.set_kind = 0,
                         .radius = 1,
                         .subject_level = 0,
                         .generation = 4,
                         .cause = streaming::RoofCause::UnderRoof};
  cut.hidden.insert({1, 1});
  lists.roof_cut = std::make_shared<const streaming::RoofCut>(std::move(cut));
  EXPECT_FALSE(rig.frame(lists).halos);  // the roof revision has not moved
  EXPECT_EQ(rig.window.halos().size(), 1u);
  lists.roof_revision = 4;
  EXPECT_TRUE(rig.frame(lists).halos);
  EXPECT_TRUE(rig.window.halos().empty());
}

// ---- The world's lists -----------------------------------------------------------------------

TEST(LightWindow, WorldListsFollowTheDrawnRegions) {
  using namespace streaming;
  const auto lit = [](std::uint32_t slot) {
    Region r;
    auto lights = std::make_shared<RegionLights>();
    lights->tables = *tables();
    lights->width = 4;
    lights->depth = 4;
    r.lights = std::move(lights);
    r.origin_slot =
        scene::Allocation{.first_granule = slot, .granules = 1, .first = slot, .count = 1};
    return r;
  };
  ResidentSlots slots;
  slots.emplace(RegionCell{1, 0}, RegionSlot{RegionSlot::Ready{lit(7)}});
  slots.emplace(RegionCell{0, 1}, RegionSlot{RegionSlot::Ready{Region{}}});
  slots.emplace(RegionCell{0, 0}, RegionSlot{RegionSlot::Failed{"region:x-0000"}});
  const ResidentWorld world{.slots = &slots,
                            .grid = {.columns = 4, .rows = 4, .cell = 16, .wraps = true},
                            .home = {2, 1}};
  Roofs roofs;
  roofs.applied.generation = 3;
  const auto first = frame_lists(nullptr, world, 5, roofs);
  EXPECT_EQ(first->columns, 4u);
  EXPECT_EQ(first->cell, 16u);
  EXPECT_TRUE(first->wraps);
  EXPECT_EQ(first->home, (std::array<std::uint32_t, 2>{2, 1}));
  EXPECT_EQ(first->resident_revision, 5u);
  EXPECT_EQ(first->roof_revision, 3u);
  ASSERT_EQ(first->regions->size(), 2u);
  // Map order: column first, then row.
  const FrameRegion& a = first->regions->at(0);
  EXPECT_EQ(a.cell, (std::array<std::uint32_t, 2>{0, 1}));
  EXPECT_TRUE(a.loaded);
  EXPECT_FALSE(a.lights);
  EXPECT_FALSE(a.origin_slot);
  const FrameRegion& b = first->regions->at(1);
  EXPECT_EQ(b.cell, (std::array<std::uint32_t, 2>{1, 0}));
  EXPECT_EQ(b.lights.get(), &slots.at(RegionCell{1, 0}).ready()->lights->tables);
  EXPECT_EQ(b.light_width, 4u);
  EXPECT_EQ(b.origin_slot, 7u);
  EXPECT_EQ(window_regions(*first).size(), 1u);

  // Nothing moved: the same lists. A new cut: its own copy, the same region list.
  EXPECT_EQ(frame_lists(first, world, 5, roofs), first);
  roofs.applied.generation = 4;
  roofs.applied.subject_level = 2;
  const auto cut = frame_lists(first, world, 5, roofs);
  EXPECT_NE(cut, first);
  EXPECT_EQ(cut->regions, first->regions);
  EXPECT_EQ(cut->roof_cut->subject_level, 2);
  // The origin's move to another home cell: the same regions and cut from a new home.
  ResidentWorld moved = world;
  moved.home = {3, 1};
  const auto home = frame_lists(cut, moved, 5, roofs);
  EXPECT_EQ(home->home, (std::array<std::uint32_t, 2>{3, 1}));
  EXPECT_EQ(home->regions, cut->regions);
  EXPECT_EQ(home->roof_cut, cut->roof_cut);
  // A resident change: a new region list, the same cut.
  slots.erase(RegionCell{0, 1});
  const auto fewer = frame_lists(cut, world, 6, roofs);
  EXPECT_EQ(fewer->roof_cut, cut->roof_cut);
  EXPECT_EQ(fewer->regions->size(), 1u);
  EXPECT_EQ(cut->regions->size(), 2u);
}

}  // namespace
}  // namespace qm_render::lights
