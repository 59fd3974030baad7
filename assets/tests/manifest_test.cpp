/*
 * Tests the asset manifest. manifest::from_json reads JSON holding a format number and named
 * entries (kind, file, hash, size), either as an object or as a positional array, with strict
 * integer and duplicate checks and error positions. Manifest::load reads manifest.json from a
 * folder and gives an empty manifest when the file is absent, is not a regular file or has another
 * format. manifest::read_revision scans only the first 128 bytes for a revision. path_of, file_of
 * and open resolve entries to files inside the cooked folder, and into_hashes and removed_names
 * compare name-to-hash maps.
 */
#include "assets/manifest.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using qm_assets::AssetHashes;
using qm_assets::Manifest;
using qm_assets::ManifestEntry;
namespace manifest = qm_assets::manifest;

namespace {

// Named after the suite, the test and the process id. The folder is removed first in case an
// earlier run left it behind, and removed again on destruction.
class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = fs::temp_directory_path() /
            fmt::format("qm-manifest-{}-{}-{}", info->test_suite_name(), info->name(), ::getpid());
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload reports a failed removal into `ignored` instead of throwing from the
    // destructor.
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  // Binary mode writes the text's bytes exactly, including the invalid UTF-8 byte one test needs.
  out << text;
}

// A manifest as one line: its format and each entry.
std::string show(const Manifest& m) {
  // Entries print in the map's order, which ReadsTheEntries shows to be sorted by name (font:b
  // before mesh:a).
  std::string out = fmt::format("format={}", m.format);
  for (const auto& [name, e] : m.assets)
    out += fmt::format(" {}=[{},{},{},{}]", name, e.kind, e.file, e.hash, e.size);
  return out;
}

std::string parsed(std::string_view text) {
  const auto m = manifest::from_json(text);
  // The "error: " prefix keeps a failure from ever equalling an expected rendering.
  return m ? show(*m) : "error: " + m.error().to_string();
}

struct Case {
  const char* text;
  const char* expected;
};

// The expected rendering shared by every spelling below of the same one-entry manifest.
constexpr const char* kOne = "format=3 mesh:a=[mesh,a.qmc,1f,12]";

TEST(ManifestJson, ReadsTheRecordRules) {
  const Case cases[] = {
      {R"({"format": 3, "assets": {"mesh:a": {"kind": "mesh", "file": "a.qmc", "hash": "1f", "size": 12}}})",
       kOne},
      // Members in any order, unlisted ones skipped whatever they hold.
      {R"({"assets": {"mesh:a": {"size": 12, "hash": "1f", "file": "a.qmc", "kind": "mesh"}}, "format": 3})",
       kOne},
      {R"({"revision": "r7", "tool": {"v": [1, {"x": null}]}, "format": 3,
           "assets": {"mesh:a": {"kind": "mesh", "extra": [true], "file": "a.qmc", "hash": "1f", "size": 12}}})",
       kOne},
      {" \t\r\n{\"format\": 3, \"assets\": {}} \n\t\r ", "format=3"},
      // The same asset twice: the later entry stays.
      {R"({"format": 3, "assets": {"mesh:a": ["mesh", "old", "00", 1], "mesh:a": ["mesh", "a.qmc", "1f", 12]}})",
       kOne},
      // Positional form.
      {R"([3, {"mesh:a": ["mesh", "a.qmc", "1f", 12]}])", kOne},
      {R"([2, {}])", "format=2"},
      {R"([3])",
       "error: invalid length 1, expected struct Manifest with 2 elements at line 1 column 3"},
      {R"([3, {}, null])",
       "error: invalid length 3, expected struct Manifest with 2 elements at line 1 column 13"},
      {R"([3, {"a": ["mesh", "f", "h"]}])",
       "error: invalid length 3, expected struct ManifestEntry with 4 elements at line 1 column "
       "28"},
      // Repeated and missing members.
      {R"({"format": 3, "format": 3, "assets": {}})",
       "error: duplicate field `format` at line 1 column 22"},
      {R"({"format": 3, "assets": {"a": {"kind": "mesh", "kind": "font", "file": "f", "hash": "h", "size": 1}}})",
       "error: duplicate field `kind` at line 1 column 53"},
      {R"({"format": 3})", "error: missing field `assets` at line 1 column 13"},
      {R"({"assets": {}})", "error: missing field `format` at line 1 column 14"},
      {R"({"format": 3, "assets": {"a": {"kind": "mesh", "file": "f", "hash": "h"}}})",
       "error: missing field `size` at line 1 column 72"},
      // Other kinds where a record is due.
      {R"("manifest")",
       "error: invalid type: string \"manifest\", expected struct Manifest at line 1 column 10"},
      {R"({"format": 3, "assets": {"a": 5}})",
       "error: invalid type: integer `5`, expected struct ManifestEntry at line 1 column 31"},
      {R"({"format": 3, "assets": []})",
       "error: invalid type: sequence, expected a map at line 1 column 26"},
      // Strict integers.
      {R"({"format": 3.0, "assets": {}})",
       "error: invalid type: floating point `3.0`, expected u32 at line 1 column 14"},
      {R"({"format": -1, "assets": {}})",
       "error: invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"format": 4294967296, "assets": {}})",
       "error: invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"format": "3", "assets": {}})",
       "error: invalid type: string \"3\", expected u32 at line 1 column 14"},
      {R"([3, {"a": ["font", "f", "h", 18446744073709551615]}])",
       "format=3 a=[font,f,h,18446744073709551615]"},
      {R"([3, {"a": ["font", "f", "h", 18446744073709551616]}])",
       "error: invalid value: integer `18446744073709551616`, expected u64 at line 1 column 49"},
      {R"([3, {"a": ["font", "f", "h", 1e3]}])",
       "error: invalid type: floating point `1e3`, expected u64 at line 1 column 32"},
      // Only white space after the document.
      {R"({"format": 3, "assets": {}} x)",
       "error: syntax error while parsing value - invalid literal; last read: '\"assets\": {}} x'; "
       "expected end of input at line 1 column 29"},
      {R"({"format": 3, "assets": {}}{})",
       "error: syntax error while parsing value - unexpected '{'; expected end of input at line 1 "
       "column 28"},
  };
  // Column numbers point at the character where the reader stopped. For example, `{"format": 3}`
  // is 13 characters long, and the missing `assets` is reported at column 13, the closing brace.
  // The largest u64 is accepted and one more is refused, while 3.0 and 1e3 are refused as floating
  // point even though they hold whole values.
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.expected) << c.text;
}

// ---- Loading ----------------------------------------------------------------------------------

TEST(ManifestLoad, AFolderWithoutAManifestIsEmptyAndHasNoRevision) {
  TempDir dir;
  const auto m = Manifest::load(dir.path());
  ASSERT_TRUE(m.has_value());
  // A folder without a manifest gives the default Manifest, whose format is 3.
  EXPECT_EQ(*m, Manifest{});
  EXPECT_EQ(m->format, 3u);
  // read_revision returns a result holding an optional: success with no value means there was no
  // file.
  const auto revision = manifest::read_revision(dir.path());
  ASSERT_TRUE(revision.has_value());
  EXPECT_FALSE(revision->has_value());
}

TEST(ManifestLoad, AManifestThatIsAFolder) {
  TempDir dir;
  fs::create_directories(dir.path() / "manifest.json");
  const auto m = Manifest::load(dir.path());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, Manifest{});
  // Only a missing file gives no revision; any other refusal is an error.
  const auto revision = manifest::read_revision(dir.path());
  ASSERT_FALSE(revision.has_value());
  // A folder where the file should be is refused with is_a_directory.
  EXPECT_EQ(revision.error(), std::errc::is_a_directory);
}

TEST(ManifestLoad, AManifestThatIsAFifoNeitherWaitsNorReads) {
  TempDir dir;
  // No writer ever comes: a plain open would wait for one for ever.
  ASSERT_EQ(::mkfifo((dir.path() / "manifest.json").c_str(), 0600), 0);
  // Load returns at once with an empty manifest, and read_revision refuses the FIFO with
  // invalid_argument.
  const auto m = Manifest::load(dir.path());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, Manifest{});
  const auto revision = manifest::read_revision(dir.path());
  ASSERT_FALSE(revision.has_value());
  EXPECT_EQ(revision.error(), std::errc::invalid_argument);
}

TEST(ManifestLoad, ReadsTheEntries) {
  TempDir dir;
  write_file(
      dir.path() / "manifest.json",
      R"({"format": 3, "revision": "r1", "assets": {"mesh:a": {"kind": "mesh", "file": "a.qmc", "hash": "1f",
               "size": 12}, "font:b": {"kind": "font", "file": "fonts/b.qmc", "hash": "2e", "size": 7}}})");
  // The revision member is in the file, but load skips it like any other unlisted member.
  const auto m = Manifest::load(dir.path());
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_EQ(show(*m), "format=3 font:b=[font,fonts/b.qmc,2e,7] mesh:a=[mesh,a.qmc,1f,12]");
}

TEST(ManifestLoad, AnotherFormatIsEmptyButParsingComesFirst) {
  TempDir dir;
  write_file(
      dir.path() / "manifest.json",
      R"({"format": 2, "assets": {"mesh:a": {"kind": "mesh", "file": "a.qmc", "hash": "1f", "size": 12}}})");
  auto m = Manifest::load(dir.path());
  ASSERT_TRUE(m.has_value());
  // A manifest of format 2 that parses cleanly loads as empty.
  EXPECT_EQ(*m, Manifest{});

  write_file(dir.path() / "manifest.json",
             "{\"format\": 2,\n \"assets\": {\"mesh:a\": {\"kind\": \"mesh\"}}}");
  m = Manifest::load(dir.path());
  ASSERT_FALSE(m.has_value());
  EXPECT_FALSE(m.error().is_io());
  EXPECT_EQ(m.error().to_string(),
            (dir.path() / "manifest.json").string() + ": missing field `file` at line 2 column 38");
}

TEST(ManifestLoad, TextThatIsNotUtf8IsAnIoErrorButKeepsItsRevision) {
  TempDir dir;
  write_file(dir.path() / "manifest.json",
             "{\"revision\": \"r\xff\", \"format\": 3, \"assets\": {}}");
  const auto m = Manifest::load(dir.path());
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().is_io());
  // Load's error for invalid UTF-8 is an I/O error, and its text carries no path.
  EXPECT_EQ(m.error().to_string(), "stream did not contain valid UTF-8");
  const auto revision = manifest::read_revision(dir.path());
  ASSERT_TRUE(revision.has_value());
  // read_revision still returns the revision, with the invalid byte replaced.
  EXPECT_EQ(revision->value_or("none"), "r\xef\xbf\xbd");
}

// ---- Revision ---------------------------------------------------------------------------------

TEST(ManifestRevision, IsReadFromTheFirst128BytesOnly) {
  struct RevisionCase {
    std::string text;
    std::optional<std::string> revision;
  };
  // `{"revision": "` is 14 bytes, so a value of n bytes has its closing quotation mark at
  // byte 15 + n.
  const std::string fits(113, 'a');  // closing mark is byte 128
  const std::string over(114, 'a');  // byte 129
  // Only the exact pattern with one space after the colon matches; no space or two spaces give
  // none. An unclosed value gives none as well. The value is taken up to the first quotation mark
  // without unescaping, so "a\"b" yields a and a backslash, and an empty value yields "".
  const RevisionCase cases[] = {
      {R"({"revision": "abc", "format": 3, "assets": {}})", "abc"},
      {R"({"format": 3, "revision": "2026-12-14.1", "assets": {}})", "2026-12-14.1"},
      {"{\"revision\": \"" + fits + "\", \"format\": 3}", fits},
      {"{\"revision\": \"" + over + "\", \"format\": 3}", std::nullopt},
      {R"({"revision":"abc"})", std::nullopt},
      {R"({"revision":  "abc"})", std::nullopt},
      {R"({"revision": ""})", ""},
      {R"({"revision": "a\"b"})", "a\\"},
      {R"({"revision": "abc)", std::nullopt},
      {R"({"format": 3, "assets": {}})", std::nullopt},
      // Escaped quotation marks inside a text never form the pattern; a nested member does.
      {R"({"note": "\"revision\": \"x\"", "revision": "y"})", "y"},
      {R"({"tool": {"revision": "nested"}, "revision": "top"})", "nested"},
      {std::string(200, ' ') + R"({"revision": "late"})", std::nullopt},
  };
  // TempDir is declared inside the loop, so each case gets a fresh folder.
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.path() / "manifest.json", c.text);
    const auto revision = manifest::read_revision(dir.path());
    ASSERT_TRUE(revision.has_value()) << c.text;
    EXPECT_EQ(*revision, c.revision) << c.text;
  }
}

TEST(ManifestRevision, ACharacterCutAtTheWindowsEdgeBecomesAReplacement) {
  TempDir dir;
  // "é" (two bytes) starts at byte 128: only its first byte is read.
  const std::string text = "{\"revision\": \"" + std::string(113, 'a') + "\xc3\xa9\"}";
  write_file(dir.path() / "manifest.json", text);
  const auto revision = manifest::read_revision(dir.path());
  ASSERT_TRUE(revision.has_value());
  EXPECT_FALSE(revision->has_value());  // the closing mark lies beyond the window
}

// ---- Lookups and comparisons ------------------------------------------------------------------

TEST(ManifestPathOf, GivesOnlyFilesInsideTheCookedFolder) {
  Manifest m;
  for (const auto& [name, file] : std::initializer_list<std::pair<const char*, const char*>>{
           {"mesh:a", "a.qmc"},
           {"mesh:sub", "sub/b.qmc"},
           {"mesh:dots", "..b.qmc"},
           {"mesh:abs", "/etc/passwd"},
           {"mesh:up", "../outside.qmc"},
           {"mesh:mid", "sub/../../outside.qmc"},
           {"mesh:back", "sub/.."}}) {
    m.assets[name] = ManifestEntry{.kind = "mesh", .file = file, .hash = "h", .size = 1};
  }
  const fs::path cooked = "/data/cooked";
  struct PathCase {
    const char* name;
    std::optional<fs::path> path;
  };
  // "..b.qmc" is an ordinary file name and resolves. Absolute paths are refused, as is any path
  // whose .. climbs above the folder, and "sub/.." too, since it ends at the folder itself rather
  // than at a file inside.
  const PathCase cases[] = {
      {"mesh:a", cooked / "a.qmc"},      {"mesh:sub", cooked / "sub/b.qmc"},
      {"mesh:dots", cooked / "..b.qmc"}, {"Mesh:a", std::nullopt},  // names are compared exactly
      {"mesh:none", std::nullopt},       {"mesh:abs", std::nullopt},
      {"mesh:up", std::nullopt},         {"mesh:mid", std::nullopt},
      {"mesh:back", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(m.path_of(cooked, c.name), c.path) << c.name;
}

TEST(ManifestFileOf, TellsAnUnlistedNameFromAnEntryThatLeavesTheFolder) {
  Manifest m;
  m.assets["mesh:a"] = ManifestEntry{.kind = "mesh", .file = "a.qmc", .hash = "h", .size = 18368};
  m.assets["mesh:up"] = ManifestEntry{.kind = "mesh", .file = "../a.qmc", .hash = "h", .size = 1};
  m.assets["mesh:abs"] = ManifestEntry{.kind = "mesh", .file = "/a.qmc", .hash = "h", .size = 1};
  const fs::path cooked = "/data/cooked";
  // file_of returns the path together with the recorded size.
  const auto a = m.file_of(cooked, "mesh:a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->path, cooked / "a.qmc");
  EXPECT_EQ(a->size, 18368u);
  EXPECT_EQ(m.file_of(cooked, "mesh:none").error(), qm_assets::NoCookedFile::NotListed);
  // A listed entry that escapes the folder is told apart from a name that isn't listed, for both
  // .. and absolute paths.
  EXPECT_EQ(m.file_of(cooked, "mesh:up").error(), qm_assets::NoCookedFile::LeavesFolder);
  EXPECT_EQ(m.file_of(cooked, "mesh:abs").error(), qm_assets::NoCookedFile::LeavesFolder);
}

// Opening through the manifest: every way an entry's file can be wrong gives its own text.
TEST(ManifestOpen, RefusesWhatTheEntryDoesNotDescribe) {
  TempDir dir;
  // A container with no sections is written as-is to good.qmc, and with four extra bytes to
  // long.qmc.
  const auto container = qm_assets::CookedContainer::encode({.kind = qm_assets::AssetKind::Mesh});
  ASSERT_TRUE(container.has_value());
  const std::string bytes(reinterpret_cast<const char*>(container->data()), container->size());
  write_file(dir.path() / "good.qmc", bytes);
  write_file(dir.path() / "long.qmc", bytes + "tail");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.qmc").c_str(), 0600), 0);
  // A socket, which an open refuses with "No such device or address".
  const std::string socket_path = (dir.path() / "sock.qmc").string();
  // Binding a Unix socket leaves a socket file at the path; the descriptor is closed at the end of
  // the test.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // `address` is zero-initialised, so copying fewer bytes than sun_path holds leaves a terminating
  // zero after the path.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  Manifest m;
  const auto entry = [&](const char* file) {
    return ManifestEntry{.kind = "mesh", .file = file, .hash = "h", .size = bytes.size()};
  };
  m.assets["mesh:good"] = entry("good.qmc");
  m.assets["mesh:long"] = entry("long.qmc");
  m.assets["mesh:pipe"] = entry("pipe.qmc");
  m.assets["mesh:gone"] = entry("gone.qmc");
  m.assets["mesh:sock"] = entry("sock.qmc");
  m.assets["mesh:out"] = entry("../good.qmc");

  // open returns a nested result: the outer level is empty for an unlisted name, and the inner
  // level holds the error for a listed entry whose file is unusable.
  const auto good = m.open(dir.path(), "mesh:good");
  ASSERT_TRUE(good.has_value());
  ASSERT_TRUE(good->has_value()) << good->error().to_string();
  EXPECT_EQ((*good)->bytes().size(), bytes.size());
  EXPECT_FALSE(m.open(dir.path(), "mesh:none").has_value());

  struct Refused {
    const char* name;
    std::string text;
  };
  // Each names the asset and the file.
  const Refused cases[] = {
      {"mesh:long",
       fmt::format("mesh:long: {} holds {} bytes, not the {} its manifest entry records",
                   (dir.path() / "long.qmc").string(), bytes.size() + 4, bytes.size())},
      {"mesh:pipe",
       "mesh:pipe: " + (dir.path() / "pipe.qmc").string() + " is a FIFO, not a regular file"},
      {"mesh:gone",
       "mesh:gone: " + (dir.path() / "gone.qmc").string() + ": No such file or directory"},
      {"mesh:sock", "mesh:sock: " + socket_path + ": No such device or address"},
      {"mesh:out", "mesh:out: its manifest entry leaves the cooked folder"},
  };
  // Every message puts the asset name in front. The entry that leaves the folder is refused before
  // any path is built, so its text names no file.
  for (const Refused& c : cases) {
    const auto opened = m.open(dir.path(), c.name);
    ASSERT_TRUE(opened.has_value()) << c.name;
    ASSERT_FALSE(opened->has_value()) << c.name;
    EXPECT_EQ(opened->error().to_string(), c.text);
  }
  ::close(sock);
}

TEST(ManifestHashes, KeepEachNameWithItsOwnHash) {
  EXPECT_TRUE(Manifest{}.into_hashes().empty());
  Manifest m;
  m.assets["b"] = {.kind = "mesh", .file = "b.qmc", .hash = "same", .size = 1};
  m.assets["a"] = {.kind = "font", .file = "a.qmc", .hash = "same", .size = 2};
  m.assets["c"] = {.kind = "mesh", .file = "c.qmc", .hash = "other", .size = 3};
  // into_hashes consumes the manifest and keeps each name with its own hash, even when two names
  // share one.
  EXPECT_EQ(std::move(m).into_hashes(),
            (AssetHashes{{"a", "same"}, {"b", "same"}, {"c", "other"}}));
}

TEST(ManifestHashes, RemovedNamesAreThoseOnlyThePreviousMapHolds) {
  struct RemovedCase {
    AssetHashes previous;
    AssetHashes newer;
    std::vector<std::string> removed;
  };
  const RemovedCase cases[] = {
      {{{"a", "1"}, {"b", "2"}}, {{"a", "changed"}, {"b", "2"}}, {}},
      {{{"Mesh:a", "1"}}, {{"mesh:a", "1"}}, {"Mesh:a"}},
      {{{"c", "1"}, {"a", "2"}, {"b", "3"}}, {}, {"a", "b", "c"}},
      {{}, {{"a", "1"}}, {}},
      {{{"a", "1"}, {"b", "2"}, {"c", "3"}}, {{"b", "2"}, {"d", "4"}}, {"a", "c"}},
  };
  // Names are compared exactly, case included. A changed hash is not a removal, and names only in
  // the newer map are ignored. The result is sorted, as the c, a, b case coming back as a, b, c
  // shows.
  for (const auto& c : cases) EXPECT_EQ(manifest::removed_names(c.previous, c.newer), c.removed);
}

}  // namespace
