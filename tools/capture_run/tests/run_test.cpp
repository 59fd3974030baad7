// Runs the built qm-capture-run as a user would, with input it must refuse: each refusal is
// one line with its exact text, and exit status 1.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "render/capture/script_file.hpp"
#include "tools/capture_run/options.hpp"
#include "tools/capture_run/tests/tool_run.hpp"
#include "tools/cooked/fixtures.hpp"

namespace qm_capture_run {
namespace {

using namespace qm_capture_run::testing;
using qm_render::capture::testing::listing;

// Each row runs the built tool in the temporary folder and expects status 1 with a single error
// text prefixed "qm-capture-run: ". Command-line errors add a blank line and the usage; script,
// scene and cooked errors do not.
TEST_F(CaptureRun, RefusalsExitWithStatusOneAndOneLine) {
  const fs::path d = dir_.path();
  const fs::path good = script("good.ron", kTriangle128);
  fs::create_directories(d / "folder.ron");
  // The valid triangle script followed by kMaxScriptFileBytes spaces is over the limit however
  // short the script is. It is refused with the size message, not a parse error.
  write_file(d / "big.ron",
             std::string(kTriangle128) + std::string(qm_render::capture::kMaxScriptFileBytes, ' '));
  // The trailing byte does not form valid UTF-8, so this file is refused as "not UTF-8" even
  // though its text would otherwise read.
  write_file(d / "latin1.ron", "Script(scene: Blank) // caf\xE9");
  // These three scripts read but are refused later. stress0 fails the script check, levels has no
  // renderer scene, and space fails because the cooked folder below holds no space named moon.
  script("stress0.ron", "Script(scene: Stress(draws: 0), duration_seconds: 1)");
  script("levels.ron", "Script(scene: Levels(asset: \"lv\"), duration_seconds: 1)");
  script("space.ron", "Script(scene: Space(space: \"moon\"), duration_seconds: 1)");
  // A cooked folder without that space.
  fs::create_directories(d / "cooked");
  write_file(d / "cooked" / "manifest.json", "{}");

  // Usage refusals end with a blank line, the one-line usage and a newline.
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
       "qm-capture-run: capture script: " + (d / "stress0.ron").string() +
           ": the stress scene needs at least one draw\n"},
      {{(d / "levels.ron").string()},
       "qm-capture-run: the levels scene has no renderer scene, so a levels script can be read "
       "and checked but not run\n"},
      {{(d / "space.ron").string(), "--cooked", (d / "cooked").string()},
       "qm-capture-run: no space named moon\n"},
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
  // Besides the inputs made above, only stdout.txt and stderr.txt appear, so no refused run
  // created any output.
  EXPECT_EQ(listing(d), (std::vector<std::string>{"big.ron", "cooked", "folder.ron", "good.ron",
                                                  "latin1.ron", "levels.ron", "space.ron",
                                                  "stderr.txt", "stdout.txt", "stress0.ron"}));
}

// A valid cooked folder written from the sample fixture lacks region:nope. The run passes the
// folder checks and stops only when the renderer looks the asset up, with the renderer's message
// after "render thread stopped: ".
TEST_F(CaptureRunOnScreen, AnAssetThatIsNotCookedStopsTheRun) {
  // A real cooked folder that lacks the asset: the renderer's own words.
  const fs::path cooked = dir_.path() / "cooked";
  qm_cooked::write_cooked_folder(cooked, qm_cooked::sample_tool_folder());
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

// A cooked folder's bytes and names may be anything: a section tag of ESC [ 2 J (the
// terminal's "clear the screen"), and a selected mesh named with BEL and a colour change, reach
// the failure line escaped.
TEST_F(CaptureRunOnScreen, CookedTextInTheFailureIsEscaped) {
  // Builds a cooked folder whose own text reaches the error line. It adds a mesh asset whose name
  // holds a bell and a colour escape and then deletes its file, and it overwrites bytes in the
  // yard section file.
  const fs::path cooked = dir_.path() / "cooked";
  qm_cooked::CookedFolder folder = qm_cooked::sample_tool_folder();
  const std::string bell = "mesh:bell\a\x1b[31m";
  folder.assets.push_back({.name = bell,
                           .kind = "mesh",
                           .bytes = qm_cooked::mesh_file(qm_cooked::box_mesh()),
                           .file = "bell.qmc"});
  folder.selections.push_back({.area = "world:bell", .assets = {bell}});
  qm_cooked::write_cooked_folder(cooked, folder);
  // With the mesh file gone, loading the "bell" area fails with "No such file or directory" in a
  // message that names the asset.
  fs::remove(cooked / "bell.qmc");
  const fs::path yard = cooked / "region-yard.qmc";
  std::string bytes = read_file(yard);
  // The replacement is exactly 8 bytes, the same length it overwrites, so the file's size and the
  // rest of its layout stay unchanged.
  bytes.replace(48, 8, "\x1b[2J\xf0\xff\xff\xff");  // the first entry's tag and offset
  write_file(yard, bytes);

  // The rest of each script after its scene, shared by both rows: a 64 by 64 window, one second,
  // one keyframe.
  const std::string path =
      ", window: (64, 64), duration_seconds: 1, "
      "path: [Keyframe(time: 0, position: (1, 2, 3), target: (0, 0, 0))])";
  const std::string stopped = "qm-capture-run: render thread stopped: the cooked scene: ";
  struct Case {
    std::string scene;
    std::string err;
  };
  const Case cases[] = {
      {"Region(asset: \"region:yard\")",
       stopped + "region:yard: " + yard.string() + ": section \\u{1b}[2J lies outside the file\n"},
      {"Cooked(area: \"bell\")",
       stopped + "mesh:bell\\u{7}\\u{1b}[31m: " + (cooked / "bell.qmc").string() +
           ": No such file or directory\n"},
  };
  for (const Case& c : cases) {
    // Both rows write the same escaped.ron, each replacing it before its own run.
    const fs::path file = script("escaped.ron", "Script(scene: " + c.scene + path);
    const ToolRun run = run_tool(dir_.path(), {file.string(), "--cooked", cooked.string()});
    EXPECT_EQ(run.status, 1) << c.scene;
    EXPECT_EQ(run.err, c.err);
    // Standard output must also be free of raw bell and escape bytes, not only the error line.
    EXPECT_EQ(run.out.find_first_of("\a\x1b"), std::string::npos) << run.out;
  }
}

// With DISPLAY and WAYLAND_DISPLAY removed from the tool's environment, the error must state the
// missing display before SDL's window message.
TEST_F(CaptureRun, NoDisplay) {
  const fs::path good = script("good.ron", kTriangle128);
  const ToolRun run = run_tool(dir_.path(), {good.string()},
                               {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  EXPECT_EQ(run.status, 1);
  // SDL falls back to its offscreen driver, which has no Vulkan: the missing display is said
  // first.
  EXPECT_EQ(run.err,
            "qm-capture-run: no display to open the window on (DISPLAY and WAYLAND_DISPLAY are "
            "unset): could not create the window: Vulkan support is either not configured in SDL "
            "or not available in current SDL video driver (offscreen) or platform\n");
}

// Without a display, so that a check made only after the window opened would fail with the
// display's message instead.
const EnvChanges kNoDisplay = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};

// Each row names one output that cannot be written and runs without a display. A refusal made only
// after the window opened would therefore show the display message instead of the expected one.
// Standard output must stay empty.
TEST_F(CaptureRun, OutputsThatCannotBeWrittenStopTheRunBeforeTheWindowOpens) {
  const fs::path d = dir_.path();
  const fs::path good = script("good.ron", kTriangle128);
  write_file(d / "file", "x");
  fs::create_directories(d / "folder");
  // An empty folder used as the whole PATH for the clip row, so no ffmpeg can be found.
  fs::create_directories(d / "no-ffmpeg");
  const std::string f = (d / "file").string();
  struct Case {
    std::vector<std::string> args;
    std::string err;
    EnvChanges env;
  };
  const Case cases[] = {
      {{"--trace", f + "/t.json"},
       "could not write the trace " + f + "/t.json: Not a directory",
       kNoDisplay},
      {{"--trace", (d / "folder").string()},
       "could not write the trace " + (d / "folder").string() + ": Is a directory",
       kNoDisplay},
      {{"--clip", f + "/c.mp4"},
       "could not create the folder of the clip " + f + "/c.mp4: Not a directory",
       kNoDisplay},
      {{"--clip", (d / "c.mp4").string()},
       "ffmpeg isn't on PATH, so there is no clip; install it to get " + (d / "c.mp4").string(),
       {{"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"PATH", (d / "no-ffmpeg").string()}}},
      {{"--frames-csv", f + "/f.csv"},
       "could not write the frame CSV " + f + "/f.csv: Not a directory",
       kNoDisplay},
      {{"--stills", f}, "could not write the stills into " + f + ": Not a directory", kNoDisplay},
      {{"--snaps", f + "/s"},
       "could not write the snaps into " + f + "/s: Not a directory",
       kNoDisplay},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {good.string()};
    // The script path comes first, followed by the row's options.
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = run_tool(d, args, c.env);
    EXPECT_EQ(run.status, 1) << c.err;
    EXPECT_EQ(run.err, "qm-capture-run: " + c.err + "\n");
    EXPECT_EQ(run.out, "") << c.err;
  }
  // Only the inputs made above and the two captured output files remain, so no refused run created
  // a trace, clip, CSV, stills or snaps path.
  EXPECT_EQ(listing(d), (std::vector<std::string>{"file", "folder", "good.ron", "no-ffmpeg",
                                                  "stderr.txt", "stdout.txt"}));
}

// For several scenes, runs the tool against cooked folders that are missing, a regular file or
// without a manifest. The only error text must be cooked_problem's wording.
TEST_F(CaptureRun, ACookedFolderThatCannotHoldTheSceneIsNamed) {
  const fs::path d = dir_.path();
  write_file(d / "file", "x");
  fs::create_directories(d / "empty");
  const std::string make = "write one with qm-cooked-fixture FIXTURE DIR or qm-cooker cook --all";
  struct Case {
    std::string scene;
    fs::path cooked;
    std::string err;
  };
  const Case cases[] = {
      {"Region(asset: \"region:yard\")", d / "missing",
       "the cooked folder " + (d / "missing").string() + " does not exist; " + make},
      {"Cooked(area: \"test\")", d / "file",
       "the cooked folder " + (d / "file").string() + " is not a folder"},
      {"Cooked(area: \"test\")", d / "empty",
       "the cooked folder " + (d / "empty").string() +
           " holds no manifest.json, so nothing in it is cooked; " + make},
      {"Space(space: \"isle\")", d / "empty",
       "the cooked folder " + (d / "empty").string() +
           " holds no manifest.json, so nothing in it is cooked; " + make},
      {"Crowd(asset: \"region:flat\", characters: 2)", d / "missing",
       "the cooked folder " + (d / "missing").string() + " does not exist; " + make},
  };
  for (const Case& c : cases) {
    const fs::path file = script(
        "scene.ron", fmt::format("Script(scene: {}, window: (64, 64), duration_seconds: 1, "
                                 "path: [Keyframe(time: 0, position: (1, 2, 3), target: (0, 0, "
                                 "0))])",
                                 c.scene));
    // Without a display, so the cooked check must be made before the window opens.
    const ToolRun run = run_tool(d, {file.string(), "--cooked", c.cooked.string()}, kNoDisplay);
    EXPECT_EQ(run.status, 1) << c.err;
    EXPECT_EQ(run.err, "qm-capture-run: " + c.err + "\n");
  }
}

// a.ron does not exist, so help is answered before the script is read. Help given after other
// options still exits 0, goes to standard output with one newline added, and creates nothing, not
// even the stills folder "s".
TEST_F(CaptureRun, HelpGoesToStandardOutput) {
  for (const char* word : {"--help", "-h"}) {
    const ToolRun run = run_tool(dir_.path(), {"a.ron", "--stills", "s", word}, kNoDisplay);
    EXPECT_EQ(run.status, 0) << word;
    EXPECT_EQ(run.out, help() + "\n") << word;
    EXPECT_EQ(run.err, "") << word;
  }
  EXPECT_EQ(listing(dir_.path()), (std::vector<std::string>{"stderr.txt", "stdout.txt"}));
}

// A blank script run with --snaps must exit 0, log the warning once, and leave the snaps folder
// uncreated.
TEST_F(CaptureRunOnScreen, SnapsThatTheScriptNeverTakesWarnOnce) {
  const fs::path file = script("blank.ron",
                               "Script(scene: Blank, window: (64, 64), warmup_seconds: 0.1, "
                               "timestep_hz: 10, duration_seconds: 0.3)");
  const fs::path snaps = dir_.path() / "snaps";
  const ToolRun run = run_tool(dir_.path(), {file.string(), "--snaps", snaps.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string warning = "WARN qm_capture_run: the script takes no snaps, so --snaps " +
                              snaps.string() + " writes nothing";
  const auto first = run.out.find(warning);
  EXPECT_NE(first, std::string::npos) << run.out;
  // A second search starting past the first warning checks that "takes no snaps" is not logged
  // again.
  EXPECT_EQ(run.out.find("takes no snaps", first + warning.size()), std::string::npos) << run.out;
  EXPECT_FALSE(fs::exists(snaps));
}

TEST_F(CaptureRunOnScreen, AnOutputThatWasNotWrittenFailsTheRun) {
  // An ffmpeg that takes every frame and then fails: the run goes on, and the trace is
  // written, but there is no clip.
  const fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  // The program placed first on PATH reads and discards all of standard input, then exits with
  // status 3. Every frame is delivered, but no clip results.
  write_file(bin / "ffmpeg", "#!/bin/sh\ncat > /dev/null\nexit 3\n");
  // owner_all sets the execute bit so the tool can launch the file.
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  const fs::path file = script("clip.ron",
                               "Script(scene: Blank, window: (64, 64), warmup_seconds: 0.1, "
                               "timestep_hz: 10, duration_seconds: 0.3)");
  const fs::path clip = dir_.path() / "clip.mp4";
  const fs::path trace = dir_.path() / "trace.json";
  // PATH lists the bin folder first and keeps /usr/bin and /bin for the shell and cat that the
  // script uses.
  const ToolRun run =
      run_tool(dir_.path(), {file.string(), "--clip", clip.string(), "--trace", trace.string()},
               {{"PATH", bin.string() + ":/usr/bin:/bin"}});
  // The missing clip alone makes the status 1, even though the run finished and the trace was
  // written.
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_EQ(run.err, "qm-capture-run: no clip was written to " + clip.string() + "\n");
  EXPECT_NE(run.out.find("ERROR qm_render::readback: ffmpeg exited with"), std::string::npos)
      << run.out;
  // The written trace is the last line on standard output, while the missing clip goes to standard
  // error.
  EXPECT_TRUE(run.out.ends_with("wrote the trace " + trace.string() + "\n")) << run.out;
  EXPECT_TRUE(fs::exists(trace));
}

}  // namespace
}  // namespace qm_capture_run
