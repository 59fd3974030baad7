/*
 * Tests QM_ASSERT: a holding condition must not evaluate the message arguments, counted through
 * g_formatted, and a failing one must die naming the file, the assertion's line, the formatted
 * message and the condition. require_even records its assertion's line so the death test can match
 * it.
 */
#include "base/assert.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

int g_formatted = 0;

std::string counted(int value) {
  ++g_formatted;
  return std::to_string(value);
}

void require_even(int value, int& line) {
  line = __LINE__ + 1;
  QM_ASSERT(value % 2 == 0, "the value {} is not even", counted(value));
}

TEST(Assert, HoldingConditionFormatsNothing) {
  g_formatted = 0;
  int line = 0;
  require_even(4, line);
  EXPECT_EQ(g_formatted, 0);
}

TEST(AssertDeathTest, FailureNamesFileLineMessageAndCondition) {
  int line = 0;
  require_even(2, line);  // learns the assertion's line
  const std::string expected = fmt::format(
      "assert_test\\.cpp:{}: internal error: the value 3 is not even \\(failed: value % 2 == 0\\)",
      line);
  EXPECT_DEATH(require_even(3, line), expected);
}

}  // namespace
