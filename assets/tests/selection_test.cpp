/*
 * Tests how cooked selections are found and read. A name maps to a file under the cooked folder's
 * "selections" directory, and a record is read from JSON in object or array form. find either
 * takes the name's own file or searches every ".json" file for an area whose text after the last
 * colon equals the name. Each find test builds a private folder with CookedFolder, writes records
 * through add or raw text through write, and compares one rendered string from found. Error texts,
 * path prefixes and the line and column numbers in them are all pinned exactly.
 */
#include "assets/selection.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using qm_assets::CookedSelection;
namespace selection = qm_assets::selection;

namespace {

// Owns a scratch cooked folder for one test. Its name joins the suite, the test and the process
// id, so different tests and concurrent test processes don't share a folder.
class CookedFolder {
 public:
  CookedFolder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = fs::temp_directory_path() /
            fmt::format("qm-selection-{}-{}-{}", info->test_suite_name(), info->name(), ::getpid());
    // Clears anything left by an earlier run that stopped before its destructor ran, so each test
    // starts from an empty "selections" folder.
    fs::remove_all(path_);
    fs::create_directories(path_ / "selections");
  }
  ~CookedFolder() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

  // Writes selections/{file} holding `area` and `assets`.
  void add(const std::string& file, const std::string& area,
           const std::string& assets = R"(["mesh:a"])") const {
    // Doubled braces are literal braces in fmt, so add("b.json", "world:hub") writes {"area":
    // "world:hub", "assets": ["mesh:a"]}.
    write(file, fmt::format(R"({{"area": "{}", "assets": {}}})", area, assets));
  }
  void write(const std::string& file, std::string_view text) const {
    std::ofstream out(path_ / "selections" / file, std::ios::binary);
    out << text;
  }

 private:
  fs::path path_;
};

// Renders a found selection as its area then its assets in brackets, e.g. "world:ring [mesh:a
// region:r]", or "error: " plus the error text, so each test compares one string.
std::string found(const fs::path& cooked, std::string_view name) {
  const auto s = CookedSelection::find(cooked, name);
  if (!s) return "error: " + s.error().to_string();
  std::string out = s->area + " [";
  // Comparing addresses with the last element leaves no space after the final asset; an empty list
  // renders as "area []".
  for (const auto& asset : s->assets) out += asset + (&asset == &s->assets.back() ? "" : " ");
  return out + "]";
}

// Each ':', '/' and '\' becomes one hyphen, so "a\b::c" gives "a-b--c". Spaces and non-ASCII bytes
// are kept as they are, and "../up" stays a single file name inside the selections folder.
TEST(SelectionPath, MapsSeparatorsToHyphens) {
  struct Case {
    const char* name;
    const char* file;
  };
  const Case cases[] = {
      {"ring", "ring.json"},
      {"world:ring", "world-ring.json"},
      {"a/b", "a-b.json"},
      {"a\\b::c", "a-b--c.json"},
      {"caf\xc3\xa9 hall", "caf\xc3\xa9 hall.json"},
      {"../up", "..-up.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selection::path("/cooked", c.name), fs::path("/cooked/selections") / c.file)
        << c.name;
  }
}

// A record may be an object with its fields in any order and unknown fields ignored, or a
// two-element array of area then assets. Repeated assets are kept, trailing whitespace is
// accepted, and anything after the value is refused.
TEST(SelectionJson, ReadsTheRecordRules) {
  struct Case {
    const char* text;
    const char* expected;
  };
  auto show = [](std::string_view text) {
    const auto s = CookedSelection::from_json(text);
    if (!s) return "error: " + s.error().to_string();
    std::string out = s->area + ":";
    for (const auto& asset : s->assets) out += " " + asset;
    return out;
  };
  const Case cases[] = {
      {R"({"area": "world:ring", "assets": ["mesh:a", "region:b", "mesh:a"]})",
       "world:ring: mesh:a region:b mesh:a"},
      {R"({"assets": [], "cooked_at": {"t": 1}, "area": "x"})", "x:"},
      {R"(["world:ring", ["mesh:a"]])", "world:ring: mesh:a"},
      {R"(["world:ring"])",
       "error: invalid length 1, expected struct CookedSelection with 2 elements at line 1 column "
       "14"},
      {R"(7)",
       "error: invalid type: integer `7`, expected struct CookedSelection at line 1 column 1"},
      {R"({"area": "x", "area": "y", "assets": []})",
       "error: duplicate field `area` at line 1 column 20"},
      {R"({"area": "x"})", "error: missing field `assets` at line 1 column 13"},
      {R"({"area": "x", "assets": "mesh:a"})",
       "error: invalid type: string \"mesh:a\", expected a sequence at line 1 column 32"},
      {R"({"area": "x", "assets": [1]})",
       "error: invalid type: integer `1`, expected a string at line 1 column 26"},
      {"{\"area\": \"x\", \"assets\": []}\n\n", "x:"},
      {R"({"area": "x", "assets": []}])",
       "error: syntax error while parsing value - unexpected ']'; expected end of input at line 1 "
       "column 28"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(c.text), c.expected) << c.text;
}

// The name is first tried as its own file, and that file is returned even though its area doesn't
// mention the name and another file's area would match a search.
TEST(SelectionFind, TheNamesOwnFileWinsWhateverItsArea) {
  CookedFolder cooked;
  cooked.add("ring.json", "elsewhere", R"(["mesh:own"])");
  cooked.add("other.json", "world:ring", R"(["mesh:searched"])");
  EXPECT_EQ(found(cooked.path(), "ring"), "elsewhere [mesh:own]");
}

TEST(SelectionFind, ASearchFindsTheAreaByItsShortName) {
  CookedFolder cooked;
  cooked.add("a.json", "world:ring", R"(["mesh:a", "region:r"])");
  cooked.add("b.json", "world:hub");
  cooked.add("c.json", "ring");  // no colon: never found by a search
  cooked.write("notes.txt", "not json");
  cooked.write("ring.JSON", "not json either");  // the extension must be exactly "json"
  // Only a.json's area ends in ":ring", so the search returns it; "hub" matches b.json, which
  // carries add's default assets.
  EXPECT_EQ(found(cooked.path(), "ring"), "world:ring [mesh:a region:r]");
  EXPECT_EQ(found(cooked.path(), "hub"), "world:hub [mesh:a]");
}

TEST(SelectionFind, AShortNameMustMatchAfterTheLastColon) {
  CookedFolder cooked;
  cooked.add("a.json", "x:a/b");
  cooked.add("b.json", "ring:outer");
  // "a/b" maps to a-b.json, which doesn't exist, so the search compares "a/b" with the text after
  // the last colon of "x:a/b".
  EXPECT_EQ(found(cooked.path(), "a/b"), "x:a/b [mesh:a]");
  // The short name of "ring:outer" is "outer", so nothing matches "ring", and the error suggests
  // the cook command for the name.
  EXPECT_EQ(found(cooked.path(), "ring"),
            fmt::format("error: nothing is cooked for ring in {}; run qm-cooker cook --area ring",
                        cooked.path().string()));
}

TEST(SelectionFind, SeveralAreasWithOneShortNameAreRefused) {
  CookedFolder cooked;
  cooked.add("n.json", "north:ring");
  cooked.add("s.json", "south:ring");
  // The message lists the areas in the order the system lists the folder.
  std::vector<std::string> order;
  // directory_iterator gives no fixed order, so the expected message is built from the same
  // listing the search walks.
  for (const auto& entry : fs::directory_iterator(cooked.path() / "selections")) {
    order.push_back(entry.path().filename() == "n.json" ? "north:ring" : "south:ring");
  }
  EXPECT_EQ(found(cooked.path(), "ring"),
            fmt::format("error: ring names more than one cooked area: {}, {}", order[0], order[1]));
}

TEST(SelectionFind, ANameWithAColonIsOnlyLookedUpByItsFile) {
  CookedFolder cooked;
  cooked.add("other.json", "world:ring");
  // With no world-ring.json, a name holding a colon isn't searched at all, although other.json
  // holds exactly that area.
  EXPECT_EQ(
      found(cooked.path(), "world:ring"),
      fmt::format(
          "error: nothing is cooked for world:ring in {}; run qm-cooker cook --area world:ring",
          cooked.path().string()));
  cooked.add("world-ring.json", "world:ring", R"(["mesh:b"])");
  EXPECT_EQ(found(cooked.path(), "world:ring"), "world:ring [mesh:b]");
}

TEST(SelectionFind, OneBrokenFileFailsEverySearchThatReachesIt) {
  CookedFolder cooked;
  cooked.add("a.json", "world:ring");
  cooked.write("other.json", R"({"area": "x:y"})");
  // A search that reaches a malformed record fails as a whole, and the message is prefixed with
  // that file's path.
  EXPECT_EQ(found(cooked.path(), "ring"),
            fmt::format("error: {}: missing field `assets` at line 1 column 15",
                        (cooked.path() / "selections" / "other.json").string()));
  // A name with its own file never searches.
  cooked.add("ring.json", "world:ring");
  EXPECT_EQ(found(cooked.path(), "ring"), "world:ring [mesh:a]");
}

TEST(SelectionFind, ItsOwnFileThatIsBrokenFailsWithoutASearch) {
  CookedFolder cooked;
  // The byte 0xFF makes the file invalid UTF-8. That comes back as an I/O error with no path in
  // its text, and a.json, which a search would match, is never consulted.
  cooked.write("ring.json", "{\"area\": \"x\xff\", \"assets\": []}");
  cooked.add("a.json", "world:ring");
  const auto s = CookedSelection::find(cooked.path(), "ring");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().is_io());
  EXPECT_EQ(s.error().to_string(), "stream did not contain valid UTF-8");
}

TEST(SelectionFind, AFifoAmongTheSelectionsIsRefusedByNameWithoutWaiting) {
  CookedFolder cooked;
  // No writer ever opens this pipe, so the test can only finish if find reports the FIFO by its
  // type instead of reading from it.
  const fs::path pipe = cooked.path() / "selections" / "a.json";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  cooked.add("b.json", "world:ring");
  // The search reads every ".json" file, so it meets the FIFO whatever the listing's order.
  EXPECT_EQ(found(cooked.path(), "ring"),
            fmt::format("error: {} is a FIFO, not a regular file", pipe.string()));
}

TEST(SelectionFind, NoSelectionsFolderMeansNothingIsCooked) {
  CookedFolder cooked;
  fs::remove_all(cooked.path() / "selections");
  // A missing "selections" folder is reported like a name with no match. In the second check the
  // suggested argument is wrapped in single quotes, with the embedded quote written as '\'', so a
  // POSIX shell keeps the space and "$" literal.
  EXPECT_EQ(found(cooked.path(), "ring"),
            fmt::format("error: nothing is cooked for ring in {}; run qm-cooker cook --area ring",
                        cooked.path().string()));
  // The suggested command line quotes a name the shell would split or expand.
  EXPECT_EQ(found(cooked.path(), "old town's $square"),
            fmt::format(
                "error: nothing is cooked for old town's $square in {}; run qm-cooker cook --area "
                "'old town'\\''s $square'",
                cooked.path().string()));
}

}  // namespace
