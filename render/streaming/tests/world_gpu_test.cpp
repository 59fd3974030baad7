// The streamed world on the shared llvmpipe device: construction and its failures, space entry,
// the region jobs it sends, reloading a recooked region and the recook watch. Scenes are the
// recording double unless a case needs the real one (they compile slowly on llvmpipe).
#include "render/streaming/world.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "engine/threads.hpp"
#include "render/lights/water.hpp"
#include "render/scene/gpu_scene.hpp"
#include "render/scene/tests/scene_fixture.hpp"
#include "render/space_picker.hpp"
#include "render/streaming/tests/load_fixture.hpp"
#include "render/streaming/tests/world_fixture.hpp"
#include "render/tests/log_capture.hpp"
#include "render/tests/render_gpu.hpp"
#include "render/tests/support/doubles.hpp"

namespace qm_render::streaming {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using qm_render::testing::LogCapture;
using qm_render::testing::RecordingScene;
using testing::any_line;
using testing::grid_space;
using testing::HandJobs;
using testing::planet;
using testing::TempDir;
using testing::write_grid;

// Every case runs on the shared llvmpipe device from the base fixture, and the world's streaming
// sender is the hand-run channel in `jobs`, so a test decides when queued region jobs run and
// counts them with `jobs.run()`.
class WorldTest : public qm_render::testing::RenderGpuTest {
 protected:
  void SetUp() override {
    qm_render::testing::RenderGpuTest::SetUp();
    // The default grid recipe is cooked into the temporary folder after the base set-up, so each
    // `create` that takes the default folder finds a cooked "isle" manifest and regions.
    write_grid(dir.path());
  }

  // A world on the recording scene; the settings the scene was made with are kept.
  std::expected<LoadedContent, CookedError> create(const SpaceChoice& choice, double reach = 112,
                                                   const std::filesystem::path* folder = nullptr) {
    // A null `folder` means the fixture's folder. The scene factory only records the settings and
    // hands back a `RecordingScene`, so `scene_settings` stays empty exactly when
    // `StreamedWorld::create` failed before it asked for a scene.
    return StreamedWorld::create(
        device_, queue_, folder ? *folder : dir.path(), choice, SceneSettings{}, reach,
        jobs.channel.first,
        [this](qm_gpu::Device&, qm_gpu::Queue&,
               const SceneSettings& s) -> std::expected<std::unique_ptr<Scene>, CookedError> {
          // Kept so tests can check the lighting scale and reach the world derived for the scene.
          scene_settings = s;
          return std::make_unique<RecordingScene>();
        });
  }
  // The reference `dynamic_cast` throws `std::bad_cast` if the content's world is some other
  // `World`, which fails the test instead of reading a wrong object.
  static StreamedWorld& world_of(LoadedContent& content) {
    return dynamic_cast<StreamedWorld&>(*content.world);
  }

  // Owns the folder the grid is cooked into for the life of one test.
  TempDir dir;
  HandJobs jobs;
  // Empty until the factory in `create` runs; a test that expects a failure before scene creation
  // checks it is still empty.
  std::optional<SceneSettings> scene_settings;
};

// ---------------------------------------------------------------------------------------------
// Construction

TEST_F(WorldTest, CreateFailures) {
  // A manifest that is not JSON, in its own subfolder, so the last case fails on reading rather
  // than on a missing file.
  std::filesystem::create_directories(dir.path() / "broken");
  capture::testing::write_file(dir.path() / "broken" / "manifest.json", "{not json");
  const std::filesystem::path broken = dir.path() / "broken";
  struct Case {
    const char* name;
    SpaceChoice choice;
    const std::filesystem::path* folder;
    std::string error;
  };
  // With an empty list, index 0 is already out of range. With two spaces, index 2 is one past the
  // end. Both are reported as an uncooked space, not as a crash.
  const Case cases[] = {
      {"an empty list", {}, nullptr, "space 0 isn't cooked; run qm-cooker cook --all"},
      {"an index equal to the length",
       {.spaces = {grid_space(), grid_space()}, .index = 2},
       nullptr,
       "space 2 isn't cooked; run qm-cooker cook --all"},
      {"a manifest that does not read", {.spaces = {grid_space()}}, &broken, "manifest.json"},
  };
  for (const Case& c : cases) {
    auto made = create(c.choice, 112, c.folder);
    ASSERT_FALSE(made) << c.name;
    EXPECT_THAT(made.error().to_string(), HasSubstr(c.error)) << c.name;
    // Each of these failures has to happen before the scene factory is called.
    EXPECT_FALSE(scene_settings) << c.name << ": no scene was made";
  }

  // A scene that fails: its error, and nothing queued or left running.
  {
    std::weak_ptr<std::atomic<std::uint64_t>> counter;
    auto made = StreamedWorld::create(
        device_, queue_, dir.path(), {.spaces = {grid_space()}}, SceneSettings{}, 112,
        jobs.channel.first,
        [](qm_gpu::Device&, qm_gpu::Queue&,
           const SceneSettings&) -> std::expected<std::unique_ptr<Scene>, CookedError> {
          // The factory's own error is passed through unchanged as the result of `create`.
          return std::unexpected(CookedError{CookedError::NotCooked{"shader:scene"}});
        });
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().to_string(), "shader:scene isn't cooked; run qm-cooker cook --all");
    // A failed creation leaves nothing on the job channel: not even an empty entry, since `run`
    // counts those too.
    EXPECT_EQ(jobs.run(), 0);
  }

  // A device without BC textures.
  recreate(qm_gpu::Features{qm_gpu::Feature::TextureCompressionBc});
  // After `recreate`, creation fails with the `NoBc` alternative rather than a text error, and
  // again before any scene is asked for.
  auto made = create({.spaces = {grid_space()}});
  ASSERT_FALSE(made);
  EXPECT_TRUE(std::holds_alternative<CookedError::NoBc>(made.error().value));
  EXPECT_FALSE(scene_settings);
}

TEST_F(WorldTest, AFolderWithoutAManifestStillBuilds) {
  const std::filesystem::path empty = dir.path() / "empty";
  std::filesystem::create_directories(empty);
  const LogCapture log;
  // `empty` has no manifest, yet creation succeeds. The first region cannot be read, so the view
  // height falls back to sea level, 0, and a line is logged.
  auto made = create({.start = SpaceStart{}, .spaces = {grid_space()}}, 112, &empty);
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(made->view.centre[1], 0.0f);
  EXPECT_TRUE(any_line(log, "region:isle-0000 isn't cooked; framing at sea level"));
}

TEST_F(WorldTest, ConstructionOfAGridSpace) {
  // Four columns and four rows of 16-unit cells, so the grid is 64 by 64 and the start lies in
  // region (20.2 / 16, 37.6 / 16) = (1, 2), as `home` checks below.
  const Space isle = grid_space();  // 4 x 4 cells of 16
  const Space other = grid_space({.key = "moor"});
  const LogCapture log("info");
  auto made = create(
      {.start = SpaceStart{.x = 20.2, .y = 37.6, .level = 1}, .spaces = {other, isle}, .index = 1});
  ASSERT_TRUE(made) << made.error().to_string();
  // No region is asked for at construction.
  EXPECT_EQ(jobs.run(), 0);

  // The scene's settings carry the space's lighting.
  ASSERT_TRUE(scene_settings);
  // The scale is the load reach over 64: 112 / 64 = 1.75. The planet case agrees, with 79 / 64.
  EXPECT_EQ(scene_settings->scale, 1.75f);
  EXPECT_EQ(scene_settings->second, 112.0f);
  EXPECT_EQ(scene_settings->light_spread, (std::array<float, 2>{60.0f, 0.7f}));

  // The first view frames one cell round the start on the ramp's nearest sample.
  EXPECT_EQ(made->view.distance, 12.0f);
  EXPECT_EQ(made->view.height, 8.0f);
  // The keep reach is the load reach plus the 16 margin: 112 + 16 = 128. The far plane expected
  // here is four times that, 512.
  EXPECT_EQ(made->view.far, (112.0f + 16.0f) * 4.0f);
  // The start (20.2, 37.6) rounds to sample (20, 38). The view height is the cooked grid's height
  // there, and the rig carries the same rounded cell.
  EXPECT_FLOAT_EQ(made->view.centre[1], qm_cooked::grid_height({}, 20, 38));
  ASSERT_TRUE(made->rig);
  EXPECT_EQ(made->rig->cell_x, 20);
  EXPECT_EQ(made->rig->cell_y, 38);
  EXPECT_EQ(made->rig->level, 1);
  EXPECT_EQ(made->rig->far, made->view.far);
  EXPECT_EQ(made->spaces, (std::vector<Space>{other, isle}));
  ASSERT_TRUE(made->scene);

  StreamedWorld& world = world_of(*made);
  // A fresh world is generation 0. Each `enter` adds one, as `EnteringASpace` checks.
  EXPECT_EQ(world.tracker().generation, 0u);
  EXPECT_EQ(world.tracker().load_reach, 112.0);
  EXPECT_EQ(world.tracker().keep_reach, 128.0);
  EXPECT_EQ(*world.tracker().space, "isle");
  EXPECT_EQ(world.home(), (RegionCell{1, 2}));
  EXPECT_EQ(world.reach_scale(), 1.75f);
  EXPECT_EQ(world.change_counter(), 1u);
  EXPECT_EQ(world.space_hash(), space_hash("isle"));
  EXPECT_TRUE(world.enter_time());
  // 8388608 is 8 MiB, the upload budget a default world starts with.
  EXPECT_EQ(world.upload_budget(), 8388608u);
  EXPECT_FALSE(world.settings().watch);
  EXPECT_EQ(world.settings().reach_margin, 16.0);
  EXPECT_EQ(world.source()->name, "isle");
  EXPECT_FALSE(world.source()->whole);
  const ResidencyReport& report = world.residency();
  EXPECT_EQ(report.space, "isle");
  EXPECT_EQ(report.reach, 112.0);
  EXPECT_EQ(report.origin, (std::array<std::uint32_t, 2>{1, 2}));
  EXPECT_EQ(report.x, 20.2);
  EXPECT_EQ(report.y, 37.6);
  EXPECT_TRUE(any_line(log,
                       "INFO qm_render::streaming: streamed space space=isle columns=4 "
                       "rows=4 load_reach=112 environment=planetary-flat sky=Atmospheric"));
}

// The planet is 4 regions of 64, so 256 wide, and half its width is 128. An asked reach of 100
// comes out as a load reach of 79 and a keep reach of 79 + 16 = 95, and a warning records both
// values.
TEST_F(WorldTest, APlanetClampsTheReach) {
  const LogCapture log;
  auto made = create({.spaces = {planet(4, 64)}}, 100);
  ASSERT_TRUE(made) << made.error().to_string();
  StreamedWorld& world = world_of(*made);
  EXPECT_EQ(world.tracker().keep_reach, 95.0);
  EXPECT_EQ(world.tracker().load_reach, 79.0);
  EXPECT_EQ(world.residency().reach, 79.0);
  EXPECT_EQ(scene_settings->scale, 79.0f / 64.0f);
  EXPECT_EQ(scene_settings->second, 79.0f);
  EXPECT_TRUE(any_line(log,
                       "WARN qm_render::streaming::world: the load reach is clamped below "
                       "half the planet's width asked=100 reach=79 space=ring"));
}

// A whole space has an infinite load reach. Its reach scale is 0, the scene gets scale 1, and no
// second reach is set.
TEST_F(WorldTest, AWholeSpaceReachesEverything) {
  Space whole = grid_space();
  whole.whole = true;
  whole.key = "area:none";
  auto made = create({.spaces = {whole}});
  ASSERT_TRUE(made) << made.error().to_string();
  StreamedWorld& world = world_of(*made);
  EXPECT_EQ(world.tracker().load_reach, std::numeric_limits<double>::infinity());
  EXPECT_EQ(world.reach_scale(), 0.0f);
  EXPECT_EQ(scene_settings->scale, 1.0f);
  EXPECT_EQ(scene_settings->second, std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Space entry

TEST_F(WorldTest, EnteringASpace) {
  auto made = create({.spaces = {grid_space()}});
  ASSERT_TRUE(made);
  StreamedWorld& world = world_of(*made);
  auto& scene = dynamic_cast<RecordingScene&>(*made->scene);
  const auto old_source = world.source();
  // A tracked cell is planted so the test can see `enter` clear the tracker.
  world.tracker().cells.emplace(RegionCell{1, 1}, CellState::Loaded);

  Space moor = grid_space({.key = "moor"});
  moor.sky = lighting::SkyKind::Airless;
  moor.environment = SpaceGround::Void;
  moor.day_length = 12.0f;
  // A cached day pair is set so `enter` relights at that hour. The comparison below samples moor's
  // input at the same (0.3, 0.6).
  scene.lighting_state.cached = std::array<double, 2>{0.3, 0.6};
  const lighting::DaySample before = scene.lighting_state.day;

  const LogCapture log("info");
  const EnteredSpace entered = world.enter(scene, moor, {.x = 40, .y = 8, .level = 0});
  EXPECT_EQ(world.tracker().generation, 1u);
  EXPECT_TRUE(world.tracker().cells.empty());
  EXPECT_EQ(*world.tracker().space, "moor");
  EXPECT_NE(world.source(), old_source);
  EXPECT_EQ(world.source()->name, "moor");
  // The new source has moor's name but shares the cooked data of the old one, since both spaces
  // come from the same folder.
  EXPECT_EQ(world.source()->cooked, old_source->cooked);
  EXPECT_EQ(world.change_counter(), 2u);
  EXPECT_EQ(world.residency().space, "moor");
  // The start (40, 8) lies in region (40 / 16, 8 / 16) = (2, 0). That is why the missing region is
  // named `moor-0200`.
  EXPECT_EQ(world.home(), (RegionCell{2, 0}));
  EXPECT_TRUE(any_line(log,
                       "INFO qm_render::streaming::world: entering space space=moor x=40 "
                       "y=8"));
  // moor is not cooked here: the view frames at sea level.
  EXPECT_TRUE(any_line(log, "region:moor-0200 isn't cooked; framing at sea level"));
  EXPECT_EQ(entered.view.centre, (Vec3f{40, 0, 8}));
  EXPECT_EQ(entered.rig.cell_x, 40);
  EXPECT_EQ(entered.rig.cell_y, 8);

  // Relit with moor's input at the last sampled hour.
  const lighting::LightingInput input = lighting_input(moor, world.reach_scale());
  EXPECT_EQ(scene.lighting_state.input.sky, lighting::SkyKind::Airless);
  EXPECT_TRUE(scene.lighting_state.input.fixed_palette);
  EXPECT_EQ(scene.lighting_state.input.day_length, 12.0f);
  EXPECT_EQ(scene.lighting_state.ground, SpaceGround::Void);
  const lighting::DaySample expected = lighting::sample(input, 0.3, 0.6);
  EXPECT_EQ(scene.lighting_state.day.look, expected.look);
  EXPECT_EQ(scene.lighting_state.day.key_colour, expected.key_colour);
  EXPECT_NE(scene.lighting_state.day.look, before.look);

  // Without a sampled pair the next frame samples: the day stays.
  scene.lighting_state.cached.reset();
  const lighting::DaySample kept = scene.lighting_state.day;
  world.enter(scene, grid_space(), grid_space().start_point());
  EXPECT_EQ(scene.lighting_state.day.look, kept.look);
  EXPECT_EQ(scene.lighting_state.day.key_colour, kept.key_colour);
  EXPECT_EQ(world.tracker().generation, 2u);
}

TEST_F(WorldTest, TheGpuSceneTakesTheSeaAndForgetsTheLastSpace) {
  // One real scene (its pipelines compile slowly on llvmpipe).
  auto chart = std::make_shared<const lights::SeaChart>(
      lights::SeaChart{.bytes = std::vector<std::uint8_t>(16, 200),
                       .width = 4,
                       .height = 4,
                       .tiles_per_sample = 16});
  Space coast = grid_space();
  coast.sea = chart;
  Space inland = grid_space({.key = "moor"});
  auto made = StreamedWorld::create(
      device_, queue_, dir.path(), {.spaces = {coast}}, qm_render::testing::fixture_settings(), 112,
      jobs.channel.first,
      [this](qm_gpu::Device& device, qm_gpu::Queue& queue,
             const SceneSettings& settings) -> std::expected<std::unique_ptr<Scene>, CookedError> {
        auto scene = GpuScene::create(device, queue, settings, adapter_.info().backend,
                                      qm_render::testing::fixture_tables());
        if (!scene) return std::unexpected(std::move(scene.error()));
        return std::unique_ptr<Scene>(std::move(*scene));
      });
  ASSERT_TRUE(made) << made.error().to_string();
  GpuScene* scene = made->scene->gpu_scene();
  ASSERT_NE(scene, nullptr);
  // Creating the world only queues the sea; it is applied by the next water preparation.
  EXPECT_TRUE(scene->water().sea_pending());
  // The next preparation builds the sea.
  scene->water().prepare(device_, queue_, scene->stores(), scene->water_sheets(),
                         lights::WaterView{.size = {64, 64}}, scene->lighting().day);
  ASSERT_TRUE(scene->water().sea_applied());
  const std::uint64_t changes = scene->water().change_count();

  // The same chart and grid: the water is left as it is.
  scene->remembered_camera() = std::array<double, 3>{1, 2, 3};
  world_of(*made).enter(*scene, coast, coast.start_point());
  // Entering with the same chart and grid adds no water change.
  EXPECT_EQ(scene->water().change_count(), changes);
  EXPECT_EQ(scene->remembered_camera(), std::nullopt) << "the views are forgotten";
  EXPECT_EQ(scene->remembered_shadow_view(), std::nullopt);

  // A space without a sea drops it.
  world_of(*made).enter(*scene, inland, inland.start_point());
  // Dropping the sea counts as exactly one change.
  EXPECT_EQ(scene->water().change_count(), changes + 1);
  EXPECT_FALSE(scene->water().sea_pending());
  EXPECT_FALSE(scene->water().sea_applied());
  // The edge fog reach follows the world's load reach of 112.
  EXPECT_EQ(scene->lighting().input.edge_fog_reach, 112.0f);
}

TEST_F(WorldTest, ThroughThePickerTheRendererTakesTheNewViewAndRig) {
  const Space isle = grid_space();
  const Space moor = grid_space({.key = "moor"});
  auto made = create({.spaces = {isle, moor}});
  ASSERT_TRUE(made);
  // The picker is driven as a user would drive it: open it, step to the second space, confirm.
  // Confirming re-enters through the content, so the view and rig are replaced.
  SpacePicker picker{.spaces = made->spaces};
  picker.toggle();
  picker.move(1);
  picker.confirm(&*made);
  EXPECT_EQ(picker.selected, 1u);
  // Moor has no start here, so the centre of its 64-unit grid is used, (31.5, 31.5). The rig cell
  // rounds that to (32, 32).
  EXPECT_EQ(made->view.centre, (Vec3f{31.5f, 0, 31.5f}));  // moor's centre, at sea level
  ASSERT_TRUE(made->rig);
  EXPECT_EQ(made->rig->cell_x, 32);
  EXPECT_EQ(made->rig->cell_y, 32);
  EXPECT_EQ(world_of(*made).residency().space, "moor");
}

TEST_F(WorldTest, WithoutTheGpuSceneNothingIsWrittenAndNothingIsFound) {
  auto made = create({.spaces = {grid_space()}});
  ASSERT_TRUE(made);
  StreamedWorld& world = world_of(*made);
  auto& scene = dynamic_cast<RecordingScene&>(*made->scene);
  const CameraView view{.eye = {1, 2, 3}, .far = 9};
  // On a `RecordingScene` there is no GPU scene, yet `update` still moves home and asks for
  // regions.
  const WorldUpdate update = world.update(scene, view);
  // The rest of the update runs: the viewer at (0, 0) makes cell (0, 0) home (the start's was
  // (2, 2)), whose corner is the world's origin, and the nearest cells are asked for.
  EXPECT_EQ(update.flag, 1);
  EXPECT_EQ(update.view.eye, view.eye);
  EXPECT_EQ(world_frame::read(update.view).home_corner, (std::array<double, 3>{0, 0, 0}));
  EXPECT_EQ(world_frame::read(update.view).reach_scale, world.reach_scale());
  EXPECT_EQ(world.residency().loading, 4U);
  world.enter(scene, grid_space(), {.x = 3, .y = 4, .level = 2});
  const CollectedFrame frame = world.collect_frame(scene, nullptr, nullptr, 0.1);
  EXPECT_EQ(frame.lists, nullptr);
  EXPECT_EQ(frame.viewer, (std::array<double, 2>{3, 4}));
  EXPECT_EQ(frame.viewer_cell_x, 3);
  EXPECT_EQ(frame.viewer_cell_y, 4);
  EXPECT_EQ(frame.level, 2);
  // Three records go in so that emptying the list is visible.
  std::vector<RoofRecord> roofs(3);
  world.roofs_with_residency(roofs);
  EXPECT_TRUE(roofs.empty());
  EXPECT_TRUE(scene.journal->calls.empty()) << scene.journal->calls.front();
  EXPECT_EQ(world.ground_height(3, 4), std::nullopt);
  EXPECT_EQ(world.ground_sample(3, 4, 0), GroundSample{});
  EXPECT_EQ(world.probe(3, 4, 0), std::nullopt);
  EXPECT_TRUE(world.cells_near(3, 4, 100).empty());
  EXPECT_EQ(world.is_blocked(3, 4), std::nullopt);
  EXPECT_EQ(world.roof_byte(), 255);
  EXPECT_TRUE(world.open_sky());
}

// ---------------------------------------------------------------------------------------------
// Jobs

TEST_F(WorldTest, RegionJobsThroughTheStreamingThread) {
  // A real streaming thread replaces the hand channel, so these results arrive without
  // `jobs.run()`.
  auto threads = qm_engine::EngineThreads::start(2, std::nullopt, std::nullopt);
  ASSERT_TRUE(threads);
  auto made = StreamedWorld::create(
      device_, queue_, dir.path(), {.spaces = {grid_space()}}, SceneSettings{}, 112,
      threads->streaming(),
      [](qm_gpu::Device&, qm_gpu::Queue&,
         const SceneSettings&) -> std::expected<std::unique_ptr<Scene>, CookedError> {
        return std::make_unique<RecordingScene>();
      });
  ASSERT_TRUE(made);
  StreamedWorld& world = world_of(*made);
  const std::pair<std::uint32_t, std::uint32_t> cells[] = {{3, 1}, {0, 2}, {1, 1}};
  for (const auto& [x, y] : cells) {
    // Generation 5 is arbitrary; each result must carry it back unchanged.
    world.send_job({.space = world.tracker().space, .x = x, .y = y, .generation = 5});
  }
  for (const auto& [x, y] : cells) {
    // `recv` blocks until a load arrives. The loop expects one result per cell, in the order the
    // jobs were sent.
    auto load = world.results().recv();
    ASSERT_TRUE(load);
    EXPECT_EQ(load->request.cell(), (RegionCell{x, y}));
    EXPECT_EQ(load->request.generation, 5u);
    EXPECT_TRUE(load->body) << load->body.error().to_string();
  }

  // A load that finishes after the world is gone goes without a word.
  {
    const LogCapture log;
    world.send_job({.space = world.tracker().space, .x = 2, .y = 2});
    // The world is destroyed while the job may still be running. Shutting the threads down then
    // lets that job finish with no one to deliver to, and the test expects no log line from it.
    made->world.reset();
    threads->shutdown();
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST_F(WorldTest, AStoppedStreamingThreadLeavesTheCellLoading) {
  auto made = create({.spaces = {grid_space()}});
  ASSERT_TRUE(made);
  StreamedWorld& world = world_of(*made);
  { auto stopped = std::move(jobs.channel.second); }
  world.tracker().cells.emplace(RegionCell{1, 1}, CellState::Loaded);
  const LogCapture log;
  world.reload_region(1, 1);
  // The failed send still moves the cell to `Loading`, and a single error line is logged.
  EXPECT_EQ(world.tracker().cells.at({1, 1}), CellState::Loading);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], HasSubstr("ERROR qm_render::streaming::world: the streaming thread "
                                        "has stopped; no more regions load"));
}

// A Region with something to tell it by.
Region marked_region(std::uint32_t mark) {
  // The mark is stored as the only mesh, so a test can tell which `Region` ended up in a slot.
  Region region;
  region.meshes = {mark};
  return region;
}

TEST_F(WorldTest, ReloadingARecookedRegion) {
  auto made = create({.spaces = {grid_space()}});
  ASSERT_TRUE(made);
  StreamedWorld& world = world_of(*made);
  auto& cells = world.tracker().cells;

  // Loaded and Failed: Loading again, with one request of the current generation.
  for (const CellState state : {CellState::Loaded, CellState::Failed}) {
    // `Loaded` and `Failed` cells go through the same path: one job is sent, and the existing
    // `Ready` slot is kept until the new load arrives.
    cells[{2, 3}] = state;
    world.resident().emplace(RegionCell{2, 3}, RegionSlot{RegionSlot::Ready{marked_region(7)}});
    world.reload_region(2, 3);
    EXPECT_EQ(cells.at({2, 3}), CellState::Loading);
    EXPECT_EQ(jobs.run(), 1);
    auto load = world.results().try_recv();
    ASSERT_TRUE(load);
    EXPECT_EQ(load->request.cell(), (RegionCell{2, 3}));
    EXPECT_EQ(load->request.generation, world.tracker().generation);
    ASSERT_TRUE(world.resident().at({2, 3}).ready()) << "a Ready slot stays until the new load";
    // `emplace` does not replace an existing key, so the slot is cleared before the next pass
    // plants its own.
    world.resident().clear();
  }

  // Installing: cancelled; its Region retired with stamp + 1, the previous one back as Ready.
  const testing::MemoryCooked memory(qm_cooked::grid_cooked_folder({}));
  // A real load body for cell (2, 3) is built from the grid cooked in memory, so the `Installing`
  // slot holds genuine data.
  RegionLoad load = region_load_job(RegionSource{.name = "isle"}, ContainerCache{},
                                    testing::request_for(2, 3), memory.opener());
  ASSERT_TRUE(load.body);
  auto install = std::make_unique<RegionInstall>(RegionInstall{
      .load = std::move(*load.body), .region = marked_region(1), .previous = marked_region(2)});
  world.resident().emplace(RegionCell{2, 3},
                           RegionSlot{RegionSlot::Installing{std::move(install)}});
  cells[{2, 3}] = CellState::Loaded;
  world.reload_region(2, 3);
  EXPECT_EQ(jobs.run(), 1);
  ASSERT_EQ(world.retired().size(), 1u);
  // The cancelled install's region (mark 1) is retired for one frame past the current stamp. Its
  // previous region (mark 2) goes back into the slot as `Ready`.
  EXPECT_EQ(world.retired()[0].stamp, world.frame_stamp() + 1);
  EXPECT_EQ(world.retired()[0].region.meshes, (std::vector<std::uint32_t>{1}));
  const Region* back = world.resident().at({2, 3}).ready();
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->meshes, (std::vector<std::uint32_t>{2}));

  // Loading: marked stale, nothing sent.
  world.reload_region(2, 3);
  EXPECT_EQ(jobs.run(), 0);
  EXPECT_EQ(world.stale(), (std::set<RegionCell>{{2, 3}}));

  // Untracked: nothing.
  world.reload_region(0, 0);
  EXPECT_EQ(jobs.run(), 0);
  EXPECT_FALSE(cells.contains({0, 0}));

  // Entering a space drops the stale set.
  world.enter(*made->scene, grid_space(), grid_space().start_point());
  EXPECT_TRUE(world.stale().empty());
}

TEST_F(WorldTest, TheRecookWatchOfAWorld) {
  auto made = create({.spaces = {grid_space()}});
  ASSERT_TRUE(made);
  StreamedWorld& world = world_of(*made);
  const auto created = world.watch().last_start();
  // The watch is off by default, so even a full second after creation nothing starts.
  EXPECT_FALSE(world.start_watch(created + 1s)) << "off unless set";
  world.settings().watch = true;
  // Watch starts are spaced at least 500 ms after the last one. At 499 ms after creation it is
  // still too early; at 500 ms one job is queued.
  EXPECT_FALSE(world.start_watch(created + 499ms));
  ASSERT_TRUE(world.start_watch(created + 500ms));
  EXPECT_EQ(jobs.run(), 1);
  // The first scan records the folder as it was at creation, so it yields no notice.
  EXPECT_EQ(world.watch().notices().try_recv().error(), qm::RecvError::Empty)
      << "the first watch finds the folder as the world found it";

  qm_cooked::CookedFolder folder = qm_cooked::grid_cooked_folder({});
  // One region asset is rewritten on disk with the bytes of the folder's first asset.
  qm_cooked::recook_asset(dir.path(), folder, "region:isle-0102", folder.assets[0].bytes);
  // The last start was at 500 ms, so one second after creation is a full 500 ms later and a new
  // scan runs. It reports that region as changed.
  ASSERT_TRUE(world.start_watch(created + 1s));
  EXPECT_EQ(jobs.run(), 1);
  EXPECT_EQ(world.watch().notices().try_recv(),
            (RecookNotice{{"region:isle-0102", ChangeKind::Changed}}));
}

}  // namespace
}  // namespace qm_render::streaming
