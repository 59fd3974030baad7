#include "base/error.hpp"

#include <gtest/gtest.h>

namespace {

// A library error of the usual shape: variants with context, one line of text.
struct ParseError {
  enum class Kind { Truncated, BadMagic } kind;
  std::size_t offset;
  std::string to_string() const {
    return kind == Kind::Truncated ? "truncated at byte " + std::to_string(offset) : "bad magic";
  }
};

std::expected<int, ParseError> parse(bool ok) {
  if (!ok) return std::unexpected(ParseError{ParseError::Kind::Truncated, 12});
  return 7;
}

qm::Result<int> load(bool ok) {
  const int value = QM_TRY(qm::with_context(parse(ok), "reading /data/mesh.qmc"));
  return value * 2;
}

qm::Result<void> open_keychain(bool ok) {
  if (!ok) return qm::fail("the Secret Service is not running");
  return {};
}

TEST(Error, ChainRendersWithCauses) {
  const auto good = load(true);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, 14);

  const auto bad = load(false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "reading /data/mesh.qmc");
  ASSERT_NE(bad.error().cause(), nullptr);
  EXPECT_EQ(bad.error().cause()->text(), "truncated at byte 12");
  EXPECT_EQ(bad.error().to_string(), "reading /data/mesh.qmc: truncated at byte 12");

  const qm::Error outer = qm::wrap("installing the game", bad.error());
  EXPECT_EQ(outer.to_string(), "installing the game: reading /data/mesh.qmc: truncated at byte 12");
}

TEST(Error, VoidResultsAndTry) {
  auto run = [](bool ok) -> qm::Result<int> {
    QM_TRY(qm::with_context(open_keychain(ok), "opening the keychain"));
    return 1;
  };
  EXPECT_EQ(run(true).value(), 1);
  EXPECT_EQ(run(false).error().to_string(),
            "opening the keychain: the Secret Service is not running");
}

TEST(Error, TheLibraryErrorStaysFindableUnderItsContexts) {
  const auto bad = load(false);
  ASSERT_FALSE(bad.has_value());
  const qm::Error outer = qm::wrap("installing the game", bad.error());
  // The outer levels are plain text; the innermost was made from a ParseError.
  EXPECT_EQ(outer.as<ParseError>(), nullptr);
  const ParseError* found = outer.find<ParseError>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->kind, ParseError::Kind::Truncated);
  EXPECT_EQ(found->offset, 12u);
  EXPECT_EQ(outer.cause()->cause()->as<ParseError>(), found);
  // A copy shares what it was made from; an error of another type is not mistaken for it.
  const qm::Error copy = outer;
  EXPECT_EQ(copy.find<ParseError>(), found);
  EXPECT_EQ(outer.find<qm::Error>(), nullptr);
  EXPECT_EQ(open_keychain(false).error().find<ParseError>(), nullptr);
}

}  // namespace
