// The frame's sky row drawing a real sky: a Cooked-kind renderer whose loader hands back a
// recording scene that carries a real `Sky`'s objects, on llvmpipe under Xvfb.

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "render/lights/sky.hpp"
#include "render/renderer.hpp"
#include "render/tests/renderer_fixture.hpp"
#include "render/tests/renderer_harness.hpp"
#include "render/tests/support/doubles.hpp"

namespace qm_render::testing {
namespace {

using ::testing::ElementsAre;
namespace fs = std::filesystem;

// A colour no sky has: the frame shows it only where nothing drew.
constexpr std::array<float, 3> kClear{1.0F, 0.0F, 1.0F};

// Extras whose cooked loader makes a recording scene on `ground` with a real sky, its uniform
// written once for a level camera at noon.
RendererExtras sky_extras(SpaceGround ground) {
  RendererExtras extras;
  extras.loaders.cooked = [ground](
                              LoadContext& context,
                              const choice::Cooked&) -> std::expected<LoadedContent, CookedError> {
    LoadedContent content;
    content.view = ViewSpec{.distance = 10, .height = 5, .period = 0, .far = 500};
    auto scene = std::make_unique<RecordingScene>();
    scene->lighting_state.ground = ground;
    scene->clear = kClear;
    const SamplePair samples = context.settings.samples;
    auto sky = lights::Sky::create(context.device,
                                   {.sample_count = samples.samples, .motion = samples.taa});
    if (sky) {
      const lighting::DaySample noon = lighting::sample({}, 0.5, 0.5);
      const lights::ViewFrame level =
          lights::view_frame({.eye = {0, 1, 0}, .target = {0, 1, -10}, .far = 500}, {}, {64, 64});
      sky->write_uniform(context.queue, level, noon, false, 0.0);
      // The handles keep the sky's objects alive; its bind group keeps the uniform.
      const SkyPass pass = sky->pass();
      scene->sky_group = pass.group;
      scene->dome = pass.dome;
      scene->stars = pass.stars;
      scene->star_vertices = pass.star_vertices;
    } else {
      ADD_FAILURE() << sky.error().fmt();
    }
    content.scene = std::move(scene);
    return content;
  };
  return extras;
}

int distance(const Pixel& a, const std::array<std::uint8_t, 3>& b) {
  return std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]);
}

// The mean distance of a row's pixels to a colour.
double row_distance(const Still& still, std::uint32_t y, const std::array<std::uint8_t, 3>& to) {
  double sum = 0;
  for (std::uint32_t x = 0; x < still.width; ++x) sum += distance(still.at(x, y), to);
  return sum / still.width;
}

class RendererSkyTest : public RendererFrameTest {
 protected:
  // The third frame of a short capture run on `ground`, and whether its sky row ran.
  std::optional<Still> run(SpaceGround ground, bool* sky_ran, const char* keep_as = nullptr) {
    const fs::path stills = dir_ / "stills";
    fs::remove_all(stills);
    fs::create_directories(stills);
    RenderConfig config = cheap_config(choice::Cooked{});
    config.capture = CaptureConfig{
        .script = script(
            "Script(scene: Blank, window: (64, 64), timestep_hz: 60, duration_seconds: 0.05)"),
        .name = "sky",
        .target = capture::target::Every{.dir = stills, .every = 1}};
    auto r = build(config, 64, 64, {}, sky_extras(ground));
    if (!r) return std::nullopt;
    EXPECT_THAT(run_frames(*r, 10), ElementsAre("Drawn", "Drawn", "Finished"));
    *sky_ran = std::ranges::count(r->update_state().last_passes, Pass::Sky) == 1;
    const fs::path frame = stills / "frame-00002.png";
    if (keep_as != nullptr) {
      fs::copy_file(frame, still_path(keep_as), fs::copy_options::overwrite_existing);
    }
    return read_still(frame);
  }
};

TEST_F(RendererSkyTest, TheSkyRowDrawsTheDomeOverTheWholeFrame) {
  // Void ground: no sky row, and the frame is the scene's clear colour through the tone map.
  bool ran = true;
  const auto bare = run(SpaceGround::Void, &ran);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(ran);
  const Pixel clear = bare->at(32, 32);
  for (const Pixel& p : bare->pixels) ASSERT_EQ(p, clear);

  const auto sky = run(SpaceGround::PlanetaryFlat, &ran, "sky_row");
  ASSERT_TRUE(sky);
  EXPECT_TRUE(ran);
  for (std::uint32_t y = 0; y < sky->height; ++y) {
    for (std::uint32_t x = 0; x < sky->width; ++x) {
      ASSERT_GT(distance(sky->at(x, y), {clear[0], clear[1], clear[2]}), 24)
          << "the clear colour shows at " << x << ", " << y;
    }
  }
  // A horizon-to-zenith gradient: the top row nearer the day's zenith colour than the bottom.
  const lighting::SkyLook look = lighting::sample({}, 0.5, 0.5).look.sky;
  const std::array<std::uint8_t, 3> zenith{look.zenith.r, look.zenith.g, look.zenith.b};
  EXPECT_LT(row_distance(*sky, 0, zenith), row_distance(*sky, sky->height - 1, zenith));
  EXPECT_NE(sky->at(32, 0), sky->at(32, sky->height - 1));
}

}  // namespace
}  // namespace qm_render::testing
