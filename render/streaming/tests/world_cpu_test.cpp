// The streamed world's pure parts: reaches and lighting, framing, the rig's start, the recook
// watch with its jobs, and the spaces a cooked folder holds.
#include "render/streaming/world_cpu.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <thread>

#include "engine/threads.hpp"
#include "render/streaming/tests/world_fixture.hpp"
#include "render/tests/log_capture.hpp"

namespace qm_render::streaming {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using testing::any_line;
using testing::grid_space;
using testing::HandJobs;
using testing::planet;
using testing::TempDir;
using testing::write_file;
using testing::write_grid;

constexpr double kAllTheWay = std::numeric_limits<double>::infinity();
constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------------------------
// WorldReach

TEST(WorldReach, ReachesByTheFormula) {
  Space whole = grid_space();
  whole.whole = true;
  struct Case {
    const char* name;
    Space space;
    double asked;
    Reaches reaches;
  };
  const Case cases[] = {
      {"a whole space reaches everything", whole, 112, {kAllTheWay, kAllTheWay}},
      {"a plain grid keeps the margin beyond", grid_space(), 112, {112, 128}},
      {"a negative reach counts as 0", grid_space(), -5, {0, 16}},
      {"a NaN reach counts as 0", grid_space(), kNotANumber, {0, 16}},
      // half = (4 x 64 - 64) / 2 = 96: keep 95, load 79.
      {"a planet keeps below half its width", planet(4, 64), 100, {79, 95}},
      {"a planet far wider than the reach", planet(64, 64), 100, {100, 116}},
      // half = 0: keep max(-1, 0) = 0.
      {"a planet of one column", planet(1, 64), 10, {0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(space_reaches(c.space, {.asked_reach = c.asked}), c.reaches) << c.name;
  }
}

TEST(WorldReach, LightingAndSceneSettingsOfASpace) {
  Space grid = grid_space();
  grid.view_distance = 300.0f;
  grid.day_length = 30.0f;
  grid.daylight = 0.6f;
  grid.environment = SpaceGround::Void;
  grid.sky = lighting::SkyKind::Airless;
  Space whole = grid;
  whole.whole = true;

  EXPECT_EQ(reach_scale(grid, 112), 1.75f);
  EXPECT_EQ(reach_scale(whole, kAllTheWay), 0.0f);

  const lighting::LightingInput g = lighting_input(grid, 1.75f);
  EXPECT_EQ(g.view_distance, 300.0f);
  EXPECT_EQ(g.day_length, 30.0f);
  EXPECT_EQ(g.daylight, 0.6f);
  EXPECT_TRUE(g.fixed_palette);
  EXPECT_EQ(g.sky, lighting::SkyKind::Airless);
  EXPECT_EQ(g.fog_scale, 1.75f);
  EXPECT_EQ(g.edge_fog_reach, 112.0f);
  const lighting::LightingInput w = lighting_input(whole, 0.0f);
  EXPECT_EQ(w.fog_scale, 1.0f);
  EXPECT_EQ(w.edge_fog_reach, std::nullopt);
  EXPECT_FALSE(lighting_input(grid_space(), 1.0f).fixed_palette);

  SceneSettings base;
  base.render_height = 48.0f;
  const SceneSettings s = space_scene_settings(base, grid, 1.75f);
  EXPECT_EQ(s.render_height, 48.0f);
  EXPECT_EQ(s.area_size, 300.0f);
  EXPECT_EQ(s.light_spread, (std::array<float, 2>{30.0f, 0.6f}));
  EXPECT_EQ(s.environment, (std::pair<SpaceGround, std::uint8_t>{SpaceGround::Void, 1}));
  EXPECT_EQ(s.scale, 1.75f);
  EXPECT_EQ(s.second, 112.0f);
  const SceneSettings sw = space_scene_settings(base, whole, 0.0f);
  EXPECT_EQ(sw.scale, 1.0f);
  EXPECT_EQ(sw.second, std::nullopt);
}

TEST(WorldReach, SpaceHashIsFnv1a) {
  EXPECT_EQ(space_hash(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(space_hash("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(space_hash("foobar"), 0x85944171f73967e8ULL);
}

// ---------------------------------------------------------------------------------------------
// FrameView

TEST(FrameView, BoxCornersInOrderThroughTheTransform) {
  // Scale x by 2, then move by (10, 20, 30).
  const TransformRows rows{2, 0, 0, 10, 0, 1, 0, 20, 0, 0, 1, 30};
  const auto corners = box_corners({0, 1, 2}, {3, 4, 5}, rows);
  const std::array<Point3, 8> expected{{{10, 21, 32},
                                        {16, 21, 32},
                                        {10, 24, 32},
                                        {16, 24, 32},
                                        {10, 21, 35},
                                        {16, 21, 35},
                                        {10, 24, 35},
                                        {16, 24, 35}}};
  EXPECT_EQ(corners, expected);
}

// A grid folder of 64-unit cells for the framing cases.
struct GridFolder {
  TempDir dir;
  qm_cooked::GridSpec recipe{.columns = 2, .rows = 2, .cell = 64};
  GridFolder() { write_grid(dir.path(), recipe); }
  std::shared_ptr<const CookedShared> cooked() const {
    return std::make_shared<const CookedShared>(dir.path(), *qm_assets::Manifest::load(dir.path()));
  }
};

TEST(FrameView, OneCellAroundTheStartOnTheNearestSample) {
  const GridFolder folder;
  const auto& recipe = folder.recipe;
  const Space space = grid_space(recipe);
  struct Case {
    const char* name;
    SpaceStart start;
    double ground_x, ground_z;  // the world sample the ground comes from
  };
  const Case cases[] = {
      {"inside the first cell", {37.3, 20.6, 0}, 37, 21},
      {"halves round away from zero", {10.5, 70.5, 0}, 11, 71},
      {"inside the last cell", {100.2, 90.4, 0}, 100, 90},
      {"beyond the east edge: the border of the edge cell", {400, 20, 0}, 64 + 64, 20},
      {"beyond the west edge", {-30, 20, 0}, 0, 20},
  };
  for (const Case& c : cases) {
    const ViewSpec view = frame_view(*folder.cooked(), space, c.start, 112);
    EXPECT_EQ(view.distance, 48.0f) << c.name;
    EXPECT_EQ(view.height, 32.0f) << c.name;
    EXPECT_EQ(view.period, 120.0f) << c.name;
    EXPECT_EQ(view.far, 704.0f) << c.name;
    EXPECT_EQ(view.centre[0], static_cast<float>(c.start.x)) << c.name;
    EXPECT_EQ(view.centre[2], static_cast<float>(c.start.y)) << c.name;
    EXPECT_FLOAT_EQ(view.centre[1], qm_cooked::grid_height(recipe, c.ground_x, c.ground_z))
        << c.name;
  }
}

TEST(FrameView, AFolderWithoutTheRegionFramesAtSeaLevel) {
  const GridFolder folder;
  const auto& recipe = folder.recipe;
  const auto& dir = folder.dir;
  std::filesystem::remove(dir.path() / "manifest.json");
  const qm_render::testing::LogCapture log;
  const ViewSpec view = frame_view(*folder.cooked(), grid_space(recipe), {5, 5, 0}, 112);
  EXPECT_EQ(view.centre[1], 0.0f);
  EXPECT_EQ(view.distance, 48.0f);
  EXPECT_TRUE(any_line(log,
                       "qm_render::streaming: region:isle-0000 isn't cooked; framing at "
                       "sea level"));
}

TEST(FrameView, WholeSpaceWithoutContentFramesItsArea) {
  Space whole = grid_space();
  whole.whole = true;
  whole.key = "area:gone";
  whole.grid = {.columns = 10, .rows = 6};
  const SpaceStart centre = whole.start_point();  // (4.5, 2.5)
  const ViewSpec at_default = frame_whole(whole, centre, nullptr, {});
  const float d = static_cast<float>(std::hypot(5.0f, 3.0f)) / 0.36397022f;
  EXPECT_EQ(at_default.centre, (Vec3f{4.5f, 0.0f, 2.5f}));
  EXPECT_FLOAT_EQ(at_default.distance, d * 0.76604444f);
  EXPECT_FLOAT_EQ(at_default.height, d * 0.64278758f);
  EXPECT_EQ(at_default.period, 90.0f);
  EXPECT_FLOAT_EQ(at_default.far, 4 * d + 200);

  // Elsewhere: centred on the start; the farthest corner sets the radius.
  const ViewSpec elsewhere = frame_whole(whole, {0, 0, 0}, nullptr, {});
  EXPECT_EQ(elsewhere.centre, (Vec3f{0, 0, 0}));
  EXPECT_FLOAT_EQ(elsewhere.distance, std::hypot(9.5f, 5.5f) / 0.36397022f * 0.76604444f);
  // Another level is another start.
  EXPECT_EQ(frame_whole(whole, {4.5, 2.5, 1}, nullptr, {}).centre, (Vec3f{4.5f, 0, 2.5f}));

  // A small area still frames 4 units.
  whole.grid = {.columns = 1, .rows = 1};
  const ViewSpec small = frame_whole(whole, whole.start_point(), nullptr, {});
  EXPECT_FLOAT_EQ(small.distance, 4.0f / 0.36397022f * 0.76604444f);

  // Through the folder: the asset does not open, so the area alone is framed, with a WARN.
  const qm_render::testing::LogCapture log;
  const CookedShared empty(std::filesystem::path("/nonexistent-cooked"), {});
  EXPECT_EQ(frame_view(empty, whole, whole.start_point(), kAllTheWay).distance, small.distance);
  EXPECT_TRUE(any_line(log, "area:gone isn't cooked; framing the area's size"));
}

// ---------------------------------------------------------------------------------------------
// RigStart

TEST(RigStart, FarPresetOverTheStartCell) {
  Space space = grid_space();  // 64 x 64 units
  const ViewSpec orbit{.far = 700.0f, .centre = {0, 3.5f, 0}};
  const Camera rig = rig_start(space, {10.5, 20.4, 2}, orbit);
  EXPECT_EQ(rig.yaw, std::numbers::pi / 4);
  EXPECT_EQ(rig.target_yaw, std::numbers::pi / 4);
  EXPECT_EQ(rig.pitch, 0.7597627548757708);
  EXPECT_EQ(rig.distance, 27.0 * std::hypot(1.0, 0.95));
  EXPECT_EQ(rig.pitch_min, 0.384);
  EXPECT_EQ(rig.distance_min, 9.0);
  EXPECT_EQ(rig.distance_max, 40.0);
  EXPECT_FALSE(rig.focus_override);
  EXPECT_EQ(rig.columns, 64u);
  EXPECT_EQ(rig.rows, 64u);
  EXPECT_EQ(rig.cell_x, 11);
  EXPECT_EQ(rig.cell_y, 20);
  EXPECT_EQ(rig.level, 2);
  EXPECT_EQ(rig.focus_x, 11.0);
  EXPECT_EQ(rig.focus_height, 3.5);
  EXPECT_EQ(rig.focus_y, 20.0);
  EXPECT_EQ(rig.far, 700.0f);
}

TEST(RigStart, TheStartCellRule) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const SpaceGrid plain{.columns = 10, .rows = 8};
  const SpaceGrid ring{.columns = 10, .rows = 8, .wraps = true};
  struct Case {
    const char* name;
    SpaceGrid grid;
    double x, z;
    std::array<std::int64_t, 2> cell;
  };
  const Case cases[] = {
      {"halves away from zero", plain, 2.5, 3.5, {3, 4}},
      {"a negative half, clamped", plain, -2.5, -0.5, {0, 0}},
      {"beyond the far edges", plain, 12, 9, {9, 7}},
      {"a wrapping grid does not clamp the column", ring, -2.5, 20, {-3, 7}},
      {"nor a large one", ring, 1e300, 1, {kMax, 1}},
      {"a very negative one saturates", ring, -1e300, 1, {kMin, 1}},
      {"NaN is 0", plain, kNotANumber, kNotANumber, {0, 0}},
      {"infinity clamps", plain, kAllTheWay, -kAllTheWay, {9, 0}},
      {"a zero-width grid counts a side as 1", SpaceGrid{.columns = 0, .rows = 0}, 5, -5, {0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rig_cell(c.grid, c.x, c.z), c.cell) << c.name;
  }
}

TEST(RigStart, AZeroWidthSpaceDoesNotFault) {
  Space space = grid_space();
  space.grid = {.columns = 0, .rows = 0};
  Camera rig = rig_start(space, {7, 7, 0}, ViewSpec{});
  EXPECT_EQ(rig.cell_x, 0);
  EXPECT_EQ(rig.cell_y, 0);
  rig.set_focus(3.4, 9.6, 1);  // the same rule follows a point
  EXPECT_EQ(rig.cell_x, 0);
  EXPECT_EQ(rig.cell_y, 0);
}

// ---------------------------------------------------------------------------------------------
// RecookWatch

// A manifest text by hand: the revision first (when given), then the assets (name, hash).
std::string manifest_text(std::optional<std::string> revision,
                          const std::vector<std::pair<std::string, std::string>>& assets,
                          std::string padding = "") {
  std::string out = "{\"format\": 3, ";
  out += padding;
  if (revision) out = "{\"revision\": \"" + *revision + "\", \"format\": 3, " + padding;
  out += "\"assets\": {";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + assets[i].first + "\": {\"kind\": \"mesh\", \"file\": \"m/" + std::to_string(i) +
           ".qmc\", \"hash\": \"" + assets[i].second + "\", \"size\": 1}";
  }
  return out + "}}";
}

// A cooked folder whose manifest the case writes.
struct WatchFolder {
  TempDir dir;
  void write(const std::string& text) const { write_file(dir.path() / "manifest.json", text); }
};

TEST(RecookWatch, ListingHoldsTheFolderAsItIs) {
  const WatchFolder folder;
  const auto& dir = folder.dir;
  const auto write = [&folder](const std::string& text) { folder.write(text); };
  write(manifest_text("r1", {{"b", "2"}, {"a", "1"}}));
  const CookedListing listing = space::list_folder(dir.path());
  EXPECT_EQ(listing.dir, dir.path());
  EXPECT_EQ(listing.revision, "r1");
  EXPECT_EQ(listing.files,
            (std::map<std::string, std::string, std::less<>>{{"a", "1"}, {"b", "2"}}));

  const CookedListing none = space::list_folder(dir.path() / "missing");
  EXPECT_EQ(none.revision, std::nullopt);
  EXPECT_TRUE(none.files.empty());
}

TEST(RecookWatch, ChangesSortedByNameThenKind) {
  const WatchFolder folder;
  const auto& dir = folder.dir;
  const auto write = [&folder](const std::string& text) { folder.write(text); };
  write(manifest_text("r1", {{"a", "1"}, {"c", "3"}, {"d", "4"}}));
  CookedListing listing = space::list_folder(dir.path());
  EXPECT_TRUE(space::folder_changed(listing).empty()) << "nothing changed since the listing";

  write(manifest_text("r2", {{"d", "4"}, {"b", "2"}, {"a", "1x"}}));
  const RecookNotice changes = space::folder_changed(listing);
  EXPECT_EQ(changes,
            (RecookNotice{
                {"a", ChangeKind::Changed}, {"b", ChangeKind::Added}, {"c", ChangeKind::Removed}}));
  EXPECT_EQ(listing.revision, "r2");
  EXPECT_TRUE(space::folder_changed(listing).empty()) << "the listing took the changes in";

  // Removals alone are changes too.
  write(manifest_text("r3", {{"a", "1x"}}));
  EXPECT_EQ(space::folder_changed(listing),
            (RecookNotice{{"b", ChangeKind::Removed}, {"d", ChangeKind::Removed}}));
}

TEST(RecookWatch, TheRevisionDecidesWhetherTheManifestIsRead) {
  const WatchFolder folder;
  const auto& dir = folder.dir;
  const auto write = [&folder](const std::string& text) { folder.write(text); };
  write(manifest_text("r1", {{"a", "1"}}));
  CookedListing listing = space::list_folder(dir.path());

  // The same revision: the rest is not read (here it would not even parse).
  write(manifest_text("r1", {{"a", "2"}}) + "garbage");
  EXPECT_TRUE(space::folder_changed(listing).empty());

  // A new revision over a manifest that does not read: nothing, and the old revision stays,
  // so the next watch tries again.
  write("{\"revision\": \"r2\", \"format\": 3, \"assets\": {");
  EXPECT_TRUE(space::folder_changed(listing).empty());
  EXPECT_EQ(listing.revision, "r1");
  write(manifest_text("r2", {{"a", "2"}}));
  EXPECT_EQ(space::folder_changed(listing), (RecookNotice{{"a", ChangeKind::Changed}}));

  // A revision that cannot be read (the manifest is a folder): nothing, the listing unchanged.
  std::filesystem::remove(dir.path() / "manifest.json");
  std::filesystem::create_directory(dir.path() / "manifest.json");
  EXPECT_TRUE(space::folder_changed(listing).empty());
  EXPECT_EQ(listing.revision, "r2");
  EXPECT_EQ(listing.files.size(), 1u);
}

TEST(RecookWatch, WithoutARevisionNothingIsEverRescanned) {
  const WatchFolder folder;
  const auto& dir = folder.dir;
  const auto write = [&folder](const std::string& text) { folder.write(text); };
  // The revision lies beyond the first 128 bytes: none, and none equals none.
  const std::string padding = "\"note\": \"" + std::string(120, 'x') + "\", ";
  write("{\"format\": 3, " + padding + "\"revision\": \"r1\", \"assets\": {}}");
  CookedListing listing = space::list_folder(dir.path());
  EXPECT_EQ(listing.revision, std::nullopt);
  write("{\"format\": 3, " + padding + "\"revision\": \"r2\", " +
        manifest_text(std::nullopt, {{"a", "1"}}).substr(15));
  EXPECT_TRUE(space::folder_changed(listing).empty());
  EXPECT_TRUE(listing.files.empty());
}

TEST(RecookWatch, ReloadReplacesTheSharedManifestOrKeepsIt) {
  const WatchFolder folder;
  const auto& dir = folder.dir;
  const auto write = [&folder](const std::string& text) { folder.write(text); };
  write(manifest_text("r1", {{"a", "1"}}));
  const CookedShared cooked(dir.path(), *qm_assets::Manifest::load(dir.path()));
  write(manifest_text("r2", {{"b", "1"}}));
  manifest::reload(cooked);
  EXPECT_THAT(cooked.open("a").error().to_string(), HasSubstr("a isn't cooked"));
  EXPECT_THAT(cooked.open("b").error().to_string(), ::testing::Not(HasSubstr("isn't cooked")));

  write("not json");
  const qm_render::testing::LogCapture log;
  manifest::reload(cooked);
  EXPECT_THAT(cooked.open("b").error().to_string(), ::testing::Not(HasSubstr("isn't cooked")));
  EXPECT_TRUE(any_line(log, "WARN qm_render::streaming::load: the recooked manifest won't read: "));
}

TEST(RecookWatch, StartsAreSpacedAndOneAtATime) {
  const WatchFolder folder;
  const auto& dir = folder.dir;
  const auto write = [&folder](const std::string& text) { folder.write(text); };
  write(manifest_text("r1", {{"a", "1"}}));
  const auto t0 = RecookWatch::Clock::time_point{} + 1h;
  RecookWatch watch(space::list_folder(dir.path()), t0);
  auto cooked = std::make_shared<const CookedShared>(dir.path(), qm_assets::Manifest{});
  HandJobs jobs;

  EXPECT_FALSE(watch.start(false, t0 + 1s, jobs.channel.first, cooked)) << "the watch is off";
  EXPECT_FALSE(watch.start(true, t0 + 499ms, jobs.channel.first, cooked)) << "too soon";
  EXPECT_TRUE(watch.start(true, t0 + 500ms, jobs.channel.first, cooked));
  EXPECT_TRUE(watch.in_flight());
  EXPECT_FALSE(watch.start(true, t0 + 2s, jobs.channel.first, cooked)) << "one is out";
  EXPECT_EQ(watch.last_start(), t0 + 500ms);

  // The first watch finds the folder as the listing has it: no notice.
  EXPECT_EQ(jobs.run(), 1);
  EXPECT_FALSE(watch.in_flight());
  EXPECT_EQ(watch.notices().try_recv().error(), qm::RecvError::Empty);

  // A recook: the job reloads the shared manifest and sends the changes.
  write(manifest_text("r2", {{"a", "2"}, {"z", "1"}}));
  EXPECT_TRUE(watch.start(true, t0 + 2s, jobs.channel.first, cooked));
  EXPECT_EQ(jobs.run(), 1);
  EXPECT_EQ(watch.notices().try_recv(),
            (RecookNotice{{"a", ChangeKind::Changed}, {"z", ChangeKind::Added}}));
  EXPECT_THAT(cooked->open("z").error().to_string(), ::testing::Not(HasSubstr("isn't cooked")));
  EXPECT_FALSE(watch.in_flight());

  // A stopped thread: the start fails quietly, clears the flag and still counts for spacing.
  HandJobs stopped_jobs;
  const auto stopped = stopped_jobs.channel.first;
  { auto gone = std::move(stopped_jobs.channel.second); }
  const qm_render::testing::LogCapture log;
  EXPECT_FALSE(watch.start(true, t0 + 3s, stopped, cooked));
  EXPECT_FALSE(watch.in_flight());
  EXPECT_EQ(watch.last_start(), t0 + 3s);
  EXPECT_FALSE(watch.start(true, t0 + 3s + 499ms, stopped, cooked));
  EXPECT_EQ(watch.last_start(), t0 + 3s);
  EXPECT_TRUE(log.lines().empty());
}

TEST(RecookWatch, AManifestThatWontReloadStillNotifies) {
  const WatchFolder folder;
  const auto& dir = folder.dir;
  const auto write = [&folder](const std::string& text) { folder.write(text); };
  write(manifest_text("r1", {{"a", "1"}}));
  RecookWatch watch(space::list_folder(dir.path()), {});
  // The shared record reads another folder, whose manifest is broken.
  const std::filesystem::path other = dir.path() / "other";
  std::filesystem::create_directories(other);
  write_file(other / "manifest.json", "{broken");
  auto cooked = std::make_shared<const CookedShared>(other, qm_assets::Manifest{});
  HandJobs jobs;
  write(manifest_text("r2", {}));
  const qm_render::testing::LogCapture log;
  ASSERT_TRUE(watch.start(true, RecookWatch::Clock::time_point{} + 1s, jobs.channel.first, cooked));
  jobs.run();
  EXPECT_EQ(watch.notices().try_recv(), (RecookNotice{{"a", ChangeKind::Removed}}));
  EXPECT_TRUE(any_line(log, "the recooked manifest won't read"));
  EXPECT_FALSE(watch.in_flight());
}

// Region jobs through the engine's real "streaming" thread.
struct RegionJobs : ::testing::Test {
  TempDir dir;
  void SetUp() override { write_grid(dir.path()); }
  RegionJob job(const qm::Sender<RegionLoad>& results, std::uint32_t x, std::uint32_t y) const {
    auto cooked =
        std::make_shared<const CookedShared>(dir.path(), *qm_assets::Manifest::load(dir.path()));
    return RegionJob{
        .results = results,
        .source = std::make_shared<const RegionSource>(
            RegionSource{.whole = false, .name = "isle", .cooked = cooked}),
        .cache = std::make_shared<const ContainerCache>(),
        .request = {.space = std::make_shared<const std::string>("isle"), .x = x, .y = y},
    };
  }
};

TEST_F(RegionJobs, RunInSendOrderOnTheStreamingThread) {
  auto threads = qm_engine::EngineThreads::start(2, std::nullopt, std::nullopt);
  ASSERT_TRUE(threads);
  auto [results, received] = qm::channel<RegionLoad>();
  const std::pair<std::uint32_t, std::uint32_t> cells[] = {{2, 1}, {0, 0}, {3, 3}, {9, 9}};
  for (const auto& [x, y] : cells) send_region_job(threads->streaming(), job(results, x, y));
  for (const auto& [x, y] : cells) {
    auto load = received.recv();
    ASSERT_TRUE(load);
    EXPECT_EQ(load->request.cell(), (RegionCell{x, y}));
    if (x < 4) {
      ASSERT_TRUE(load->body) << load->body.error().to_string();
      EXPECT_EQ(load->body->key, fmt::format("region:isle-{:02}{:02}", x, y));
    } else {
      EXPECT_EQ(load->body.error().to_string(), "region:isle-0909 isn't cooked");
    }
  }
  threads->shutdown();
}

TEST_F(RegionJobs, AStoppedThreadOrAGoneWorld) {
  auto threads = qm_engine::EngineThreads::start(2, std::nullopt, std::nullopt);
  ASSERT_TRUE(threads);
  const qm_engine::StreamingSender sender = threads->streaming();
  auto [results, received] = qm::channel<RegionLoad>();
  {
    // A load finishing after the world is gone is dropped without a word.
    const qm_render::testing::LogCapture log;
    auto [late, gone] = qm::channel<RegionLoad>();
    { auto dropped = std::move(gone); }
    send_region_job(sender, job(late, 1, 1));
    send_region_job(sender, job(results, 0, 0));  // a marker: the late job ran before it
    ASSERT_TRUE(received.recv());
    EXPECT_TRUE(log.lines().empty());
  }
  threads->shutdown();
  const qm_render::testing::LogCapture log;
  RegionJob refused = job(results, 1, 1);
  const std::weak_ptr<const RegionSource> source = refused.source;
  send_region_job(sender, std::move(refused));
  send_region_job(sender, job(results, 2, 2));
  EXPECT_TRUE(source.expired()) << "the returned job is dropped with its captures";
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("ERROR qm_render::streaming::world: the streaming thread has "
                                  "stopped; no more regions load"));
  EXPECT_EQ(received.try_recv().error(), qm::RecvError::Empty);
}

// ---------------------------------------------------------------------------------------------
// FindSpaces

TEST(FindSpaces, AGridFolderIsOneSpace) {
  TempDir dir;
  const qm_cooked::GridSpec recipe{.key = "isle", .columns = 3, .rows = 2, .cell = 16};
  write_grid(dir.path(), recipe);
  const auto spaces = space::find_spaces(dir.path());
  ASSERT_EQ(spaces.size(), 1u);
  const Space& s = spaces[0];
  EXPECT_EQ(s, grid_space(recipe));
  EXPECT_EQ(s.grid, (SpaceGrid{.columns = 48, .rows = 32, .wraps = false}));
  EXPECT_EQ(s.regions, (RegionGrid{.columns = 3, .rows = 2, .cell = 16}));
  EXPECT_EQ(s.start, std::nullopt);
  EXPECT_EQ(s.level, 0);
  EXPECT_FALSE(s.whole);
  EXPECT_EQ(s.sea, nullptr);
  EXPECT_EQ(s.view_distance, std::nullopt);
  EXPECT_EQ(s.day_length, 60.0f);
  EXPECT_EQ(s.daylight, 0.7f);
  EXPECT_EQ(s.environment, SpaceGround::PlanetaryFlat);
  EXPECT_EQ(s.sky, lighting::SkyKind::Atmospheric);
}

TEST(FindSpaces, OtherNamesMakeNoneAndASpaceWithoutARegionThatReadsIsLeftOut) {
  TempDir dir;
  qm_cooked::CookedFolder folder =
      qm_cooked::grid_cooked_folder({.key = "isle", .columns = 1, .rows = 1});
  const qm_cooked::Bytes region = folder.assets[0].bytes;
  for (const char* name : {"region:0_0", "region:isle-000", "region:isle-00000", "region:-0000",
                           "region:isle-0a00", "region:isle-+100", "mesh:isle-0000"}) {
    folder.assets.push_back({.name = name, .kind = "region", .bytes = region});
  }
  // A space none of whose regions reads.
  folder.assets.push_back({.name = "region:fen-0000", .kind = "region", .bytes = {std::byte{1}}});
  folder.assets.push_back({.name = "region:fen-0001", .kind = "region", .bytes = {std::byte{2}}});
  qm_cooked::write_cooked_folder(dir.path(), folder);
  const qm_render::testing::LogCapture log;
  const auto spaces = space::find_spaces(dir.path());
  ASSERT_EQ(spaces.size(), 1u);
  EXPECT_EQ(spaces[0].name, "isle");
  EXPECT_EQ(spaces[0].regions, (RegionGrid{.columns = 1, .rows = 1, .cell = 16}));
  // The first region's fault names the space's absence.
  EXPECT_EQ(log.lines(), std::vector<std::string>{fmt::format(
                             "WARN qm_render::streaming: region:fen-0000: {}: shorter than a "
                             "header; leaving space fen out",
                             (dir.path() / "region-fen-0000.qmc").string())});
}

// One damaged region must not hide its space, whichever it is: the cell size comes from the
// first region that reads, and the damaged one is left for the world to fail like any other.
TEST(FindSpaces, ADamagedFirstRegionLeavesTheSpaceFound) {
  struct Damage {
    const char* name;
    std::function<void(const fs::path& file)> apply;
  };
  const Damage damages[] = {
      {"truncated", [](const fs::path& file) { fs::resize_file(file, 100); }},
      {"a FIFO",
       [](const fs::path& file) {
         fs::remove(file);
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       }},
      {"sparse, 64 GiB",
       [](const fs::path& file) { fs::resize_file(file, std::uint64_t{64} << 30); }},
  };
  for (const Damage& damage : damages) {
    TempDir dir;
    const qm_cooked::GridSpec recipe{.key = "isle", .columns = 3, .rows = 2, .cell = 16};
    write_grid(dir.path(), recipe);
    damage.apply(dir.path() / "region-isle-0000.qmc");
    const qm_render::testing::LogCapture log;
    const auto spaces = space::find_spaces(dir.path());
    ASSERT_EQ(spaces.size(), 1u) << damage.name;
    EXPECT_EQ(spaces[0], grid_space(recipe)) << damage.name;
    EXPECT_EQ(log.lines(), std::vector<std::string>{}) << damage.name;
  }
}

}  // namespace
}  // namespace qm_render::streaming
