// The runner's command line: what each form gives, and each usage error with its text.
#include "tools/capture_run/options.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qm_capture_run {
namespace {

namespace target = capture::target;
using Args = std::vector<std::string>;

// Each row is a command line and the full RunOptions it should parse to. Fields a row leaves out
// must equal their defaults, and a line with no output option gets target::None.
TEST(CommandLine, Forms) {
  struct Case {
    Args args;
    RunOptions expected;
  };
  // Order is free: the script may come before or after the options, and --every may precede
  // --stills. --every takes any whole number from 0 to 4294967295 inclusive. In the help rows,
  // everything else is dropped once help appears, even when "--help" or "-h" stands where --name
  // or --commit expects its value.
  const Case cases[] = {
      {{"runs/a.ron"}, {.script = "runs/a.ron", .target = target::None{}}},
      {{"a.ron", "--stills", "out"},
       {.script = "a.ron", .target = target::Every{.dir = "out", .every = 1}}},
      {{"--every", "5", "--stills", "out", "a.ron"},
       {.script = "a.ron", .target = target::Every{.dir = "out", .every = 5}}},
      {{"a.ron", "--stills", "out", "--every", "0"},
       {.script = "a.ron", .target = target::Every{.dir = "out", .every = 0}}},
      {{"a.ron", "--stills", "out", "--every", "4294967295"},
       {.script = "a.ron", .target = target::Every{.dir = "out", .every = 4294967295U}}},
      {{"a.ron", "--snaps", "shots"}, {.script = "a.ron", .target = target::Snaps{.dir = "shots"}}},
      {{"a.ron", "--clip", "a.mp4"}, {.script = "a.ron", .target = target::Clip{.path = "a.mp4"}}},
      {{"a.ron", "--trace", "t.json", "--frames-csv", "f.csv", "--name", "nightly", "--commit",
        "9f2c41d"},
       {.script = "a.ron",
        .target = target::None{},
        .trace = "t.json",
        .frames_csv = "f.csv",
        .name = "nightly",
        .commit = "9f2c41d"}},
      // Values are taken as they are, unless they look like options ("-" alone does not).
      {{"a.ron", "--name", "-", "--commit", ""},
       {.script = "a.ron", .target = target::None{}, .name = "-", .commit = ""}},
      {{"-"}, {.script = "-", .target = target::None{}}},
      {{"a.ron", "--cooked", "cooked-sample"},
       {.script = "a.ron", .target = target::None{}, .cooked = "cooked-sample"}},
      // Help wins wherever it stands: no option takes it for its value.
      {{"a.ron", "--help"}, {.help = true}},
      {{"-h"}, {.help = true}},
      {{"--fps", "60", "a.ron", "--stills", "s", "-h"}, {.help = true}},
      {{"a.ron", "--name", "--help", "--commit", "-h"}, {.help = true}},
  };
  // ASSERT stops at the first row that fails to parse, printing the row's first word and the
  // parser's message.
  for (const Case& c : cases) {
    auto options = parse_command_line(c.args);
    ASSERT_TRUE(options) << c.args.at(0) << ": " << options.error().message;
    // fmt::join rebuilds the command line so a failing row reads as it was typed.
    EXPECT_EQ(*options, c.expected) << fmt::format("{}", fmt::join(c.args, " "));
  }
}

// Each row is a command line that parse_command_line must refuse, with the exact message it must
// give.
TEST(CommandLine, UsageErrors) {
  struct Case {
    Args args;
    std::string message;
  };
  // "-1" counts as option-shaped, so "--every -1" is reported as a missing value rather than a bad
  // number, while "-" alone was accepted earlier. An empty value is taken as given, so it fails
  // the number check with nothing after "not". Option names are case-sensitive, --every without
  // --stills is refused, and giving an option twice is refused rather than letting the last one
  // win.
  const Case cases[] = {
      {{}, "no capture script given"},
      {{"--trace", "t.json"}, "no capture script given"},
      {{"a.ron", "b.ron"}, "unexpected argument b.ron"},
      {{"a.ron", "--stills", "s", "--snaps", "p"},
       "give at most one of --stills, --snaps and --clip"},
      {{"a.ron", "--clip", "c.mp4", "--snaps", "p"},
       "give at most one of --stills, --snaps and --clip"},
      {{"a.ron", "--stills", "s", "--every"}, "--every needs a value"},
      {{"a.ron", "--stills", "s", "--every", "x"},
       "--every needs a whole number from 0 to 4294967295, not x"},
      {{"a.ron", "--stills", "s", "--every", "4294967296"},
       "--every needs a whole number from 0 to 4294967295, not 4294967296"},
      {{"a.ron", "--stills", "s", "--every", "2.5"},
       "--every needs a whole number from 0 to 4294967295, not 2.5"},
      {{"a.ron", "--stills", "s", "--every", ""},
       "--every needs a whole number from 0 to 4294967295, not "},
      {{"a.ron", "--every", "2"}, "--every goes with --stills"},
      {{"a.ron", "--fps", "60"}, "unknown option --fps"},
      {{"a.ron", "-s", "out"}, "unknown option -s"},
      {{"a.ron", "--HELP"}, "unknown option --HELP"},
      // No value is an option-shaped word: a path, a number or a text.
      {{"a.ron", "--stills", "--trace", "t.json"}, "--stills needs a value"},
      {{"a.ron", "--every", "--stills", "d"}, "--every needs a value"},
      {{"a.ron", "--stills", "s", "--every", "-1"}, "--every needs a value"},
      {{"a.ron", "--name", "--commit", "x"}, "--name needs a value"},
      {{"a.ron", "--name", "--clip", "c.mp4"}, "--name needs a value"},
      {{"a.ron", "--commit", "-x"}, "--commit needs a value"},
      {{"a.ron", "--snaps", "-x"}, "--snaps needs a value"},
      {{"a.ron", "--clip", "--cooked", "c"}, "--clip needs a value"},
      {{"a.ron", "--trace", "--frames-csv", "f.csv"}, "--trace needs a value"},
      {{"a.ron", "--frames-csv", "--name"}, "--frames-csv needs a value"},
      {{"a.ron", "--cooked", "--stills", "s"}, "--cooked needs a value"},
      {{"a.ron", "--trace"}, "--trace needs a value"},
      {{"a.ron", "--trace", "a", "--trace", "b"}, "--trace is given twice"},
      {{"a.ron", "--stills", "a", "--stills", "b"}, "--stills is given twice"},
      {{"a.ron", "--cooked"}, "--cooked needs a value"},
      {{"a.ron", "--cooked", "a", "--cooked", "b"}, "--cooked is given twice"},
  };
  // ASSERT_FALSE guards the next line, since error() is only meaningful on a refusal.
  for (const Case& c : cases) {
    auto options = parse_command_line(c.args);
    ASSERT_FALSE(options) << c.message;
    EXPECT_EQ(options.error().message, c.message);
  }
}

// The one-line usage must mention each option with its placeholder, start with the program name
// and SCRIPT, and carry no trailing newline. The tool adds its own newlines when printing it.
TEST(CommandLine, UsageNamesEveryOption) {
  for (std::string_view option :
       {"SCRIPT", "--stills DIR", "--every N", "--snaps DIR", "--clip FILE", "--trace FILE",
        "--frames-csv FILE", "--name TEXT", "--commit TEXT", "--cooked DIR"}) {
    EXPECT_NE(usage().find(option), std::string::npos) << option;
  }
  EXPECT_TRUE(usage().starts_with("usage: qm-capture-run SCRIPT "));
  EXPECT_FALSE(usage().ends_with("\n"));
}

// help() must open with the usage and a blank line, list every script field, scene form and cell
// word, and end without a newline.
TEST(CommandLine, HelpNamesEveryFieldAndSceneAndItsExampleReads) {
  const std::string& text = help();
  EXPECT_TRUE(text.starts_with(usage() + "\n\n"));
  EXPECT_FALSE(text.ends_with("\n"));
  // The script's fields as the reader declares them, each at the start of its line.
  for (std::string_view field :
       {"scene", "window", "warmup_seconds", "timestep_hz", "duration_seconds", "overlay", "hud",
        "shadow_cache", "light_stats", "time", "day_speed", "path", "shots", "inputs", "snaps"}) {
    // A field counts as listed only when it starts a line indented by two spaces and is followed
    // by a space or a comma. The same word inside another line's prose does not count.
    const bool listed = text.find(fmt::format("\n  {} ", field)) != std::string::npos ||
                        text.find(fmt::format("\n  {},", field)) != std::string::npos;
    EXPECT_TRUE(listed) << field;
  }
  for (std::string_view scene :
       {"Triangle", "Blank", "Stress(draws: N, path: Direct)", "Cooked(area: \"",
        "Region(asset: \"", "Space(space: \"", "Crowd(asset: \"region:flat\", characters: N)",
        "Lineup(asset: \"region:slope\", cells: [ScriptCell(", "Levels(asset: \""}) {
    EXPECT_NE(text.find(fmt::format("\n  {}", scene)), std::string::npos) << scene;
  }
  for (std::string_view cell : {"body:", "skin:", "hair_fade:", "hair_colour:", "stubble:",
                                "at: (x, z)", "hair,", "moustache,", "beard", "equipment", "pose",
                                "seconds", "yaw", "height", "level", "opacity"}) {
    EXPECT_NE(text.find(cell), std::string::npos) << cell;
  }
  // The sample script in the help is one a user can copy: it reads and passes the checks.
  const auto begin = text.find("  Script(\n");
  // The search starts at begin, so the closing line found belongs to this sample and not to an
  // earlier block.
  const auto end = text.find("\n  )\n", begin);
  // Both finds run before these checks. That is harmless: if begin is npos, a find starting at
  // npos also returns npos.
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  // The text spans from "  Script(" to the ")" at end + 3. The length end + 4 - begin keeps that
  // ")" and drops the newline after it.
  auto script = capture::Script::parse(text.substr(begin, end + 4 - begin));
  ASSERT_TRUE(script) << script.error().to_string();
  // The sample must parse to the Region scene for region:yard, the same scene as the example
  // command that runs yard.ron.
  EXPECT_EQ(script->scene, capture::ScriptScene{capture::scene::Region{.asset = "region:yard"}});
  // It points at the example scripts, and the one it runs is there.
  const std::string examples = QM_CAPTURE_RUN_EXAMPLES_DIR;
  EXPECT_NE(text.find(examples + ";"), std::string::npos);
  EXPECT_NE(text.find(examples + "/yard.ron --cooked"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_regular_file(examples + "/yard.ron"));
}

// The script's 128 by 96 window becomes the engine's physical size with logical_size false.
// Neither the focused nor the unfocused pacing gets a slot interval, and no run time is set.
TEST(Settings, EngineWindowIsTheScriptsInPhysicalPixelsUnpaced) {
  capture::Script script;
  script.window = {128, 96};
  const qm_engine::EngineConfig config = engine_config(script);
  EXPECT_EQ(config.size, (qm_engine::PhysicalSize{.width = 128, .height = 96}));
  EXPECT_FALSE(config.logical_size);
  EXPECT_EQ(qm_engine::slot_interval(config.pacing.focused), std::nullopt);
  EXPECT_EQ(qm_engine::slot_interval(config.pacing.unfocused), std::nullopt);
  EXPECT_EQ(config.run_time, std::nullopt);
  EXPECT_EQ(config.title, "Cindral Space");
}

// capture_settings merges the parsed options with the script. Without --name, the name is the
// script's file name minus its folder and last extension: "runs/night.walk.ron" gives
// "night.walk", "triangle" stays "triangle". The commit defaults to "".
TEST(Settings, CaptureSettingsFromTheCommandLine) {
  capture::Script script;
  script.scene = capture::scene::Triangle{};
  script.duration_seconds = 2;
  struct Case {
    Args args;
    capture::CaptureSettings expected;
  };
  // The second row also passes --frames-csv, yet the expected settings set no CSV path. That
  // option reaches the renderer through render_config instead.
  const Case cases[] = {
      {{"runs/night.walk.ron"},
       {.script = script, .name = "night.walk", .commit = "", .target = target::None{}}},
      {{"runs/triangle.ron", "--name", "nightly", "--commit", "9f2c41d", "--trace", "t.json",
        "--stills", "s", "--every", "3", "--frames-csv", "f.csv"},
       {.script = script,
        .name = "nightly",
        .commit = "9f2c41d",
        .trace = "t.json",
        .target = target::Every{.dir = "s", .every = 3}}},
      {{"triangle", "--clip", "c.mp4"},
       {.script = script, .name = "triangle", .target = target::Clip{.path = "c.mp4"}}},
  };
  for (const Case& c : cases) {
    auto options = parse_command_line(c.args);
    ASSERT_TRUE(options) << options.error().message;
    EXPECT_EQ(capture_settings(*options, script), c.expected) << c.args.at(0);
  }
}

// The expected value is a default RenderConfig with only the capture settings, scene, frames CSV
// path and overlay flag set. Comparing whole configs therefore proves every other field kept its
// default.
TEST(Settings, RenderConfigCarriesTheRunAndKeepsTheRestAtTheirDefaults) {
  // Both overlay values are tried, so passing on a fixed value cannot look like the flag being
  // carried.
  for (bool overlay : {false, true}) {
    capture::Script script;
    script.scene = capture::scene::Stress{.draws = 9, .path = capture::StressPath::Indirect};
    script.overlay = overlay;
    auto options = parse_command_line(Args{"s.ron", "--frames-csv", "f.csv", "--snaps", "p"});
    ASSERT_TRUE(options);
    const qm_render::SceneChoice scene =
        qm_render::choice::Stress{.draws = 9, .path = capture::StressPath::Indirect};

    qm_render::RenderConfig expected;
    expected.capture = capture_settings(*options, script);
    expected.scene = scene;
    expected.frames_csv = "f.csv";
    expected.show_overlay = overlay;
    EXPECT_EQ(render_config(*options, script, scene), expected) << overlay;
    // Checked again on its own so a failure points at the overlay field rather than the whole
    // config.
    EXPECT_EQ(render_config(*options, script, scene).show_overlay, overlay);
  }
}

// With --cooked, the given folder is passed through as written. Without it, render_config falls
// back to qm_render::default_cooked_dir().
TEST(Settings, CookedFolderIsHandedOnOnlyWhenGiven) {
  const capture::Script script;
  const qm_render::SceneChoice scene = qm_render::choice::Region{.asset = "region:yard"};
  auto given = parse_command_line(Args{"s.ron", "--cooked", "cooked-sample"});
  ASSERT_TRUE(given);
  EXPECT_EQ(render_config(*given, script, scene).cooked_dir,
            std::filesystem::path("cooked-sample"));
  auto plain = parse_command_line(Args{"s.ron"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(render_config(*plain, script, scene).cooked_dir, qm_render::default_cooked_dir());
}

// The script's "H:MM" or "HH:MM" time becomes minutes since midnight: 16:00 gives 16 × 60 = 960,
// 9:00 gives 540 and 23:59 gives 1439. With no time, the default start is kept. day_speed and
// shadow_cache pass through unchanged.
TEST(Settings, ScriptTimeDaySpeedAndShadowCacheReachTheRenderer) {
  struct Case {
    std::optional<std::string> time;
    double day_speed;
    bool shadow_cache;
    double start_minutes;
  };
  // The default config supplies both the start time for the row without a time and the baseline
  // shadow settings.
  const qm_render::RenderConfig defaults;
  const std::vector<Case> cases{
      {std::nullopt, 0.0, true, defaults.start_minutes},
      {"16:00", 0.0, true, 960.0},
      {"9:00", 2.5, false, 540.0},
      {"00:00", 0.0, true, 0.0},
      {"23:59", 1.0, false, 1439.0},
  };
  // One parse serves every row, since only the script changes between rows.
  auto options = parse_command_line(Args{"s.ron"});
  ASSERT_TRUE(options);
  for (const Case& c : cases) {
    capture::Script script;
    script.time = c.time;
    script.day_speed = c.day_speed;
    script.shadow_cache = c.shadow_cache;
    const qm_render::RenderConfig config =
        render_config(*options, script, qm_render::choice::Region{.asset = "region:yard"});
    const std::string at = c.time.value_or("none");
    EXPECT_DOUBLE_EQ(config.start_minutes, c.start_minutes) << at;
    EXPECT_DOUBLE_EQ(config.day_speed, c.day_speed) << at;
    EXPECT_EQ(config.shadow.shadow_cache, c.shadow_cache) << at;
    // The rest of the shadow settings keep their defaults.
    qm_render::ShadowSettings shadow = defaults.shadow;
    shadow.shadow_cache = c.shadow_cache;
    EXPECT_EQ(config.shadow, shadow) << at;
  }
}

}  // namespace
}  // namespace qm_capture_run
