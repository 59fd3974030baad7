// The world update on the shared llvmpipe device, over the 4 x 4 grid fixture: the regions a
// viewer asks for, their installs within the budget, what an installed region holds, the
// origin following the viewer, regions leaving and their rows freed after the fence, and a
// region that is not cooked. The scene's tables stand on their own (no pipelines to compile);
// the region jobs run by hand so that each frame sees a known set of results.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "render/lights/water.hpp"
#include "render/scene/geometry.hpp"
#include "render/scene/gpu_scene.hpp"
#include "render/scene/instances.hpp"
#include "render/scene/stores.hpp"
#include "render/scene/tables.hpp"
#include "render/scene/tests/scene_fixture.hpp"
#include "render/scene/texture_table.hpp"
#include "render/streaming/install.hpp"
#include "render/streaming/tests/scene_parts.hpp"
#include "render/streaming/tests/world_fixture.hpp"
#include "render/streaming/world.hpp"
#include "render/tests/log_capture.hpp"
#include "render/tests/render_gpu.hpp"
#include "render/tests/support/doubles.hpp"

namespace qm_render::streaming {
namespace {

using qm_render::testing::LogCapture;
using qm_render::testing::RecordingScene;
using testing::grid_space;
using testing::HandJobs;
using ::testing::HasSubstr;
using testing::SceneParts;
using testing::TempDir;

bool holds_mesh(const Region& region, std::uint32_t mesh) {
  return std::find(region.shared_meshes.begin(), region.shared_meshes.end(), mesh) !=
         region.shared_meshes.end();
}

CameraView looking_at(double x, double z) {
  return CameraView{.eye = {float(x) + 10, 30, float(z) + 10},
                    .target = {float(x), 3, float(z)},
                    .far = 500,
                    .anchor = Vec3f{float(x), 4, float(z)},
                    .time = 2};
}

class WorldUpdateTest : public qm_render::testing::RenderGpuTest {
 protected:
  void SetUp() override {
    qm_render::testing::RenderGpuTest::SetUp();
    ASSERT_TRUE(device_) << "no Vulkan device";
    folder = testing::write_grid(dir.path());
    parts.emplace(device_, queue_);
  }
  void TearDown() override {
    content.reset();
    parts.reset();
    device_.poll(qm_gpu::PollType::Wait);
    qm_render::testing::RenderGpuTest::TearDown();
  }

  StreamedWorld& make(double reach = 112, const std::filesystem::path* folder_dir = nullptr) {
    auto made = StreamedWorld::create(
        device_, queue_, folder_dir ? *folder_dir : dir.path(), {.spaces = {grid_space()}},
        SceneSettings{}, reach, jobs.channel.first,
        [](qm_gpu::Device&, qm_gpu::Queue&,
           const SceneSettings&) -> std::expected<std::unique_ptr<Scene>, CookedError> {
          return std::make_unique<RecordingScene>();
        });
    EXPECT_TRUE(made) << made.error().to_string();
    content = std::move(*made);
    return dynamic_cast<StreamedWorld&>(*content->world);
  }

  // One frame: the update, the region jobs it queued, the submission and the fence.
  WorldUpdate frame(StreamedWorld& world, const CameraView& view) {
    WorldUpdateContext context = parts->context();
    WorldUpdate out = world.update_with(&context, view);
    after_update(world);
    return out;
  }
  // The rest of a frame after its update.
  void after_update(StreamedWorld& world) {
    parts->stores.flush();
    jobs.run();
    submit(world);
  }
  // Frames until every region of the grid is in and nothing is under way.
  void settle(StreamedWorld& world, const CameraView& view) {
    for (int i = 0; i < 60 && !settled(world); ++i) frame(world, view);
    ASSERT_TRUE(settled(world)) << world.residency().resident << " resident";
  }
  static bool settled(StreamedWorld& world) {
    const ResidencyReport& r = world.residency();
    return r.resident + r.failed.size() == 16 && r.uploading + r.loading + r.waiting == 0;
  }
  // Rewrites one asset of the folder as a recook does and runs the watch job that finds the
  // change, and only that job: region loads queued before it stay queued. The notice waits for
  // the next update.
  void recook(StreamedWorld& world, std::string_view name, qm_cooked::Bytes bytes) {
    qm_cooked::recook_asset(dir.path(), folder, name, std::move(bytes));
    world.settings().watch = true;
    const bool started = world.start_watch(world.watch().last_start() + std::chrono::seconds(1));
    world.settings().watch = false;
    ASSERT_TRUE(started);
    std::vector<qm_engine::StreamingJob> queued;
    while (auto job = jobs.channel.second.try_recv()) {
      if (*job) queued.push_back(std::move(**job));
    }
    ASSERT_FALSE(queued.empty());
    qm_engine::StreamingJob watch = std::move(queued.back());
    queued.pop_back();
    watch();
    for (qm_engine::StreamingJob& job : queued) {
      ASSERT_TRUE(jobs.channel.first.send(std::optional(std::move(job))));
    }
  }
  // A submission counted by the world, and the fence passing it.
  void submit(StreamedWorld& world) {
    qm_gpu::CommandEncoder encoder = device_.create_command_encoder({.label = "frame"});
    queue_.submit(encoder.finish());
    world.notify(queue_);
    device_.poll(qm_gpu::PollType::Wait);
  }

  static std::vector<RegionCell> ready_cells(StreamedWorld& world) {
    std::vector<RegionCell> out;
    for (const auto& [cell, slot] : world.resident()) {
      if (slot.ready() != nullptr) out.push_back(cell);
    }
    return out;
  }

  TempDir dir;
  qm_cooked::CookedFolder folder;
  HandJobs jobs;
  std::optional<SceneParts> parts;
  std::optional<LoadedContent> content;
};

TEST_F(WorldUpdateTest, AViewerStreamsTheGridNearestFirstWithinTheBudget) {
  StreamedWorld& world = make();
  world.set_upload_budget(1);  // one step a frame
  const CameraView view = looking_at(40, 40);
  const LogCapture log("info");

  // The first frame asks for the nearest four cells; the rest wait.
  WorldUpdate first = frame(world, view);
  EXPECT_EQ(first.flag, 0);
  std::vector<RegionCell> loading;
  for (const auto& [cell, state] : world.tracker().cells) loading.push_back(cell);
  EXPECT_EQ(loading, (std::vector<RegionCell>{{1, 2}, {2, 2}, {2, 3}, {3, 2}}));
  EXPECT_EQ(world.residency().loading, 4U);
  EXPECT_EQ(world.residency().waiting, 12U);

  // Installs finish nearest first, then by column and row: the order the cells are wanted in.
  std::vector<RegionCell> finished;
  std::uint64_t streamed = 0;
  for (int i = 0; i < 400 && finished.size() < 16; ++i) {
    frame(world, view);
    EXPECT_GE(world.streamed_bytes(), streamed);
    streamed = world.streamed_bytes();
    for (const RegionCell cell : ready_cells(world)) {
      if (std::find(finished.begin(), finished.end(), cell) == finished.end()) {
        finished.push_back(cell);
      }
    }
  }
  std::vector<RegionCell> wanted;
  for (const WantedCell& w : residency::wanted_cells(world.tracker().grid, 40, 40, 1e9)) {
    wanted.push_back(w.cell);
  }
  EXPECT_EQ(finished, wanted);
  EXPECT_GT(world.streamed_bytes(), 0U);

  // Settled: "space loaded" once, with its fields.
  const ResidencyReport& report = world.residency();
  EXPECT_EQ(report.resident, 16U);
  EXPECT_EQ(report.uploading + report.loading + report.waiting, 0U);
  EXPECT_TRUE(report.failed.empty());
  EXPECT_EQ(report.origin, (std::array<std::uint32_t, 2>{2, 2}));
  for (int i = 0; i < 3; ++i) frame(world, view);
  int loaded = 0;
  for (const std::string& line : log.lines()) {
    if (line.find("space loaded") == std::string::npos) continue;
    ++loaded;
    EXPECT_THAT(line, HasSubstr("INFO qm_render::streaming::world: space loaded space=isle"));
    EXPECT_THAT(line, HasSubstr(" resident=16 failed=0 gpu_mb="));
  }
  EXPECT_EQ(loaded, 1);
  EXPECT_FALSE(world.enter_time());
}

TEST_F(WorldUpdateTest, AnInstalledRegionHoldsItsChunk) {
  StreamedWorld& world = make();
  const CameraView view = looking_at(40, 40);
  for (int i = 0; i < 12 && world.residency().resident < 16; ++i) frame(world, view);
  ASSERT_EQ(world.residency().resident, 16U);
  // One step each for three textures, the terrain set, the model, three pieces and the final
  // step: within the 8 MiB budget every region installs in the frame its load arrives.

  const RegionCell cell{1, 2};
  const Region* region = world.resident().at(cell).ready();
  ASSERT_NE(region, nullptr);
  const qm_cooked::ChunkSpec chunk = qm_cooked::grid_chunk({}, cell.x, cell.y);
  EXPECT_EQ(region->instances.size(), chunk.instances.size());
  EXPECT_EQ(region->meshes.size(), chunk.pieces.size());
  ASSERT_EQ(region->shared_meshes.size(), 1U);
  const auto& cached = world.mesh_cache().at(qm_cooked::grid_names({}).model);
  EXPECT_TRUE(cached.loaded);
  EXPECT_EQ(region->shared_meshes[0], cached.mesh);

  // The origin slot holds the offset from the home cell (2, 2), and every instance names it.
  ASSERT_TRUE(region->origin_slot);
  const std::uint32_t slot = region->origin_slot->first;
  EXPECT_NE(slot, 0U);
  EXPECT_EQ(parts->origins.record(slot), (std::array<float, 4>{-16, 0, 0, 0}));
  for (const std::uint32_t handle : region->instances) {
    const auto dense = parts->instances.dense_index(handle);
    ASSERT_TRUE(dense);
    EXPECT_EQ(parts->instances.records()[*dense].origin, slot);
  }

  // Door leaves whose inverse undoes their transform.
  ASSERT_EQ(region->door_leaves.size(), 3U);
  for (const DoorLeaf& leaf : region->door_leaves) {
    const TransformRows& m = leaf.transform;
    const TransformRows& inv = leaf.inverse;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        double v = 0;
        for (int k = 0; k < 3; ++k) v += double(inv[r * 4 + k]) * m[k * 4 + c];
        EXPECT_NEAR(v, r == c ? 1.0 : 0.0, 1e-5);
      }
    }
    EXPECT_TRUE(std::find(region->instances.begin(), region->instances.end(), leaf.handle) !=
                region->instances.end());
  }

  // Roof tiles and pieces in world units; the building's nine roof units on storey 1.
  ASSERT_EQ(region->roof_tiles.size(), 9U);
  const std::int64_t centre = qm_cooked::grid_building_centre({});
  for (const RoofTile& tile : region->roof_tiles) {
    EXPECT_EQ(tile.level, 1);
    EXPECT_LE(std::abs(tile.unit_x - (16 + centre)), 1);
    EXPECT_LE(std::abs(tile.unit_z - (32 + centre)), 1);
  }
  EXPECT_EQ(region->roof_pieces.size(), 9U);

  // Layers, lights and the water sheet.
  EXPECT_FALSE(region->height_samples.empty());
  EXPECT_FALSE(region->tile_sounds.empty());
  EXPECT_EQ(region->emitters.size(), 1U);
  EXPECT_EQ(region->ambient_sources.size(), 1U);
  ASSERT_TRUE(region->lights);
  EXPECT_EQ(region->lights->width, 16U);
  EXPECT_EQ(region->lights->depth, 16U);
  ASSERT_TRUE(region->water_sheet);
  ASSERT_TRUE(parts->water.sheets.contains(region->water_sheet->id));
  const lights::RegionSheet& sheet = parts->water.sheets.at(region->water_sheet->id);
  EXPECT_EQ(sheet.column, 1U);
  EXPECT_EQ(sheet.row, 2U);
  EXPECT_EQ(sheet.sea_end - sheet.sea_first, 6U);
  EXPECT_GT(sheet.authored_end, sheet.authored_first);

  // The drawn regions are the Ready ones, in map order.
  std::vector<RegionCell> drawn;
  world.for_each_drawn([&](RegionCell c, const Region&) { drawn.push_back(c); });
  EXPECT_EQ(drawn, ready_cells(world));
  EXPECT_EQ(drawn.size(), 16U);
}

TEST_F(WorldUpdateTest, CrossingACellEdgeMovesTheOriginOnce) {
  StreamedWorld& world = make();
  for (int i = 0; i < 12 && world.residency().resident < 16; ++i) frame(world, looking_at(40, 40));
  ASSERT_EQ(world.residency().resident, 16U);

  const CameraView moved = looking_at(50, 41);
  const WorldUpdate crossing = frame(world, moved);
  EXPECT_EQ(crossing.flag, 1);
  EXPECT_EQ(world.residency().origin, (std::array<std::uint32_t, 2>{3, 2}));
  for (const auto& [cell, slot] : world.resident()) {
    const Region* region = slot.ready();
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(parts->origins.record(region->origin_slot->first),
              install::origin_offset(world.tracker().grid, cell, {3, 2}))
        << cell.x << "," << cell.y;
  }
  // The view in the scene frame, counted from the corner (48, 0, 32).
  const WorldFrame lead = world_frame::read(crossing.view);
  EXPECT_EQ(lead.home_corner, (std::array<double, 3>{48, 0, 32}));
  EXPECT_EQ(lead.focus, (Vec3f{2, 0, 9}));
  EXPECT_EQ(lead.reach_scale, world.reach_scale());
  EXPECT_EQ(lead.origin_shift[0], 48.0F);
  EXPECT_EQ(crossing.view.eye, (Vec3f{12, 30, 19}));
  EXPECT_EQ(crossing.view.target, (Vec3f{2, 3, 9}));
  EXPECT_EQ(crossing.view.anchor, (Vec3f{2, 4, 9}));
  EXPECT_EQ(crossing.view.far, 500.0F);
  EXPECT_EQ(crossing.view.time, 2.0F);

  // Only that frame says so.
  EXPECT_EQ(frame(world, moved).flag, 0);
  EXPECT_EQ(frame(world, looking_at(51, 40)).flag, 0);
}

TEST_F(WorldUpdateTest, ForgottenCellsLeaveAtOnceAndTheirRowsAfterTheFence) {
  StreamedWorld& world = make(8);  // load reach 8, keep reach 24
  for (int i = 0; i < 12; ++i) frame(world, looking_at(8, 8));
  const std::vector<RegionCell> near = ready_cells(world);
  ASSERT_FALSE(near.empty());
  ASSERT_TRUE(world.resident().contains(RegionCell{0, 0}));
  const Region gone = [&] {
    const Region* r = world.resident().at({0, 0}).ready();
    return *r;
  }();
  const std::size_t instances_before = parts->instances.count();

  // Far away: cell (0, 0) is forgotten. Its instances leave in that update; its rows stay
  // until the fence passes the frame after it.
  WorldUpdateContext context = parts->context();
  world.update_with(&context, looking_at(60, 60));
  EXPECT_FALSE(world.resident().contains(RegionCell{0, 0}));
  EXPECT_LT(parts->instances.count(), instances_before);
  for (const std::uint32_t handle : gone.instances) {
    EXPECT_FALSE(parts->instances.dense_index(handle)) << handle;
  }
  EXPECT_FALSE(parts->water.sheets.contains(gone.water_sheet->id));
  ASSERT_FALSE(world.retired().empty());
  for (const std::uint32_t mesh : gone.meshes) EXPECT_NE(parts->geometry.row(mesh), nullptr);

  // The queue is first in, first out, each stamp one past the frame it left in.
  std::uint64_t last = 0;
  for (const RetiredRegion& r : world.retired()) {
    EXPECT_GE(r.stamp, last);
    EXPECT_EQ(r.stamp, world.frame_stamp() + 1);
    last = r.stamp;
  }

  // After the frame's submission completes, the next update frees the rows.
  submit(world);
  world.update_with(&context, looking_at(60, 60));
  for (const std::uint32_t mesh : gone.meshes) EXPECT_EQ(parts->geometry.row(mesh), nullptr);
  // The origin slot is free again: the next allocation may take it.
  const std::array<float, 4> probe{};
  auto again = parts->origins.insert(std::span(&probe, 1), parts->stores);
  ASSERT_TRUE(again);
  EXPECT_LE(again->first, gone.origin_slot->first);
}

TEST_F(WorldUpdateTest, ARegionThatIsNotCookedStaysEmptyAndIsNotAskedForAgain) {
  // The same folder with region (1, 1) left out of the manifest.
  TempDir other;
  qm_cooked::CookedFolder missing = folder;
  std::erase_if(missing.assets,
                [](const qm_cooked::CookedAsset& a) { return a.name == "region:isle-0101"; });
  qm_cooked::write_cooked_folder(other.path(), missing);
  const std::filesystem::path path = other.path();
  StreamedWorld& world = make(112, &path);
  const LogCapture log;
  for (int i = 0; i < 12 && world.residency().resident < 15; ++i) frame(world, looking_at(40, 40));
  EXPECT_EQ(world.residency().resident, 15U);
  EXPECT_EQ(world.residency().failed, (std::vector<std::string>{"region:isle-0101"}));
  EXPECT_EQ(world.tracker().cells.at({1, 1}), CellState::Failed);
  EXPECT_TRUE(testing::any_line(log,
                                "ERROR qm_render::streaming::world: region:isle-0101 isn't "
                                "cooked; leaving the region empty"));
  // Settled: nothing more is asked for.
  WorldUpdateContext context = parts->context();
  world.update_with(&context, looking_at(40, 40));
  EXPECT_EQ(jobs.run(), 0);
}

TEST_F(WorldUpdateTest, LoadsThatNoLongerFitAreDropped) {
  StreamedWorld& world = make();
  const CameraView view = looking_at(40, 40);
  WorldUpdateContext context = parts->context();
  world.update_with(&context, view);  // (1, 2), (2, 2), (2, 3) and (3, 2) are loading
  while (jobs.channel.second.try_recv()) {
  }
  const SharedText space = world.tracker().space;
  const std::uint32_t generation = world.tracker().generation;
  // A forgotten (never tracked) cell, another generation, another space's name, and a cell
  // whose load went stale.
  world.send_job({.space = space, .x = 0, .y = 0, .generation = generation});
  world.send_job({.space = space, .x = 2, .y = 2, .generation = generation + 1});
  world.send_job({.space = std::make_shared<const std::string>("moor"),
                  .x = 2,
                  .y = 3,
                  .generation = generation});
  world.reload_region(3, 2);
  EXPECT_TRUE(world.stale().contains(RegionCell{3, 2}));
  world.send_job({.space = space, .x = 3, .y = 2, .generation = generation});
  EXPECT_EQ(jobs.run(), 4);

  world.update_with(&context, view);
  EXPECT_TRUE(world.resident().empty());
  EXPECT_FALSE(world.tracker().cells.contains(RegionCell{0, 0}));
  for (const RegionCell cell :
       {RegionCell{1, 2}, RegionCell{2, 2}, RegionCell{2, 3}, RegionCell{3, 2}}) {
    EXPECT_EQ(world.tracker().cells.at(cell), CellState::Loading) << cell.x << "," << cell.y;
  }
  EXPECT_TRUE(world.stale().empty());
  // Exactly one new request: the stale cell's (four cells stay loading, the limit).
  std::vector<RegionCell> asked;
  while (auto job = jobs.channel.second.try_recv()) {
    if (*job) (**job)();
  }
  while (auto load = world.results().try_recv()) asked.push_back(load->request.cell());
  EXPECT_EQ(asked, (std::vector<RegionCell>{{3, 2}}));

  // Loads out when a space is entered never reach the new space's map.
  world.send_job({.space = space, .x = 1, .y = 2, .generation = generation});
  RecordingScene scene;
  world.enter(scene, grid_space(), {.x = 40, .y = 40});
  jobs.run();
  world.update_with(&context, view);
  EXPECT_TRUE(world.resident().empty());
}

TEST_F(WorldUpdateTest, AnInstallThatFailsAtAPieceFreesWhatItUploaded) {
  // Region (1, 2) with five pieces, the third of nine levels, which the scene refuses.
  TempDir other;
  qm_cooked::CookedFolder broken = folder;
  const qm_cooked::GridSpec grid{};
  qm_cooked::ChunkSpec chunk = qm_cooked::grid_chunk(grid, 1, 2);
  chunk.pieces.insert(chunk.pieces.begin() + 2,
                      qm_cooked::mesh_file(qm_cooked::box_mesh({.levels = 9})));
  chunk.pieces.push_back(qm_cooked::mesh_file(qm_cooked::box_mesh()));
  for (qm_cooked::CookedAsset& asset : broken.assets) {
    if (asset.name == "region:isle-0102") {
      asset.bytes = qm_cooked::region_file(qm_cooked::grid_region(grid, 1, 2), chunk);
    }
  }
  qm_cooked::write_cooked_folder(other.path(), broken);
  const std::filesystem::path path = other.path();
  StreamedWorld& world = make(112, &path);
  const LogCapture log;
  const CameraView view = looking_at(40, 40);
  WorldUpdateContext context = parts->context();
  world.update_with(&context, view);
  jobs.run();
  world.update_with(&context, view);  // the four nearest install; (1, 2) fails at piece 2

  const RegionSlot& slot = world.resident().at({1, 2});
  const auto* failed = std::get_if<RegionSlot::Failed>(&slot.state);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->key, "region:isle-0102");
  EXPECT_EQ(world.tracker().cells.at({1, 2}), CellState::Loaded);  // not asked for again
  EXPECT_TRUE(testing::any_line(log,
                                "ERROR qm_render::streaming::world: region:isle-0102: "
                                "region:isle-0102 piece 2: "));
  // What it had uploaded waits in the retire queue: two piece meshes and the terrain set.
  const auto gone =
      std::find_if(world.retired().begin(), world.retired().end(),
                   [](const RetiredRegion& r) { return r.region.meshes.size() == 2; });
  ASSERT_NE(gone, world.retired().end());
  const Region region = gone->region;
  ASSERT_TRUE(region.terrain_set_run);
  EXPECT_TRUE(region.instances.empty());
  for (const std::uint32_t mesh : region.meshes) EXPECT_NE(parts->geometry.row(mesh), nullptr);
  const std::size_t textures = parts->textures.book().names();

  submit(world);
  world.update_with(&context, view);
  for (const std::uint32_t mesh : region.meshes) EXPECT_EQ(parts->geometry.row(mesh), nullptr);
  // The textures it uploaded stay in the table.
  EXPECT_EQ(parts->textures.book().names(), textures);
  EXPECT_TRUE(parts->textures.find(qm_cooked::grid_names(grid).rock));
}

// ---------------------------------------------------------------------------------------------
// Budget

TEST_F(WorldUpdateTest, ATwentyMebibyteTextureUploadsAloneInItsFrame) {
  // The grass, every region's first texture, at 4096 x 4096 with one more level: 20 MiB.
  const qm_cooked::GridNames names = qm_cooked::grid_names({});
  const qm_cooked::Bytes big =
      qm_cooked::texture_file({.width = 4096, .height = 4096, .levels = 2});
  ASSERT_GE(big.size(), std::size_t{20} << 20);
  qm_cooked::recook_asset(dir.path(), folder, names.grass, big);
  StreamedWorld& world = make();
  ASSERT_EQ(world.upload_budget(), 8388608U);
  const CameraView view = looking_at(40, 40);
  frame(world, view);  // the four nearest are asked for and loaded

  // The nearest install's first step takes the whole frame; the other three wait untouched.
  WorldUpdateContext context = parts->context();
  world.update_with(&context, view);
  EXPECT_EQ(world.residency().uploaded_bytes, big.size());
  EXPECT_EQ(world.residency().uploading, 4U);
  for (const auto& [cell, slot] : world.resident()) {
    const auto* installing = std::get_if<RegionSlot::Installing>(&slot.state);
    ASSERT_NE(installing, nullptr);
    ASSERT_TRUE(installing->install);
    const bool nearest = cell == RegionCell{2, 2};
    EXPECT_EQ(installing->install->step, nearest ? 1U : 0U) << cell.x << "," << cell.y;
  }
  EXPECT_TRUE(parts->textures.find(names.grass));
  EXPECT_FALSE(parts->textures.find(names.metal));
  EXPECT_FALSE(parts->textures.find(names.rock));

  // The next frame goes on with the small steps, within the budget: the four regions are in.
  std::vector<RegionCell> first;
  for (const auto& [cell, slot] : world.resident()) first.push_back(cell);
  after_update(world);
  world.update_with(&context, view);
  EXPECT_GT(world.residency().uploaded_bytes, 0U);
  EXPECT_LT(world.residency().uploaded_bytes, world.upload_budget());
  for (const RegionCell cell : first) {
    EXPECT_NE(world.resident().at(cell).ready(), nullptr) << cell.x << "," << cell.y;
  }
}

// ---------------------------------------------------------------------------------------------
// Recooks through the watch

TEST_F(WorldUpdateTest, ARecookedRegionIsReinstalledWhileTheOldOneStaysDrawn) {
  StreamedWorld& world = make();
  const CameraView view = looking_at(40, 40);
  settle(world, view);
  const RegionCell cell{1, 2};
  const Region old = *world.resident().at(cell).ready();
  const auto in_scene = [&](const Region& r) {
    return std::all_of(r.instances.begin(), r.instances.end(), [&](std::uint32_t handle) {
      return parts->instances.dense_index(handle).has_value();
    });
  };
  ASSERT_TRUE(in_scene(old));

  // The recooked region has one piece more.
  const qm_cooked::GridSpec grid{};
  qm_cooked::ChunkSpec chunk = qm_cooked::grid_chunk(grid, cell.x, cell.y);
  chunk.pieces.push_back(qm_cooked::mesh_file(qm_cooked::box_mesh()));
  const LogCapture log("info");
  recook(world, "region:isle-0102",
         qm_cooked::region_file(qm_cooked::grid_region(grid, cell.x, cell.y), chunk));
  world.set_upload_budget(1);  // one step a frame

  // The notice asks for the cell again; the old region stays Ready until the load arrives.
  frame(world, view);
  EXPECT_TRUE(testing::any_line(
      log, "INFO qm_render::streaming::world: recooked; reloading asset=region:isle-0102"));
  ASSERT_NE(world.resident().at(cell).ready(), nullptr);
  EXPECT_EQ(world.tracker().cells.at(cell), CellState::Loading);

  int installing = 0;
  bool swapped = false;
  for (int i = 0; i < 30 && !swapped; ++i) {
    WorldUpdateContext context = parts->context();
    world.update_with(&context, view);
    const RegionSlot& slot = world.resident().at(cell);
    if (slot.ready() == nullptr) {
      // Under construction: the old region is the one drawn at the cell, whole.
      ++installing;
      std::vector<const Region*> drawn;
      world.for_each_drawn([&](RegionCell c, const Region& r) {
        if (c == cell) drawn.push_back(&r);
      });
      ASSERT_EQ(drawn.size(), 1U);
      EXPECT_EQ(drawn[0]->meshes, old.meshes);
      EXPECT_TRUE(in_scene(old));
      EXPECT_TRUE(parts->water.sheets.contains(old.water_sheet->id));
      EXPECT_EQ(world.residency().uploading, 1U);
    } else if (installing > 0) {
      // The final step: the new region in and the old one out, in this same update.
      swapped = true;
      const Region& now = *slot.ready();
      EXPECT_EQ(now.meshes.size(), old.meshes.size() + 1);
      EXPECT_TRUE(in_scene(now));
      for (const std::uint32_t handle : old.instances) {
        EXPECT_FALSE(parts->instances.dense_index(handle)) << handle;
      }
      EXPECT_FALSE(parts->water.sheets.contains(old.water_sheet->id));
      EXPECT_TRUE(parts->water.sheets.contains(now.water_sheet->id));
      ASSERT_FALSE(world.retired().empty());
      EXPECT_EQ(world.retired().back().region.meshes, old.meshes);
      EXPECT_EQ(world.retired().back().stamp, world.frame_stamp() + 1);
      for (const std::uint32_t mesh : old.meshes) EXPECT_NE(parts->geometry.row(mesh), nullptr);
    }
    after_update(world);
  }
  ASSERT_TRUE(swapped);
  // A terrain set and five pieces with the old region shown, then the final step.
  EXPECT_EQ(installing, 6);
  EXPECT_EQ(world.tracker().cells.at(cell), CellState::Loaded);
  EXPECT_EQ(world.residency().resident, 16U);
}

TEST_F(WorldUpdateTest, ARecookedTextureThatIsNoRegionKeyChangesNothing) {
  StreamedWorld& world = make();
  const CameraView view = looking_at(40, 40);
  settle(world, view);
  std::map<RegionCell, std::vector<std::uint32_t>> before;
  for (const auto& [cell, slot] : world.resident()) before[cell] = slot.ready()->instances;
  const std::uint64_t changes = world.change_counter();
  const std::size_t retired = world.retired().size();

  const qm_cooked::GridNames names = qm_cooked::grid_names({});
  const auto metal =
      std::find_if(folder.assets.begin(), folder.assets.end(),
                   [&](const qm_cooked::CookedAsset& a) { return a.name == names.metal; });
  ASSERT_NE(metal, folder.assets.end());
  const LogCapture log("info");
  recook(world, names.grass, metal->bytes);
  WorldUpdateContext context = parts->context();
  world.update_with(&context, view);

  EXPECT_EQ(jobs.run(), 0) << "nothing is asked for";
  EXPECT_FALSE(testing::any_line(log, "recooked"));
  EXPECT_TRUE(world.stale().empty());
  EXPECT_EQ(world.change_counter(), changes);
  EXPECT_EQ(world.retired().size(), retired);
  EXPECT_EQ(world.residency().uploaded_bytes, 0U);
  for (const auto& [cell, state] : world.tracker().cells) EXPECT_EQ(state, CellState::Loaded);
  ASSERT_EQ(world.resident().size(), before.size());
  for (const auto& [cell, slot] : world.resident()) {
    ASSERT_NE(slot.ready(), nullptr);
    EXPECT_EQ(slot.ready()->instances, before.at(cell));
  }
}

TEST_F(WorldUpdateTest, ARecookedModelMarksEveryLoadOutStale) {
  StreamedWorld& world = make();
  world.tracker().load_limit = 3;
  const CameraView view = looking_at(40, 40);
  const qm_cooked::GridNames names = qm_cooked::grid_names({});
  frame(world, view);  // the three nearest are asked for and loaded
  WorldUpdateContext context = parts->context();
  world.update_with(&context, view);  // they install, the model with them; three more go out
  parts->stores.flush();
  const std::vector<RegionCell> ready = ready_cells(world);
  ASSERT_EQ(ready.size(), 3U);
  std::set<RegionCell> out;
  for (const auto& [cell, state] : world.tracker().cells) {
    if (state == CellState::Loading) out.insert(cell);
  }
  ASSERT_EQ(out.size(), 3U);
  const std::uint32_t old_mesh = world.mesh_cache().at(names.model).mesh;

  // The three loads out stay queued while the watch finds the recook.
  recook(world, names.model,
         qm_cooked::mesh_file(qm_cooked::box_mesh({.half_size = 0.3f, .texture = names.metal})));
  const LogCapture log("info");
  world.update_with(&context, view);
  EXPECT_TRUE(testing::any_line(
      log, "INFO qm_render::streaming::world: recooked; reloading asset=mesh:isle-lamp regions=3"));
  // The three loads out are stale, and so are the three regions that use the model, asked for
  // again; those stay drawn meanwhile.
  std::set<RegionCell> stale = out;
  stale.insert(ready.begin(), ready.end());
  EXPECT_EQ(world.stale(), stale);
  for (const RegionCell cell : ready) {
    EXPECT_NE(world.resident().at(cell).ready(), nullptr);
    EXPECT_EQ(world.tracker().cells.at(cell), CellState::Loading);
  }
  EXPECT_EQ(jobs.run(), 6);

  // Each stale result is dropped and its cell asked for once more.
  world.update_with(&context, view);
  EXPECT_TRUE(world.stale().empty());
  EXPECT_EQ(world.residency().uploading, 0U);
  for (const RegionCell cell : stale) {
    EXPECT_EQ(world.tracker().cells.at(cell), CellState::Loading) << cell.x << "," << cell.y;
  }
  EXPECT_EQ(jobs.run(), 6) << "one request for each";

  // The six arrive and install with the recooked model; the old regions and the mesh they
  // listed leave in that update.
  world.update_with(&context, view);
  const std::uint32_t new_mesh = world.mesh_cache().at(names.model).mesh;
  EXPECT_NE(new_mesh, old_mesh);
  for (const RegionCell cell : stale) {
    const Region* region = world.resident().at(cell).ready();
    ASSERT_NE(region, nullptr) << cell.x << "," << cell.y;
    EXPECT_EQ(region->shared_meshes, std::vector{new_mesh});
  }
  EXPECT_TRUE(world.replaced_meshes().empty());
  EXPECT_TRUE(std::any_of(
      world.retired().begin(), world.retired().end(),
      [&](const RetiredRegion& r) { return r.region.meshes == std::vector{old_mesh}; }));
}

TEST_F(WorldUpdateTest, AReplacedModelStaysWhileARegionListsIt) {
  StreamedWorld& world = make();
  const CameraView view = looking_at(40, 40);
  settle(world, view);
  const qm_cooked::GridNames names = qm_cooked::grid_names({});
  const std::uint32_t old_mesh = world.mesh_cache().at(names.model).mesh;
  recook(world, names.model,
         qm_cooked::mesh_file(qm_cooked::box_mesh({.half_size = 0.3f, .texture = names.metal})));
  world.set_upload_budget(1);  // the regions come back one step a frame

  const auto listed = [&] {
    bool found = false;
    for (const auto& [cell, slot] : world.resident()) {
      const auto lists = [&](const Region& r) { return holds_mesh(r, old_mesh); };
      if (const Region* r = slot.ready()) {
        found = found || lists(*r);
      } else if (const auto* in = std::get_if<RegionSlot::Installing>(&slot.state)) {
        found = found || lists(in->install->region) ||
                (in->install->previous && lists(*in->install->previous));
      }
    }
    return found;
  };
  bool kept = false;
  bool retired = false;
  for (int i = 0; i < 400 && !retired; ++i) {
    WorldUpdateContext context = parts->context();
    world.update_with(&context, view);
    const bool replaced =
        std::any_of(world.replaced_meshes().begin(), world.replaced_meshes().end(),
                    [&](const ReplacedMesh& m) { return m.mesh == old_mesh; });
    if (replaced) {
      EXPECT_TRUE(listed());
      EXPECT_NE(world.mesh_cache().at(names.model).mesh, old_mesh);
      kept = true;
    } else if (kept) {
      // The update that took out the last region listing it retires it.
      retired = true;
      EXPECT_FALSE(listed());
      const auto entry = std::find_if(
          world.retired().begin(), world.retired().end(),
          [&](const RetiredRegion& r) { return r.region.meshes == std::vector{old_mesh}; });
      ASSERT_NE(entry, world.retired().end());
      EXPECT_EQ(entry->stamp, world.frame_stamp() + 1);
      EXPECT_EQ(entry->region.material_runs.size(), 1U);
      EXPECT_TRUE(entry->region.instances.empty());
      EXPECT_NE(parts->geometry.row(old_mesh), nullptr);
      EXPECT_EQ(world.residency().uploading, 0U);
    }
    after_update(world);
  }
  ASSERT_TRUE(kept);
  ASSERT_TRUE(retired);
  EXPECT_EQ(world.residency().resident, 16U);
  for (const auto& [cell, slot] : world.resident()) {
    ASSERT_NE(slot.ready(), nullptr);
    EXPECT_EQ(slot.ready()->shared_meshes, std::vector{world.mesh_cache().at(names.model).mesh});
  }
  // Past the fence the mesh leaves the geometry.
  WorldUpdateContext context = parts->context();
  world.update_with(&context, view);
  EXPECT_EQ(parts->geometry.row(old_mesh), nullptr);
}

TEST_F(WorldUpdateTest, AModelThatFailsAfterARecookKeepsTheLastThatLoaded) {
  StreamedWorld& world = make();
  const CameraView view = looking_at(40, 40);
  settle(world, view);
  const qm_cooked::GridNames names = qm_cooked::grid_names({});
  const std::uint32_t old_mesh = world.mesh_cache().at(names.model).mesh;
  const LogCapture log;
  // Nine levels: the scene refuses the mesh.
  recook(world, names.model, qm_cooked::mesh_file(qm_cooked::box_mesh({.levels = 9})));
  frame(world, view);
  EXPECT_GT(world.residency().loading, 0U);
  settle(world, view);

  int kept = 0;
  for (const std::string& line : log.lines()) {
    if (line.find("; keeping the last that loaded") == std::string::npos) continue;
    ++kept;
    EXPECT_THAT(line, HasSubstr("WARN qm_render::streaming::world: mesh:isle-lamp: "));
  }
  EXPECT_EQ(kept, 1);
  EXPECT_FALSE(testing::any_line(log, "leaving its instances out"));
  const CachedMesh& cached = world.mesh_cache().at(names.model);
  EXPECT_TRUE(cached.loaded);
  EXPECT_EQ(cached.mesh, old_mesh);
  EXPECT_TRUE(world.replaced_meshes().empty());
  for (const auto& [cell, slot] : world.resident()) {
    ASSERT_NE(slot.ready(), nullptr);
    EXPECT_EQ(slot.ready()->shared_meshes, std::vector{old_mesh});
    EXPECT_EQ(slot.ready()->instances.size(),
              qm_cooked::grid_chunk({}, cell.x, cell.y).instances.size());
  }
}

TEST_F(WorldUpdateTest, AModelThatFailsFirstLeavesItsInstancesOutOfEveryRegion) {
  const qm_cooked::GridNames names = qm_cooked::grid_names({});
  qm_cooked::recook_asset(dir.path(), folder, names.model,
                          qm_cooked::mesh_file(qm_cooked::box_mesh({.levels = 9})));
  StreamedWorld& world = make();
  const LogCapture log;
  settle(world, looking_at(40, 40));

  int out = 0;
  for (const std::string& line : log.lines()) {
    if (line.find("; leaving its instances out") == std::string::npos) continue;
    ++out;
    EXPECT_THAT(line, HasSubstr("WARN qm_render::streaming::world: mesh:isle-lamp: "));
  }
  EXPECT_EQ(out, 1);
  EXPECT_FALSE(world.mesh_cache().at(names.model).loaded);
  EXPECT_EQ(world.residency().resident, 16U);
  for (const auto& [cell, slot] : world.resident()) {
    const Region* region = slot.ready();
    ASSERT_NE(region, nullptr);
    // The two lamps are left out, in the first region and every later one.
    EXPECT_EQ(region->instances.size(),
              qm_cooked::grid_chunk({}, cell.x, cell.y).instances.size() - 2)
        << cell.x << "," << cell.y;
    EXPECT_TRUE(region->shared_meshes.empty());
  }
}

// A model the scene refused has no mesh id; its good recook must still find every region that
// lists it, and their instances come back.
TEST_F(WorldUpdateTest, AModelThatFailedComesBackInEveryRegionWhenRecookedGood) {
  const qm_cooked::GridNames names = qm_cooked::grid_names({});
  const auto model = std::find_if(folder.assets.begin(), folder.assets.end(),
                                  [&](const auto& a) { return a.name == names.model; });
  ASSERT_NE(model, folder.assets.end());
  const qm_cooked::Bytes good = model->bytes;
  qm_cooked::recook_asset(dir.path(), folder, names.model,
                          qm_cooked::mesh_file(qm_cooked::box_mesh({.levels = 9})));
  StreamedWorld& world = make();
  const CameraView view = looking_at(40, 40);
  settle(world, view);
  for (const auto& [cell, slot] : world.resident()) {
    ASSERT_NE(slot.ready(), nullptr);
    EXPECT_EQ(slot.ready()->missing_models, std::vector<std::string>{names.model});
  }

  const LogCapture log("info");
  recook(world, names.model, good);
  frame(world, view);
  EXPECT_TRUE(testing::any_line(
      log,
      "INFO qm_render::streaming::world: recooked; reloading asset=mesh:isle-lamp regions=16"));
  settle(world, view);

  const CachedMesh& cached = world.mesh_cache().at(names.model);
  ASSERT_TRUE(cached.loaded);
  EXPECT_EQ(world.residency().resident, 16U);
  for (const auto& [cell, slot] : world.resident()) {
    const Region* region = slot.ready();
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(region->instances.size(), qm_cooked::grid_chunk({}, cell.x, cell.y).instances.size())
        << cell.x << "," << cell.y;
    EXPECT_EQ(region->shared_meshes, std::vector{cached.mesh}) << cell.x << "," << cell.y;
    EXPECT_TRUE(region->missing_models.empty()) << cell.x << "," << cell.y;
  }
}

// ---------------------------------------------------------------------------------------------
// Space entry on a GPU scene

TEST_F(WorldUpdateTest, EnteringASpaceDropsEveryResidentRegionFromTheScene) {
  // The program's fixture scene: its tables, through the seam.
  qm_render::testing::FixtureScene* fixture = qm_render::testing::shared_fixture();
  ASSERT_NE(fixture, nullptr);
  GpuScene& s = *fixture->scene;
  const SceneLighting lighting = s.lighting();  // the entry relights; later cases want it back
  const std::size_t instances = s.instances().count();
  const std::size_t sheets = s.water_sheets().sheets.size();
  StreamedWorld& world = make();
  const CameraView view = looking_at(40, 40);
  for (int i = 0; i < 12 && world.residency().resident < 16; ++i) {
    world.update(s, view);
    s.stores().flush();
    jobs.run();
    submit(world);
  }
  ASSERT_EQ(world.residency().resident, 16U);
  std::vector<Region> regions;
  for (const auto& [cell, slot] : world.resident()) regions.push_back(*slot.ready());
  EXPECT_GT(s.instances().count(), instances);
  EXPECT_EQ(s.water_sheets().sheets.size(), sheets + 16);

  world.enter(s, grid_space(), {.x = 40, .y = 40});
  s.lighting() = lighting;
  EXPECT_TRUE(world.resident().empty());
  EXPECT_EQ(s.instances().count(), instances);
  EXPECT_EQ(s.water_sheets().sheets.size(), sheets);
  ASSERT_EQ(world.retired().size(), 16U);
  for (const RetiredRegion& r : world.retired()) EXPECT_EQ(r.stamp, world.frame_stamp() + 1);
  for (const Region& region : regions) {
    for (const std::uint32_t handle : region.instances) {
      EXPECT_FALSE(s.instances().dense_index(handle)) << handle;
    }
    for (const std::uint32_t mesh : region.meshes) EXPECT_NE(s.geometry().row(mesh), nullptr);
  }

  // Past the fence the next update frees their rows (the new space's loads are not run).
  submit(world);
  world.update(s, view);
  EXPECT_TRUE(world.retired().empty());
  for (const Region& region : regions) {
    for (const std::uint32_t mesh : region.meshes) EXPECT_EQ(s.geometry().row(mesh), nullptr);
  }
  (void)jobs.run();
}

}  // namespace
}  // namespace qm_render::streaming
