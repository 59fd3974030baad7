// The frame's particle pass on llvmpipe under Xvfb, with recording doubles as the scene and the
// world: when the renderer builds the pass, when row 13 runs and how it resolves, where the
// preparation's time goes, the update's order, and the dust a world's look puts in a frame.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "render/lights/night_lights.hpp"
#include "render/particles/particles.hpp"
#include "render/renderer.hpp"
#include "render/tests/renderer_fixture.hpp"
#include "render/tests/renderer_harness.hpp"
#include "render/tests/support/doubles.hpp"

namespace qm_render::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The doubles a loaded scene is made of; the renderer owns them, the test keeps pointers.
struct ParticleDoubles {
  JournalPtr journal = std::make_shared<Journal>();
  RecordingScene* scene = nullptr;
  RecordingWorld* world = nullptr;
};

struct ParticleOptions {
  bool world = true;
  bool empty_lights_layout = false;  // a group 3 the particle programs do not fit
  std::function<void(RecordingScene&)> scene{};
  std::function<void(RecordingWorld&)> world_setup{};
};

// The night lights' group 3 on `device`, in tile mode over an empty map, no point lights.
void give_night_lights(RecordingScene& scene, LoadContext& context) {
  auto lights = lights::LightsGpu::create(
      context.device, lights::point::PointShadowSettings{.shadowed = 1, .face_texels = 8});
  if (!lights) {
    ADD_FAILURE() << lights.error().fmt();
    return;
  }
  lights->write_uniform(context.queue, {});
  // The handles keep what the bind group reads alive.
  scene.lights_group_layout = lights->lights_layout();
  scene.lights_group = lights->lights_group();
}

// Extras whose cooked loader makes loaded content of doubles: void ground (no sky row), no
// batches, the night lights' group 3, and a world unless the options say otherwise.
RendererExtras particle_extras(ParticleDoubles& d, ParticleOptions options = {}) {
  RendererExtras extras;
  extras.loaders.cooked = [&d, options](
                              LoadContext& context,
                              const choice::Cooked&) -> std::expected<LoadedContent, CookedError> {
    LoadedContent content;
    content.view = ViewSpec{.distance = 10, .height = 5, .period = 0, .far = 500};
    auto scene = std::make_unique<RecordingScene>(d.journal);
    d.scene = scene.get();
    scene->lighting_state.ground = SpaceGround::Void;
    if (options.empty_lights_layout) {
      scene->lights_group_layout = context.device.create_bind_group_layout({.label = "lights"});
    } else {
      give_night_lights(*scene, context);
    }
    if (options.scene) options.scene(*scene);
    content.scene = std::move(scene);
    if (options.world) {
      auto world = std::make_unique<RecordingWorld>(d.journal);
      d.world = world.get();
      if (options.world_setup) options.world_setup(*world);
      content.world = std::move(world);
    }
    return content;
  };
  return extras;
}

RenderConfig with_particles(SceneChoice scene, std::uint8_t level = 2) {
  RenderConfig config = cheap_config(std::move(scene));
  config.particles = level;
  return config;
}

class RendererParticlesTest : public RendererFrameTest {
 protected:
  std::unique_ptr<Renderer> build(RenderConfig config, RendererExtras extras) {
    return RendererFrameTest::build(std::move(config), 64, 64, {}, std::move(extras));
  }

  // The construction's error text, or an empty text when it succeeded.
  std::string failure(RenderConfig config, RendererExtras extras) {
    std::string error;
    window_ = TestWindow::open(64, 64, &error);
    if (!window_) return error;
    auto setup = make_setup(instance_, window_, std::move(config));
    if (!setup) return setup.error();
    auto made = Renderer::create(*setup, start_for(64, 64), std::move(extras));
    return made ? std::string() : made.error().to_string();
  }
};

// ---- Construction ----

TEST_F(RendererParticlesTest, OnlyLoadedContentWithTheSettingOnGetsAParticlePass) {
  struct Case {
    const char* name;
    SceneChoice scene;
    std::uint8_t level;
    bool built;
  };
  const Case cases[] = {
      {"blank", choice::Blank{}, 2, false},
      {"triangle", choice::Triangle{}, 2, false},
      {"stress", choice::Stress{}, 2, false},
      {"loaded, level 0", choice::Cooked{}, 0, false},
      {"loaded, level 1", choice::Cooked{}, 1, true},
      {"loaded, level 2", choice::Cooked{}, 2, true},
  };
  for (const Case& c : cases) {
    ParticleDoubles d;
    RendererExtras extras = particle_extras(d);
    extras.loaders.stress = [](LoadContext&, const choice::Stress&)
        -> std::expected<std::unique_ptr<StressScene>, shaders::ShaderError> {
      return std::make_unique<RecordingStress>();
    };
    auto r = build(with_particles(c.scene, c.level), std::move(extras));
    ASSERT_TRUE(r) << c.name;
    ASSERT_EQ(r->particles() != nullptr, c.built) << c.name;
    if (c.built) {
      EXPECT_EQ(r->particles()->level(), c.level) << c.name;
      EXPECT_EQ(r->particles()->samples(), 1U) << c.name;
      EXPECT_FALSE(r->particles()->motion()) << c.name;
    }
    // Frames run with the pass absent too.
    EXPECT_EQ(status_text(r->frame()), "Drawn") << c.name;
  }
}

TEST_F(RendererParticlesTest, AParticlePipelineThatDoesNotBuildFailsConstruction) {
  // What the particle builder says of a group 3 without the night lights' bindings.
  const qm_gpu::BindGroupLayout empty = device_.create_bind_group_layout({.label = "lights"});
  auto refused = particles::Particles::create(device_, {.samples = 1, .taa = false}, 2, empty);
  ASSERT_FALSE(refused);
  const std::string text = refused.error().fmt();
  EXPECT_THAT(text, HasSubstr("particles_single"));

  ParticleDoubles d;
  EXPECT_EQ(
      failure(with_particles(choice::Cooked{}), particle_extras(d, {.empty_lights_layout = true})),
      text);
}

// ---- Row 13 ----

TEST_F(RendererParticlesTest, TheRowRunsOnlyInFramesThatPreparedThePass) {
  for (const bool world : {false, true}) {
    ParticleDoubles d;
    auto r = build(with_particles(choice::Cooked{}), particle_extras(d, {.world = world}));
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->particles());
    for (int frame = 0; frame < 2; ++frame) {
      ASSERT_EQ(status_text(r->frame()), "Drawn");
      const auto& passes = r->update_state().last_passes;
      EXPECT_EQ(std::ranges::count(passes, Pass::Particles), world ? 1 : 0) << world;
      // The four volumes' draws.
      EXPECT_EQ(newest(r->frame_history()).draws, world ? 4U : 0U) << world;
    }
    // Without a world nothing was ever prepared: no bind group.
    EXPECT_EQ(r->particles()->bound_generation().has_value(), world);
    EXPECT_EQ(r->particles()->last_uniform().has_value(), world);
    if (world) {
      EXPECT_THAT(r->update_state().last_passes,
                  ElementsAre(Pass::Cull, Pass::Scene, Pass::Particles, Pass::ToneMap));
    }
  }
}

TEST_F(RendererParticlesTest, TheSamplesAreKeptExactlyWhenTheBlendPassFollows) {
  for (const bool blend : {false, true}) {
    ParticleDoubles d;
    RenderConfig config = with_particles(choice::Cooked{});
    config.post.samples = 4;
    auto r = build(
        config,
        particle_extras(d, {.scene = [blend](RecordingScene& s) { s.blended = blend ? 1 : 0; }}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->particles()->samples(), 4U);
    EXPECT_EQ(r->particles()->program(), "particles_msaa");
    ASSERT_EQ(status_text(r->frame()), "Drawn");
    const ResolveFlags& resolve = r->update_state().last_resolve;
    EXPECT_EQ(resolve.particles_keep_samples, blend);
    // The scene pass leaves the resolve to the particles (or the blend after them).
    EXPECT_FALSE(resolve.scene);
    EXPECT_EQ(std::ranges::count(r->update_state().last_passes, Pass::Blend), blend ? 1 : 0);
    EXPECT_EQ(std::ranges::count(r->update_state().last_passes, Pass::Particles), 1);
  }
}

// ---- The update ----

TEST_F(RendererParticlesTest, ThePreparationsTimeCountsInTheParticleRow) {
  ParticleDoubles d;
  auto r = build(with_particles(choice::Cooked{}),
                 particle_extras(d, {.world_setup = [](RecordingWorld& w) {
                                   w.roofs_delay = std::chrono::milliseconds(30);
                                 }}));
  ASSERT_TRUE(r);
  ASSERT_EQ(status_text(r->frame()), "Drawn");
  const PassStat& row = r->timings().cpu(Pass::Particles);
  EXPECT_EQ(row.count, 1U);
  EXPECT_GE(row.total, std::chrono::milliseconds(30));
  // The cull row counts the scene update from the HUD on, the preparation with it.
  EXPECT_GE(r->timings().cpu(Pass::Cull).total, std::chrono::milliseconds(30));
}

TEST_F(RendererParticlesTest, TheParticlesArePreparedAfterTheDrawListsAndBeforeTheStatistics) {
  ParticleDoubles d;
  auto r = build(with_particles(choice::Cooked{}), particle_extras(d));
  ASSERT_TRUE(r);
  ASSERT_EQ(status_text(r->frame()), "Drawn");
  EXPECT_THAT(d.journal->only({"scene.record_scene_draws", "world.roofs_with_residency",
                               "world.streamed_bytes"}),
              ElementsAre("scene.record_scene_draws", "world.roofs_with_residency",
                          "world.streamed_bytes"));
}

// ---- In the frame ----

TEST_F(RendererParticlesTest, AWorldsDustLookPutsDustInTheFrame) {
  // The third frame of a short capture run at noon, the view looking at the scene's centre
  // from 11 m away, inside the dust's volume.
  const auto run = [this](std::optional<std::uint32_t> look,
                          const char* keep_as) -> std::optional<Still> {
    const fs::path stills = dir_ / "stills";
    fs::remove_all(stills);
    fs::create_directories(stills);
    RenderConfig config = capture_config(
        choice::Cooked{},
        "Script(scene: Blank, window: (64, 64), timestep_hz: 60, duration_seconds: 0.05)",
        capture::target::Every{.dir = stills, .every = 1});
    config.particles = 2;
    ParticleDoubles d;
    auto r = build(
        config, particle_extras(
                    d, {.world_setup = [look](RecordingWorld& w) {
                      w.blocked = look;
                      // The world hands the view back unchanged.
                      w.update_result.view = CameraView{.eye = {7.0F, 5.0F, 7.0F}, .far = 500.0F};
                    }}));
    if (!r) return std::nullopt;
    EXPECT_THAT(run_frames(*r, 10), ElementsAre("Drawn", "Drawn", "Finished"));
    const fs::path frame = stills / "frame-00002.png";
    if (keep_as != nullptr) {
      fs::copy_file(frame, still_path(keep_as), fs::copy_options::overwrite_existing);
    }
    return read_still(frame);
  };
  // Off the resident regions there is no dust look, so no dust.
  const auto bare = run(std::nullopt, nullptr);
  ASSERT_TRUE(bare);
  const Pixel clear = bare->at(0, 0);
  for (const Pixel& p : bare->pixels) ASSERT_EQ(p, clear);

  // A white look at full alpha: all 600 dust particles, lit by the noon sun.
  const auto dusty = run(0xFFFFFFFFU, "particles_frame");
  ASSERT_TRUE(dusty);
  std::size_t lighter = 0;
  for (const Pixel& p : dusty->pixels) {
    ASSERT_GE(p[0] + p[1] + p[2], clear[0] + clear[1] + clear[2]);
    if (p[0] + p[1] + p[2] > clear[0] + clear[1] + clear[2] + 6) ++lighter;
  }
  EXPECT_GT(lighter, 20U);
  EXPECT_LT(lighter, dusty->pixels.size() / 2);
}

}  // namespace
}  // namespace qm_render::testing
