// The world update on the shared llvmpipe device, over the 4 x 4 grid fixture: the regions a
// viewer asks for, their installs within the budget, what an installed region holds, the
// origin following the viewer, regions leaving and their rows freed after the fence, and a
// region that is not cooked. The scene's tables stand on their own (no pipelines to compile);
// the region jobs run by hand so that each frame sees a known set of results.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "render/lights/water.hpp"
#include "render/scene/geometry.hpp"
#include "render/scene/instances.hpp"
#include "render/scene/stores.hpp"
#include "render/scene/tables.hpp"
#include "render/scene/texture_table.hpp"
#include "render/streaming/install.hpp"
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
using testing::TempDir;

// The scene parts the world update writes, without a GPU scene's pipelines.
struct SceneParts {
  SceneParts(qm_gpu::Device& device, qm_gpu::Queue& queue)
      : stores(device, queue), textures(device, queue, TextureTableMode::ArrayTextures) {
    // Slot 0 is the scene's own zero origin, as the GPU scene keeps it.
    const std::array<float, 4> zero{};
    EXPECT_TRUE(origins.insert(std::span(&zero, 1), stores));
  }
  WorldUpdateContext context() {
    return WorldUpdateContext{.stores = stores,
                              .geometry = geometry,
                              .materials = materials,
                              .instances = instances,
                              .palettes = palettes,
                              .terrain_sets = terrain_sets,
                              .origins = origins,
                              .water = water,
                              .textures = textures.resolver()};
  }

  scene::Stores stores;
  scene::Geometry geometry{false};
  scene::Materials materials;
  scene::Instances instances;
  scene::StoreTable<GpuPalette> palettes{scene::StoreKind::TintPalettes};
  scene::StoreTable<GpuTerrainSet> terrain_sets{scene::StoreKind::TerrainSets};
  scene::StoreTable<std::array<float, 4>> origins{scene::StoreKind::Origins};
  lights::WaterSheets water;
  scene::TextureTable textures;
};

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
    parts->stores.flush();
    jobs.run();
    submit(world);
    return out;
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

}  // namespace
}  // namespace qm_render::streaming
