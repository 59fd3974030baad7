#include <gtest/gtest.h>

#include <string>

#include "base/utf8.hpp"

namespace {

using qm::utf8::escape_controls;

TEST(EscapeControls, Table) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"plain/path.bin", "plain/path.bin"},
      {std::string("a\0b", 3), "a\\u{0}b"},
      {"bell\a", "bell\\u{7}"},
      {"\x1b]0;title\x07", "\\u{1b}]0;title\\u{7}"},
      {"tab\tline\ncarriage\r", "tab\\u{9}line\\u{a}carriage\\u{d}"},
      {"\x1f\x7f", "\\u{1f}\\u{7f}"},
      // C1 controls, CSI among them, in UTF-8; the next characters are not controls.
      {"\xc2\x80\xc2\x9b\xc2\x9f\xc2\xa0", "\\u{80}\\u{9b}\\u{9f}\xc2\xa0"},
      {"caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x9a\x80", "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x9a\x80"},
      // Bytes that form no character: a lone CSI byte is one a Latin-1 terminal would obey.
      {"\x9b"
       "2J",
       "\\x9b2J"},
      {"\xe2\x80", "\\xe2\\x80"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"already \\u{1b} escaped", "already \\u{1b} escaped"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_controls(c.text), c.shown) << c.shown;
    // Once is enough: a second pass changes nothing.
    EXPECT_EQ(escape_controls(escape_controls(c.text)), c.shown) << c.shown;
  }
}

TEST(EscapeControls, LineFeedsMayStay) {
  EXPECT_EQ(escape_controls("usage:\n  --x\r\x1b[2J\n", true), "usage:\n  --x\\u{d}\\u{1b}[2J\n");
  EXPECT_EQ(escape_controls("a\nb"), "a\\u{a}b");
}

}  // namespace
