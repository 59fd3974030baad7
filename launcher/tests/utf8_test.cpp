/*
 * Runs each case of one table through valid, checked, lossy and append_checked, so all four must
 * agree on every byte string. A case gives its bytes, whether they are valid UTF-8, and the text
 * expected once each invalid sequence is replaced.
 */
#include "launcher/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/os/secret_text.hpp"

namespace qm_launcher::utf8 {
namespace {

struct Case {
  std::string_view bytes;
  bool valid;
  // For a valid case this equals `bytes`.
  std::string_view replaced;  // each invalid sequence as one U+FFFD
};

TEST(Utf8, ChecksInPlaceAndReplacesEachInvalidSequence) {
  const Case cases[] = {
      {"plain", true, "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xC0\x80"
       "b",
       false,
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"},                                                            // overlong: two bytes, each
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"x\xE2\x82", false, "x\xEF\xBF\xBD"},  // cut short: one sequence
      {"\xE2\x82y", false, "\xEF\xBF\xBDy"},
      {"", true, ""},
  };
  for (const Case& c : cases) {
    // The printed form names the failing case in each message, since its raw bytes may not show on
    // a terminal.
    const std::string shown = testing::PrintToString(std::string(c.bytes));
    EXPECT_EQ(valid(c.bytes), c.valid) << shown;
    EXPECT_EQ(checked(c.bytes, false).has_value(), c.valid) << shown;
    EXPECT_EQ(lossy(c.bytes), c.replaced) << shown;
    // The same into a wiped buffer.
    qm_os::SecretText out;
    // This call is expected to succeed even on invalid input, and the buffer must then hold the
    // same replaced text as lossy.
    EXPECT_TRUE(append_checked(c.bytes, true, out));
    EXPECT_EQ(out.view(), c.replaced) << shown;
  }
}

}  // namespace
}  // namespace qm_launcher::utf8
