// The streamed world's seam members over regions put into its resident map by hand, and its
// submission fence on the software device.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/channel.hpp"
#include "render/renderer.hpp"
#include "render/streaming/world.hpp"
#include "render/tests/render_gpu.hpp"
#include "render/tests/support/doubles.hpp"

namespace qm_render::streaming {
namespace {

SharedText text_of(const char* s) { return std::make_shared<const std::string>(s); }

class WorldQueriesTest : public qm_render::testing::RenderGpuTest {
 protected:
  using Base = qm_render::testing::RenderGpuTest;
  void SetUp() override {
    Base::SetUp();
    dir_ = std::filesystem::temp_directory_path() /
           ("world_queries_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    content_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    Base::TearDown();
  }

  // A world on an empty cooked folder: a 4 × 2 grid of 8-unit cells, a planet when asked.
  StreamedWorld& make_world(bool wraps = false) {
    const auto* gpu = qm_gpu::testing::shared_gpu();
    EXPECT_NE(gpu, nullptr);
    Space space;
    space.name = space.key = "isle";
    space.grid = {.columns = 32, .rows = 16, .wraps = wraps};
    space.regions = {.columns = 4, .rows = 2, .cell = 8, .wraps = wraps};
    space.start = std::array<double, 2>{4, 4};
    qm_gpu::Device device = gpu->device;
    qm_gpu::Queue queue = gpu->queue;
    auto jobs = qm::channel<std::optional<qm_engine::StreamingJob>>();
    jobs_ = std::move(jobs.second);
    auto made = StreamedWorld::create(
        device, queue, dir_, SpaceChoice{.spaces = {space}, .index = 0}, SceneSettings{}, 64,
        std::move(jobs.first),
        [](qm_gpu::Device&, qm_gpu::Queue&,
           const SceneSettings&) -> std::expected<std::unique_ptr<Scene>, CookedError> {
          return std::make_unique<qm_render::testing::RecordingScene>();
        });
    EXPECT_TRUE(made);
    content_ = std::move(*made);
    return static_cast<StreamedWorld&>(*content_->world);
  }
  Scene& scene() { return *content_->scene; }

  std::filesystem::path dir_;
  std::optional<qm::Receiver<std::optional<qm_engine::StreamingJob>>> jobs_;
  std::optional<LoadedContent> content_;
};

// Region (1, 0): units [8, 16) × [0, 8). Its samples rise by one a unit along x from 10, its
// drift looks are (local x, local z, 7, 9), one tile sound, one emitter, a roof, a piece, a door
// leaf and an ambient source.
Region& fill_region(StreamedWorld& world) {
  Region& region = *world.resident()
                        .insert_or_assign(RegionCell{1, 0}, RegionSlot{RegionSlot::Ready{}})
                        .first->second.ready();
  region.samples_per_side = 8;
  for (int z = 0; z < 8; ++z) {
    for (int x = 0; x < 8; ++x) {
      region.height_samples.push_back(10.0f + static_cast<float>(x));
      region.drift_looks.push_back(
          {{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(z), 7, 9}});
    }
  }
  region.tile_sound_stride = 1;
  region.tile_sounds = {
      TileSound{.first = text_of("gravel"), .second = text_of("surf"), .value = 0.5f}};
  const auto a = std::bit_cast<std::array<std::uint8_t, 4>>(2.0f);
  const auto b = std::bit_cast<std::array<std::uint8_t, 4>>(3.0f);
  region.emitters = {SoundEmitter{
      .name = text_of("hum"),
      .x = 2,
      .z = 2,
      .radius = 1,
      .bytes_16 = {a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3]},
      .source = std::make_shared<const SoundSource>(SoundSource{.sound = text_of("hum")})}};
  for (std::int64_t x = 8; x < 12; ++x) {
    for (std::int64_t z = 0; z < 4; ++z) {
      region.roof_tiles.push_back({.unit_x = x, .unit_z = z, .level = 1, .roof_height = 5});
    }
  }
  region.roof_pieces = {{.unit_x = 9, .unit_z = 1, .level = 1, .handle = 3}};
  region.door_leaves = {DoorLeaf{.name = text_of("gate"), .motion = 0, .amount = 90}};
  qm_assets::AmbientSourceRecord smoke;
  smoke.words[8] = 1;  // storey 1, on unit (1, 1): under the roof
  smoke.words[9] = 1;
  smoke.words[10] = 1;
  region.ambient_sources = {smoke};
  return region;
}

TEST_F(WorldQueriesTest, TheSeamAnswersFromTheResidentRegions) {
  StreamedWorld& world = make_world();
  // Nothing resident: nothing found.
  EXPECT_FALSE(world.ground_height(9, 1));
  EXPECT_FALSE(world.ground_sample(9, 1, 0).found);
  EXPECT_FALSE(world.probe(8, 0, 0));
  EXPECT_TRUE(world.cells_near(10, 2, 2).empty());
  EXPECT_FALSE(world.is_blocked(9, 1));

  fill_region(world);
  // Home is (0, 0): render x is world x.
  EXPECT_EQ(world.ground_height(9.5, 1), (GroundPoint{9.5f, 11.5f, 1.0f}));
  EXPECT_EQ(world.ground_sample(9, 1, 5), (GroundSample{.found = true, .height = 11}));
  EXPECT_EQ(
      world.probe(8, 0, 0),
      (CellRecord{.kind = 1,
                  .value = 0.5f,
                  .handle = world.resident().at(RegionCell{1, 0}).ready()->tile_sounds[0].first,
                  .sound = world.resident().at(RegionCell{1, 0}).ready()->tile_sounds[0].second}));
  const CellRecord above = *world.probe(8, 0, 1);
  EXPECT_EQ(above.handle, nullptr);
  EXPECT_EQ(*above.sound, "surf");
  EXPECT_EQ(world.probe(9, 0, 0), CellRecord{});  // outside the tile sound grid: empty, found
  const std::vector<NearSource> near = world.cells_near(10, 2.5, 2);
  ASSERT_EQ(near.size(), 1u);
  EXPECT_EQ(near[0].position, (std::array<double, 2>{10, 2}));
  EXPECT_EQ(near[0].values, (std::array<float, 2>{2, 3}));
  EXPECT_EQ(*near[0].source->sound, "hum");
  EXPECT_EQ(world.is_blocked(10, 3), std::optional<std::uint32_t>{0x09070302u});
  EXPECT_FALSE(world.is_blocked(16 + 8, 3));  // cell (3, 0) is not resident
}

TEST_F(WorldQueriesTest, RoofsAndDoorsRunWithoutTheScenesInstanceTable) {
  StreamedWorld& world = make_world();
  fill_region(world);
  world.roofs().dirty = true;
  EXPECT_EQ(world.roof_byte(), 255);
  EXPECT_TRUE(world.open_sky());
  // The subject stands on the ground under the roof.
  const RoofProbe probe{.focus = {9, 1}, .level = 0, .subject = {9, 0, 1}};
  world.update_roofs(scene(), probe, {9, 30, 1}, false, {});
  EXPECT_EQ(world.roof_byte(), 0);  // under the roof
  EXPECT_FALSE(world.open_sky());
  std::vector<RoofRecord> sources{RoofRecord{}};
  world.roofs_with_residency(sources);
  EXPECT_TRUE(sources.empty());  // the smoke's unit is cut away
  // Hide nothing: the source comes back, at its place from home.
  world.update_roofs(scene(), probe, {9, 30, 1}, false,
                     capture::RoofMode{.kind = capture::RoofMode::Kind::On});
  EXPECT_EQ(world.roof_byte(), 255);
  world.roofs_with_residency(sources);
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].region_x, 1u);
  EXPECT_EQ(sources[0].position, (std::array<float, 3>{8, 0, 0}));

  // The door pass keeps its states with no instance table to write.
  const DoorTable doors{{"gate", true}};
  const CollectedFrame collected = world.collect_frame(scene(), nullptr, &doors, 0.1);
  EXPECT_EQ(world.door_states().at("gate").openness, 1.0f);
  EXPECT_EQ(collected.viewer_cell_x, 4);
  ASSERT_NE(collected.lists, nullptr);
  EXPECT_EQ(collected.lists->resident_revision, world.change_counter());
  EXPECT_EQ(collected.lists->roof_revision, world.roofs().applied.generation);
  // Nothing moved: the next frame hands on the same lists.
  EXPECT_EQ(world.collect_frame(scene(), nullptr, &doors, 0.1).lists, collected.lists);
}

TEST_F(WorldQueriesTest, SubmissionFence) {
  StreamedWorld& world = make_world();
  const auto completed = world.completed_frame();
  // Callbacks that complete out of order never lower the count.
  gpu_work_done(*completed, 8);
  gpu_work_done(*completed, 7);
  EXPECT_EQ(completed->load(), 8u);
  completed->store(0);

  const auto* gpu = qm_gpu::testing::shared_gpu();
  ASSERT_NE(gpu, nullptr);
  qm_gpu::Device device = gpu->device;
  qm_gpu::Queue queue = gpu->queue;
  for (std::uint64_t frame = 1; frame <= 3; ++frame) {
    qm_gpu::CommandEncoder encoder = device.create_command_encoder({.label = "frame"});
    queue.submit(encoder.finish());
    world.notify(queue);
    EXPECT_EQ(world.frame_stamp(), frame);
    device.poll(qm_gpu::PollType::Wait);
    EXPECT_EQ(completed->load(), frame);
  }
}

}  // namespace
}  // namespace qm_render::streaming
