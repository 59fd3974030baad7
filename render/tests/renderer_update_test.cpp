// The frame's update phase and the rows of loaded content on llvmpipe under Xvfb, with
// recording doubles as the scene, the world, the characters, the live-entity source and the
// sound sink: which passes a frame records, in which order the update calls its parts, what
// reaches the post chain, the cull parameters' upload, scripted input, the sequence's cues
// and the host's objects.

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/input.hpp"
#include "engine/threads.hpp"
#include "render/portrait/portrait.hpp"
#include "render/renderer.hpp"
#include "render/scene/gpu_scene.hpp"
#include "render/streaming/litter.hpp"
#include "render/streaming/world_cpu.hpp"
#include "render/tests/renderer_fixture.hpp"
#include "render/tests/renderer_harness.hpp"
#include "render/tests/support/doubles.hpp"
#include "tools/cooked/grid.hpp"

namespace qm_render::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

// The doubles a loaded scene is made of; the renderer owns them, the test keeps pointers.
struct Doubles {
  // Every double writes to this one journal, so the order of calls across the scene, world,
  // characters, vehicles, source and sink can be checked as a single sequence.
  JournalPtr journal = std::make_shared<Journal>();
  // Null until the cooked loader runs during the renderer's construction; the world, characters
  // and vehicles pointers stay null for the whole test when their option is off.
  RecordingScene* scene = nullptr;
  RecordingWorld* world = nullptr;
  RecordingCharacters* characters = nullptr;
  RecordingVehicles* vehicles = nullptr;
};

// Chooses which optional parts the cooked loader builds; every flag off gives a scene alone, with
// no world, characters, vehicles or rig.
struct LoadedOptions {
  bool world = false;
  bool characters = false;
  bool vehicles = false;
  bool rig = false;
  // Runs on the fresh scene before it is moved into the content, so it can set fields and create
  // GPU buffers through the load context's device.
  std::function<void(RecordingScene&, LoadContext&)> scene{};
  // Runs on the fresh world before it is moved, and only when the world flag is set.
  std::function<void(RecordingWorld&)> world_setup{};
  // Copied into the content as it stands; the space test passes two spaces and then expects the
  // renderer to have a picker.
  std::vector<Space> spaces{};
};

// Extras whose cooked loader makes loaded content of doubles.
RendererExtras loaded_extras(Doubles& d, LoadedOptions options) {
  RendererExtras extras;
  // Captures the doubles by reference and the options by copy, so the doubles must outlive the
  // renderer's construction, where this loader runs; hooks inside the options that capture test
  // locals by reference carry the same rule.
  extras.loaders.cooked = [&d, options](
                              LoadContext& context,
                              const choice::Cooked&) -> std::expected<LoadedContent, CookedError> {
    LoadedContent content;
    // A fixed view that each loaded test starts from; entering a space replaces it, which the
    // space test checks against its own view.
    content.view = ViewSpec{.distance = 10, .height = 5, .period = 0, .far = 500};
    auto scene = std::make_unique<RecordingScene>(d.journal);
    // The raw pointer is taken before the move, since the unique pointer is empty afterwards; the
    // renderer's content then owns the object.
    d.scene = scene.get();
    if (options.scene) options.scene(*scene, context);
    content.scene = std::move(scene);
    if (options.world) {
      auto world = std::make_unique<RecordingWorld>(d.journal);
      d.world = world.get();
      if (options.world_setup) options.world_setup(*world);
      content.world = std::move(world);
    }
    if (options.characters) {
      auto characters = std::make_unique<RecordingCharacters>(d.journal);
      d.characters = characters.get();
      content.characters = std::move(characters);
    }
    if (options.vehicles) {
      auto vehicles = std::make_unique<RecordingVehicles>(d.journal);
      d.vehicles = vehicles.get();
      content.vehicles = std::move(vehicles);
    }
    content.spaces = options.spaces;
    if (options.rig) {
      // Only with the rig flag: a camera started on a 64 × 64 grid at cell (8, 8), level 0, with a
      // far distance of 500.
      content.rig = Camera::start(SpaceGrid{.columns = 64, .rows = 64}, 8, 8, 0, 0.0, 500.0f);
    }
    return content;
  };
  return extras;
}

class RendererUpdateTest : public RendererFrameTest {
 protected:
  // Forwards to the fixture with a 64 × 64 window and an empty fourth argument, keeping the extras
  // last so tests can omit them.
  std::unique_ptr<Renderer> build(RenderConfig config, RendererExtras extras = {},
                                  std::uint32_t width = 64, std::uint32_t height = 64) {
    return RendererFrameTest::build(std::move(config), width, height, {}, std::move(extras));
  }

  // The same, for cases that expect construction to fail or need a scale factor.
  std::expected<std::unique_ptr<Renderer>, std::string> try_build(RenderConfig config,
                                                                  RendererExtras extras,
                                                                  std::uint32_t width = 64,
                                                                  std::uint32_t height = 64,
                                                                  double scale = 1.0) {
    // The fixture keeps the window in window_, so it stays open as long as the renderer that draws
    // into it.
    std::string error;
    window_ = TestWindow::open(width, height, &error);
    // Each failure comes back as text: the window's error, the setup's, or the renderer's error
    // through to_string.
    if (!window_) return std::unexpected(error);
    auto setup = make_setup(instance_, window_, std::move(config));
    if (!setup) return std::unexpected(setup.error());
    // The scale reaches the start context; the scripted input test passes 1.5 to check that
    // pointer positions are divided by it.
    auto made = Renderer::create(*setup, start_for(width, height, scale), std::move(extras));
    if (!made) return std::unexpected(made.error().to_string());
    return std::move(*made);
  }

  static RenderConfig capture_config(SceneChoice scene, std::string_view text,
                                     capture::CaptureTarget target = capture::target::None{}) {
    return RendererFrameTest::capture_config(std::move(scene), text, std::move(target));
  }
};

// ---- The passes of loaded content ----

struct Scenario {
  // Shown by SCOPED_TRACE, so a failure names the row.
  const char* name;
  // Applied to the scene from the loader's scene hook, before the renderer sees the scene.
  std::function<void(RecordingScene&)> set;
  bool characters = false;
  bool taa = false;
  // The exact passes expected in last_passes, in recorded order.
  std::vector<Pass> passes;
  // The frame's draw count: the scene's batches plus each row's extra draws, e.g. blended 3 + 4 =
  // 7, shadows 3 + 2 + 1 = 6, point shadows 3 + 6 = 9, water 3 + 2 = 5.
  std::uint32_t draws = 0;
  std::uint32_t prepass_draws = 0;
  // The HDR pass that resolves the frame.
  Pass last = Pass::Scene;
};

// Table-driven: each row builds a fresh renderer over a recording scene, draws one frame, and
// checks the passes, the draw counts and which HDR pass resolves.
TEST_F(RendererUpdateTest, LoadedContentRecordsItsRowsInFrameOrder) {
  // Void ground draws no sky, and three batches before the characters out of three in all leaves
  // no character batches.
  const auto base = [](RecordingScene& s) {
    s.lighting_state.ground = SpaceGround::Void;
    s.before_characters = 3;
    s.total_batches = 3;
  };
  // Each row starts from base and changes one thing.
  const std::vector<Scenario> scenarios = {
      {"void ground and nothing else",
       base,
       false,
       false,
       {Pass::Cull, Pass::Scene, Pass::ToneMap},
       3,
       0,
       Pass::Scene},
      {"planetary ground draws the sky, which resolves",
       [&](RecordingScene& s) {
         base(s);
         s.lighting_state.ground = SpaceGround::PlanetaryFlat;
       },
       false,
       false,
       {Pass::Cull, Pass::Scene, Pass::Sky, Pass::ToneMap},
       3,
       0,
       Pass::Sky},
      {"characters skin, then draw their batches",
       [&](RecordingScene& s) {
         base(s);
         // Five batches against three before the characters leave two for the Characters pass,
         // which draws them even without characters loaded.
         s.total_batches = 5;
       },
       true,
       false,
       {Pass::Skin, Pass::Cull, Pass::Scene, Pass::Characters, Pass::ToneMap},
       5,
       0,
       Pass::Characters},
      {"character batches without characters still draw",
       [&](RecordingScene& s) {
         base(s);
         s.total_batches = 4;
       },
       false,
       false,
       {Pass::Cull, Pass::Scene, Pass::Characters, Pass::ToneMap},
       4,
       0,
       Pass::Characters},
      {"the prepass with its list",
       [&](RecordingScene& s) {
         base(s);
         // The prepass needs both the switch and its list; the row below has only the switch, and
         // no Prepass row is recorded.
         s.prepass_on = s.prepass_list = true;
         s.prepass_draws = 7;
       },
       false,
       false,
       {Pass::Cull, Pass::Prepass, Pass::Scene, Pass::ToneMap},
       3,
       7,
       Pass::Scene},
      {"the prepass on without a list does not run",
       [&](RecordingScene& s) {
         base(s);
         s.prepass_on = true;
       },
       false,
       false,
       {Pass::Cull, Pass::Scene, Pass::ToneMap},
       3,
       0,
       Pass::Scene},
      {"blended batches",
       [&](RecordingScene& s) {
         base(s);
         s.blended = 2;
         s.blend_draws = 4;
       },
       false,
       false,
       {Pass::Cull, Pass::Scene, Pass::Blend, Pass::ToneMap},
       7,
       0,
       Pass::Blend},
      {"only halos while the lights are on",
       [&](RecordingScene& s) {
         base(s);
         // Halos alone with lights on give a Blend pass and no extra draws; with lights off the
         // next row has no Blend pass.
         s.halos = true;
       },
       false,
       false,
       {Pass::Cull, Pass::Scene, Pass::Blend, Pass::ToneMap},
       3,
       0,
       Pass::Blend},
      {"halos with the lights off",
       [&](RecordingScene& s) {
         base(s);
         s.halos = true;
         s.lights = LightMode::Off;
       },
       false,
       false,
       {Pass::Cull, Pass::Scene, Pass::ToneMap},
       3,
       0,
       Pass::Scene},
      {"a cascade to redraw draws the shadows and their casters",
       [&](RecordingScene& s) {
         base(s);
         // Only the second cascade is flagged for redraw; a single flagged cascade is enough for
         // both the Shadow and Casters passes.
         s.cascade_flags = {{}, {.redraw = true}};
         s.cascade_draws = 2;
         s.caster_draws = 1;
       },
       false,
       false,
       {Pass::Cull, Pass::Shadow, Pass::Casters, Pass::Scene, Pass::ToneMap},
       6,
       0,
       Pass::Scene},
      {"dynamic casters alone draw only the casters",
       [&](RecordingScene& s) {
         base(s);
         // Dynamic casters without a redraw give Casters but no Shadow pass: one caster draw on
         // top of the three batches.
         s.cascade_flags = {{.dynamic_casters = true}};
         s.caster_draws = 1;
       },
       false,
       false,
       {Pass::Cull, Pass::Casters, Pass::Scene, Pass::ToneMap},
       4,
       0,
       Pass::Scene},
      {"a marked cascade draws its casters",
       [&](RecordingScene& s) {
         base(s);
         s.cascade_flags = {{}, {}, {.casters_marked = true}};
       },
       false,
       false,
       {Pass::Cull, Pass::Casters, Pass::Scene, Pass::ToneMap},
       3,
       0,
       Pass::Scene},
      {"a fifth cascade is never looked at",
       [&](RecordingScene& s) {
         base(s);
         // Only the fifth entry is flagged; the expected passes show that cascades past the fourth
         // are not read.
         s.cascade_flags = {{}, {}, {}, {}, {.redraw = true, .casters_marked = true}};
       },
       false,
       false,
       {Pass::Cull, Pass::Scene, Pass::ToneMap},
       3,
       0,
       Pass::Scene},
      {"point-shadow lists",
       [&](RecordingScene& s) {
         base(s);
         // One non-empty point-shadow list is enough for a LightShadow pass.
         s.point_shadows = {0, 0, 2};
         s.point_shadow_draws = 6;
       },
       false,
       false,
       {Pass::Cull, Pass::LightShadow, Pass::Scene, Pass::ToneMap},
       9,
       0,
       Pass::Scene},
      {"visible water",
       [&](RecordingScene& s) {
         base(s);
         s.water = true;
         s.water_draws = 2;
       },
       false,
       false,
       {Pass::Cull, Pass::Scene, Pass::Water, Pass::ToneMap},
       5,
       0,
       Pass::Water},
      {"point lights to bin",
       [&](RecordingScene& s) {
         base(s);
         // Lights to bin give a LightCull pass, and only while the lights are on, as the next row
         // shows.
         s.to_bin = 5;
       },
       false,
       false,
       {Pass::Cull, Pass::LightCull, Pass::Scene, Pass::ToneMap},
       3,
       0,
       Pass::Scene},
      {"point lights with the lights off",
       [&](RecordingScene& s) {
         base(s);
         s.to_bin = 5;
         s.lights = LightMode::Off;
       },
       false,
       false,
       {Pass::Cull, Pass::Scene, Pass::ToneMap},
       3,
       0,
       Pass::Scene},
      {"ambient occlusion on, with temporal anti-aliasing",
       [&](RecordingScene& s) {
         base(s);
         // With ambient occlusion the Ao pass sits between Scene and Taa; the next row, without
         // it, keeps Taa only.
         s.ao = true;
       },
       false,
       true,
       {Pass::Cull, Pass::Scene, Pass::Ao, Pass::Taa, Pass::ToneMap},
       3,
       0,
       Pass::Scene},
      {"ambient occlusion off, with temporal anti-aliasing",
       base,
       false,
       true,
       {Pass::Cull, Pass::Scene, Pass::Taa, Pass::ToneMap},
       3,
       0,
       Pass::Scene},
  };
  // A fresh journal, doubles and renderer for each row, so counts from one row never reach the
  // next.
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    Doubles d;
    RenderConfig config = cheap_config(choice::Cooked{});
    config.post.taa = s.taa;
    auto r = build(
        config,
        loaded_extras(d, {.characters = s.characters,
                          .scene = [&](RecordingScene& scene, LoadContext&) { s.set(scene); }}));
    ASSERT_TRUE(r);
    EXPECT_EQ(status_text(r->frame()), "Drawn");
    EXPECT_THAT(r->update_state().last_passes, ElementsAreArray(s.passes));
    // The newest entry in the frame history is the frame just drawn.
    const qm_engine::FrameTimes times = newest(r->frame_history());
    EXPECT_EQ(times.draws, s.draws);
    EXPECT_EQ(times.prepass_draws, s.prepass_draws);
    // The HDR pass named last resolves; the others that ran keep their samples.
    const ResolveFlags& resolve = r->update_state().last_resolve;
    const std::vector<std::pair<Pass, bool>> flags = {{Pass::Scene, resolve.scene},
                                                      {Pass::Characters, resolve.characters},
                                                      {Pass::Sky, resolve.sky},
                                                      {Pass::Water, resolve.water}};
    // Only passes that ran are checked; exactly the one named in the row's last field must
    // resolve, and every other pass that ran must not.
    for (const auto& [pass, last] : flags) {
      if (std::ranges::find(s.passes, pass) == s.passes.end()) continue;  // did not run
      EXPECT_EQ(last, pass == s.last) << pass_name(pass);
    }
    // The blend flag resolves in every row, including rows that record no Blend pass.
    EXPECT_TRUE(resolve.blend);
    // The scene pass's batches: those before the characters', with the scene's bind group.
    EXPECT_EQ(d.journal->count("scene.draw_range scene 0 3"), 1U);
  }
}

// ---- The cull parameters ----

TEST_F(RendererUpdateTest, TheCullParametersGoToTheFirstViewOnlyWhenCullingRunsOnTheGpu) {
  // A byte pattern rather than real values: its first byte is 3, so a buffer left at zero cannot
  // match it, and a field written out of place shows up in the byte comparison.
  CullParams params{};
  std::array<std::byte, sizeof(CullParams)> pattern{};
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = std::byte(i * 7 + 3);
  std::memcpy(&params, pattern.data(), pattern.size());
  // Both ways of culling in one test; each pass builds its own renderer and buffer.
  for (const bool cpu : {false, true}) {
    SCOPED_TRACE(cpu ? "culling on the CPU" : "culling on the GPU");
    Doubles d;
    // Declared outside the hook, so the test still holds the buffer after the loader has handed
    // the view to the scene.
    qm_gpu::Buffer uniform;
    auto r = build(
        cheap_config(choice::Cooked{}),
        loaded_extras(d, {.scene = [&](RecordingScene& s, LoadContext& context) {
                        s.main_params = params;
                        s.cpu = cpu;
                        // Readable, so the test can see what the frame wrote.
                        uniform = context.device.create_buffer(
                            {.label = "cull view",
                             .size = 512,
                             .usage = qm_gpu::BufferUsage::MapRead | qm_gpu::BufferUsage::CopyDst});
                        s.views = {CullView{.uniform = uniform}};
                      }}));
    ASSERT_TRUE(r);
    EXPECT_EQ(status_text(r->frame()), "Drawn");
    // The renderer's device is polled with Wait, which blocks until the map callback has run;
    // without the poll the mapping would not have completed.
    qm_gpu::Device device = r->device();
    bool mapped = false;
    uniform.map_async(qm_gpu::MapMode::Read, 0, 512, [&](qm_gpu::MapStatus status) {
      EXPECT_EQ(status, qm_gpu::MapStatus::Success);
      mapped = true;
    });
    device.poll(qm_gpu::PollType::Wait);
    ASSERT_TRUE(mapped);
    const auto bytes = uniform.mapped_range(0, 512);
    std::vector<std::byte> expected(512, std::byte{0});
    // With GPU culling the first sizeof(CullParams) bytes must hold the pattern and the rest stay
    // zero; with CPU culling all 512 bytes stay zero.
    if (!cpu) std::memcpy(expected.data(), pattern.data(), pattern.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), expected.begin()));
    uniform.unmap();
    // The scene double remembers the last parameters handed to view 0, and it is handed them only
    // when culling runs on the GPU.
    EXPECT_EQ(d.scene->views[0].last.has_value(), !cpu);
    if (d.scene->views[0].last) {
      EXPECT_EQ(std::memcmp(&*d.scene->views[0].last, pattern.data(), pattern.size()), 0);
    }
    // The record_cull call names view 0, the only view here.
    EXPECT_EQ(d.journal->count("scene.record_cull 0"), cpu ? 0U : 1U);
    // The cull row runs either way: the scene update's CPU time is counted there.
    EXPECT_EQ(r->update_state().last_passes.front(), Pass::Cull);
  }
}

// ---- The update's order ----

TEST_F(RendererUpdateTest, TheUpdateCallsItsPartsInOrderAndTheReadbacksFollowTheSubmission) {
  // Builds every part at once (world, characters, vehicles, live source and sound sink), so that
  // the journal shows the update's full order across them.
  Doubles d;
  auto source = std::make_unique<RecordingLiveSource>(d.journal);
  LiveResult result;
  result.entities = {EntityRecord{.id = 1}};
  result.vehicles = {VehicleRecord{}};
  // Two identical results, one for each of the two frames drawn.
  source->results = {result, result};
  auto sink = std::make_unique<RecordingSink>(d.journal);
  RendererExtras extras = loaded_extras(
      d, {.world = true,
          .characters = true,
          .vehicles = true,
          .scene = [](RecordingScene& s, LoadContext& c) {
            s.main_params = CullParams{};
            // A uniform buffer sized to the parameters, enough for the cull record to write into.
            s.views = {CullView{
                .uniform = c.device.create_buffer(
                    {.label = "cull view",
                     .size = kCullParamsBytes,
                     .usage = qm_gpu::BufferUsage::Uniform | qm_gpu::BufferUsage::CopyDst})}};
            // The first cascade redraws, so shadow cascades and casters appear in the sequence.
            s.cascade_flags = {{.redraw = true}};
          }});
  extras.source = std::move(source);
  extras.sound = std::move(sink);
  auto r = build(cheap_config(choice::Cooked{}), std::move(extras));
  ASSERT_TRUE(r);
  ASSERT_EQ(status_text(r->frame()), "Drawn");
  // Only the journal's call list is cleared; the doubles' own records, such as collect_steps and
  // seated_by, keep what both frames left there.
  d.journal->calls.clear();
  // Past the hearing's 20 ms, so that this frame gathers again.
  std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(status_text(r->frame()), "Drawn");
  // The whole journal of the second frame in exact order: the readback poll comes first, the
  // updates before any recording, and request_cull_maps and world.notify after the draws, so any
  // added or moved call fails this list.
  const std::vector<std::string> expected = {
      "scene.take_cascade_readbacks",  // the poll at the frame's start
      "source.frame",
      "world.update",
      "world.update_roofs",
      "world.collect_frame",
      "scene.update_night_lights",
      "world.sync_instances 1",
      "vehicles.update",
      "scene.update_point_lights none",
      "characters.redress",
      "sink.receive",
      "characters.update",
      "scene.sun_screen",
      "scene.frame_lighting",
      "scene.water_resize_scene_copy",
      "scene.set_light_stats false",
      "scene.record_scene_draws",
      "world.streamed_bytes",
      "characters.update_palettes",
      "scene.record_cull 0",
      "scene.record_shadow_cascades",
      "scene.record_shadow_casters",
      "scene.draw_range scene 0 0",
      "scene.request_cull_maps",
      "world.notify",
  };
  EXPECT_THAT(d.journal->calls, ElementsAreArray(expected));
  // Steps of the frame sample.
  EXPECT_EQ(d.world->collect_steps.size(), 2U);
  // Riders are seated through the frame's vehicles; without a picker there is no space key.
  EXPECT_THAT(d.characters->seated_by, ::testing::Each(d.vehicles));
  EXPECT_THAT(d.vehicles->spaces, ::testing::Each(std::nullopt));
}

// The water's copy follows the frame's targets: their size and, so that the copy's bind group
// is remade over new views, their generation.
TEST_F(RendererUpdateTest, TheWaterCopyFollowsTheTargetsAndTheirGeneration) {
  // A scene with no options is enough here, since only the water copy's size and generation are
  // checked.
  Doubles d;
  auto r = build(cheap_config(choice::Cooked{}), loaded_extras(d, {}));
  ASSERT_TRUE(r);
  ASSERT_EQ(status_text(r->frame()), "Drawn");
  ASSERT_TRUE(r->post().targets());
  // The generation seen after the first frame; a rebuild of the targets must change it.
  const std::uint64_t first = r->post().targets()->generation();
  ASSERT_FALSE(d.scene->copy_generations.empty());
  EXPECT_EQ(d.scene->copy_generations.back(), first);
  // The test window is resized first so the surface matches the size the event then reports to the
  // renderer.
  window_->resize(96, 64);
  r->apply_app_event(qm_engine::AppEvent::Resized{96, 64});
  ASSERT_EQ(status_text(r->frame()), "Drawn");
  const auto& targets = r->post().targets();
  ASSERT_TRUE(targets);
  EXPECT_NE(targets->generation(), first);
  // The copy must follow the new generation, not only the new size, because its bind group refers
  // to the targets' views.
  EXPECT_EQ(d.scene->copy_generations.back(), targets->generation());
  EXPECT_EQ(d.scene->copy_sizes.back(),
            (std::array<std::uint32_t, 2>{targets->size().width, targets->size().height}));
}

TEST_F(RendererUpdateTest, TheDaySampleIsTakenOnceWhileTheHourStands) {
  Doubles d;
  RenderConfig config = cheap_config(choice::Cooked{});
  // 360 minutes is 0.25 of a 1440-minute day, and a day speed of 0 keeps that hour over every
  // frame.
  config.start_minutes = 360.0;
  config.day_speed = 0.0;
  auto r = build(config, loaded_extras(d, {}));
  ASSERT_TRUE(r);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(status_text(r->frame()), "Drawn");
  SceneLighting& light = d.scene->lighting_state;
  ASSERT_TRUE(light.cached);
  // The cached pair is the day fraction, 360 / 1440 = 0.25, and the daylight input it was sampled
  // with.
  EXPECT_DOUBLE_EQ((*light.cached)[0], 0.25);
  EXPECT_DOUBLE_EQ((*light.cached)[1], light.input.daylight);
  // The stored day must equal a fresh sample taken with the same input and pair.
  const lighting::DaySample expected = lighting::sample(light.input, 0.25, light.input.daylight);
  EXPECT_EQ(light.day.look, expected.look);
  EXPECT_EQ(light.day.sun_direction, expected.sun_direction);
  EXPECT_EQ(light.day.exposure, expected.exposure);
  // Marked: a sample that changed the pair again would overwrite this one.
  light.day.exposure = 123.0f;
  ASSERT_EQ(status_text(r->frame()), "Drawn");
  EXPECT_EQ(light.day.exposure, 123.0f);
  // ... and the exposure reaches the post chain with the scene's grade.
  const auto& cache = r->post().settings_cache();
  ASSERT_TRUE(cache);
  // The first frame value in the post settings carries the scene's exposure, here the marked 123.
  EXPECT_EQ(cache->frame[0], 123.0f);
}

// The bloom weight is 0.03 only with planetary ground and a bloom chain; void ground or zero
// levels give 0, and the Bloom pass runs exactly when the weight is above 0.
TEST_F(RendererUpdateTest, TheGradeExposureAndBloomWeightReachThePostChain) {
  struct Row {
    const char* name;
    SpaceGround ground;
    std::uint32_t bloom_levels;
    float weight;
  };
  const std::vector<Row> rows = {
      {"planetary ground with a bloom chain", SpaceGround::PlanetaryFlat, 6, 0.03f},
      {"void ground", SpaceGround::Void, 6, 0.0f},
      {"no bloom chain", SpaceGround::PlanetaryFlat, 0, 0.0f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Doubles d;
    RenderConfig config = cheap_config(choice::Cooked{});
    config.post.bloom_levels = row.bloom_levels;
    // Zero-initialised, then given values a default grade would not have, so the byte comparison
    // shows the grade was copied into the post cache.
    lighting::GradeUniform grade{};
    grade.curve = {0.9f, 1.1f, 0.01f, 0.2f};
    grade.sun = {0.5f, 0.25f, 1.0f, 1.0f};
    auto r = build(config, loaded_extras(d, {.scene = [&](RecordingScene& s, LoadContext&) {
                                           s.lighting_state.ground = row.ground;
                                           s.grade = grade;
                                         }}));
    ASSERT_TRUE(r);
    ASSERT_EQ(status_text(r->frame()), "Drawn");
    const auto& cache = r->post().settings_cache();
    ASSERT_TRUE(cache);
    // Compares the raw bytes; the zero initialisation above keeps any padding equal on both sides.
    EXPECT_EQ(std::memcmp(&cache->grade, &grade, sizeof grade), 0);
    EXPECT_EQ(cache->frame[0], d.scene->lighting_state.day.exposure);
    EXPECT_FLOAT_EQ(cache->bloom[0], row.weight);
    const bool bloomed = std::ranges::find(r->update_state().last_passes, Pass::Bloom) !=
                         r->update_state().last_passes.end();
    EXPECT_EQ(bloomed, row.weight > 0.0f);
  }
}

TEST_F(RendererUpdateTest, TheSkyCoverTakesItsTargetOnTheFirstFrameThenEases) {
  Doubles d;
  // The sky is closed at load, so the first frame's cover target is 0; it is opened before the
  // second frame.
  auto r = build(cheap_config(choice::Cooked{}),
                 loaded_extras(d, {.world = true,
                                   .world_setup = [](RecordingWorld& w) { w.sky_open = false; }}));
  ASSERT_TRUE(r);
  ASSERT_EQ(status_text(r->frame()), "Drawn");
  d.world->sky_open = true;
  ASSERT_EQ(status_text(r->frame()), "Drawn");
  // One cover per frame: the first takes its target at once, the second eases toward 1.
  ASSERT_EQ(d.scene->covers.size(), 2U);
  EXPECT_EQ(d.scene->covers[0], 0.0f);
  // At most 4 × dt (dt capped at 0.25 s) toward 1.
  EXPECT_GT(d.scene->covers[1], 0.0f);
  EXPECT_LE(d.scene->covers[1], 1.0f);
}

// ---- The host's objects ----

TEST_F(RendererUpdateTest, ASourcesFocusMovesTheRigAndItsPickViewReachesInput) {
  Doubles d;
  // The test keeps a raw pointer after handing ownership to the extras, to read back what the
  // source saw.
  auto owned = std::make_unique<RecordingLiveSource>(d.journal);
  RecordingLiveSource* source = owned.get();
  LiveResult result;
  // The report's focus moves the rig to (20, 12) on level 1; close_preset sets the rig's preset
  // and heading sets its target yaw.
  result.focus = LiveFocus{.x = 20.0, .y = 12.0, .level = 1};
  result.close_preset = true;
  result.heading = 1.0;
  // A single result: the first frame gets the report, the second frame gets none.
  source->results = {result};
  RendererExtras extras = loaded_extras(d, {.world = true, .rig = true});
  extras.source = std::move(owned);
  RenderConfig config = cheap_config(choice::Cooked{});
  auto r = build(config, std::move(extras));
  ASSERT_TRUE(r);
  ASSERT_EQ(status_text(r->frame()), "Drawn");
  // The content is a variant; std::get throws if anything other than loaded content was loaded.
  const auto& loaded = std::get<LoadedContent>(r->content());
  ASSERT_TRUE(loaded.rig);
  EXPECT_TRUE(loaded.rig->preset);
  ASSERT_TRUE(loaded.rig->focus_override);
  EXPECT_EQ(*loaded.rig->focus_override, (std::array<double, 2>{20.0, 12.0}));
  EXPECT_EQ(loaded.rig->level, 1);
  EXPECT_DOUBLE_EQ(loaded.rig->target_yaw, 1.0);
  // The rig steered: the source saw the camera, and input now carries the pick view.
  ASSERT_EQ(source->cameras.size(), 1U);
  ASSERT_TRUE(r->update_state().pick);
  // The camera the source was given must be the pick view that the update state keeps.
  EXPECT_EQ(source->cameras[0].second, r->update_state().pick->view);
  // Dispatched input reaches the source carrying that same pick view and the world flag set.
  r->dispatch_input(qm_engine::InputEvent{qm_engine::InputEvent::PointerMoved{.x = 3, .y = 4}});
  ASSERT_EQ(source->inputs.size(), 1U);
  ASSERT_TRUE(source->inputs[0].pick);
  EXPECT_EQ(*source->inputs[0].pick, *r->update_state().pick);
  EXPECT_TRUE(source->inputs[0].world);
  // A frame without a report leaves the rig steering by itself: no camera call.
  ASSERT_EQ(status_text(r->frame()), "Drawn");
  EXPECT_EQ(source->cameras.size(), 1U);
}

TEST_F(RendererUpdateTest, ASourcesSpaceBelowTheListIsEnteredAndOneOutsideIgnored) {
  Doubles d;
  auto owned = std::make_unique<RecordingLiveSource>(d.journal);
  RecordingLiveSource* source = owned.get();
  // Every report focuses on (2, 3) at level 0; only the space index differs.
  const auto report = [](std::uint64_t space) {
    LiveResult result;
    result.space = space;
    result.focus = LiveFocus{.x = 2, .y = 3, .level = 0};
    return result;
  };
  // Outside the list, then the selected one, then a new one.
  source->results = {report(2), report(0), report(1)};
  // Differs from the loader's fixed view in distance and far plane, so the test can tell that
  // entering replaced the view.
  const ViewSpec entered_view{.distance = 42, .far = 900};
  RendererExtras extras = loaded_extras(
      d, {.world = true,
          .rig = true,
          .world_setup =
              [&](RecordingWorld& w) {
                // What the world double hands back on entering: this view and an 8 × 8 rig started
                // at (2, 3).
                w.entered = EnteredSpace{
                    .view = entered_view,
                    .rig = Camera::start(SpaceGrid{.columns = 8, .rows = 8}, 2, 3, 0, 0.0, 900.0f)};
              },
          .spaces = {Space{.grid = {.columns = 8, .rows = 8}, .name = "a"},
                     Space{.grid = {.columns = 8, .rows = 8}, .name = "b"}}});
  extras.source = std::move(owned);
  auto r = build(cheap_config(choice::Cooked{}), std::move(extras));
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->update_state().picker);
  // Two frames use the reports for spaces 2 and 0; neither enters a space.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(status_text(r->frame()), "Drawn");
  EXPECT_EQ(d.journal->count("world.enter"), 0U);
  EXPECT_EQ(r->update_state().picker->selected, 0U);
  // The third frame uses the report for space 1.
  ASSERT_EQ(status_text(r->frame()), "Drawn");
  EXPECT_THAT(d.journal->only({"world.enter"}), ElementsAre("world.enter b"));
  EXPECT_EQ(r->update_state().picker->selected, 1U);
  const auto& loaded = std::get<LoadedContent>(r->content());
  EXPECT_EQ(loaded.view, entered_view);
  ASSERT_EQ(d.world->entries.size(), 1U);
  // The entry's start comes from the report's focus: x 2, y 3, level 0.
  EXPECT_EQ(d.world->entries[0].second, (SpaceStart{.x = 2, .y = 3, .level = 0}));
}

TEST_F(RendererUpdateTest, APortraitSourceBuildsTheRealPortrait) {
  RendererExtras extras;
  extras.portrait = std::make_shared<PortraitSource>();
  // Blank content with a portrait source and the default loader table.
  auto made = try_build(cheap_config(choice::Blank{}), std::move(extras));
  ASSERT_TRUE(made) << made.error();
  // The cast checks the portrait's dynamic type, not only that one exists.
  EXPECT_NE(dynamic_cast<const portrait::PortraitRenderer*>((*made)->update_state().portrait.get()),
            nullptr);
}

// A portrait source over a hand-made table without a portrait entry is a fault of the caller.
TEST_F(RendererUpdateTest, APortraitSourceWithoutAPortraitEntryIsAnInternalError) {
  // The threadsafe style runs the death test in a fresh process of the test binary, so threads the
  // renderer starts cannot deadlock the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RendererExtras extras;
  // Removing the table's portrait entry while a portrait source is still given.
  extras.loaders.portrait = nullptr;
  extras.portrait = std::make_shared<PortraitSource>();
  EXPECT_DEATH((void)try_build(cheap_config(choice::Blank{}), std::move(extras)),
               "internal error: the loader table has no portrait entry");
}

TEST_F(RendererUpdateTest, TheStressSceneFollowsTheScriptedPoseAndCountsItsDraws) {
  auto journal = std::make_shared<Journal>();
  RecordingStress* stress = nullptr;
  // Only the stress loader is replaced; the lambda captures the journal and the pointer by
  // reference and fills the pointer when the renderer loads.
  RendererExtras extras;
  extras.loaders.stress = [&](LoadContext&, const choice::Stress&)
      -> std::expected<std::unique_ptr<StressScene>, shaders::ShaderError> {
    auto made = std::make_unique<RecordingStress>(journal);
    // The draw count the frame history must report.
    made->draws = 9;
    stress = made.get();
    return made;
  };
  // The script's one keyframe at time 0 fixes the pose every frame sees: eye (1, 2, 3), target (4,
  // 5, 6).
  auto r = build(capture_config(choice::Stress{},
                                "Script(scene: Blank, window: (64, 64), timestep_hz: 10, "
                                "duration_seconds: 0.2, path: [Keyframe(time: 0, position: "
                                "(1, 2, 3), target: (4, 5, 6))])"),
                 std::move(extras));
  ASSERT_TRUE(r);
  ASSERT_EQ(status_text(r->frame()), "Drawn");
  ASSERT_TRUE(stress);
  ASSERT_EQ(stress->poses.size(), 1U);
  ASSERT_TRUE(stress->poses[0]);
  EXPECT_EQ(stress->poses[0]->eye, (Vec3f{1, 2, 3}));
  EXPECT_EQ(stress->poses[0]->target, (Vec3f{4, 5, 6}));
  // The size handed to the stress scene matches the 64 × 64 window.
  EXPECT_EQ(stress->sizes[0], (std::array<std::uint32_t, 2>{64, 64}));
  EXPECT_EQ(newest(r->frame_history()).draws, 9U);
}

// ---- Capture: scripted input, the sequence's cues, the sink's clock ----

TEST_F(RendererUpdateTest, MarkersAreLoggedAndKeptSoundsQueuedAndTheClockFollowsRecordedSteps) {
  // The test keeps a raw pointer to the sink after handing ownership to the extras.
  auto journal = std::make_shared<Journal>();
  auto owned = std::make_unique<RecordingSink>(journal);
  RecordingSink* sink = owned.get();
  RendererExtras extras;
  extras.sound = std::move(owned);
  // Gathers log lines; the marker's line is looked up through it below.
  LogLines log;
  // A 0.05 s warm-up, then one 0.3 s shot at 10 Hz with a marker and a positioned sound, both cued
  // at 0.1 s.
  auto r = build(capture_config(choice::Triangle{},
                                "Script(scene: Blank, window: (64, 64), timestep_hz: 10, "
                                "warmup_seconds: 0.05, shots: [Shot(name: \"one\", "
                                "duration_seconds: 0.3, path: [Keyframe(time: 0, position: "
                                "(0, 0, 5), target: (0, 0, 0))], events: [Cue(at: 0.1, event: "
                                "Marker(name: \"door\")), Cue(at: 0.1, event: Sound(sound: "
                                "\"bell\", at: Some((3, 4))))])])"),
                 std::move(extras));
  ASSERT_TRUE(r);
  // Until the run ends: the warm-up counts wall-clock time, which a fast frame barely uses.
  std::vector<std::string> statuses = run_frames(*r, 100000);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), "Finished");
  const auto markers = log.with("marker door");
  ASSERT_EQ(markers.size(), 1U);
  // The logged marker line names the shot by its index, 0.
  EXPECT_THAT(markers[0], HasSubstr("shot=0"));
  ASSERT_EQ(r->capture_run()->markers().size(), 1U);
  EXPECT_EQ(r->capture_run()->markers()[0].name, "door");
  // A cue at 0.1 s with a 10 Hz step lands on step 0.1 × 10 = 1.
  EXPECT_EQ(r->capture_run()->markers()[0].step, 1U);
  // Without a world the cue plays with no position; the clock runs on recorded steps only.
  ASSERT_EQ(sink->played.size(), 1U);
  EXPECT_EQ(sink->played[0].first, "bell");
  EXPECT_FALSE(sink->played[0].second);
  // One clock per recorded step of the 0.3 s shot at 10 Hz: 0, 0.1, 0.2; warm-up frames add none.
  EXPECT_THAT(sink->clocks, ElementsAre(0.0, 0.1f, 0.2f));
}

TEST_F(RendererUpdateTest, ScriptedInputTakesTheLiveRoadInLogicalPixels) {
  // No journal here; the source only collects the inputs it receives.
  auto owned = std::make_unique<RecordingLiveSource>();
  RecordingLiveSource* source = owned.get();
  RendererExtras extras;
  extras.source = std::move(owned);
  auto made = try_build(
      capture_config(choice::Blank{},
                     "Script(scene: Blank, window: (64, 64), timestep_hz: 10, "
                     "duration_seconds: 0.2, inputs: [(at: 0, event: Move((300.0, 200.0))), "
                     "(at: 0.1, event: Text(\"a\"))])"),
      std::move(extras), 64, 64, 1.5);
  ASSERT_TRUE(made) << made.error();
  auto& r = *made;
  EXPECT_THAT(run_frames(*r, 10), ElementsAre("Drawn", "Finished"));
  // The move arrives divided by the scale factor, each event on its step.
  ASSERT_EQ(source->inputs.size(), 2U);
  // Each recorded input keeps its event, the pick view and whether the UI took it.
  const auto* moved = source->inputs[0].event.get_if<qm_engine::InputEvent::PointerMoved>();
  ASSERT_NE(moved, nullptr);
  // 300 / 1.5 = 200 and 200 / 1.5 ≈ 133.3.
  EXPECT_FLOAT_EQ(moved->x, 200.0f);
  EXPECT_FLOAT_EQ(moved->y, 200.0f / 1.5f);
  EXPECT_FALSE(source->inputs[0].taken);  // no UI pass
  // The text event, cued at 0.1 s, arrives as the second input, on step 1.
  EXPECT_NE(source->inputs[1].event.get_if<qm_engine::InputEvent::Text>(), nullptr);
}

TEST_F(RendererUpdateTest, WithAWorldTheSequencesSoundPlaysAboveItsTilesGround) {
  Doubles d;
  auto owned = std::make_unique<RecordingSink>(d.journal);
  RecordingSink* sink = owned.get();
  RendererExtras extras = loaded_extras(
      d, {.world = true, .world_setup = [](RecordingWorld& w) {
            w.update_result.view = CameraView{.eye = {10, 5, 0}, .target = {0, 1, 0}, .far = 500};
            // Flat ground at height 2.5, with no ground at all where x is 9.
            w.ground = [](double x, double z) -> std::optional<GroundPoint> {
              if (x == 9) return std::nullopt;
              return GroundPoint{static_cast<float>(x), 2.5f, static_cast<float>(z)};
            };
          }});
  extras.sound = std::move(owned);
  // Three cues at 0.1 s: bell over (3, 4), gong over (9, 9) where there is no ground, and hum
  // without a position.
  auto r = build(capture_config(choice::Cooked{},
                                "Script(scene: Blank, window: (64, 64), timestep_hz: 10, "
                                "shots: [Shot(name: \"one\", duration_seconds: 0.3, path: "
                                "[Keyframe(time: 0, position: (0, 0, 5), target: (0, 0, 0))], "
                                "events: [Cue(at: 0.1, event: Sound(sound: \"bell\", at: "
                                "Some((3, 4)))), Cue(at: 0.1, event: Sound(sound: \"gong\", "
                                "at: Some((9, 9)))), Cue(at: 0.1, event: Sound(sound: "
                                "\"hum\"))])])"),
                 std::move(extras));
  ASSERT_TRUE(r);
  EXPECT_EQ(run_frames(*r, 10).back(), "Finished");
  using Played = std::pair<std::string, std::optional<std::array<float, 3>>>;
  // The bell plays at height 3.5, one above its tile's ground of 2.5; gong, lacking ground, and
  // hum both play without a position.
  EXPECT_THAT(sink->played, ElementsAre(Played{"bell", std::array<float, 3>{3, 3.5f, 4}},
                                        Played{"gong", {}}, Played{"hum", {}}));
  // The first frame gathered, whatever the clock.
  EXPECT_FALSE(sink->received.empty());
  // The sequence's pose (the scripted camera) reached the world's update on every frame.
  ASSERT_FALSE(d.world->update_views.empty());
  // The scripted eye (0, 0, 5), not the eye the world's update returns.
  EXPECT_EQ(d.world->update_views[0].eye, (Vec3f{0, 0, 5}));
}

// The roofs' subject is the view's target as the frame had it before the world's update
// replaced the view.
TEST_F(RendererUpdateTest, TheRoofProbesSubjectIsTheTargetBeforeTheWorldUpdate) {
  Doubles d;
  RendererExtras extras = loaded_extras(
      d, {.world = true, .world_setup = [](RecordingWorld& w) {
            // The world replaces the view with target (0, 1, 0), unlike the script's target (1.5,
            // 2.5, -3.5).
            w.update_result.view = CameraView{.eye = {10, 5, 0}, .target = {0, 1, 0}, .far = 500};
          }});
  auto r = build(capture_config(choice::Cooked{},
                                "Script(scene: Blank, window: (64, 64), timestep_hz: 10, "
                                "shots: [Shot(name: \"one\", duration_seconds: 0.2, path: "
                                "[Keyframe(time: 0, position: (0, 0, 5), target: (1.5, 2.5, "
                                "-3.5))])])"),
                 std::move(extras));
  ASSERT_TRUE(r);
  ASSERT_EQ(status_text(r->frame()), "Drawn");
  ASSERT_EQ(d.world->roof_probes.size(), 1U);
  ASSERT_EQ(d.world->update_views.size(), 1U);
  const Vec3f& target = d.world->update_views[0].target;
  // The probe's subject equals the target the world was given, and that target is the scripted
  // one, not the replacement.
  EXPECT_EQ(d.world->roof_probes[0].subject,
            (std::array<double, 3>{target[0], target[1], target[2]}));
  EXPECT_EQ(d.world->roof_probes[0].subject, (std::array<double, 3>{1.5, 2.5, -3.5}));
}

// ---- The debug HUD ----

// Whether any pixel of the still in the rectangle [x0, x1) × [y0, y1) is not black.
bool lit(const Still& still, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
         std::uint32_t y1) {
  // Rows and columns run from the first bound up to but not including the second; only the first
  // three channels are read, so alpha is ignored, and the first pixel that is not black ends the
  // search.
  for (std::uint32_t y = y0; y < y1; ++y) {
    for (std::uint32_t x = x0; x < x1; ++x) {
      const auto& p = still.at(x, y);
      if (p[0] != 0 || p[1] != 0 || p[2] != 0) return true;
    }
  }
  return false;
}

struct HudCase {
  // Traced through SCOPED_TRACE when a case fails.
  const char* name;
  bool shown;
  // When set, every one of the source's three results carries this status text.
  std::optional<std::string> status;
  // Whether the Overlay pass appears in the last frame's passes.
  bool overlay_pass;
  bool left_window;    // the "debug overlay" window, top left
  bool centre_window;  // the "live status" window, top centre
};

// Three cases: hidden with no status draws nothing, shown draws the left window, and a status
// alone draws the centre window; both of the last two record an Overlay pass.
TEST_F(RendererUpdateTest, TheDebugHudDrawsWhenShownOrWithAStatus) {
  const std::vector<HudCase> cases = {
      {"hidden, no picker, no status", false, std::nullopt, false, false, false},
      {"shown", true, std::nullopt, true, true, false},
      {"hidden with a source's status", false, std::string("all quiet"), true, false, true},
  };
  for (const HudCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder per process id, removed before and after each case, so leftovers and parallel runs
    // do not mix stills.
    const fs::path stills =
        fs::temp_directory_path() / fmt::format("qm-renderer-hud-{}", ::getpid());
    fs::remove_all(stills);
    fs::create_directories(stills);
    RenderConfig config = capture_config(
        choice::Blank{},
        "Script(scene: Blank, window: (256, 128), timestep_hz: 60, duration_seconds: 0.05)",
        capture::target::Every{.dir = stills, .every = 1});
    config.show_overlay = c.shown;
    RendererExtras extras;
    auto source = std::make_unique<RecordingLiveSource>();
    if (c.status) {
      LiveResult result;
      result.live_status = c.status;
      // One result for each of the three frames run.
      source->results = {result, result, result};
    }
    extras.source = std::move(source);
    auto r = build(config, std::move(extras), 256, 128);
    ASSERT_TRUE(r);
    EXPECT_THAT(run_frames(*r, 10), ElementsAre("Drawn", "Drawn", "Finished"));
    const bool overlay = std::ranges::find(r->update_state().last_passes, Pass::Overlay) !=
                         r->update_state().last_passes.end();
    EXPECT_EQ(overlay, c.overlay_pass);
    // Dear ImGui measures a new window in its first frame and draws it from the next.
    const auto first = read_still(stills / "frame-00000.png");
    const auto second = read_still(stills / "frame-00001.png");
    ASSERT_TRUE(first && second);
    // The first still is black in every case, since the windows are only measured then.
    EXPECT_FALSE(lit(*first, 0, 0, 256, 128));
    // The overlay's lines run down the left below the status window's height; the status
    // window sits alone at the top centre (the overlay, when shown, spans the width there).
    EXPECT_EQ(lit(*second, 8, 48, 40, 100), c.left_window);
    if (!c.left_window) {
      EXPECT_EQ(lit(*second, 108, 8, 148, 20), c.centre_window);
    }
    if (c.left_window || c.centre_window) {
      // Stills of the cases that draw a window are kept under a fixed name for inspection.
      fs::copy_file(stills / "frame-00001.png",
                    still_path(fmt::format("renderer_hud_{}", c.shown ? "shown" : "status")),
                    fs::copy_options::overwrite_existing);
    }
    fs::remove_all(stills);
  }
}

// ---- Overhead labels ----

TEST_F(RendererUpdateTest, TheSourcesLabelsAndMarkerAreDrawnInTheOverheadsPass) {
  // A per-process folder, cleared before and after, for the stills of this run.
  const fs::path stills =
      fs::temp_directory_path() / fmt::format("qm-renderer-labels-{}", ::getpid());
  fs::remove_all(stills);
  fs::create_directories(stills);
  Doubles d;
  auto source = std::make_unique<RecordingLiveSource>(d.journal);
  LiveResult result;
  // Labels hold their text through shared pointers to constant strings.
  const auto text = [](const char* t) { return std::make_shared<const std::string>(t); };
  // Two labelled entities at (-2, 0) and (0, 3), both at full fade.
  result.entities = {
      EntityRecord{.id = 1, .x = -2, .z = 0, .label = EntityLabel{.text = text("near"), .fade = 1}},
      EntityRecord{.id = 2, .x = 0, .z = 3, .label = EntityLabel{.text = text("far"), .fade = 1}}};
  // The marker stands at the origin.
  result.marker = std::array<double, 2>{0.0, 0.0};
  // One result for each of the three frames.
  source->results = {result, result, result};
  RendererExtras extras = loaded_extras(
      d,
      {.world = true,
       .scene = [](RecordingScene& s,
                   LoadContext&) { s.lighting_state.ground = SpaceGround::Void; },
       .world_setup =
           [](RecordingWorld& w) {
             // The camera looks from (10, 5, 0) toward (0, 1, 0) over flat ground at height 0, so
             // both labels and the marker stand within view.
             w.update_result.view = CameraView{.eye = {10, 5, 0}, .target = {0, 1, 0}, .far = 500};
             w.ground = [](double x, double z) -> std::optional<GroundPoint> {
               return GroundPoint{static_cast<float>(x), 0.0f, static_cast<float>(z)};
             };
           }});
  extras.source = std::move(source);
  RenderConfig config = cheap_config(choice::Cooked{});
  // A capture script set directly on the cooked config: 0.05 s at 60 Hz, a still of every frame.
  config.capture = CaptureConfig{
      .script = *capture::Script::parse(
          "Script(scene: Blank, window: (256, 128), timestep_hz: 60, duration_seconds: 0.05)"),
      .name = "labels",
      .target = capture::target::Every{.dir = stills, .every = 1}};
  auto r = build(config, std::move(extras), 256, 128);
  ASSERT_TRUE(r);
  EXPECT_THAT(run_frames(*r, 10), ElementsAre("Drawn", "Drawn", "Finished"));
  // Exactly one Overheads pass, and its CPU time is sampled.
  EXPECT_EQ(std::ranges::count(r->update_state().last_passes, Pass::Overheads), 1);
  EXPECT_TRUE(r->timings().cpu(Pass::Overheads).sampled);
  // The third still, the one the last frame wrote.
  const auto still = read_still(stills / "frame-00002.png");
  ASSERT_TRUE(still);
  // The labels' yellow text shows over the cleared frame.
  bool yellow = false;
  // Bright red and green with little blue: the labels' yellow, absent from the cleared frame.
  for (const auto& p : still->pixels) yellow = yellow || (p[0] > 200 && p[1] > 180 && p[2] < 140);
  EXPECT_TRUE(yellow);
  fs::copy_file(stills / "frame-00002.png", still_path("renderer_labels"),
                fs::copy_options::overwrite_existing);
  fs::remove_all(stills);
}

// ---- Litter on a streamed world ----

// Three items of the grid's lamp model near the start, through a real streamed space: once the
// regions are in, each stands on the streamed ground; an empty list takes them away.
TEST_F(RendererUpdateTest, LitterStandsOnTheStreamedGroundAndLeavesWithAnEmptyList) {
  // A real cooked folder for the grid, written to a per-process temporary path and removed at the
  // end.
  const fs::path cooked =
      fs::temp_directory_path() / fmt::format("qm-renderer-litter-{}", ::getpid());
  fs::remove_all(cooked);
  qm_cooked::write_cooked_folder(cooked, qm_cooked::grid_cooked_folder({}));
  const std::vector<Space> found = streaming::space::find_spaces(cooked);
  // The grid folder must hold exactly one space.
  ASSERT_EQ(found.size(), 1U);
  RenderConfig config = cheap_config(choice::Space{.space = found[0]});
  config.cooked_dir = cooked;

  const auto shared = [](std::string s) {
    return std::make_shared<const std::string>(std::move(s));
  };
  auto items = std::make_shared<LitterItems>();
  // Three items with the same model, 3 apart along x at 35, 38 and 41 with z 41; the first three
  // rows hold an identity rotation and zero translation.
  for (int i = 0; i < 3; ++i) {
    scene::Rows rows{};
    rows[0] = {1, 0, 0, 0};
    rows[1] = {0, 1, 0, 0};
    rows[2] = {0, 0, 1, 0};
    items->items.push_back(scene::PlacedItem{.key = shared(fmt::format("crate-{}", i)),
                                             .name = shared(qm_cooked::grid_names({}).model),
                                             .position = {35.0 + 3 * i, 41.0},
                                             .rows = rows});
  }
  auto owned = std::make_unique<RecordingLiveSource>();
  RecordingLiveSource* source = owned.get();
  // Every result carries the same shared list.
  for (int i = 0; i < 200; ++i) source->results.push_back(LiveResult{.litter = items});
  RendererExtras extras;
  extras.source = std::move(owned);
  // The regions load on a real "streaming" thread.
  auto threads = qm_engine::EngineThreads::start(2, std::nullopt, std::nullopt);
  ASSERT_TRUE(threads);
  std::string error;
  window_ = TestWindow::open(64, 64, &error);
  ASSERT_TRUE(window_) << error;
  auto setup = make_setup(instance_, window_, std::move(config));
  ASSERT_TRUE(setup) << setup.error();
  // Built here rather than through try_build, because the context must carry the streaming
  // executor.
  qm_engine::RenderContext context = start_for(64, 64);
  context.streaming = threads->streaming();
  auto made = Renderer::create(*setup, std::move(context), std::move(extras));
  ASSERT_TRUE(made) << made.error().to_string();
  std::unique_ptr<Renderer>& r = *made;
  const auto* loaded = std::get_if<LoadedContent>(&r->content());
  ASSERT_NE(loaded, nullptr);
  ASSERT_NE(loaded->world, nullptr);
  // The renderer's litter must be the placed kind to read its item sync.
  const auto* litter = dynamic_cast<const litter::PlacedLitter*>(r->update_state().litter.get());
  ASSERT_NE(litter, nullptr);

  // Until the space has loaded, then one frame more for the sync.
  for (int i = 0; i < 400 && loaded->world->residency().resident < 16; ++i) {
    ASSERT_EQ(status_text(r->frame()), "Drawn");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(loaded->world->residency().resident, 16U);
  ASSERT_EQ(status_text(r->frame()), "Drawn");

  // A reference into the scene's instances, read again after the empty list below.
  const scene::Instances& instances = loaded->scene->gpu_scene()->instances();
  ASSERT_EQ(litter->item_sync().items().size(), 3U);
  for (const scene::PlacedItem& item : items->items) {
    // Items are synced by their key.
    const auto synced = litter->item_sync().items().find(*item.key);
    ASSERT_NE(synced, litter->item_sync().items().end()) << *item.key;
    // The item's handle maps to a slot in the dense records; a missing slot means the item never
    // reached the scene.
    const auto dense = instances.dense_index(synced->second.handle);
    ASSERT_TRUE(dense) << *item.key;
    const GpuInstance& placed = instances.records()[*dense];
    const auto ground = loaded->world->ground_height(item.position[0], item.position[1]);
    ASSERT_TRUE(ground) << *item.key;
    // The fourth column of the first three rows holds the placement's translation, which must
    // equal the streamed ground point under the item.
    EXPECT_EQ(placed.rows[0][3], (*ground)[0]) << *item.key;
    EXPECT_EQ(placed.rows[1][3], (*ground)[1]) << *item.key;
    EXPECT_EQ(placed.rows[2][3], (*ground)[2]) << *item.key;
    // The grid's ramp, relative to the home cell's corner: not the sea level.
    EXPECT_GT((*ground)[1], 2.0F) << *item.key;
  }

  // An empty list: every item leaves.
  const std::size_t before = instances.count();
  // Drops the results not yet consumed, so the empty list is the next result the source hands out.
  source->results.resize(source->next);
  source->results.push_back(LiveResult{.litter = std::make_shared<LitterItems>()});
  ASSERT_EQ(status_text(r->frame()), "Drawn");
  EXPECT_TRUE(litter->item_sync().items().empty());
  EXPECT_EQ(instances.count(), before - 3);
  // The renderer is destroyed before the engine threads shut down, so it no longer holds their
  // streaming executor when they stop.
  r.reset();
  threads->shutdown();
  fs::remove_all(cooked);
}

}  // namespace
}  // namespace qm_render::testing
