// The live-entity source's vehicles and cast on llvmpipe under Xvfb, over a streamed grid
// space with the character set beside it: the built-in vehicles and characters entries, a lit
// vehicle with a rider and two walkers, and a walker leaving.

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/channel.hpp"
#include "engine/threads.hpp"
#include "render/characters/system.hpp"
#include "render/characters/vehicles.hpp"
#include "render/renderer.hpp"
#include "render/scene/gpu_scene.hpp"
#include "render/streaming/world_cpu.hpp"
#include "render/tests/renderer_fixture.hpp"
#include "render/tests/renderer_harness.hpp"
#include "render/tests/support/doubles.hpp"
#include "tools/cooked/characters.hpp"
#include "tools/cooked/grid.hpp"

namespace qm_render::testing {
namespace {

namespace fs = std::filesystem;

// Builds a cooked folder holding the grid space and the character assets, then starts a renderer
// over it with a recording live source that replays one result. It drives frames and runs the
// streaming jobs by hand between them until the space is resident. It then checks the vehicle's
// body, wheel and hub instances, the rider at the seat point, a walker on the streamed ground, and
// the lamps as point lights. Last, it checks that dropping an entity from the cast releases its
// character slot.
SharedText shared_text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// A vehicle of the grid's lamp model: body, two steering front wheels with hubs, lit lamps.
VehicleRecord grid_vehicle(const std::string& mesh) {
  // Body, wheels and hubs all use the one mesh name the caller passes, the grid's model mesh.
  VehicleModel model{.body = shared_text(mesh), .wheelbase = 2.0};
  // The two front wheels mirror each other by side. For side -1 the axle offset a is -0.8, the
  // rest matrix's first row flips x and places the wheel at -0.8, and the hub sits at -0.7; side 1
  // gives the positive values.
  for (const double side : {-1.0, 1.0}) {
    model.wheels.push_back(
        WheelModel{.mesh = shared_text(mesh),
                   .a = 0.8 * side,
                   .b = 1.0,
                   .radius = 0.3,
                   .rest = {{{side, 0, 0, 0.8 * side}, {0, 1, 0, 0.3}, {0, 0, 1, -1}}},
                   .hub_mesh = shared_text(mesh),
                   .hub = {{{1, 0, 0, 0.7 * side}, {0, 1, 0, 0.3}, {0, 0, 1, -1}}},
                   .steers = true});
  }
  // The name car-1 is what the rider's seat, the instance keys and the seat table are looked up by
  // later. The four contact points sit at (±0.8, ±1) and the two lamps at x ±0.6; lamps_on must be
  // set for the lamps to reach the lights.
  return VehicleRecord{
      .x = 38,
      .z = 42,
      .name = shared_text("car-1"),
      .mesh = shared_text(mesh),
      .contact_points = std::make_shared<const std::vector<std::array<double, 2>>>(
          std::vector<std::array<double, 2>>{{-0.8, 1}, {0.8, 1}, {-0.8, -1}, {0.8, -1}}),
      .lamps = std::make_shared<const std::vector<std::array<double, 3>>>(
          std::vector<std::array<double, 3>>{{-0.6, 1.8, 0.7}, {0.6, 1.8, 0.7}}),
      .heading = 0.3,
      .model = std::make_shared<const VehicleModel>(std::move(model)),
      .speed = 1,
      .curvature = 0.05,
      .lamps_on = true};
}

// Builds a worn appearance in which only the body type differs between callers; the rest of the
// look and the red shirt and trousers are fixed.
std::shared_ptr<const Appearance> dressed(std::string body) {
  Appearance::Worn worn;
  worn.look = qm_assets::NpcLook{.body_type = std::move(body),
                                 .skin = "pale",
                                 .hair = "hair.long",
                                 .hair_fade = "fade.full",
                                 .hair_colour = "black",
                                 .stubble = "stubble.none"};
  worn.equipment = {{"body", "shirt.red"}, {"legs", "trousers.red"}};
  return std::make_shared<const Appearance>(Appearance{.form = std::move(worn)});
}

class RendererVehiclesTest : public RendererFrameTest {};

TEST_F(RendererVehiclesTest, TheSourcesVehiclesAndCastDrawOnTheStreamedGround) {
  // The process id keeps parallel test processes apart, and removing the folder first clears
  // anything an earlier run with the same id left behind.
  const fs::path cooked =
      fs::temp_directory_path() / fmt::format("qm-renderer-vehicles-{}", ::getpid());
  fs::remove_all(cooked);
  // The grid's assets and the character folder's assets are merged into one folder, because the
  // config names a single cooked_dir for both the space and the characters.
  qm_cooked::CookedFolder folder = qm_cooked::grid_cooked_folder({});
  for (qm_cooked::CookedAsset& asset :
       qm_cooked::character_folder(qm_cooked::character_folder_contents()).assets) {
    folder.assets.push_back(std::move(asset));
  }
  qm_cooked::write_cooked_folder(cooked, folder);
  const std::vector<Space> found = streaming::space::find_spaces(cooked);
  // The merged folder must yield exactly one space, which becomes the scene choice.
  ASSERT_EQ(found.size(), 1U);
  RenderConfig config = cheap_config(choice::Space{.space = found[0]});
  config.cooked_dir = cooked;

  const std::array<double, 3> seat_offset{0.4, 0.2, 1.0};
  // The rider has no position of its own: its seat names car-1 and an offset, and it is later
  // expected exactly at the vehicle's seat point for that same offset.
  EntityRecord rider{.id = 1, .appearance = dressed("feminine"), .motion = 3};
  rider.seat = EntitySeat{.vehicle = shared_text("car-1"), .offset = seat_offset};
  EntityRecord walker{.id = 2,
                      .x = 35,
                      .z = 40,
                      .facing = {1, 0},
                      .appearance = dressed("masculine"),
                      .speed = 1.2f,
                      .motion = 1};
  // This is a copy of the walker with id 3, one unit further along x. It goes in the cast rather
  // than the entities so it can be removed alone later.
  EntityRecord other = walker;
  other.id = 3;
  other.x = 36;
  const LiveResult all{.entities = {rider, walker},
                       .cast = {other},
                       .vehicles = {grid_vehicle(qm_cooked::grid_names({}).model)}};

  auto owned = std::make_unique<RecordingLiveSource>();
  // The raw pointer stays usable after ownership moves into the extras, but only while r lives; r
  // is reset before the test ends.
  RecordingLiveSource* source = owned.get();
  // Two hundred copies cover up to 150 loading frames plus the frames after them, so the source
  // does not run out while the space streams in.
  for (int i = 0; i < 200; ++i) source->results.push_back(all);
  RendererExtras extras;
  extras.source = std::move(owned);
  auto jobs = qm_engine::JobPool::build(2);
  ASSERT_TRUE(jobs) << jobs.error();
  // The characters need the job pool; the streaming jobs are run here between frames.
  auto [streaming, streaming_jobs] = qm::channel<std::optional<qm_engine::StreamingJob>>();
  const auto run_streaming = [&streaming_jobs] {
    while (auto job = streaming_jobs.try_recv()) {
      if (*job) (**job)();
    }
  };
  auto r = build(config, 128, 128, {}, std::move(extras), [&](qm_engine::RenderContext& start) {
    start.jobs = std::move(*jobs);
    start.streaming = std::move(streaming);
  });
  ASSERT_TRUE(r);
  const auto* loaded = std::get_if<LoadedContent>(&r->content());
  ASSERT_NE(loaded, nullptr);
  ASSERT_NE(loaded->world, nullptr);
  const auto* vehicles = dynamic_cast<const vehicles::VehicleSystem*>(loaded->vehicles.get());
  ASSERT_NE(vehicles, nullptr);
  const auto* system = dynamic_cast<const characters::CharacterSystem*>(loaded->characters.get());
  ASSERT_NE(system, nullptr);

  // Until the space has loaded, then three frames over its ground.
  for (int i = 0; i < 150 && loaded->world->residency().resident < 16; ++i) {
    ASSERT_EQ(status_text(r->frame()), "Drawn");
    run_streaming();
  }
  ASSERT_EQ(loaded->world->residency().resident, 16U);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(status_text(r->frame()), "Drawn");

  // The body, wheel and hub instances exist under their names, in the scene's instances.
  const scene::Instances& instances = loaded->scene->gpu_scene()->instances();
  std::vector<std::string> names;
  // Five keys are expected: the body as car-1 and four numbered parts for the two wheels and two
  // hubs. Each handle must resolve to a dense index in the scene's instances.
  for (const auto& [key, item] : vehicles->placed().item_sync().items()) {
    names.push_back(key);
    EXPECT_TRUE(instances.dense_index(item.handle)) << key;
  }
  EXPECT_THAT(names,
              ::testing::UnorderedElementsAre("car-1", "car-1#0", "car-1#1", "car-1#2", "car-1#3"));

  // The rider stands at the seat point; the walkers stand on the streamed ground.
  const cast::Cast& cast = system->cast_state();
  // The three entries are the rider and walker from entities and id 3 from the cast.
  ASSERT_EQ(cast.entries.size(), 3U);
  const auto seat = vehicles->seat("car-1", seat_offset);
  ASSERT_TRUE(seat);
  const auto position = [&](std::uint64_t id) {
    // The position is the translation column of the character's transform.
    const characters::Character& c = system->characters()[cast.entries.at(id).slot];
    return Vec3f{c.transform[0][3], c.transform[1][3], c.transform[2][3]};
  };
  EXPECT_EQ(position(1), *seat);
  // The walker's height is compared with the ground at its own x 35 and z 40.
  const auto ground = loaded->world->ground_height(35, 40);
  ASSERT_TRUE(ground);
  EXPECT_EQ(position(2), *ground);

  // The lamps reach the night lights as point lights, with their halos.
  const lights::NightLights& night = loaded->scene->gpu_scene()->night_lights();
  ASSERT_EQ(night.extra_lights().size(), 2U);
  // The expected light for each lamp is rebuilt from car-1's seat-frame origin and axes plus that
  // lamp's offset. It must match the light the scene holds at the same index.
  const vehicles::SeatFrame& frame = vehicles->tables().seats().at("car-1");
  const vehicles::Axes axes{.right = frame.right, .up = frame.up, .forward = frame.forward};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(lights::point::same_values(
        night.extra_lights()[i],
        vehicles::lamp_light(frame.origin, axes, (*all.vehicles[0].lamps)[i])))
        << i;
  }
  // At least two halos are required, one per lamp, since other lights may add more.
  EXPECT_GE(night.halo_count(), 2U);

  // The second walker leaves the result: its character is released.
  const std::uint32_t gone = cast.entries.at(3).slot;
  ASSERT_TRUE(system->characters()[gone].occupied());
  LiveResult fewer = all;
  fewer.cast.clear();
  // Cutting the queue at source->next and appending fewer puts fewer at that position. The coming
  // frame's result then lacks id 3, while ids 1 and 2 stay in the entities.
  source->results.resize(source->next);
  source->results.push_back(fewer);
  ASSERT_EQ(status_text(r->frame()), "Drawn");
  EXPECT_FALSE(system->cast_state().entries.contains(3));
  EXPECT_FALSE(system->characters()[gone].occupied());
  // cast is a reference to the live cast state, so this reads the walker's slot as it stands after
  // the frame.
  EXPECT_TRUE(system->characters()[cast.entries.at(2).slot].occupied());

  // The renderer is destroyed before the cooked folder it reads is removed.
  r.reset();
  fs::remove_all(cooked);
}

}  // namespace
}  // namespace qm_render::testing
