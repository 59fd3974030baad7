/*
 * Tests the file helpers. The context steps put a phrase naming the path before an error, keep the
 * original error as its cause, and let a success through unchanged. sha256_file gives a file's
 * byte count and its lowercase hex digest. It adds the "opening <path>" context when the open
 * fails, but a read failure comes back bare. write_text replaces a whole file, and
 * rename_replacing overwrites an existing target. Each filesystem test works inside its own
 * ScratchDir, so the tests share no files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "launcher/files/ops.hpp"
#include "launcher/tests/test_support.hpp"

namespace qm_launcher::files {
namespace {

using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

// Every context step below wraps this same error, whose text is just "cause".
qm::Result<int> failing() { return qm::fail("cause"); }

TEST(ContextSteps, EachPhraseNamesItsPathAndKeepsTheCause) {
  // The space in the name shows that each phrase prints the path as plain text, with no quotes
  // around it.
  std::filesystem::path p = "dir/a b.bin";
  std::filesystem::path q = "other/c";
  struct Case {
    qm::Result<int> result;
    const char* expected;
  };
  Case cases[] = {
      {context_removing(failing(), p), "removing dir/a b.bin: cause"},
      {context_opening(failing(), p), "opening dir/a b.bin: cause"},
      {context_reading(failing(), p), "reading dir/a b.bin: cause"},
      {context_starting(failing(), p), "starting dir/a b.bin: cause"},
      {context_replacing(failing(), p), "replacing dir/a b.bin: cause"},
      {context_moving_aside(failing(), p), "moving dir/a b.bin aside: cause"},
      {context_moving_to(failing(), p, q), "moving dir/a b.bin to other/c: cause"},
      {context_creating(failing(), p), "creating dir/a b.bin: cause"},
      {context_writing(failing(), p), "writing dir/a b.bin: cause"},
      {context_copying_to(failing(), p), "copying to dir/a b.bin: cause"},
      {context_copying(failing(), p), "copying dir/a b.bin: cause"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error().to_string(), c.expected);
    // Besides the combined message, the original error must stay reachable as the cause, with its
    // text unchanged.
    ASSERT_NE(c.result.error().cause(), nullptr);
    EXPECT_EQ(c.result.error().cause()->text(), "cause");
  }
}

TEST(ContextSteps, SuccessPassesThroughUntouched) {
  // The string "x" converts to a path; a success gets no phrase, and its value 7 comes through.
  auto r = context_copying(qm::Result<int>(7), "x");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 7);
}

struct DigestCase {
  const char* name;
  std::string content;
  const char* sha256;
};

// Test names stay readable in the test list.
void PrintTo(const DigestCase& c, std::ostream* os) {
  *os << testing::PrintToString(std::string(c.name));
}

class Sha256File : public testing::TestWithParam<DigestCase> {};

TEST_P(Sha256File, GivesLengthAndLowerCaseDigest) {
  ScratchDir dir;
  write_file(dir.path() / "f", GetParam().content);
  auto digest = sha256_file(dir.path() / "f");
  ASSERT_TRUE(digest.has_value()) << digest.error().to_string();
  // The size counts bytes: 0, 3 and 65537 for the three cases.
  EXPECT_EQ(digest->size, GetParam().content.size());
  EXPECT_EQ(digest->sha256, GetParam().sha256);
}

// The lambda turns each case's name into the test's suffix, for example
// Contents/Sha256File.GivesLengthAndLowerCaseDigest/abc.
INSTANTIATE_TEST_SUITE_P(
    Contents, Sha256File,
    testing::Values(DigestCase{"empty", "",
                               "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                    DigestCase{"abc", "abc",
                               "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                    // 65537 bytes: two pieces that carry data.
                    DigestCase{"over_one_piece", std::string(65537, 'a'),
                               "008ffc88d3c96a9f307524eb361e47c5222a887fc45fa0c1fb8d429c5c23b430"}),
    [](const testing::TestParamInfo<DigestCase>& p) { return std::string(p.param.name); });

TEST(Sha256FileErrors, MissingFileIsOpeningWithTheSystemMessage) {
  ScratchDir dir;
  auto digest = sha256_file(dir.path() / "missing");
  ASSERT_FALSE(digest.has_value());
  EXPECT_EQ(digest.error().to_string(),
            "opening " + (dir.path() / "missing").string() + ": No such file or directory");
}

TEST(Sha256FileErrors, AFolderFailsToReadWithoutContext) {
  ScratchDir dir;
  // On POSIX, opening a folder succeeds and only the read fails, so the error comes back bare,
  // with no phrase or path.
  auto digest = sha256_file(dir.path());
  ASSERT_FALSE(digest.has_value());
  EXPECT_EQ(digest.error().to_string(), "Is a directory");
}

TEST(WriteText, CreatesAndReplacesWholeFiles) {
  ScratchDir dir;
  auto path = dir.path() / "manifest.json";
  ASSERT_TRUE(write_text(path, "a long first text\n").has_value());
  // The second text is shorter than the first, so any leftover bytes of the first would show up if
  // the file were not truncated.
  ASSERT_TRUE(write_text(path, "short\n").has_value());
  EXPECT_EQ(read_file(path), "short\n");
  auto failed = write_text(dir.path() / "missing" / "x", "t");
  ASSERT_FALSE(failed.has_value());
  // A missing parent folder gives only the system message, with no path added.
  EXPECT_EQ(failed.error().to_string(), "No such file or directory");
}

TEST(Rename, ReplacesAnExistingFile) {
  ScratchDir dir;
  write_file(dir.path() / "a", "new");
  write_file(dir.path() / "b", "old");
  ASSERT_TRUE(rename_replacing(dir.path() / "a", dir.path() / "b").has_value());
  EXPECT_EQ(read_file(dir.path() / "b"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "a"));
}

}  // namespace
}  // namespace qm_launcher::files
