#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "launcher/manifest.hpp"
#include "launcher/tests/test_support.hpp"

namespace qm_launcher::manifest {
namespace {

const std::string kHash(64, 'a');
const std::string kHash2(64, 'b');

File entry(std::string path, std::string sha = kHash) {
  return File{
      .path = std::move(path), .url = "../objects/" + sha, .size = 512, .sha256 = std::move(sha)};
}

NativeManifest native(std::string client, std::vector<File> files) {
  return NativeManifest{
      .build = "B", .platform = "P", .client = std::move(client), .files = std::move(files)};
}

std::string validation(const NativeManifest& m) {
  auto r = m.validate();
  return r ? "ok" : r.error().to_string();
}

// ---- Entry rules ---------------------------------------------------------------------------

struct EntryCase {
  std::string path;
  std::string sha256;
  std::string expected;
};

// Test names stay readable in the test list.
void PrintTo(const EntryCase& c, std::ostream* os) {
  *os << testing::PrintToString(std::string(c.path));
}

class CheckEntry : public testing::TestWithParam<EntryCase> {};

TEST_P(CheckEntry, FirstBrokenRuleWins) {
  const EntryCase& c = GetParam();
  auto r = check_entry(entry(c.path, c.sha256));
  EXPECT_EQ(r ? "ok" : r.error().to_string(), c.expected);
}

std::vector<EntryCase> entry_cases() {
  std::vector<EntryCase> cases;
  for (const char* ok : {"a", "a/.../b", "a/.b", ".config/x", "a.b", "cooked/manifest.json",
                         "x/.staging", "manifest.json.next/x", "b\xC3\xA9"}) {
    cases.push_back({ok, kHash, "ok"});
  }
  for (const char* bad :
       {"", "a//b", "/a", "a/", "./a", "a/../b", "C:/x", "a\\b", "x:y", ".", "..", "a/."}) {
    cases.push_back({bad, kHash, std::string(bad) + ": not a plain relative path"});
  }
  // The error quotes a control character as its escape, never as itself.
  for (const auto& [bad, shown] :
       {std::pair<const char*, const char*>{"tab\there", "tab\\u{9}here"},
        {"nul\x01", "nul\\u{1}"},
        {"del\x7F", "del\\u{7f}"},
        {"new\nline", "new\\u{a}line"},
        {"esc\x1b]0;x\a", "esc\\u{1b}]0;x\\u{7}"}}) {
    cases.push_back({bad, kHash, std::string(shown) + ": not a plain relative path"});
  }
  for (const char* own : {".staging", ".staging/x.part", "manifest.json.next", ".install.lock"}) {
    cases.push_back({own, kHash, std::string(own) + ": a name the launcher keeps for itself"});
  }
  // The digest rule comes first, even when the path is bad too.
  for (std::string sha : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "A",
                          std::string(63, 'a') + "g", std::string()}) {
    cases.push_back({"../x", sha, "../x: not a sha256: " + sha});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckEntry, testing::ValuesIn(entry_cases()), [](const auto& p) {
  return testing_support::case_name(p.index, p.param.path);
});

// ---- Manifest rules ------------------------------------------------------------------------

TEST(Validate, ManifestRulesInOrder) {
  struct Case {
    NativeManifest manifest;
    std::string expected;
  };
  std::vector<Case> cases = {
      {native("game", {entry("game"), entry("cooked/a.bin")}), "ok"},
      {native("game", {}), "the client game is not among the files"},
      {native("game", {entry("game"), entry("cooked/A.bin"), entry("cooked/a.bin")}),
       "cooked/a.bin is listed twice"},
      {native("game", {entry("game"), entry("cooked/a.bin"), entry("cooked/A.bin")}),
       "cooked/A.bin is listed twice"},
      {native("manifest.json", {entry("manifest.json")}),
       "manifest.json is the install's own record"},
      {native("Manifest.json", {entry("Manifest.json")}), "ok"},
      // The first faulty entry decides, and the client rule comes last.
      {native("none", {entry("game"), entry("bad//x"), entry("manifest.json")}),
       "bad//x: not a plain relative path"},
      {native("none", {entry("manifest.json"), entry("bad//x")}),
       "manifest.json is the install's own record"},
      // The client is started by its exact path on this platform.
      {native("Game", {entry("game")}), "the client Game is not among the files"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validation(c.manifest), c.expected) << c.manifest.to_json();
  }
}

TEST(FindFile, ComparesExactly) {
  std::vector<File> files = {entry("game"), entry("cooked/x"), entry("game")};
  EXPECT_EQ(find_file(files, "game"), &files[0]);
  EXPECT_EQ(find_file(files, "cooked/x"), &files[1]);
  EXPECT_EQ(find_file(files, "Game"), nullptr);
  EXPECT_EQ(find_file({}, "game"), nullptr);
}

// ---- Reading -------------------------------------------------------------------------------

std::string file_json(const std::string& path, const std::string& size = "512",
                      const std::string& sha = kHash) {
  return R"({"path":")" + path + R"(","url":"../objects/)" + sha + R"(","size":)" + size +
         R"(,"sha256":")" + sha + R"("})";
}

std::string native_json(const std::string& files, const std::string& client = "game") {
  return R"({"build":"B","platform":"P","client":")" + client + R"(","files":[)" + files + "]}";
}

TEST(ParseNative, ReadsObjectsArraysAndSkipsUnknownMembers) {
  std::string text =
      R"({"notes":{"x":[1,2]},"build":"","platform":"any text","client":"game","files":[)" +
      file_json("game") + R"(,["cooked/a","http://h/o",0,")" + kHash2 + R"("]],"more":null})" +
      "\n\n";
  auto m = NativeManifest::parse(text);
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_EQ(m->build, "");
  EXPECT_EQ(m->platform, "any text");
  ASSERT_EQ(m->files.size(), 2u);
  EXPECT_EQ(m->files[0], entry("game"));
  EXPECT_EQ(m->files[1],
            (File{.path = "cooked/a", .url = "http://h/o", .size = 0, .sha256 = kHash2}));
  // Unknown members are gone from the record written back.
  EXPECT_EQ(m->to_json().find("notes"), std::string::npos);
}

TEST(ParseNative, LargestSizeReads) {
  auto m = NativeManifest::parse(native_json(file_json("game", "18446744073709551615")));
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_EQ(m->files[0].size, 18446744073709551615ull);
}

struct MalformedCase {
  std::string text;
  std::string reader_message;  // the cause's text without its position
};

// Test names stay readable in the test list.
void PrintTo(const MalformedCase& c, std::ostream* os) {
  *os << testing::PrintToString(std::string(c.reader_message));
}

class ParseNativeMalformed : public testing::TestWithParam<MalformedCase> {};

TEST_P(ParseNativeMalformed, IsMalformedWithTheReadersMessage) {
  auto m = NativeManifest::parse(GetParam().text);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().text(), "the native manifest is malformed");
  ASSERT_NE(m.error().cause(), nullptr);
  EXPECT_TRUE(m.error().cause()->text().starts_with(GetParam().reader_message))
      << m.error().to_string();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseNativeMalformed,
    testing::Values(
        MalformedCase{native_json(file_json("game", "1.5")),
                      "invalid type: floating point `1.5`, expected u64"},
        MalformedCase{native_json(file_json("game", "1.0")),
                      "invalid type: floating point `1.0`, expected u64"},
        MalformedCase{native_json(file_json("game", "-1")),
                      "invalid value: integer `-1`, expected u64"},
        MalformedCase{native_json(file_json("game", "\"10\"")),
                      "invalid type: string \"10\", expected u64"},
        MalformedCase{native_json(file_json("game", "18446744073709551616")),
                      "invalid value: integer `18446744073709551616`, expected u64"},
        MalformedCase{R"({"build":"B","build":"C","platform":"P","client":"c","files":[]})",
                      "duplicate field `build`"},
        MalformedCase{R"({"build":"B","platform":"P","files":[]})", "missing field `client`"},
        MalformedCase{R"(["B","P","c"])",
                      "invalid length 3, expected struct NativeManifest with 4 elements"},
        MalformedCase{R"(["B","P","c",[["p","u",1]]])",
                      "invalid length 3, expected struct File with 4 elements"},
        MalformedCase{R"(["B","P","c",[],5])",
                      "invalid length 5, expected struct NativeManifest with 4 elements"},
        MalformedCase{"5", "invalid type: integer `5`, expected struct NativeManifest"},
        MalformedCase{native_json("7"), "invalid type: integer `7`, expected struct File"},
        MalformedCase{native_json(file_json("game")) + " {}", ""},
        MalformedCase{native_json(file_json("game")) + "x", ""}, MalformedCase{"", ""}),
    [](const auto& p) { return "case" + std::to_string(p.index); });

TEST(ParseNative, ValidationErrorsComeUnwrapped) {
  auto empty = NativeManifest::parse(native_json(""));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().to_string(), "the client game is not among the files");
  auto bad = NativeManifest::parse(native_json(file_json("a//b")));
  EXPECT_EQ(bad.error().to_string(), "a//b: not a plain relative path");
}

TEST(ParseLauncher, ReadsAndChecksOnlyItsEntry) {
  std::string text =
      R"({"build":"L","platform":"P","launcher":)" + file_json("manifest.json") + "}";
  auto m = LauncherManifest::parse(text);
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_EQ(m->launcher, entry("manifest.json"));

  auto climbing = LauncherManifest::parse(R"({"build":"L","platform":"P","launcher":)" +
                                          file_json("../x") + "}");
  EXPECT_EQ(climbing.error().to_string(), "../x: not a plain relative path");

  auto short_array = LauncherManifest::parse(R"(["L","P"])");
  ASSERT_FALSE(short_array.has_value());
  EXPECT_EQ(short_array.error().text(), "the launcher manifest is malformed");
  EXPECT_TRUE(short_array.error().cause()->text().starts_with(
      "invalid length 2, expected struct LauncherManifest with 3 elements"));
  auto wrong = LauncherManifest::parse(R"({"build":"L","platform":"P","launcher":[]})");
  EXPECT_TRUE(wrong.error().cause()->text().starts_with(
      "invalid length 0, expected struct File with 4 elements"))
      << wrong.error().to_string();
}

// ---- Writing -------------------------------------------------------------------------------

TEST(ToJson, NativeManifestExactText) {
  NativeManifest m =
      native("game", {entry("game"), entry("cooked/t\tab \xC3\xA9/\x7F\x01\"\\", kHash2)});
  const std::string expected = R"({
  "build": "B",
  "platform": "P",
  "client": "game",
  "files": [
    {
      "path": "game",
      "url": "../objects/)" + kHash +
                               R"(",
      "size": 512,
      "sha256": ")" + kHash +
                               R"("
    },
    {
      "path": "cooked/t\tab )"
                               "\xC3\xA9/\x7F\\u0001\\\"\\\\"
                               R"(",
      "url": "../objects/)" + kHash2 +
                               R"(",
      "size": 512,
      "sha256": ")" + kHash2 + R"("
    }
  ]
}
)";
  EXPECT_EQ(m.to_json(), expected);
}

TEST(ToJson, EmptyFilesAndLauncher) {
  EXPECT_EQ(
      native("c", {}).to_json(),
      "{\n  \"build\": \"B\",\n  \"platform\": \"P\",\n  \"client\": \"c\",\n  \"files\": []\n}\n");
  LauncherManifest l{.build = "L", .platform = "P", .launcher = entry("qm-launcher")};
  EXPECT_EQ(l.to_json(),
            "{\n  \"build\": \"L\",\n  \"platform\": \"P\",\n  \"launcher\": {\n    \"path\": "
            "\"qm-launcher\",\n"
            "    \"url\": \"../objects/" +
                kHash + "\",\n    \"size\": 512,\n    \"sha256\": \"" + kHash + "\"\n  }\n}\n");
}

TEST(WriteString, EscapesExactlyTheControlCharacters) {
  std::string out;
  write_string(out, std::string("\b\t\n\f\r\x0b\x1f\x00/\x7f\xE2\x82\xAC", 13));
  EXPECT_EQ(out, "\"\\b\\t\\n\\f\\r\\u000b\\u001f\\u0000/\x7f\xE2\x82\xAC\"");
}

TEST(RoundTrip, ReadingAWrittenManifestGivesItBack) {
  NativeManifest m =
      native("game", {entry("game"), entry("cooked/\xC3\xA9 x", kHash2), entry("cooked/z")});
  m.files[2].size = 18446744073709551615ull;
  auto again = NativeManifest::parse(m.to_json());
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(*again, m);
  LauncherManifest l{.build = "L\"", .platform = "P", .launcher = entry("x")};
  EXPECT_EQ(*LauncherManifest::parse(l.to_json()), l);
}

}  // namespace
}  // namespace qm_launcher::manifest
