/*
 * Tests how capture script text becomes a Script. script::read_record reads the record and gives
 * exact messages for wrong syntax, names, fields and types. Script::validate then applies the
 * rules in a fixed order and returns the first broken one as a string. Script::parse does both and
 * tags a failure as Read or Invalid. Other tests cover the trace name and counts each scene kind
 * reports, turning lineup cells into the renderer's cells, and how Script::run_seconds picks the
 * run's length from shots, path and duration.
 */
#include "render/capture/script.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qm_render::capture {
namespace {

// Parses and validates, failing the test with the text and the error if refused; a default Script
// comes back so the test can go on.
Script parse_ok(std::string_view text) {
  auto script = Script::parse(text);
  EXPECT_TRUE(script) << text << "\n" << (script ? "" : script.error().to_string());
  return script ? *script : Script{};
}

// Reads without validating and returns the reader's message, or "read" on success, so that a test
// expecting a message sees a mismatch.
std::string read_failure(std::string_view text) {
  auto read = script::read_record(text);
  return read ? std::string("read") : read.error().message;
}

// 0.5 s at 60 Hz is step 30, which is the step count a ScriptRun of this script has.
TEST(CaptureScript, PreviewScriptParsesToItsRecord) {
  const Script script = parse_ok(kPreviewScript);
  Script expected{.scene = scene::Blank{}};
  expected.window = {1920, 1080};
  expected.warmup_seconds = 1.0F;
  expected.timestep_hz = 60;
  expected.duration_seconds = 0.5F;
  EXPECT_EQ(script, expected);
  EXPECT_TRUE(script.hud);
  EXPECT_TRUE(script.shadow_cache);
  EXPECT_FALSE(script.overlay);
  EXPECT_FALSE(script.light_stats);
  EXPECT_EQ(script.time, std::nullopt);
  EXPECT_EQ(script.day_speed, 0.0);
  EXPECT_TRUE(script.path.empty() && script.shots.empty() && script.inputs.empty() &&
              script.snaps.empty());
  EXPECT_EQ(Script::run_seconds(script), 0.5F);
  EXPECT_EQ(step_of(Script::run_seconds(script), script.timestep_hz), 30U);
}

// The leading Script name may be left out, but any other name is refused.
TEST(CaptureScript, RecordNameIsOptionalButNotAnother) {
  EXPECT_EQ(parse_ok("(scene: Blank, duration_seconds: 1)"),
            parse_ok("Script(scene: Blank, duration_seconds: 1)"));
  EXPECT_EQ(read_failure("Capture(scene: Blank)"), "Expected struct `Script` but found `Capture`");
}

// A trailing comma is allowed, and a float field takes a whole number such as 3, but an integer
// field refuses 60.0. Unset fields take defaults, here a 1600 × 900 window at 60 Hz, and a field
// given twice is refused.
TEST(CaptureScript, DefaultsAndNumberForms) {
  const Script script =
      parse_ok("(scene: Blank, duration_seconds: 2, overlay: true, day_speed: 3,)");
  EXPECT_EQ(script.duration_seconds, 2.0F);
  EXPECT_EQ(script.day_speed, 3.0);
  EXPECT_TRUE(script.overlay);
  EXPECT_EQ(script.window, (std::array<std::uint32_t, 2>{1600, 900}));
  EXPECT_EQ(script.timestep_hz, 60U);
  EXPECT_EQ(read_failure("(scene: Blank, timestep_hz: 60.0)"),
            "Expected an integer, not a decimal number");
  EXPECT_EQ(read_failure("(scene: Blank, overlay: true, overlay: true)"),
            "Unexpected duplicate field named `overlay` in `Script`");
}

// Fields inside a scene may come in any order, and a stress scene's path defaults to Direct.
TEST(CaptureScript, ScenesRead) {
  struct Case {
    std::string_view scene;
    ScriptScene expected;
  };
  const Case cases[] = {
      {"Triangle", scene::Triangle{}},
      {"Stress(draws: 1000)", scene::Stress{.draws = 1000, .path = StressPath::Direct}},
      {"Stress(path: Indirect, draws: 4)", scene::Stress{.draws = 4, .path = StressPath::Indirect}},
      {"Cooked(area: \"harbour\")", scene::Cooked{"harbour"}},
      {"Region(asset: \"region:a\")", scene::Region{"region:a"}},
      {"Crowd(characters: 12, asset: \"r\")", scene::Crowd{"r", 12}},
      {"Lineup(asset: \"r\", cells: [])", scene::Lineup{"r", {}}},
      {"Space(space: \"moon\")", scene::Space{"moon"}},
      {"Levels(asset: \"lv\")", scene::Levels{"lv"}},
  };
  for (const Case& c : cases) {
    auto read = script::read_record("(scene: " + std::string(c.scene) + ")");
    ASSERT_TRUE(read) << c.scene << ": " << read.error().to_string();
    EXPECT_EQ(read->scene, c.expected) << c.scene;
  }
  EXPECT_EQ(read_failure("(scene: Stress(count: 1))"),
            "Unexpected field named `count` in `Stress`, expected one of `draws`, `path`");
  EXPECT_EQ(read_failure("(scene: Stress(path: Direct))"),
            "Unexpected missing field named `draws` in `Stress`");
  EXPECT_EQ(read_failure("(scene: Lineup(asset: \"r\"))"),
            "Unexpected missing field named `cells` in `Lineup`");
  EXPECT_EQ(read_failure("(scene: Crowd(asset: \"r\"))"),
            "Unexpected missing field named `characters` in `Crowd`");
  // When several fields are missing, the first in the record's order is reported, so an empty
  // Crowd names asset rather than characters.
  EXPECT_EQ(read_failure("(scene: Crowd())"), "Unexpected missing field named `asset` in `Crowd`");
  EXPECT_EQ(read_failure("(scene: Crowd(asset: \"r\", characters: -3))"),
            "Expected an unsigned integer for u32");
}

// Each scene kind gives a trace name and two counts. The triangle gives 1 and 1, a stress scene
// gives its draws and twelve times as many (7 gives 84, 1000 gives 12000), and the rest give
// zeros. The levels scene traces as a lineup, and an indirect stress scene has its own name.
TEST(CaptureScript, TraceSceneBlocks) {
  struct Case {
    ScriptScene scene;
    TraceScene trace;
  };
  const Case cases[] = {
      {scene::Triangle{}, {"triangle", 1, 1}},
      {scene::Blank{}, {"blank", 0, 0}},
      {scene::Stress{.draws = 7, .path = StressPath::Direct}, {"stress", 7, 84}},
      {scene::Stress{.draws = 1000, .path = StressPath::Indirect},
       {"stress-indirect", 1000, 12000}},
      {scene::Cooked{"a"}, {"cooked", 0, 0}},
      {scene::Region{"a"}, {"region", 0, 0}},
      {scene::Crowd{"a", 3}, {"crowd", 0, 0}},
      {scene::Lineup{"a", {}}, {"lineup", 0, 0}},
      {scene::Space{"a"}, {"space", 0, 0}},
      {scene::Levels{"a"}, {"lineup", 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trace_scene(c.scene), c.trace) << c.trace.name;
  }
}

// Only the fields a lineup cell needs; every other field is left to its default.
constexpr std::string_view kMinimalCell =
    R"(body: "b", skin: "pale", hair_fade: "fade-low", hair_colour: "brown", stubble: "none", at: (1.5, -2))";

// Wraps one cell in a lineup script, with the cell's record name spelled out.
std::string lineup_with(std::string_view cell) {
  return "(scene: Lineup(asset: \"r\", cells: [ScriptCell(" + std::string(cell) + ")]))";
}

// A bare cell takes defaults: no hair, moustache, beard, height or level, no equipment, idle pose,
// zero seconds and yaw, and opacity 1. A full cell then goes through to_lineup_cell, where body
// becomes look.body_type and the look fields gather under worn.
TEST(CaptureScript, LineupCellsReadAndBecomeRendererCells) {
  auto read = script::read_record(lineup_with(kMinimalCell));
  ASSERT_TRUE(read) << read.error().to_string();
  const auto& cell = std::get<scene::Lineup>(read->scene).cells.at(0);
  EXPECT_EQ(cell.hair, std::nullopt);
  EXPECT_EQ(cell.moustache, std::nullopt);
  EXPECT_EQ(cell.beard, std::nullopt);
  EXPECT_TRUE(cell.equipment.empty());
  EXPECT_EQ(cell.pose, ScriptPose::Idle);
  EXPECT_EQ(cell.seconds, 0.0F);
  EXPECT_EQ(cell.yaw, 0.0F);
  EXPECT_EQ(cell.height, std::nullopt);
  EXPECT_EQ(cell.level, std::nullopt);
  EXPECT_EQ(cell.opacity, 1.0F);
  EXPECT_EQ(cell.at, (std::array<float, 2>{1.5F, -2.0F}));

  auto full =
      script::read_record(lineup_with(std::string(kMinimalCell) +
                                      R"(, hair: Some("crop"), moustache: None, beard: Some("full"),
      equipment: [("head", "helmet"), ("feet", "boots")], pose: Run, seconds: 0.25, yaw: 90,
      height: Some(2.5), level: Some(3), opacity: 2.5)"));
  ASSERT_TRUE(full) << full.error().to_string();
  const LineupCell lineup = to_lineup_cell(std::get<scene::Lineup>(full->scene).cells.at(0));
  const LineupCell expected{
      .level = 3,
      .worn = {.look = {.body_type = "b",
                        .skin = "pale",
                        .hair = "crop",
                        .hair_fade = "fade-low",
                        .hair_colour = "brown",
                        .stubble = "none",
                        .moustache = std::nullopt,
                        .beard = "full"},
               .equipment = {{"head", "helmet"}, {"feet", "boots"}}},
      .height = 2.5F,
      .at = {1.5F, -2.0F},
      .seconds = 0.25F,
      .yaw = 90.0F,
      .opacity = 2.5F,  // limited when the character is placed, not here
      .pose = ScriptPose::Run,
  };
  EXPECT_EQ(lineup, expected);
}

// The first case lacks body and at, and the second lacks stubble and at; in each, the earliest
// missing field in the cell's order is the one named. Optional fields need Some(...), and a bare
// string is refused.
TEST(CaptureScript, LineupCellReadingErrors) {
  struct Case {
    std::string cell;
    std::string message;
  };
  const Case cases[] = {
      {R"(skin: "s", hair_fade: "f", hair_colour: "c", stubble: "n")",
       "Unexpected missing field named `body` in `ScriptCell`"},
      {R"(body: "b", skin: "s", hair_fade: "f", hair_colour: "c")",
       "Unexpected missing field named `stubble` in `ScriptCell`"},
      {std::string(kMinimalCell) + ", pose: Jog",
       "Unexpected variant named `Jog` in enum `ScriptPose`, expected one of `Idle`, `Walk`, "
       "`Run`"},
      {std::string(kMinimalCell) + ", level: Some(-1)", "Expected an unsigned integer for u64"},
      {R"(body: "b", skin: "s", hair_fade: "f", hair_colour: "c", stubble: "n", at: (1, 2, 3))",
       "Expected a tuple of 2 elements"},
      {std::string(kMinimalCell) + R"(, hair: "crop")", "Expected option"},
      {std::string(kMinimalCell) + ", colour: 1",
       "Unexpected field named `colour` in `ScriptCell`, expected one of `body`, `skin`, `hair`, "
       "`hair_fade`, "
       "`hair_colour`, `stubble`, `moustache`, `beard`, `equipment`, `pose`, `seconds`, `at`, "
       "`yaw`, `height`, "
       "`level`, `opacity`"},
      {std::string(kMinimalCell) + R"(, equipment: [("head")])", "Expected a tuple of 2 elements"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_failure(lineup_with(c.cell)), c.message) << c.cell;
  }
}

// ScriptInput and ScriptSnap names are optional and their fields may come in any order. Button and
// Key here carry extra fields (note, why) that the reader passes over, while an unknown field in
// ScriptInput or ScriptSnap is refused.
TEST(CaptureScript, InputAndSnapRecords) {
  auto read = script::read_record(R"((scene: Blank, duration_seconds: 1, inputs: [
      ScriptInput(at: 0.5, event: Wheel(-3.0)),
      (event: Move((640.0, 360.0)), at: 0),
      (at: 0, event: Button(button: Middle, pressed: true, note: 1)),
      (at: 0, event: Key(pressed: false, name: "Escape", why: ["skipped", (1, 2)])),
      (at: 0, event: Text("hello")),
    ], snaps: [ScriptSnap(at: 0.25, name: "menu"), (name: "second", at: 0.5)]))");
  ASSERT_TRUE(read) << read.error().to_string();
  const std::vector<ScriptInput> inputs{
      {0.5F, ScriptWheel{-3.0F}},
      {0.0F, ScriptMove{640.0F, 360.0F}},
      {0.0F, ScriptButtonPress{ScriptButton::Middle, true}},
      {0.0F, ScriptKey{"Escape", false}},
      {0.0F, ScriptText{"hello"}},
  };
  EXPECT_EQ(read->inputs, inputs);
  EXPECT_EQ(read->snaps, (std::vector<ScriptSnap>{{0.25F, "menu"}, {0.5F, "second"}}));

  struct Case {
    std::string_view element;
    std::string message;
  };
  // Button names are case sensitive; Button() and Button(pressed: true) both report button as
  // missing; and Move takes one pair in its own parentheses rather than two arguments.
  const Case cases[] = {
      {"(at: 0, event: Wheel(1), note: 1)",
       "Unexpected field named `note` in `ScriptInput`, expected one of `at`, `event`"},
      {"()", "Unexpected missing field named `at` in `ScriptInput`"},
      {"(at: 0, event: Click)",
       "Unexpected variant named `Click` in enum `ScriptEvent`, expected one of `Move`, `Button`, "
       "`Wheel`, `Key`, "
       "`Text`"},
      {"(at: 0, event: Button(button: Left, pressed: true))",
       "Unexpected variant named `Left` in enum `ScriptButton`, expected one of `Primary`, "
       "`Secondary`, `Middle`"},
      {"(at: 0, event: Button(button: primary, pressed: true))",
       "Unexpected variant named `primary` in enum `ScriptButton`, expected one of `Primary`, "
       "`Secondary`, `Middle`"},
      {"(at: 0, event: Button(pressed: true))",
       "Unexpected missing field named `button` in `Button`"},
      {"(at: 0, event: Button())", "Unexpected missing field named `button` in `Button`"},
      {"(at: 0, event: Key(name: \"a\"))", "Unexpected missing field named `pressed` in `Key`"},
      {"(at: 0, event: Key(name: \"a\", name: \"b\", pressed: true))",
       "Unexpected duplicate field named `name` in `Key`"},
      {"(at: 0, event: Move((1.0, 2.0, 3.0)))", "Expected a tuple of 2 elements"},
      {"(at: 0, event: Move(1.0, 2.0))", "Expected `(` but found `1`"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_failure("(scene: Blank, inputs: [" + std::string(c.element) + "])"), c.message)
        << c.element;
  }
  EXPECT_EQ(read_failure("(scene: Blank, snaps: [()])"),
            "Unexpected missing field named `at` in `ScriptSnap`");
  EXPECT_EQ(read_failure("(scene: Blank, snaps: [(at: 1, name: \"a\", x: 1)])"),
            "Unexpected field named `x` in `ScriptSnap`, expected one of `at`, `name`");
}

// A shot's clock is an optional pair of times, Cutaway roofs carry integer pairs, and a sound's at
// is optional; Shot, Keyframe and Cue names can be given or left out.
TEST(CaptureScript, ShotAndCueRecords) {
  auto read = script::read_record(R"((scene: Blank, shots: [Shot(name: "a", duration_seconds: 4,
      clock: Some(("22:00", "2:00")), roofs: Cutaway([(1, -2), (3, 4)]),
      path: [Keyframe(time: 0, position: (1, 2, 3), target: (0, 0, 0))],
      events: [Cue(at: 1, event: Sound(sound: "bell")), (at: 2, event: Sound(sound: "horn", at: Some((5, -6)))),
               (at: 3, event: Marker(name: "m")), (at: 4, event: Roofs(mode: On)),
               (at: 4, event: Door(open: true, prop: "gate"))])]))");
  ASSERT_TRUE(read) << read.error().to_string();
  const Shot& shot = read->shots.at(0);
  EXPECT_EQ(shot.clock, (ShotClock{"22:00", "2:00"}));
  EXPECT_EQ(shot.roofs, (RoofMode{RoofMode::Kind::Cutaway, {{1, -2}, {3, 4}}}));
  EXPECT_EQ(shot.path, (std::vector<Keyframe>{{0, {1, 2, 3}, {0, 0, 0}}}));
  const std::vector<Cue> cues{
      {1, SoundEvent{"bell", std::nullopt}},
      {2, SoundEvent{"horn", std::array<std::int64_t, 2>{5, -6}}},
      {3, MarkerEvent{"m"}},
      {4, RoofsEvent{RoofMode{RoofMode::Kind::On, {}}}},
      {4, DoorEvent{"gate", true}},
  };
  EXPECT_EQ(shot.events, cues);

  struct Case {
    std::string_view shot;
    std::string message;
  };
  // Marker needs its parentheses and, unlike Button and Key, refuses a field it does not know; a
  // keyframe position needs exactly three numbers.
  const Case cases[] = {
      {"(name: \"a\", path: [])", "Unexpected missing field named `duration_seconds` in `Shot`"},
      {"(duration_seconds: 1)", "Unexpected missing field named `name` in `Shot`"},
      {"(name: \"a\", duration_seconds: 1, roofs: Off, path: [])",
       "Unexpected variant named `Off` in enum `RoofMode`, expected one of `Auto`, `On`, "
       "`Cutaway`"},
      {"(name: \"a\", duration_seconds: 1, path: [], events: [(at: 0, event: Marker)])",
       "Expected `(` but found `)`"},
      {"(name: \"a\", duration_seconds: 1, path: [], events: [(at: 0, event: Marker(name: \"m\", "
       "x: 1))])",
       "Unexpected field named `x` in `Marker`, expected one of `name`"},
      {"(name: \"a\", duration_seconds: 1, path: [], events: [(at: 0, event: Music(name: \"m\"))])",
       "Unexpected variant named `Music` in enum `Event`, expected one of `Sound`, `Marker`, "
       "`Roofs`, `Door`"},
      {"(name: \"a\", duration_seconds: 1, path: [(time: 0, position: (1, 2), target: (0, 0, 0))])",
       "Expected a tuple of 3 elements"},
      {"(name: \"a\", duration_seconds: 1, path: [(time: 0, target: (0, 0, 0))])",
       "Unexpected missing field named `position` in `Keyframe`"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_failure("(scene: Blank, shots: [" + std::string(c.shot) + "])"), c.message)
        << c.shot;
  }
}

// A failed check is Invalid and a reading failure is Read. Both texts lead with "capture script:
// ", and reading errors add the position. The 21-character record with no scene is reported at
// column 22, just past its end.
TEST(CaptureScript, ErrorText) {
  auto invalid = Script::parse("(scene: Blank, timestep_hz: 0, duration_seconds: 1)");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind, ScriptError::Kind::Invalid);
  EXPECT_EQ(invalid.error().to_string(), "capture script: timestep_hz must be between 1 and 1000");
  auto unread = Script::parse("");
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().kind, ScriptError::Kind::Read);
  EXPECT_EQ(unread.error().to_string(), "capture script: 1:1: Unexpected end of input");
  auto missing = Script::parse("(duration_seconds: 1)");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "capture script: 1:22: Unexpected missing field named `scene` in `Script`");
}

// ---- Validation ----

constexpr std::string_view kPath =
    "path: [(time: 0, position: (0, 1, 5), target: (0, 0, 0)), "
    "(time: 2, position: (1, 1, 5), target: (0, 0, 0))]";
// One 2 s shot holding a single keyframe: a camera given as shots rather than as a path.
constexpr std::string_view kShot =
    "shots: [(name: \"dusk\", duration_seconds: 2, path: [(time: 0, position: (0, 1, 5), target: "
    "(0, 0, 0))])]";

// Builds "(scene: X, rest)", leaving out the comma when rest is empty.
std::string with(std::string_view scene, std::string_view rest) {
  return "(scene: " + std::string(scene) + (rest.empty() ? "" : ", ") + std::string(rest) + ")";
}

// Each row either passes (empty message) or names the first rule it breaks. Rules run in the order
// of the numbered notes, so the window row, which also has a zero timestep and a negative
// duration, reports only the window.
TEST(CaptureScript, ValidationTable) {
  struct Case {
    std::string text;
    std::string message;  // empty: the script passes
  };
  const std::string p(kPath);
  const std::string shots(kShot);
  // Times below zero, NaN or inf are refused, but -0.0 passes. Inputs are checked before snaps, so
  // an input at inf is reported over a snap at -2.5, and times are checked before input contents,
  // so a move at -1 with an inf coordinate reports the time. Inputs past the end, a NaN wheel and
  // empty text all pass. A snap must fall strictly before the end, so 1 s in a 1 s recording is
  // refused; under the levels scene a snap at 99 s passes.
  const Case cases[] = {
      {with("Triangle", ""), "the run needs a path past time zero or a duration_seconds"},
      {with("Triangle", "duration_seconds: 0.5"), ""},
      // 1. window, before anything else
      {with("Blank", "window: (0, 900), timestep_hz: 0, duration_seconds: -1"),
       "window needs a width and height above zero"},
      {with("Blank", "window: (16385, 900), duration_seconds: 1"),
       "window can be at most 16384 pixels a side"},
      {with("Blank", "window: (16384, 16384), duration_seconds: 1"), ""},
      // 2. times: inputs first, then snaps
      {with("Blank", "duration_seconds: 1, inputs: [(at: -1, event: Wheel(1))]"),
       "input and snap times must be zero or more, not -1"},
      {with("Blank", "duration_seconds: 1, inputs: [(at: -0.0, event: Wheel(1))]"), ""},
      {with("Blank",
            "duration_seconds: 1, snaps: [(at: -2.5, name: \"a\")], inputs: [(at: inf, event: "
            "Wheel(1))]"),
       "input and snap times must be zero or more, not inf"},
      {with("Blank", "duration_seconds: 1, snaps: [(at: NaN, name: \"a\")]"),
       "input and snap times must be zero or more, not NaN"},
      {with("Blank", "duration_seconds: 1, inputs: [(at: -1, event: Move((inf, 0)))]"),
       "input and snap times must be zero or more, not -1"},
      // numbers in their shortest form that reads back as the same float, with no exponent
      {with("Blank", "duration_seconds: 1, inputs: [(at: -1e20, event: Wheel(1))]"),
       "input and snap times must be zero or more, not -100000000000000000000"},
      {with("Blank", "duration_seconds: 1, snaps: [(at: -1.5e-7, name: \"a\")]"),
       "input and snap times must be zero or more, not -0.00000015"},
      {with("Blank", "duration_seconds: 1, snaps: [(at: -123456.7, name: \"a\")]"),
       "input and snap times must be zero or more, not -123456.7"},
      // 3. inputs
      {with("Blank", "duration_seconds: 1, inputs: [(at: 0, event: Move((inf, 0)))]"),
       "a pointer move needs finite coordinates"},
      {with("Blank", "duration_seconds: 1, inputs: [(at: 0, event: Move((1, NaN)))]"),
       "a pointer move needs finite coordinates"},
      {with("Blank",
            "duration_seconds: 1, inputs: [(at: 0, event: Key(name: \"Esc\", pressed: true))]"),
       "no key named \"Esc\""},
      {with("Blank",
            "duration_seconds: 1, inputs: [(at: 0, event: Key(name: \"\", pressed: true))]"),
       "no key named \"\""},
      {with(
           "Blank",
           R"(duration_seconds: 1, inputs: [(at: 0, event: Key(name: "a\"b\\\n\u{7}", pressed: true))])"),
       R"(no key named "a\"b\\\n\u{7}")"},
      {with(
           "Blank",
           "duration_seconds: 1, inputs: [(at: 0, event: Wheel(NaN)), (at: 0, event: Text(\"\"))]"),
       ""},
      {with("Blank",
            "duration_seconds: 1, inputs: [(at: 99, event: Key(name: \"Space\", pressed: true))]"),
       ""},
      // 4. snaps inside the recording
      {with("Blank", "duration_seconds: 1, snaps: [(at: 1, name: \"end\")]"),
       "snap end at 1 s is past the end of the 1 s recording"},
      {with("Blank", "duration_seconds: 1, snaps: [(at: 0.99, name: \"end\")]"), ""},
      {with("Blank", "duration_seconds: 0.5, snaps: [(at: 0.75, name: \"late shot\")]"),
       "snap late shot at 0.75 s is past the end of the 0.5 s recording"},
      {with("Blank", "duration_seconds: 1, snaps: [(at: 3e10, name: \"far\")]"),
       "snap far at 30000000000 s is past the end of the 1 s recording"},
      {with("Blank", "duration_seconds: 0.1, snaps: [(at: 0.3, name: \"late\")]"),
       "snap late at 0.3 s is past the end of the 0.1 s recording"},
      {with("Levels(asset: \"l\")", "snaps: [(at: 99, name: \"far\")]"), ""},
      // snap names become file names
      {with("Blank", "duration_seconds: 1, snaps: [(at: 0, name: \"\")]"),
       "every snap needs a name"},
      {with("Blank", "duration_seconds: 1, snaps: [(at: 0, name: \"../up\")]"),
       R"(snap name "../up" must not hold a path separator, ".." or a control character)"},
      {with("Blank", "duration_seconds: 1, snaps: [(at: 0, name: \"a/b\")]"),
       R"(snap name "a/b" must not hold a path separator, ".." or a control character)"},
      {with("Blank", "duration_seconds: 1, snaps: [(at: 0, name: \"a\\\\b\")]"),
       R"(snap name "a\\b" must not hold a path separator, ".." or a control character)"},
      {with("Blank", "duration_seconds: 1, snaps: [(at: 0, name: \"tab\\there\")]"),
       R"(snap name "tab\there" must not hold a path separator, ".." or a control character)"},
      {with("Blank", "duration_seconds: 1, snaps: [(at: 0, name: \"c1\\u{85}\")]"),
       R"(snap name "c1\u{85}" must not hold a path separator, ".." or a control character)"},
      {with("Blank",
            "duration_seconds: 1, snaps: [(at: 0, name: \"menu\"), (at: 0.5, name: \"menu\")]"),
       R"(two snaps are named "menu")"},
      {with("Blank", "duration_seconds: 1, snaps: [(at: 0, name: \"menu.v2 (\\u{e9}t\\u{e9})\")]"),
       ""},
      // 5. to 9.
      {with("Blank", "duration_seconds: 1, timestep_hz: 1000"), ""},
      {with("Blank", "duration_seconds: 1, timestep_hz: 1001"),
       "timestep_hz must be between 1 and 1000"},
      {with("Blank", "duration_seconds: 1, timestep_hz: 0"),
       "timestep_hz must be between 1 and 1000"},
      {with("Blank", "duration_seconds: 1, warmup_seconds: -1"),
       "warmup_seconds must be zero or more"},
      {with("Blank", "duration_seconds: 1, warmup_seconds: inf"),
       "warmup_seconds must be zero or more"},
      {with("Blank", "duration_seconds: NaN"), "duration_seconds must be zero or more"},
      {with("Blank", "duration_seconds: -inf"), "duration_seconds must be zero or more"},
      {with("Blank", "duration_seconds: 1, time: Some(\"7:05\")"), ""},
      {with("Blank", "duration_seconds: 1, time: Some(\"23:59\")"), ""},
      {with("Blank", "duration_seconds: 1, time: Some(\"24:00\")"), "time needs hh:mm"},
      {with("Blank", "duration_seconds: 1, time: Some(\"7:5\")"), "time needs hh:mm"},
      {with("Blank", "duration_seconds: 1, time: Some(\"07-30\")"), "time needs hh:mm"},
      {with("Blank", "duration_seconds: 1, day_speed: -0.5"), "day_speed must be zero or more"},
      {with("Blank", "duration_seconds: 1, day_speed: NaN"), "day_speed must be zero or more"},
      // 10. stress draws
      {with("Stress(draws: 0)", p), "the stress scene needs at least one draw"},
      {with("Stress(draws: 16777217)", p), "the stress scene can have at most 16777216 draws"},
      {with("Stress(draws: 16777216)", p), ""},
      {with("Stress(draws: 1)", "duration_seconds: 1"),
       "every scene but the triangle, the blank and a space needs a camera path"},
      // 11. camera rules
      {with("Levels(asset: \"l\")", p), "the levels scene writes its own path"},
      {with("Levels(asset: \"l\")", shots), "the levels scene writes its own path"},
      {with("Levels(asset: \"l\")", ""), ""},
      {with("Blank", shots + ", " + p), "a script has shots or a path, not both"},
      {with("Blank", shots + ", duration_seconds: 2"),
       "a script with shots lasts as long as they do"},
      {with("Cooked(area: \"a\")", shots), ""},
      {with("Blank", "shots: [(name: \"dusk\", duration_seconds: 0, path: [])]"),
       "shot dusk: duration_seconds must be above zero"},
      {with("Blank", "shots: []"), "the run needs a path past time zero or a duration_seconds"},
      {with("Space(space: \"s\")", ""),
       "the run needs a path past time zero or a duration_seconds"},
      {with("Space(space: \"s\")", "duration_seconds: 3"), ""},
      {with("Blank",
            "duration_seconds: 1, path: [(time: 0, position: (0, 0, 0), target: (0, 0, 0))]"),
       "a keyframe's position and target must differ"},
      {with("Blank", "path: [(time: 0, position: (0, 1, 0), target: (0, 0, 0))]"),
       "the run needs a path past time zero or a duration_seconds"},
      {with("Region(asset: \"r\")", p), ""},
      {with("Crowd(asset: \"r\", characters: 5)", "duration_seconds: 4"),
       "every scene but the triangle, the blank and a space needs a camera path"},
      {with("Lineup(asset: \"r\", cells: [])", "duration_seconds: 4"),
       "every scene but the triangle, the blank and a space needs a camera path"},
  };
  for (const Case& c : cases) {
    auto read = script::read_record(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().to_string();
    // Every text in the table must read, so only validate is under test. A script has shots or a
    // path, not both, and because shots set the length, a duration beside them is refused; an
    // empty shot list counts as none. Triangle, blank and space need no path but do need a length,
    // while the levels scene must have neither path nor shots and needs no length.
    const auto checked = Script::validate(*read);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.message) << c.text;
  }
}

// With nothing set the run lasts 0 s. With both a path and a duration the larger wins (3 over
// 1.5), and a NaN on either side gives way to the other. Shots, when present, set the length as
// the sum of their durations, even with a path and a duration set.
TEST(CaptureScript, RunSeconds) {
  Script script{.scene = scene::Blank{}};
  EXPECT_EQ(Script::run_seconds(script), 0.0F);
  script.duration_seconds = 1.5F;
  script.path = {{3.0F, {0, 1, 0}, {0, 0, 0}}};
  EXPECT_EQ(Script::run_seconds(script), 3.0F);
  script.duration_seconds = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(Script::run_seconds(script), 3.0F);
  script.path[0].time = std::numeric_limits<float>::quiet_NaN();
  script.duration_seconds = 2.0F;
  EXPECT_EQ(Script::run_seconds(script), 2.0F);
  script.shots = {Shot{.name = "a", .duration_seconds = 0.1F},
                  Shot{.name = "b", .duration_seconds = 0.2F}};
  EXPECT_EQ(Script::run_seconds(script), 0.1F + 0.2F);
}

}  // namespace
}  // namespace qm_render::capture
