// A streamed space as a user runs it: qm-capture-run over the grid fixture's cooked folder,
// once whole and once with its regions taken out of the manifest, under Xvfb on llvmpipe with
// the Khronos validation layer on.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/capture_run/tests/tool_run.hpp"
#include "tools/cooked/grid.hpp"

namespace qm_capture_run {
namespace {

using namespace qm_capture_run::testing;

// The fixed view of the space's start, long enough a warm-up for every region to install on a
// busy machine (the warm-up counts wall-clock seconds, and a frame of llvmpipe may take one).
constexpr std::string_view kSpaceScript =
    "Script(scene: Space(space: \"isle\"), window: (128, 96), warmup_seconds: 15, "
    "timestep_hz: 10, duration_seconds: 0.5)";

ToolRun run_space(const fs::path& dir, bool with_regions) {
  qm_cooked::CookedFolder folder = qm_cooked::grid_cooked_folder();
  if (!with_regions) {
    // The space is found through its regions' names, and its grid spans the columns and rows
    // they name: the two far corners stay, the 14 regions between them (the start's among
    // them) go.
    std::erase_if(folder.assets, [](const qm_cooked::CookedAsset& a) {
      return a.name.starts_with("region:") && a.name != "region:isle-0000" &&
             a.name != "region:isle-0303";
    });
  }
  qm_cooked::write_cooked_folder(dir / "cooked", folder);
  fs::create_directories(dir / "stills");
  write_file(dir / "space.ron", std::string(kSpaceScript));
  return run_tool(dir,
                  {(dir / "space.ron").string(), "--cooked", (dir / "cooked").string(), "--stills",
                   (dir / "stills").string(), "--trace", (dir / "trace.json").string()},
                  validated(dir));
}

// The run over the whole folder; and, made apart (once, for the test that reads it), the same
// run with every region but the two far corners' taken out of the manifest (the start's ground
// is gone; errors are logged).
class SpaceRun : public SharedRun<SpaceRun> {
 public:
  static ToolRun start(const fs::path& dir) { return run_space(dir, true); }

 protected:
  static const SharedFolderRun& bare() {
    static const SharedFolderRun bare =
        run_once("SpaceRunBare", [](const fs::path& dir) { return run_space(dir, false); });
    return bare;
  }
};

TEST_F(SpaceRun, ValidationLayerSaysNothing) { expect_validation_silent(run()); }

TEST_F(SpaceRun, TheSpaceLoadsBeforeTheRecordingStarts) {
  const std::string& out = run().out;
  const auto loaded = out.find("space loaded space=isle");
  const auto started = out.find("qm-capture: recording started");
  ASSERT_NE(loaded, std::string::npos) << out;
  ASSERT_NE(started, std::string::npos) << out;
  EXPECT_LT(loaded, started);
  EXPECT_NE(out.find("resident=16 failed=0", loaded), std::string::npos) << out;
}

TEST_F(SpaceRun, TheTraceSaysSpaceAndCountsTheStreamedBytes) {
  const nlohmann::json t = nlohmann::json::parse(read_file(dir() / "trace.json"));
  EXPECT_EQ(t["scene"]["name"], "space");
  const auto& bytes = t["frames"]["streamed_bytes"];
  ASSERT_FALSE(bytes.empty());
  EXPECT_GT(bytes.back().get<std::uint64_t>(), 0U);
}

TEST_F(SpaceRun, WithoutItsRegionsEachIsAnErrorAndTheGroundIsGone) {
  const ToolRun& bare_run = bare().run;
  ASSERT_EQ(bare_run.status, 0) << bare_run.err << bare_run.out;
  expect_validation_silent(bare_run);
  const std::string said = bare_run.out + bare_run.err;
  EXPECT_NE(said.find("ERROR qm_render::streaming::world: region:isle-0202 isn't cooked; "
                      "leaving the region empty"),
            std::string::npos)
      << said;
  // The centre pixel looks at the ground under the start, which only the regions draw.
  const std::optional<Image> without = read_png(bare().dir / "stills" / "frame-00000.png");
  const std::optional<Image> with = read_png(dir() / "stills" / "frame-00000.png");
  ASSERT_TRUE(without);
  ASSERT_TRUE(with);
  EXPECT_NE(without->at(64, 48), with->at(64, 48));
}

}  // namespace
}  // namespace qm_capture_run
