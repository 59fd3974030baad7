// A loaded scene's draw preparation and sun-shadow rows through the renderer: the yard region
// of the sample cooked folder through the built-in loaders, a standing camera and sun, on
// llvmpipe under Xvfb. Frame by frame, the draw list's rebuild reaches the trace sample, and the
// "shadow" and "casters" rows run exactly on the frames the scene's cascade flags call for.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "render/frame_passes.hpp"
#include "render/renderer.hpp"
#include "render/tests/renderer_fixture.hpp"
#include "render/tests/renderer_harness.hpp"
#include "tools/cooked/fixtures.hpp"

namespace qm_render::testing {
namespace {

namespace fs = std::filesystem;

// What one frame of the run showed.
struct DrawsFrame {
  bool list_rebuilt = false;
  std::uint8_t shadow_cascades = 0;  // the trace's redraw mask
  std::uint8_t redraw_flags = 0;     // the scene's cascade flags after the frame
  bool casters_flagged = false;      // `casters_needed` of those flags
  bool shadow_row = false;           // "shadow" among the frame's recorded passes
  bool casters_row = false;          // "casters" among them
};

class RendererSceneDrawsTest : public RendererFrameTest {
 protected:
  // The six frames of a run of the yard at 16:00 seen by a standing camera, with the static
  // shadow cache as given; none when the renderer could not be built or a frame was not drawn.
  std::vector<DrawsFrame> run_yard(bool shadow_cache, std::size_t frames) {
    const fs::path cooked = dir_ / "cooked";
    qm_cooked::write_cooked_folder(cooked, qm_cooked::sample_tool_folder());
    // The box stands at (8, 1, 8): the camera looks at it from the south-east and stays.
    RenderConfig config =
        capture_config(choice::Region{.asset = "region:yard"},
                       "Script(scene: Blank, window: (64, 64), timestep_hz: 60, "
                       "duration_seconds: 0.1, path: [Keyframe(time: 0, position: (16, 7, 18), "
                       "target: (8, 0, 8))])",
                       capture::target::None{});
    config.cooked_dir = cooked;
    config.start_minutes = 16 * 60.0;
    config.day_speed = 0;
    config.shadow.shadow_size = 128;
    config.shadow.shadow_cache = shadow_cache;
    auto r = build(config);
    if (!r) return {};
    const auto* loaded = std::get_if<LoadedContent>(&r->content());
    if (loaded == nullptr || !loaded->scene) {
      ADD_FAILURE() << "the yard did not load as a scene";
      return {};
    }
    std::vector<DrawsFrame> out;
    for (std::size_t i = 0; i < frames; ++i) {
      // The script's 0.1 s at 60 Hz are six frames: the sixth ends the run.
      const std::string status = status_text(r->frame());
      if (status != (i + 1 == frames ? "Finished" : "Drawn")) {
        ADD_FAILURE() << "frame " << i << ": " << status;
        return {};
      }
      DrawsFrame f;
      const std::vector<Pass>& passes = r->update_state().last_passes;
      f.shadow_row = std::ranges::count(passes, Pass::Shadow) == 1;
      f.casters_row = std::ranges::count(passes, Pass::Casters) == 1;
      const std::span<const CascadeFlags> flags = loaded->scene->cascades();
      for (std::size_t k = 0; k < flags.size() && k < 4; ++k)
        if (flags[k].redraw) f.redraw_flags |= static_cast<std::uint8_t>(1U << k);
      f.casters_flagged = casters_needed(flags);
      out.push_back(f);
    }
    // The run's samples, frame by frame in order.
    std::size_t next = 0;
    for (std::uint64_t number = 0; number < 4 * frames && next < out.size(); ++number) {
      const capture::CaptureFrameStats* stats = r->capture_run()->stats().find(number);
      if (stats == nullptr) continue;
      out[next].list_rebuilt = stats->list_rebuilt;
      out[next].shadow_cascades = stats->shadow_cascades;
      ++next;
    }
    EXPECT_EQ(next, out.size()) << "every frame has its sample";
    return out;
  }
};

TEST_F(RendererSceneDrawsTest, RebuildAndShadowRowsFollowTheFlagsFrameByFrame) {
  struct Case {
    bool shadow_cache;
    std::uint8_t steady_redraws;  // the mask of every frame after the first
  };
  for (const Case c : {Case{.shadow_cache = true, .steady_redraws = 0},
                       Case{.shadow_cache = false, .steady_redraws = 0b1111}}) {
    SCOPED_TRACE(fmt::format("shadow cache {}", c.shadow_cache));
    const std::vector<DrawsFrame> frames = run_yard(c.shadow_cache, 6);
    ASSERT_EQ(frames.size(), 6u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(fmt::format("frame {}", i));
      const DrawsFrame& f = frames[i];
      // The list is built on the first frame; nothing changes after it.
      EXPECT_EQ(f.list_rebuilt, i == 0);
      // Four cascades drawn on the first frame; then only without the cache.
      EXPECT_EQ(f.shadow_cascades, i == 0 ? 0b1111 : c.steady_redraws);
      EXPECT_EQ(f.shadow_cascades, f.redraw_flags) << "the trace's mask is the scene's flags";
      // Row 4 exactly when a cascade is to be redrawn, row 5 when the flags need casters.
      EXPECT_EQ(f.shadow_row, f.redraw_flags != 0);
      EXPECT_EQ(f.casters_row, f.casters_flagged);
      // No moving caster in the yard: the casters row runs only to copy redrawn layers.
      EXPECT_EQ(f.casters_row, f.redraw_flags != 0);
    }
  }
}

}  // namespace
}  // namespace qm_render::testing
