/*
 * Tests ClientPrefs from three directions: writing with to_toml, reading with parse, and the file
 * path through save and load. Writing is checked against one fixed text for the defaults and
 * against fragments for odd float values and named panels. Reading is checked by comparing whole
 * records against an edited default, and refusals are checked by their exact error messages. File
 * tests run inside a TempDir, watch what load reports through LogCapture, and then inspect the
 * folder for the .bak and .partial files that load and save leave behind.
 */
#include "ui/prefs.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/log.hpp"

namespace fs = std::filesystem;
using qm_ui::ClientPrefs;

namespace {

// A fresh folder per test, removed afterwards.
class TempDir {
 public:
  // The folder name joins the suite name, the test name and the process id, so different tests and
  // separate processes never share a folder. Any leftover from an earlier run with the same name
  // is removed first, so each test starts with an empty folder.
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = fs::temp_directory_path() / ("qm-prefs-" + std::string(info->test_suite_name()) + "-" +
                                         info->name() + "-" + std::to_string(::getpid()));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload keeps the destructor from throwing; a failed cleanup is simply
    // dropped.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& path) {
  // Binary mode returns the bytes exactly as stored. A missing file gives an empty string, because
  // the failed stream makes the iterator range empty.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, std::string_view text) {
  // Binary mode writes "\n" unchanged on every platform, so the bytes on disk are exactly the text
  // the tests compare.
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Captures the log lines of one test.
class LogCapture {
 public:
  // Output goes into lines_ with colour off, so captured lines hold no escape codes and can be
  // matched as plain text.
  LogCapture() {
    qm::log::install(
        {.filter = qm::log::Filter::default_filter(), .colour = false, .out = &lines_});
  }
  ~LogCapture() {
    // The default sink is reinstalled in the destructor body, before lines_ is destroyed, so the
    // logger never points at a dead stream.
    qm::log::install({.filter = qm::log::Filter::default_filter(), .colour = false});
  }
  std::string text() const { return lines_.str(); }

 private:
  std::ostringstream lines_;
};

// This is the exact output expected for the defaults: a fixed key order, a blank line before each
// table, every float with a decimal point, and bare [panels] and [panel_sizes] headers even when
// they have no entries. The save tests also compare files against it.
constexpr std::string_view kDefaultText = R"(version = 1
hud_scale = 1.0
reduced_motion = false
minimap_rotate = true
minimap_zoom = 3.0
hud_mode = "fixed"
sidebar_collapsed = false
window_maximised = true

[panels]

[panel_sizes]

[audio]
mute = false
music = 1.0
ambience = 1.0
effects = 1.0
ui = 1.0
voice = 1.0

[graphics]
shadows = "high"
view_distance = "normal"
hide_roofs = false
particles = "high"
bloom = true
grade = true
lights = "point"
taa = true
ao = true

[xp]
drops = true
speed = "normal"
bar = false

[chat]
size = [572.0, 200.0]
channel = "all"
filter = true
)";

TEST(Prefs, DefaultsAreWrittenInTheFixedLayout) {
  // The whole text is compared, so any change in order, spacing or number form fails here.
  const auto text = ClientPrefs::defaults().to_toml();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, kDefaultText);
}

TEST(Prefs, ValuesAreWrittenInTomlForm) {
  ClientPrefs prefs;
  // Each value hits a separate formatting rule: 0.5 prints as 0.5, and -0.0 keeps its sign.
  prefs.hud_scale = 0.5f;
  prefs.minimap_zoom = -0.0f;
  // Both NaN signs are expected to print as plain nan, while the infinities keep their sign (inf,
  // -inf).
  prefs.audio.music = std::numeric_limits<float>::quiet_NaN();
  prefs.audio.ambience = -std::numeric_limits<float>::quiet_NaN();
  prefs.audio.effects = std::numeric_limits<float>::infinity();
  prefs.audio.ui = -std::numeric_limits<float>::infinity();
  // 0.1f must print as 0.1, the shortest form that reads back to the same float, and not as its
  // longer expansion.
  prefs.audio.voice = 0.1f;
  prefs.sidebar_collapsed = true;
  // 1e20f is stored as 100000002004087734272, and the expected text writes that exact integer with
  // ".0" appended instead of using exponent notation.
  prefs.chat.size = {572.25f, 1e20f};
  prefs.graphics.shadows = qm_ui::Level::Off;
  prefs.xp.speed = qm_ui::DropSpeed::Fast;
  prefs.chat.channel = qm_ui::ChatChannel::Proximity;
  // "a b" must be quoted in its header while map stays bare. The fragments require "a b" to come
  // before map, and map to be the last panel table, directly followed by [panel_sizes].
  prefs.panels = {{"map", {10.0f, -20.5f, 1.0f}}, {"a b", {1.0f, 2.0f, 3.0f}}};
  prefs.panel_sizes = {{"chat", {300.0f, 200.0f}}};
  const auto text = prefs.to_toml();
  ASSERT_TRUE(text.has_value());
  for (const char* expected :
       {"hud_scale = 0.5\n", "minimap_zoom = -0.0\n", "music = nan\n", "ambience = nan\n",
        "effects = inf\n", "ui = -inf\n", "voice = 0.1\n", "sidebar_collapsed = true\n",
        "size = [572.25, 100000002004087734272.0]\n", "shadows = \"off\"\n", "speed = \"fast\"\n",
        "channel = \"proximity\"\n", "\n[panels.\"a b\"]\nx = 1.0\ny = 2.0\nscale = 3.0\n",
        "\n[panels.map]\nx = 10.0\ny = -20.5\nscale = 1.0\n\n[panel_sizes]\nchat = [300.0, "
        "200.0]\n"}) {
    EXPECT_NE(text->find(expected), std::string::npos) << expected << "\nin:\n" << *text;
  }
  // Once panels has entries, only the dotted [panels.<name>] headers appear and the bare [panels]
  // line is gone.
  EXPECT_EQ(text->find("[panels]\n"), std::string::npos);
}

// ---- Reading ----------------------------------------------------------------------------------

struct ReadCase {
  const char* text;
  // Starts from a default-constructed record, so each case lists only the fields it expects to
  // change.
  std::function<void(ClientPrefs&)> expect;  // applied to the defaults
};

TEST(Prefs, ReadingClampsAndResetsNumbers) {
  // Unknown keys and tables at any depth are ignored. Out-of-range numbers are clamped: hud_scale
  // 10 becomes 4 and 0.1 becomes 0.5, minimap_zoom 1 becomes 2 and 7.5 becomes 6. NaN, infinities
  // and 1e39, which is beyond the largest float (about 3.4e38), are not clamped. They reset the
  // field to its default instead.
  const ReadCase cases[] = {
      {"", [](ClientPrefs&) {}},
      {"# only a comment\nunknown = 3\n[extra]\ndeep = { a = [1, {b = 2}] }\n[audio]\nbass = 4",
       [](ClientPrefs&) {}},
      {"version = 1", [](ClientPrefs&) {}},
      {"hud_scale = 10", [](ClientPrefs& p) { p.hud_scale = 4.0f; }},
      {"hud_scale = 0.1", [](ClientPrefs& p) { p.hud_scale = 0.5f; }},
      {"hud_scale = 2", [](ClientPrefs& p) { p.hud_scale = 2.0f; }},
      {"hud_scale = nan", [](ClientPrefs& p) { p.hud_scale = 1.0f; }},
      {"hud_scale = -nan", [](ClientPrefs& p) { p.hud_scale = 1.0f; }},
      {"hud_scale = inf", [](ClientPrefs& p) { p.hud_scale = 1.0f; }},
      {"hud_scale = -inf", [](ClientPrefs& p) { p.hud_scale = 1.0f; }},
      {"hud_scale = 1e39", [](ClientPrefs& p) { p.hud_scale = 1.0f; }},
      {"minimap_zoom = 1", [](ClientPrefs& p) { p.minimap_zoom = 2.0f; }},
      {"minimap_zoom = 7.5", [](ClientPrefs& p) { p.minimap_zoom = 6.0f; }},
      {"minimap_zoom = nan", [](ClientPrefs& p) { p.minimap_zoom = 3.0f; }},
      {"[audio]\nmusic = 1.5\nambience = -0.5\neffects = nan\nui = 0.25\nvoice = -inf",
       [](ClientPrefs& p) {
         // Audio levels clamp to 0..1, so 1.5 becomes 1 and -0.5 becomes 0. Non-finite values
         // reset to the default 1.0.
         p.audio.music = 1.0f;
         p.audio.ambience = 0.0f;
         p.audio.effects = 1.0f;
         p.audio.ui = 0.25f;
         p.audio.voice = 1.0f;
       }},
      {"[chat]\nsize = [100, 1000]",
       [](ClientPrefs& p) {
         // Each axis has its own limit: a width of 100 rises to 280 and a height of 1000 falls to
         // 800.
         p.chat.size = {280.0f, 800.0f};
       }},
      {"[chat]\nsize = [nan, 300]",
       [](ClientPrefs& p) {
         // Only the bad element resets to its default width of 572; the valid height of 300 is
         // kept.
         p.chat.size = {572.0f, 300.0f};
       }},
      {"[chat]\nsize = [500, 300, 7]",
       [](ClientPrefs& p) {
         // Elements past the first two are ignored, whatever their type, as the next case shows.
         p.chat.size = {500.0f, 300.0f};
       }},
      {"[chat]\nsize = [500, 300, \"ignored\"]",
       [](ClientPrefs& p) {
         p.chat.size = {500.0f, 300.0f};
       }},
      {"[panels.map]\nx = 1\ny = 2\nscale = 5\n[panels.bag]\nx = 1\ny = 2\nscale = 0.1",
       [](ClientPrefs& p) {
         // Panel scale has its own range, so 5 clamps to 3 and 0.1 clamps to 0.5. This upper bound
         // is lower than hud_scale's.
         p.panels = {{"map", {1.0f, 2.0f, 3.0f}}, {"bag", {1.0f, 2.0f, 0.5f}}};
       }},
      {"[panels.map]\nx = nan\ny = 2\nscale = 1\n[panels.far]\nx = 1\ny = 1e39\nscale = 1\n"
       "[panels.bag]\nx = -5\ny = 2\nscale = 1\nextra = \"skipped\"",
       [](ClientPrefs& p) {
         // A panel with a non-finite or overflowing coordinate is dropped whole, not reset, so map
         // and far vanish. The extra key in bag is ignored.
         p.panels = {{"bag", {-5.0f, 2.0f, 1.0f}}};
       }},
      {"panels = { map = { x = 1, y = 2, scale = 1 } }",
       [](ClientPrefs& p) {
         // The inline table form reads the same as table headers.
         p.panels = {{"map", {1, 2, 1}}};
       }},
      {"[panel_sizes]\na = [inf, 1]\nb = [1e30, -2e30]",
       [](ClientPrefs& p) {
         // In panel_sizes an entry holding inf is dropped, but large finite values, even negative
         // ones, are kept without clamping.
         p.panel_sizes = {{"b", {1e30f, -2e30f}}};
       }},
      {"[graphics]\nshadows = \"off\"\nview_distance = \"long\"\nlights = \"tile\"\nparticles = "
       "\"low\"",
       [](ClientPrefs& p) {
         // Enum values are read by their lowercase names.
         p.graphics.shadows = qm_ui::Level::Off;
         p.graphics.view_distance = qm_ui::ViewDistance::Long;
         p.graphics.lights = qm_ui::Lights::Tile;
         p.graphics.particles = qm_ui::Level::Low;
       }},
      // TOML 1.1: an inline table over several lines with a trailing comma.
      {"chat = {\n  channel = \"game\",\n  filter = false,\n}",
       [](ClientPrefs& p) {
         p.chat.channel = qm_ui::ChatChannel::Game;
         p.chat.filter = false;
       }},
  };
  // Each case starts from a fresh record, so edits never leak between cases. ASSERT stops at the
  // first refused text and prints the error before it is used.
  for (const auto& c : cases) {
    ClientPrefs expected;
    c.expect(expected);
    const auto prefs = ClientPrefs::parse(c.text);
    ASSERT_TRUE(prefs.has_value()) << c.text << "\n" << prefs.error().to_string();
    EXPECT_EQ(*prefs, expected) << c.text;
  }
}

// Any error refuses the whole text, so no record is returned. Messages name the key path and the
// line and column of the offending value.
TEST(Prefs, ReadingRefusesTheWholeTextOnAnyError) {
  struct ErrorCase {
    const char* text;
    const char* message;
  };
  const ErrorCase cases[] = {
      {"version = 2", "version 2 where 1 was expected"},
      {"version = 1.0",
       "invalid type: floating point `1.0`, expected u32 for key `version` at line 1, column 11"},
      {"version = -1",
       "invalid value: integer `-1`, expected u32 for key `version` at line 1, column 11"},
      {"version = 4294967296",
       "invalid value: integer `4294967296`, expected u32 for key `version` at line 1, column 11"},
      {"hud_scale = \"x\"",
       "invalid type: string \"x\", expected f32 for key `hud_scale` at line 1, column 13"},
      {"reduced_motion = 1",
       "invalid type: integer `1`, expected a boolean for key `reduced_motion` at line 1, column "
       "18"},
      {"[chat]\nsize = [1]",
       "invalid length 1, expected a pair of numbers for key `chat.size` at line 2, column 8"},
      {"[chat]\nsize = 5",
       "invalid type: integer `5`, expected a pair of numbers for key `chat.size` at line 2, "
       "column 8"},
      {"[panels.map]\nx = 1\nscale = 1",
       "missing field `y` for key `panels.map` at line 1, column 1"},
      {"[panels]\nmap = 3",
       "invalid type: integer `3`, expected struct PanelPlace for key `panels.map` at line 2, "
       "column 7"},
      {"panels = 1",
       "invalid type: integer `1`, expected a map for key `panels` at line 1, column 10"},
      {"panel_sizes = [1, 2]",
       "invalid type: sequence, expected a map for key `panel_sizes` at line 1, column 15"},
      {"audio = 3",
       "invalid type: integer `3`, expected struct AudioPrefs for key `audio` at line 1, column 9"},
      {"graphics = \"x\"",
       "invalid type: string \"x\", expected struct GraphicsPrefs for key `graphics` at line 1, "
       "column 12"},
      {"xp = true",
       "invalid type: boolean `true`, expected struct XpPrefs for key `xp` at line 1, column 6"},
      {"chat = 1.5",
       "invalid type: floating point `1.5`, expected struct ChatPrefs for key `chat` at line 1, "
       "column 8"},
      {"[graphics]\nshadows = \"High\"",
       "unknown variant \"High\", expected one of `off`, `low`, `high` for key `graphics.shadows` "
       "at line 2, column 11"},
      {"[graphics]\nlights = \"none\"",
       "unknown variant \"none\", expected one of `tile`, `point`, `off` for key `graphics.lights` "
       "at line 2, column 10"},
      {"hud_mode = \"fixed \"",
       "unknown variant \"fixed \", expected `fixed` for key `hud_mode` at line 1, column 12"},
      // Texts that break the TOML library's own preconditions are refused like any other.
      {"a = [}", "TOML parse error: the text is not valid TOML"},
      {"chat = { size = [300,\n}", "TOML parse error: the text is not valid TOML"},
      {"[[[1]]]", "TOML parse error: the text is not valid TOML"},
      // A letter where white space may stand (the library's own test of it is replaced).
      {"chat \xc7\x84 = 1",
       "TOML parse error at line 1, column 6: Error while parsing key-value pair: expected '=', "
       "saw '\xc7\x84'"},
      {"hud_scale = 1\nhud_scale = 2",
       "TOML parse error at line 2, column 13: Error while parsing key-value pair: cannot redefine "
       "existing integer "
       "'hud_scale'"},
  };
  for (const auto& c : cases) {
    const auto prefs = ClientPrefs::parse(c.text);
    // Asserting first ensures error() is only read when there really is an error.
    ASSERT_FALSE(prefs.has_value()) << c.text;
    EXPECT_EQ(prefs.error().to_string(), c.message) << c.text;
  }
}

// The values need full float precision to survive, for example 5.123, 0.999 and 1e-7. Every field
// except those named below differs from its default, so a field that was lost would show up in the
// comparison.
TEST(Prefs, AnyRecordWithinTheLimitsSurvivesWriteAndRead) {
  ClientPrefs prefs;
  prefs.hud_scale = 1.7f;
  prefs.reduced_motion = true;
  prefs.minimap_rotate = false;
  prefs.minimap_zoom = 5.123f;
  prefs.sidebar_collapsed = true;
  prefs.window_maximised = false;
  prefs.audio = {
      .mute = true, .music = 0.0f, .ambience = 0.3f, .effects = 1.0f, .ui = 0.999f, .voice = 1e-7f};
  prefs.graphics.lights = qm_ui::Lights::Off;
  prefs.graphics.taa = false;
  prefs.xp = {.drops = false, .speed = qm_ui::DropSpeed::Slow, .bar = true};
  prefs.chat = {.size = {1200.0f, 120.0f}, .channel = qm_ui::ChatChannel::Game, .filter = false};
  // Panel names are any text: each must come back, and none may spoil the rest of the file.
  for (const char* name :
       {"map", "", "a b", "quo\"te", "back\\slash", "new\nline", "tab\there", "bell\x07", "del\x7f",
        "caf\xc3\xa9", "dots.in.name", "[brackets]", "equals=sign", "'single'", "#hash"}) {
    // All values lie inside the read limits, so clamping cannot alter them. The negative size
    // -3.25 stays, because sizes are not clamped.
    prefs.panels[name] = {-12.5f, 1e30f, 2.5f};
    prefs.panel_sizes[name] = {0.0f, -3.25f};
  }
  const auto text = prefs.to_toml();
  ASSERT_TRUE(text.has_value());
  const auto back = ClientPrefs::parse(*text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string() << "\n" << *text;
  // Comparing the whole record proves that no name was merged with another, shifted onto another,
  // or dropped.
  EXPECT_EQ(*back, prefs);
}

TEST(Prefs, ANameThatIsNotUtf8HasNoTomlFormAndNothingIsWritten) {
  TempDir dir;
  ClientPrefs prefs;
  // The byte 0xFF cannot appear in valid UTF-8, so the name has no TOML form. The message shows it
  // escaped as \xFF.
  prefs.panels["bad\xff"] = {1.0f, 1.0f, 1.0f};
  const auto text = prefs.to_toml();
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().to_string(),
            "the panel name \"bad\\xFF\" is not UTF-8 and has no TOML form");

  const fs::path target = dir.path() / "new" / "prefs.toml";
  // save fails with Kind::Write before any folder is made, since the missing "new" folder is
  // checked for afterwards.
  const auto saved = prefs.save(target);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind, qm_ui::PrefsError::Kind::Write);
  EXPECT_FALSE(fs::exists(dir.path() / "new"));
}

// ---- Loading and saving -----------------------------------------------------------------------

TEST(Prefs, AMissingFileOrFolderGivesTheDefaultsSilently) {
  TempDir dir;
  LogCapture log;
  // Both a missing file and missing folders give the defaults, and the empty log shows that
  // neither is reported.
  EXPECT_EQ(ClientPrefs::load(dir.path() / "prefs.toml"), ClientPrefs{});
  EXPECT_EQ(ClientPrefs::load(dir.path() / "no" / "such" / "prefs.toml"), ClientPrefs{});
  EXPECT_EQ(log.text(), "");
}

TEST(Prefs, AFileThatDoesNotParseGivesTheDefaultsAndIsKept) {
  TempDir dir;
  const fs::path path = dir.path() / "prefs.toml";
  const std::string broken = "version = 2\nhud_scale = 2.0\n";
  write_file(path, broken);
  LogCapture log;
  // A refused file logs a WARN line naming the path and the reason. A byte-for-byte copy goes to
  // prefs.toml.bak, and the original is left in place.
  EXPECT_EQ(ClientPrefs::load(path), ClientPrefs{});
  EXPECT_NE(log.text().find("WARN qm_ui::prefs: " + path.string() +
                            ": version 2 where 1 was expected; using the default prefs\n"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(read_file(dir.path() / "prefs.toml.bak"), broken);
  EXPECT_EQ(read_file(path), broken);  // untouched until the next save

  // The next save replaces the file; the copy stays.
  ASSERT_TRUE(ClientPrefs{}.save(path).has_value());
  EXPECT_EQ(read_file(path), kDefaultText);
  EXPECT_EQ(read_file(dir.path() / "prefs.toml.bak"), broken);
}

TEST(Prefs, AFileThatIsNotUtf8GivesTheDefaultsAndIsKept) {
  TempDir dir;
  const fs::path path = dir.path() / "prefs.toml";
  // The bad byte sits inside a TOML comment, yet the whole file is still refused and copied to
  // .bak.
  const std::string broken = "hud_scale = 2.0 # \xff\n";
  write_file(path, broken);
  LogCapture log;
  EXPECT_EQ(ClientPrefs::load(path), ClientPrefs{});
  EXPECT_NE(log.text().find(path.string() +
                            ": stream did not contain valid UTF-8; using the default prefs"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(read_file(dir.path() / "prefs.toml.bak"), broken);
}

TEST(Prefs, AFileThatCannotBeReadGivesTheDefaultsWithAWarning) {
  TempDir dir;
  const fs::path path = dir.path() / "prefs.toml";
  // Reading a directory fails at the read step, so the warning carries the system's error text.
  fs::create_directories(path);  // a folder where the file should be
  LogCapture log;
  EXPECT_EQ(ClientPrefs::load(path), ClientPrefs{});
  EXPECT_NE(log.text().find(path.string() + ": Is a directory; using the default prefs"),
            std::string::npos)
      << log.text();
  // Nothing was read, so no .bak copy is made.
  EXPECT_FALSE(fs::exists(dir.path() / "prefs.toml.bak"));
}

TEST(Prefs, SaveAndLoadRoundTripThroughTheFile) {
  TempDir dir;
  // save creates both missing folders.
  const fs::path path = dir.path() / "a" / "b" / "prefs.toml";  // folders created on save
  ClientPrefs prefs;
  prefs.hud_scale = 3.0f;
  // A name with quotes and a newline survives the trip through the file.
  prefs.panels["odd \"name\"\n"] = {4.0f, 5.0f, 0.75f};
  prefs.panel_sizes["z"] = {640.0f, 480.0f};
  ASSERT_TRUE(prefs.save(path).has_value());
  EXPECT_EQ(ClientPrefs::load(path), prefs);
  // No partial file is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path.parent_path()))
    names.push_back(entry.path().filename());
  // Only prefs.toml remains, so no .partial file is left after a successful save.
  EXPECT_EQ(names, std::vector<std::string>{"prefs.toml"});

  // Saving over an existing file replaces it completely.
  ASSERT_TRUE(ClientPrefs{}.save(path).has_value());
  EXPECT_EQ(ClientPrefs::load(path), ClientPrefs{});
}

TEST(Prefs, AHandEditedFileLoadsAndIsRewrittenInTheFixedLayout) {
  TempDir dir;
  const fs::path path = dir.path() / "prefs.toml";
  write_file(
      path,
      "# my settings\n[graphics]\nbloom = false # too bright\nmystery = 1\n\nhud_note = 'x'\n");
  const ClientPrefs prefs = ClientPrefs::load(path);
  ClientPrefs expected;
  expected.graphics.bloom = false;
  EXPECT_EQ(prefs, expected);
  ASSERT_TRUE(prefs.save(path).has_value());
  const std::string text = read_file(path);
  // save writes from the record alone, so comments and unknown keys disappear while the known
  // value bloom = false survives.
  EXPECT_EQ(text.find('#'), std::string::npos);
  EXPECT_EQ(text.find("mystery"), std::string::npos);
  EXPECT_NE(text.find("bloom = false\n"), std::string::npos);
}

TEST(Prefs, SaveFailsWhenTheFolderCannotBeCreated) {
  TempDir dir;
  write_file(dir.path() / "file", "x");
  // "file" is a regular file, so no folder can be created beneath it.
  const auto saved = ClientPrefs{}.save(dir.path() / "file" / "sub" / "prefs.toml");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind, qm_ui::PrefsError::Kind::Io);
  // Using rfind with position 0 tests that the message starts with the folder path followed by ":
  // ".
  EXPECT_EQ(saved.error().to_string().rfind(
                "creating the folder " + (dir.path() / "file" / "sub").string() + ": ", 0),
            0u)
      << saved.error().to_string();
  // The file that blocked creation is left as it was.
  EXPECT_EQ(read_file(dir.path() / "file"), "x");
}

TEST(Prefs, AFailedRenameLeavesThePartialFileBesideTheTarget) {
  struct NameCase {
    const char* target;
    const char* partial;
  };
  // The partial name swaps the target's extension for ".toml.partial": "prefs" and "prefs.toml"
  // both give prefs.toml.partial, and "my.prefs.ini" gives my.prefs.toml.partial. ".prefs" counts
  // as having no extension, so it gives .prefs.toml.partial.
  for (const auto& c :
       {NameCase{"prefs.toml", "prefs.toml.partial"}, NameCase{"prefs", "prefs.toml.partial"},
        NameCase{"my.prefs.ini", "my.prefs.toml.partial"},
        NameCase{".prefs", ".prefs.toml.partial"}}) {
    TempDir dir;
    // A non-empty folder at the target makes the rename fail.
    fs::create_directories(dir.path() / c.target / "inside");
    const auto saved = ClientPrefs{}.save(dir.path() / c.target);
    ASSERT_FALSE(saved.has_value()) << c.target;
    EXPECT_NE(
        saved.error().to_string().find("renaming " + (dir.path() / c.partial).string() + " to "),
        std::string::npos)
        << saved.error().to_string();
    // The partial holds the complete default text, so writing had finished before the rename was
    // tried.
    EXPECT_EQ(read_file(dir.path() / c.partial), kDefaultText) << c.target;
    // The next successful save overwrites it.
    fs::remove_all(dir.path() / c.target);
    ASSERT_TRUE(ClientPrefs{}.save(dir.path() / c.target).has_value());
    // After a successful save no stale .partial file remains beside the target.
    EXPECT_FALSE(fs::exists(dir.path() / c.partial));
  }
}

}  // namespace
