/*
 * Tests the capture script reader at two levels. script::read_record parses a whole script text
 * into a record, or returns an error whose to_string puts a line:column position or span before
 * the message. Reader::open gives a cursor over one value: its typed reads (f32, f64, text, the
 * integer reads, skip_value) each take one value, and expect_end then checks that only blanks or
 * comments follow. The cases cover error texts, comments, the implicit_some switch, the recursion
 * limit, and the grammar of numbers and texts.
 */
#include "render/capture/notation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "render/capture/script.hpp"

namespace qm_render::capture {
namespace {

// Turns a read into one string so that error cases compare as text. A read that succeeds gives
// "read", which no expected message equals, so an unexpected success still fails the comparison
// and shows up in its output.
std::string read_error(std::string_view text) {
  auto read = script::read_record(text);
  if (read) {
    return "read";
  }
  return read.error().to_string();
}

// The list of field names ends every unknown-field message, in the order the reader gives them.
// Any change to the record's fields must change this string.
const std::string kScriptNames =
    "`scene`, `window`, `warmup_seconds`, `timestep_hz`, `duration_seconds`, `overlay`, `hud`, "
    "`shadow_cache`, `light_stats`, `time`, `day_speed`, `path`, `shots`, `inputs`, `snaps`";

TEST(CaptureNotation, ErrorsCarryMessageAndPosition) {
  struct Case {
    std::string_view text;
    std::string error;
  };
  const Case cases[] = {
      {"", "1:1: Unexpected end of input"},
      {"  \n ", "2:2: Unexpected end of input"},
      {"Script(scene: Blank) x", "1:22: Non-whitespace trailing characters"},
      {"Script(scene: Blank) Script(scene: Blank)", "1:22: Non-whitespace trailing characters"},
      {"Scrip(scene: Blank)", "1:1-1:6: Expected struct `Script` but found `Scrip`"},
      {"(scen: Blank)",
       "1:2-1:6: Unexpected field named `scen` in `Script`, expected one of " + kScriptNames},
      {"(scene: Blank, scene: Blank)",
       "1:16-1:21: Unexpected duplicate field named `scene` in `Script`"},
      {"(window: (1, 2))", "1:17: Unexpected missing field named `scene` in `Script`"},
      {"(scene: blank)",
       "1:9-1:14: Unexpected variant named `blank` in enum `ScriptScene`, expected one of "
       "`Triangle`, "
       "`Blank`, `Stress`, `Cooked`, `Region`, `Crowd`, `Lineup`, `Space`, `Levels`"},
      {"(scene: Blank, timestep_hz: 60.0)", "1:29-1:33: Expected an integer, not a decimal number"},
      {"(scene: Blank, timestep_hz: -1)", "1:29: Expected an unsigned integer for u32"},
      {"(scene: Blank, timestep_hz: 4294967296)",
       "1:29-1:39: Integer 4294967296 does not fit in u32"},
      {"(scene: Blank, window: (1, 2, 3))", "1:31: Expected a tuple of 2 elements"},
      {"(scene: Blank, window: (1))", "1:26: Expected a tuple of 2 elements"},
      {"(scene: Blank, time: \"7:05\")", "1:22: Expected option"},
      {"(scene: Blank\n  overlay: true)", "2:3: Expected `)` but found `o`"},
      {"(scene: Blank, /* open", "1:16-1:23: Unclosed block comment"},
      {"(scene: Blank, overlay: yes)", "1:25: Expected a boolean but found `y`"},
      {"(scene: Blank, time: Some(\"a\\q\"))", "1:29-1:30: Invalid escape sequence"},
      {"(scene: Blank, time: Some(\"open", "1:27-1:32: Unterminated text"},
      // Columns count characters, not bytes.
      {"(scene: Blank, time: Some(\"\xC3\xA9\"), x: 1)",
       "1:33-1:34: Unexpected field named `x` in `Script`, expected one of " + kScriptNames},
      {"#![enable(foo)]\n(scene: Blank)", "1:11-1:14: No extension named `foo`"},
      {"#![disable(implicit_some)]\n(scene: Blank)", "1:4-1:11: Unknown attribute `disable`"},
      {"(scene: Stress(draws: 1, path: Sideways))",
       "1:32-1:40: Unexpected variant named `Sideways` in enum `StressPath`, expected one of "
       "`Direct`, "
       "`Indirect`"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_error(c.text), c.error) << c.text;
  }
}

// Both comment forms may sit between any two tokens. A nested block comment ends only at its own
// closing mark, and a comma before `)` is allowed. Reading 0.5 shows that the fields after the
// comments were still read.
TEST(CaptureNotation, CommentsAndBlanksStandBetweenAnyTokens) {
  const std::string_view text =
      "// a capture script\n"
      "/* outer /* nested */ still outer */ Script /*x*/ ( scene /*y*/ : Blank , // after\n"
      "  duration_seconds : 0.5 , ) // the end\n"
      "/* trailing */\n";
  auto read = script::read_record(text);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->duration_seconds, 0.5F);
}

// An optional field needs Some(...) unless the text itself turns on implicit_some in a leading
// attribute. The switch holds for that text only.
TEST(CaptureNotation, ImplicitSomeIsTheTextsOwnSwitch) {
  auto bare = script::read_record("(scene: Blank, time: \"7:05\")");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message, "Expected option");

  auto switched = script::read_record("#![enable(implicit_some)]\n(scene: Blank, time: \"7:05\")");
  ASSERT_TRUE(switched) << switched.error().to_string();
  EXPECT_EQ(switched->time, std::optional<std::string>("7:05"));

  // Some and None keep working with the switch on.
  auto wrapped =
      script::read_record("#![enable(implicit_some)]\n(scene: Blank, time: Some(\"7:05\"))");
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->time, std::optional<std::string>("7:05"));
  // A space after the attribute does as well as the newline used above.
  auto none = script::read_record("#![enable(implicit_some)] (scene: Blank, time: None)");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->time, std::nullopt);
}

// Puts `depth` nested empty lists in the button's note. Each '[' adds one level on top of the four
// taken by the enclosing structures.
std::string nested_note(std::size_t depth) {
  return "(scene: Blank, duration_seconds: 1, inputs: [(at: 0, event: Button(button: Primary, "
         "pressed: true, note: " +
         std::string(depth, '[') + std::string(depth, ']') + "))])";
}

// 4 + 124 = 128 levels are accepted and 4 + 125 = 129 are refused, so the limit is counted
// inclusively.
TEST(CaptureNotation, NestingIsLimitedTo128Levels) {
  // Script, the inputs list, the input and the button's fields take four levels.
  auto shallow = script::read_record(nested_note(124));
  EXPECT_TRUE(shallow) << shallow.error().to_string();
  auto deep = script::read_record(nested_note(125));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, ReadErrorKind::RecursionLimit);
  EXPECT_EQ(deep.error().message, "Exceeded recursion limit");
  // Far deeper than any stack would bear without the limit.
  auto abusive = script::read_record(nested_note(100000));
  ASSERT_FALSE(abusive);
  EXPECT_EQ(abusive.error().kind, ReadErrorKind::RecursionLimit);
}

// skip_value takes one value of any shape without a target type: numbers, plain and raw texts,
// chars, options, tuples, named structs, unit variants, maps, empty lists and unit.
TEST(CaptureNotation, SkippedValuesMayTakeAnyForm) {
  const std::string_view values[] = {
      "1",
      "-2.5e3",
      "-inf",
      "NaN",
      "\"text\"",
      "r#\"raw \" text\"#",
      "'c'",
      "'\\n'",
      "true",
      "None",
      "Some(3)",
      "(1, \"two\", [3])",
      "Thing(a: 1, b: [])",
      "Unit",
      "{\"k\": (1, 2), 3: 4}",
      "[]",
      "()",
  };
  for (const std::string_view value : values) {
    auto reader = Reader::open(value);
    ASSERT_TRUE(reader);
    auto skipped = reader->skip_value();
    EXPECT_TRUE(skipped) << value << ": " << skipped.error().to_string();
    EXPECT_TRUE(reader->expect_end()) << value;
  }
  // Each broken input must fail in skip_value or at expect_end. For example, "[1 2]" lacks a comma
  // and "'ab'" puts two characters in a char.
  const std::string_view broken[] = {"", ")", "[1 2]", "(a: )", "{1}", "'ab'"};
  for (const std::string_view value : broken) {
    auto reader = Reader::open(value);
    ASSERT_TRUE(reader);
    auto skipped = reader->skip_value();
    EXPECT_FALSE(skipped && reader->expect_end()) << value;
  }
}

// "[[[]]]" is three levels deep, so a limit of 2 refuses it and a limit of 3 accepts it.
TEST(CaptureNotation, RecursionLimitIsASetting) {
  for (const std::size_t limit : {2U, 3U}) {
    auto reader = Reader::open("[[[]]]", {.recursion_limit = limit});
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->skip_value().has_value(), limit == 3) << limit;
  }
}

// f32 accepts integers, an optional sign, an exponent in either case, and inf or NaN spelled
// exactly so. Values past the float range become ±inf, values too small become 0, and the signbit
// check keeps -0 apart from 0.
TEST(CaptureNotation, Floats) {
  struct Case {
    std::string_view text;
    float value;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {"2", 2.0F},      {"-2", -2.0F},
      {"+2.5", 2.5F},   {"0.1", 0.1F},
      {"1e3", 1000.0F}, {"1.5E-1", 0.15F},
      {"inf", inf},     {"-inf", -inf},
      {"+inf", inf},    {"1e50", inf},
      {"-1e50", -inf},  {"1e-50", 0.0F},
      {"-0", -0.0F},    {"3.4028235e38", std::numeric_limits<float>::max()},
  };
  for (const Case& c : cases) {
    auto reader = Reader::open(c.text);
    ASSERT_TRUE(reader);
    auto value = reader->f32();
    ASSERT_TRUE(value) << c.text << ": " << value.error().to_string();
    EXPECT_EQ(*value, c.value) << c.text;
    EXPECT_EQ(std::signbit(*value), std::signbit(c.value)) << c.text;
    EXPECT_TRUE(reader->expect_end()) << c.text;
  }
  auto nan = Reader::open("NaN")->f32();
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
  // f64 reads with double range, so 1e400 only overflows there.
  auto wide = Reader::open("1e400")->f64();
  ASSERT_TRUE(wide);
  EXPECT_EQ(*wide, std::numeric_limits<double>::infinity());
  // The spelling is strict: lowercase nan, capital Inf, a leading dot, a lone sign and "infinity"
  // are all refused.
  for (const std::string_view bad : {"nan", "Inf", ".5", "x", "-", "infinity"}) {
    auto reader = Reader::open(bad);
    ASSERT_TRUE(reader);
    auto value = reader->f32();
    EXPECT_FALSE(value && reader->expect_end()) << bad;
  }
}

TEST(CaptureNotation, Texts) {
  struct Case {
    std::string_view text;
    std::string value;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("a\"b\\c\n\t\r\0")", std::string("a\"b\\c\n\t\r\0", 9)},
      {R"("\u{e9}\u{1F600}\x41")",
       "\xC3\xA9\xF0\x9F\x98\x80"
       "A"},
      {R"(r"no \escapes")", "no \\escapes"},
      {R"(r##"a "# b"##)", "a \"# b"},
      {"\"two\nlines\"", "two\nlines"},
  };
  for (const Case& c : cases) {
    auto reader = Reader::open(c.text);
    ASSERT_TRUE(reader);
    auto value = reader->text();
    ASSERT_TRUE(value) << c.text << ": " << value.error().to_string();
    EXPECT_EQ(*value, c.value) << c.text;
  }
  // Refused: an escape naming a surrogate or a value past the Unicode range, a \x escape above 7F,
  // and raw bytes that are not whole UTF-8.
  for (const std::string_view bad :
       {R"("\u{D800}")", R"("\x80")", "\"\xFF\"", R"("\u{110000}")", "\"\xC3\""}) {
    auto reader = Reader::open(bad);
    ASSERT_TRUE(reader);
    EXPECT_FALSE(reader->text()) << bad;
  }
}

// One reader takes four integers in turn, separated by blanks. unsigned_integer takes the largest
// value allowed and the type name to use in its range message.
TEST(CaptureNotation, Integers) {
  auto reader = Reader::open("4294967295 18446744073709551615 -9223372036854775808 +7");
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->unsigned_integer(0xFFFFFFFFU, "u32").value(), 4294967295U);
  EXPECT_EQ(reader->unsigned_integer(~std::uint64_t{0}, "u64").value(), ~std::uint64_t{0});
  EXPECT_EQ(reader->signed_integer().value(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(reader->signed_integer().value(), 7);
  // One past the u64 maximum is an IntegerRange error, not a wrapped value.
  auto overflow = Reader::open("18446744073709551616")->unsigned_integer(~std::uint64_t{0}, "u64");
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().kind, ReadErrorKind::IntegerRange);
  // One past the int64 maximum fails, and so does exponent notation, even when its value is a
  // whole number.
  EXPECT_FALSE(Reader::open("9223372036854775808")->signed_integer());
  EXPECT_FALSE(Reader::open("1e3")->signed_integer());
}

}  // namespace
}  // namespace qm_render::capture
