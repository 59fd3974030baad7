/*
 * Checks the text that qm_wgsl::check renders for a failure: a headline, a " --> wgsl:line:column"
 * locator, the excerpt line with carets under the span, an optional label after the carets, and
 * notes that carry their own excerpt. The last test covers line_column's one-based byte counting.
 */
#include <gtest/gtest.h>

#include "platform/wgsl/wgsl.hpp"

namespace {

TEST(Diagnostic, RendersHeadlineExcerptCaretsAndNotes) {
  const std::string text =
      "@fragment\n"
      "fn fs(@location(0) x: f32) -> @location(0) vec4f {\n"
      "  if (x > 0.0) {\n"
      "    return vec4(dpdx(x));\n"
      "  }\n"
      "  return vec4f();\n"
      "}\n";
  const auto checked = qm_wgsl::check(text);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind, qm_wgsl::FailureKind::Invalid);
  // Column 17 follows the 16 bytes of "    return vec4(", and the seven carets cover "dpdx(x)".
  // The note's column 7 follows "  if (".
  EXPECT_EQ(checked.error().text,
            "error: 'dpdx' must only be called from uniform control flow\n"
            " --> wgsl:4:17\n"
            "  |\n"
            "4 |     return vec4(dpdx(x));\n"
            "  |                 ^^^^^^^\n"
            "  = note: control flow depends on this possibly non-uniform value\n"
            " --> wgsl:3:7\n"
            "  |\n"
            "3 |   if (x > 0.0) {\n"
            "  |       ^^^^^^^\n");
}

TEST(Diagnostic, ParseErrorPointsAtTheToken) {
  const auto checked = qm_wgsl::check("fn f() {\n  let x = 1\n}\n");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind, qm_wgsl::FailureKind::Parse);
  EXPECT_EQ(checked.error().text,
            "error: expected ';', found '}'\n"
            " --> wgsl:3:1\n"
            "  |\n"
            "3 | }\n"
            "  | ^\n");
}

TEST(Diagnostic, LabelFollowsTheCarets) {
  const auto checked = qm_wgsl::check("fn f() -> f32 { return nope; }");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text,
            "error: unknown name\n"
            " --> wgsl:1:24\n"
            "  |\n"
            "1 | fn f() -> f32 { return nope; }\n"
            "  |                        ^^^^ nothing is declared with this name\n");
}

TEST(Diagnostic, ErrorAtTheEndOfTheText) {
  const auto checked = qm_wgsl::check("fn f() {");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().diagnostic.message, "unclosed block");
  // The text is 8 bytes long, so column 8 is its last byte, the '{'.
  EXPECT_NE(checked.error().text.find("wgsl:1:8"), std::string::npos) << checked.error().text;
}

TEST(Diagnostic, LineColumnCountsBytesFromOne) {
  EXPECT_EQ(qm_wgsl::line_column("ab\ncd", 0).line, 1u);
  EXPECT_EQ(qm_wgsl::line_column("ab\ncd", 3).line, 2u);
  EXPECT_EQ(qm_wgsl::line_column("ab\ncd", 4).column, 2u);
}

}  // namespace
