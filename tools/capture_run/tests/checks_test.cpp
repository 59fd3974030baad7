// What the runner checks before it opens the window, and its account of the run at the end,
// each with its exact text.
#include "tools/capture_run/checks.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/process.hpp"
#include "render/tests/capture_files.hpp"

namespace qm_capture_run {
namespace {

namespace fs = std::filesystem;
namespace target = capture::target;
using qm_render::capture::testing::TempDir;
using qm_render::capture::testing::write_file;

// PATH for the life of the object.
class PathVariable {
 public:
  // Saves the current PATH before overwriting it so the destructor can put it back. The third
  // argument 1 makes setenv replace any existing value.
  explicit PathVariable(const std::string& value) {
    // getenv returns null when PATH is unset. old_ then stays empty, which the destructor reads as
    // "unset PATH again" rather than "set it to an empty string".
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  // Restores the state seen at construction: the saved text if there was one, otherwise no PATH at
  // all. Later tests in the same process then find programs as before.
  ~PathVariable() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  // Copying is deleted because each copy would restore PATH when destroyed, and the second restore
  // could undo a change made in between.
  PathVariable(const PathVariable&) = delete;
  PathVariable& operator=(const PathVariable&) = delete;

 private:
  // Empty when PATH was unset at construction. Otherwise it holds PATH's text, which is an empty
  // string if PATH was set but empty.
  std::optional<std::string> old_;
};

// Each row pairs one RunOptions with the exact text output_problem should return, or nullopt when
// every output can be written. The paths sit under a temporary folder holding a regular file, an
// existing folder and a two-level path that does not exist yet.
TEST(OutputChecks, EachPathThatCannotBeWrittenAndWhy) {
  const TempDir dir;
  const fs::path d = dir.path();
  write_file(d / "file", "x");
  fs::create_directories(d / "folder");
  const fs::path file = d / "file";
  const fs::path folder = d / "folder";
  // Neither "new" nor "deeper" exists. The rows expecting nullopt for this path show that
  // output_problem accepts folders it would have to create, not only existing ones.
  const fs::path fresh = d / "new" / "deeper";

  struct Case {
    RunOptions options;
    std::optional<std::string> problem;
  };
  // Each expected text ends with the system's error words. A path that passes through the regular
  // file fails with "Not a directory", while a file path that names the existing folder fails with
  // "Is a directory". The last two rows give two faulty options each, and the reported problem
  // follows the options' order, not the order they were given in.
  const Case cases[] = {
      {{.target = target::Every{.dir = folder, .every = 1}}, std::nullopt},
      {{.target = target::Every{.dir = fresh, .every = 1}}, std::nullopt},
      {{.target = target::Every{.dir = file, .every = 1}},
       "could not write the stills into " + file.string() + ": Not a directory"},
      {{.target = target::Every{.dir = file / "under", .every = 1}},
       "could not write the stills into " + (file / "under").string() + ": Not a directory"},
      {{.target = target::Snaps{.dir = fresh}}, std::nullopt},
      {{.target = target::Snaps{.dir = file}},
       "could not write the snaps into " + file.string() + ": Not a directory"},
      {{.target = target::Clip{.path = fresh / "c.mp4"}}, std::nullopt},
      {{.target = target::Clip{.path = file / "c.mp4"}},
       "could not create the folder of the clip " + (file / "c.mp4").string() +
           ": Not a directory"},
      {{.target = target::Clip{.path = folder}},
       "could not write the clip " + folder.string() + ": Is a directory"},
      {{.trace = fresh / "t.json"}, std::nullopt},
      {{.trace = file}, std::nullopt},  // replaced
      {{.trace = "t.json"}, std::nullopt},
      {{.trace = file / "t.json"},
       "could not write the trace " + (file / "t.json").string() + ": Not a directory"},
      {{.trace = folder}, "could not write the trace " + folder.string() + ": Is a directory"},
      {{.frames_csv = fresh / "f.csv"}, std::nullopt},
      {{.frames_csv = file / "f.csv"},
       "could not write the frame CSV " + (file / "f.csv").string() + ": Not a directory"},
      // The first problem in the order of the options' list.
      {{.target = target::Every{.dir = file, .every = 1}, .trace = folder},
       "could not write the stills into " + file.string() + ": Not a directory"},
      {{.trace = folder, .frames_csv = folder},
       "could not write the trace " + folder.string() + ": Is a directory"},
  };
  // Each row is checked on its own. A failing row is labelled by its expected problem, or "none"
  // when it expects success.
  for (const Case& c : cases) {
    EXPECT_EQ(output_problem(c.options), c.problem) << c.problem.value_or("none");
  }
}

// The renderer creates the frame-times file but not its folder: the runner makes it first.
TEST(OutputChecks, TheFrameTimesFolderIsMadeBeforeTheRun) {
  // Uses the same layout as the output checks: a regular file that blocks a path, and a two-level
  // folder that does not yet exist.
  const TempDir dir;
  const fs::path d = dir.path();
  write_file(d / "file", "x");
  const fs::path fresh = d / "new" / "deeper";
  // Empty options and a bare file name have no folder to make, so both give nullopt.
  EXPECT_EQ(make_frames_csv_folder({}), std::nullopt);
  EXPECT_EQ(make_frames_csv_folder({.frames_csv = "f.csv"}), std::nullopt);
  EXPECT_EQ(make_frames_csv_folder({.frames_csv = fresh / "f.csv"}), std::nullopt);
  // The call must have created both missing levels of the folder.
  EXPECT_TRUE(fs::is_directory(fresh));
  // Only the folder is made. The CSV file itself is left for the renderer to create during the
  // run.
  EXPECT_FALSE(fs::exists(fresh / "f.csv"));
  // Making a folder under a regular file fails, and the message matches the one output_problem
  // gives for the same path.
  EXPECT_EQ(
      make_frames_csv_folder({.frames_csv = d / "file" / "f.csv"}),
      "could not write the frame CSV " + (d / "file" / "f.csv").string() + ": Not a directory");
}

// Replaces PATH with the empty temporary folder so no ffmpeg can be found there. It then checks
// that a clip is refused and that stills never look for ffmpeg.
TEST(OutputChecks, AClipNeedsFfmpegOnPath) {
  const TempDir dir;
  const RunOptions clip{.target = target::Clip{.path = dir.path() / "c.mp4"}};
  {
    // The braces scope this object so PATH is restored before the second half of the test.
    const PathVariable empty(dir.path().string());
    EXPECT_EQ(output_problem(clip),
              "ffmpeg isn't on PATH, so there is no clip; install it to get " +
                  (dir.path() / "c.mp4").string());
    // Nothing else looks for ffmpeg.
    EXPECT_EQ(output_problem(RunOptions{.target = target::Every{.dir = dir.path(), .every = 1}}),
              std::nullopt);
  }
  // The clip can only be expected to pass when the restored PATH really holds ffmpeg. Without it,
  // this half is skipped rather than failed.
  if (qm_os::find_program("ffmpeg")) {
    EXPECT_EQ(output_problem(clip), std::nullopt);
  }
}

// snaps_warning warns only when --snaps is chosen and the script holds no snaps. A script with two
// snaps, or a stills run with a snapless script, gives nothing.
TEST(OutputChecks, SnapsWithoutSnapsWarn) {
  capture::Script none;
  capture::Script two;
  two.snaps = {{.at = 0.1f, .name = "a"}, {.at = 0.2f, .name = "b"}};
  const RunOptions snaps{.target = target::Snaps{.dir = "shots"}};
  const RunOptions stills{.target = target::Every{.dir = "shots", .every = 1}};
  // The warning names the folder given to --snaps and ends by advising the user to add snaps to
  // the script or use --stills.
  EXPECT_EQ(snaps_warning(snaps, none),
            "the script takes no snaps, so --snaps shots writes nothing; add snaps: "
            "[ScriptSnap(name: \"…\", at: seconds)] to the script, or use --stills");
  EXPECT_EQ(snaps_warning(snaps, two), std::nullopt);
  EXPECT_EQ(snaps_warning(stills, none), std::nullopt);
}

// Each row gives a scene, a cooked folder, whether that folder came from --cooked, and the exact
// problem cooked_problem should report. The folder is missing, a regular file, empty or valid, or
// its manifest.json exists but is a FIFO or a folder.
TEST(CookedChecks, TheFolderReadIsNamedWithWhatIsWrong) {
  const TempDir dir;
  const fs::path d = dir.path();
  write_file(d / "file", "x");
  fs::create_directories(d / "empty");
  fs::create_directories(d / "cooked");
  write_file(d / "cooked" / "manifest.json", "{}");
  // Folders whose manifest.json is no file: a FIFO (which a read would wait on) and a folder.
  fs::create_directories(d / "fifo");
  // This is an ASSERT because without the FIFO, the row expecting the FIFO message would fail for
  // an unrelated reason. Mode 0600 gives only the owner read and write access.
  ASSERT_EQ(::mkfifo((d / "fifo" / "manifest.json").c_str(), 0600), 0);
  // create_directories makes manifest.json itself a folder, for the row expecting "manifest.json
  // is a folder".
  fs::create_directories(d / "nested" / "manifest.json");
  const capture::ScriptScene region = capture::scene::Region{.asset = "region:yard"};
  // Advice appended only to the "does not exist" and "holds no manifest.json" messages. The "is
  // not a folder" and wrong-file-type rows end without it.
  const std::string make = "write one with qm-cooked-fixture FIXTURE DIR or qm-cooker cook --all";
  struct Case {
    capture::ScriptScene scene;
    fs::path cooked;
    // False marks the default folder, which adds "(the default, as no --cooked was given)" after
    // the path in the message.
    bool given;
    std::optional<std::string> problem;
  };
  // The Region rows vary the folder's state. The later rows show which scenes consult the folder
  // at all: Cooked, Space, Crowd and Lineup are refused, while Triangle, Blank and Stress give
  // nullopt even for a missing folder.
  const Case cases[] = {
      {region, d / "missing", true,
       "the cooked folder " + (d / "missing").string() + " does not exist; " + make},
      {region, d / "missing", false,
       "the cooked folder " + (d / "missing").string() +
           " (the default, as no --cooked was given) does not exist; " + make},
      {region, d / "file", true, "the cooked folder " + (d / "file").string() + " is not a folder"},
      {region, d / "empty", true,
       "the cooked folder " + (d / "empty").string() +
           " holds no manifest.json, so nothing in it is cooked; " + make},
      {region, d / "cooked", true, std::nullopt},
      {region, d / "fifo", true,
       "the cooked folder " + (d / "fifo").string() +
           ": manifest.json is a FIFO, not a regular file"},
      {region, d / "nested", false,
       "the cooked folder " + (d / "nested").string() +
           " (the default, as no --cooked was given): manifest.json is a folder, not a regular "
           "file"},
      // Every scene that loads cooked data asks; the others never look.
      {capture::scene::Cooked{.area = "test"}, d / "empty", true,
       "the cooked folder " + (d / "empty").string() +
           " holds no manifest.json, so nothing in it is cooked; " + make},
      {capture::scene::Space{.space = "isle"}, d / "file", true,
       "the cooked folder " + (d / "file").string() + " is not a folder"},
      {capture::scene::Crowd{.asset = "region:flat", .characters = 2}, d / "file", true,
       "the cooked folder " + (d / "file").string() + " is not a folder"},
      {capture::scene::Lineup{.asset = "region:slope", .cells = {}}, d / "file", true,
       "the cooked folder " + (d / "file").string() + " is not a folder"},
      {capture::scene::Triangle{}, d / "missing", true, std::nullopt},
      {capture::scene::Blank{}, d / "missing", false, std::nullopt},
      {capture::scene::Stress{.draws = 4}, d / "missing", true, std::nullopt},
  };
  // The message shows the folder and the scene's variant index, because the scene itself cannot be
  // printed here.
  for (const Case& c : cases) {
    EXPECT_EQ(cooked_problem(c.scene, c.cooked, c.given), c.problem)
        << c.cooked << " " << c.scene.index();
  }
}

// account turns the options, the script and what the run recorded into two lists of lines. "wrote"
// lists what was written and "missing" lists what was not, each in the order stills, trace, frame
// times.
TEST(RunAccount, WhatWasWrittenAndWhatWasNot) {
  capture::Script no_snaps;
  capture::Script two_snaps;
  two_snaps.snaps = {{.at = 0.1f, .name = "a"}, {.at = 0.2f, .name = "b"}};
  // One stills run that asks for all three outputs, so each row can show which of them count as
  // written.
  const RunOptions stills{
      .target = target::Every{.dir = "s", .every = 1}, .trace = "t.json", .frames_csv = "f.csv"};
  const RunOptions snaps{.target = target::Snaps{.dir = "p"}};
  const RunOptions clip{.target = target::Clip{.path = "c.mp4"}};
  const RunOptions nothing{};
  struct Case {
    const char* what;
    // The rows refer to the options and scripts declared above, which outlive the loop.
    const RunOptions& options;
    const capture::Script& script;
    capture::WrittenOutputs written;
    RunAccount account;
  };
  // "still" is used for a count of one and "stills" otherwise. A trace_error replaces the plain
  // "no trace" line with its own text. In that row frames_csv is false, so the frame times are
  // reported as not written whole. A clip with clip false is missing even with 30 frames recorded.
  // Snaps with none in the script, and options that ask for nothing, report nothing.
  const Case cases[] = {
      {"all written",
       stills,
       no_snaps,
       {.stills = 10, .frames_csv = true, .trace = true},
       {{"wrote 10 stills to s", "wrote the trace t.json", "wrote the frame times f.csv"}, {}}},
      {"one still",
       stills,
       no_snaps,
       {.stills = 1, .frames_csv = true, .trace = true},
       {{"wrote 1 still to s", "wrote the trace t.json", "wrote the frame times f.csv"}, {}}},
      {"nothing recorded",
       stills,
       no_snaps,
       {.frames_csv = true},
       {{"wrote the frame times f.csv"},
        {"no still was written to s", "no trace was written to t.json"}}},
      {"the trace refused",
       stills,
       no_snaps,
       {.stills = 3, .trace_error = "could not write the trace t.json: No space left on device"},
       {{"wrote 3 stills to s"},
        {"could not write the trace t.json: No space left on device",
         "the frame times f.csv were not written whole"}}},
      {"snaps", snaps, two_snaps, {.stills = 2}, {{"wrote 2 stills to p"}, {}}},
      {"snaps not reached", snaps, two_snaps, {}, {{}, {"no snap was written to p"}}},
      {"no snaps asked for", snaps, no_snaps, {}, {{}, {}}},
      {"a clip",
       clip,
       no_snaps,
       {.clip_frames = 30, .clip = true},
       {{"wrote the clip c.mp4 (30 frames)"}, {}}},
      {"a clip ffmpeg failed",
       clip,
       no_snaps,
       {.clip_frames = 30, .clip = false},
       {{}, {"no clip was written to c.mp4"}}},
      {"a clip never started", clip, no_snaps, {}, {{}, {"no clip was written to c.mp4"}}},
      {"nothing asked for", nothing, no_snaps, {.stills = 4, .trace = true}, {{}, {}}},
  };
  // wrote and missing are compared separately so a failure shows which list differs, labelled with
  // the row's name.
  for (const Case& c : cases) {
    const RunAccount got = account(c.options, c.script, c.written);
    EXPECT_EQ(got.wrote, c.account.wrote) << c.what;
    EXPECT_EQ(got.missing, c.account.missing) << c.what;
  }
}

// engine_failure words an engine error. With display false, window and event-loop errors get the
// missing-display explanation in front. The render error in its row gets no such prefix.
TEST(EngineFailure, NoDisplayIsSaidFirst) {
  // The text SDL gives from its offscreen driver. It is used here only as input that must be
  // carried through whole.
  const std::string offscreen =
      "Vulkan support is either not configured in SDL or not available in current SDL video "
      "driver (offscreen) or platform";
  const qm_engine::AppError window{qm_engine::AppError::Window{offscreen}};
  const qm_engine::AppError loop{qm_engine::AppError::EventLoop{"no video device"}};
  const qm_engine::AppError render{qm_engine::AppError::Render{"the cooked scene: x"}};
  struct Case {
    // Refers to the three errors declared above, which stay alive for the loop.
    const qm_engine::AppError& error;
    bool display;
    std::string text;
  };
  const Case cases[] = {
      {window, false,
       "no display to open the window on (DISPLAY and WAYLAND_DISPLAY are unset): could not "
       "create the window: " +
           offscreen},
      {window, true, "could not create the window: " + offscreen},
      {loop, false,
       "no display to open the window on (DISPLAY and WAYLAND_DISPLAY are unset): event loop: no "
       "video device"},
      {loop, true, "event loop: no video device"},
      {render, false, "render thread stopped: the cooked scene: x"},
  };
  // Each row compares the whole text, which fixes both the display prefix and each kind's own
  // lead-in ("could not create the window: ", "event loop: ", "render thread stopped: ").
  for (const Case& c : cases) EXPECT_EQ(engine_failure(c.error, c.display), c.text);
}

}  // namespace
}  // namespace qm_capture_run
