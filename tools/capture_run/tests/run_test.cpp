// Runs the built qm-capture-run as a user would, with input it must refuse: each refusal is
// one line with its exact text, and exit status 1.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "render/capture/script_file.hpp"
#include "tools/capture_run/options.hpp"
#include "tools/capture_run/tests/tool_run.hpp"

namespace qm_capture_run {
namespace {

using namespace qm_capture_run::testing;
using qm_render::capture::testing::listing;

TEST_F(CaptureRun, RefusalsExitWithStatusOneAndOneLine) {
  const fs::path d = dir_.path();
  const fs::path good = script("good.ron", kTriangle128);
  fs::create_directories(d / "folder.ron");
  write_file(d / "big.ron",
             std::string(kTriangle128) + std::string(qm_render::capture::kMaxScriptFileBytes, ' '));
  write_file(d / "latin1.ron", "Script(scene: Blank) // caf\xE9");
  script("stress0.ron", "Script(scene: Stress(draws: 0), duration_seconds: 1)");
  script("levels.ron", "Script(scene: Levels(asset: \"lv\"), duration_seconds: 1)");
  script("space.ron", "Script(scene: Space(space: \"moon\"), duration_seconds: 1)");

  const std::string usage_tail = "\n\n" + usage() + "\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string read = "qm-capture-run: could not read the capture script ";
  const Case cases[] = {
      {{(d / "missing.ron").string()},
       read + (d / "missing.ron").string() + ": No such file or directory\n"},
      {{(d / "folder.ron").string()}, read + (d / "folder.ron").string() + ": Is a directory\n"},
      {{(d / "big.ron").string()},
       read + (d / "big.ron").string() + ": the file is larger than 1 MiB\n"},
      {{(d / "latin1.ron").string()},
       read + (d / "latin1.ron").string() + ": the file is not UTF-8\n"},
      {{(d / "stress0.ron").string()},
       "qm-capture-run: capture script: the stress scene needs at least one draw\n"},
      {{(d / "levels.ron").string()},
       "qm-capture-run: the levels scene has no renderer scene, so a levels script can be read "
       "and checked but not run\n"},
      {{(d / "space.ron").string()}, "qm-capture-run: no space named moon\n"},
      {{good.string(), "--stills", "s", "--clip", "c.mp4"},
       "qm-capture-run: give at most one of --stills, --snaps and --clip" + usage_tail},
      {{good.string(), "--stills", "s", "--every"},
       "qm-capture-run: --every needs a value" + usage_tail},
      {{good.string(), "--stills", "s", "--every", "often"},
       "qm-capture-run: --every needs a whole number from 0 to 4294967295, not often" + usage_tail},
      {{good.string(), "--fps", "60"}, "qm-capture-run: unknown option --fps" + usage_tail},
      {{}, "qm-capture-run: no capture script given" + usage_tail},
  };
  for (const Case& c : cases) {
    const ToolRun run = run_tool(d, c.args);
    EXPECT_EQ(run.status, 1) << c.err;
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_EQ(listing(d), (std::vector<std::string>{"big.ron", "folder.ron", "good.ron", "latin1.ron",
                                                  "levels.ron", "space.ron", "stderr.txt",
                                                  "stdout.txt", "stress0.ron"}));
}

TEST_F(CaptureRunOnScreen, AnAssetThatIsNotCookedStopsTheRun) {
  const fs::path cooked = dir_.path() / "cooked";
  fs::create_directories(cooked);
  const fs::path region =
      script("region.ron",
             "Script(scene: Region(asset: \"region:nope\"), window: (64, 64), duration_seconds: 1, "
             "path: [Keyframe(time: 0, position: (1, 2, 3), target: (0, 0, 0))])");
  const ToolRun run = run_tool(dir_.path(), {region.string(), "--cooked", cooked.string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "qm-capture-run: render thread stopped: the cooked scene: region:nope isn't cooked; "
            "run qm-cooker cook --all\n");
}

TEST_F(CaptureRun, NoDisplay) {
  const fs::path good = script("good.ron", kTriangle128);
  const ToolRun run = run_tool(dir_.path(), {good.string()},
                               {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  EXPECT_EQ(run.status, 1);
  // SDL falls back to its offscreen driver, which has no Vulkan.
  EXPECT_EQ(run.err,
            "qm-capture-run: could not create the window: Vulkan support is either not "
            "configured in SDL or not available in current SDL video driver (offscreen) or "
            "platform\n");
}

}  // namespace
}  // namespace qm_capture_run
