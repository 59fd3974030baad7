// Reading a capture script from a file: what reads, and each refusal with its exact text.
#include "render/capture/script_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "render/tests/capture_files.hpp"

namespace qm_render::capture {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// A complete script, shorter than the size cap, padded out wherever a test needs a given file
// size.
constexpr std::string_view kTriangle = "Script(scene: Triangle, duration_seconds: 1)";

// The text padded with blanks to exactly `size` bytes.
std::string padded(std::string_view text, std::size_t size) {
  std::string out(text);
  out.resize(size, ' ');
  return out;
}

// Both the bare text and the text padded with blanks to exactly kMaxScriptFileBytes are read, so a
// file of the cap's own size is allowed and trailing blanks count as whitespace.
TEST(ScriptFile, ReadsAScriptUpToTheCap) {
  TempDir dir;
  for (std::size_t size : {kTriangle.size(), kMaxScriptFileBytes}) {
    const fs::path path = dir.path() / "triangle.ron";
    write_file(path, padded(kTriangle, size));
    auto script = read_script_file(path);
    ASSERT_TRUE(script) << size << ": " << script.error().to_string();
    EXPECT_EQ(script->scene, ScriptScene{scene::Triangle{}});
    EXPECT_EQ(script->duration_seconds, 1.0F);
  }
}

// Each refusal is checked for its full text and its list of causes. Read failures name the file
// and the reason, syntax failures add the line and column, and failed checks carry no causes.
TEST(ScriptFile, RefusalsAndTheirTexts) {
  TempDir dir;
  const fs::path d = dir.path();
  // A folder named like a script file, to get the directory refusal.
  fs::create_directories(d / "folder.ron");
  // One byte over the cap, refused before any parsing.
  write_file(d / "over.ron", padded(kTriangle, kMaxScriptFileBytes + 1));
  // A lone 0xE9 byte is not valid UTF-8.
  write_file(d / "latin1.ron", "Script(scene: Triangle) // caf\xE9");
  // The record never closes: the text is 22 characters long, so the end of input is reported at
  // column 23.
  write_file(d / "syntax.ron", "Script(scene: Triangle");
  // Scene kinds are case sensitive. blank spans columns 15 to 20, just after the 14 characters of
  // "Script(scene: ".
  write_file(d / "unknown.ron", "Script(scene: blank)");
  // Reads, but fails the checks.
  write_file(d / "checks.ron", "Script(scene: Stress(draws: 0))");
  // Reads, but the levels scene may not be given a path.
  write_file(d / "levels.ron",
             "Script(scene: Levels(asset: \"lv\"), path: [Keyframe(time: 0, position: (1, 2, 3), "
             "target: (0, 0, 0))])");

  struct Case {
    fs::path path;
    std::string text;
    std::vector<std::string> causes;
  };
  const std::string read = "could not read the capture script ";
  const Case cases[] = {
      {d / "missing.ron",
       read + (d / "missing.ron").string() + ": No such file or directory",
       {"No such file or directory"}},
      {d / "folder.ron",
       read + (d / "folder.ron").string() + ": Is a directory",
       {"Is a directory"}},
      {d / "over.ron",
       read + (d / "over.ron").string() + ": the file is larger than 1 MiB",
       {"the file is larger than 1 MiB"}},
      // A device that never ends: the read stops at the cap.
      {"/dev/zero",
       read + "/dev/zero: the file is larger than 1 MiB",
       {"the file is larger than 1 MiB"}},
      {d / "latin1.ron",
       read + (d / "latin1.ron").string() + ": the file is not UTF-8",
       {"the file is not UTF-8"}},
      // The reader's and the checks' refusals lead with the file, then the line and column.
      {d / "syntax.ron",
       "capture script: " + (d / "syntax.ron").string() + ":1:23: Unexpected end of input",
       {"1:23: Unexpected end of input"}},
      {d / "unknown.ron",
       "capture script: " + (d / "unknown.ron").string() +
           ":1:15-1:20: Unexpected variant named `blank` in enum `ScriptScene`, expected one of "
           "`Triangle`, `Blank`, `Stress`, `Cooked`, `Region`, `Crowd`, `Lineup`, `Space`, "
           "`Levels`",
       {"1:15-1:20: Unexpected variant named `blank` in enum `ScriptScene`, expected one of "
        "`Triangle`, `Blank`, `Stress`, `Cooked`, `Region`, `Crowd`, `Lineup`, `Space`, "
        "`Levels`"}},
      {d / "checks.ron",
       "capture script: " + (d / "checks.ron").string() +
           ": the stress scene needs at least one draw",
       {}},
      {d / "levels.ron",
       "capture script: " + (d / "levels.ron").string() + ": the levels scene writes its own path",
       {}},
  };
  for (const Case& c : cases) {
    auto script = read_script_file(c.path);
    ASSERT_FALSE(script) << c.path;
    EXPECT_EQ(script.error().to_string(), c.text);
    EXPECT_EQ(script.error().causes(), c.causes) << c.text;
  }
}

// The error's value tells read, parse and check failures apart, and each kind keeps the path of
// its file.
TEST(ScriptFile, ErrorKinds) {
  TempDir dir;
  write_file(dir.path() / "syntax.ron", "(");
  write_file(dir.path() / "checks.ron", "(scene: Stress(draws: 0))");
  auto missing = read_script_file(dir.path() / "missing.ron");
  auto syntax = read_script_file(dir.path() / "syntax.ron");
  auto checks = read_script_file(dir.path() / "checks.ron");
  ASSERT_FALSE(missing);
  ASSERT_FALSE(syntax);
  ASSERT_FALSE(checks);
  const auto* read = std::get_if<ScriptFileError::Read>(&missing.error().value);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->path, dir.path() / "missing.ron");
  const auto* parse = std::get_if<ScriptFileError::Parse>(&syntax.error().value);
  ASSERT_NE(parse, nullptr);
  EXPECT_EQ(parse->path, dir.path() / "syntax.ron");
  const auto* invalid = std::get_if<ScriptFileError::Invalid>(&checks.error().value);
  ASSERT_NE(invalid, nullptr);
  EXPECT_EQ(invalid->path, dir.path() / "checks.ron");
}

}  // namespace
}  // namespace qm_render::capture
