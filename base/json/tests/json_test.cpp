/*
 * Checks the JSON layer against exact texts: parse faults and their positions, the nesting bound,
 * repeated keys, integer versus floating point numbers, strict scalar, list and map reads, string
 * quoting into any sink, the record rules, and that scan_object accepts exactly the objects parse
 * accepts. Most tests run a table of `Case` pairs, an input and the text it must give. The helpers
 * `outcome` and `read_as` turn either a value or an error into one string, so a read and its
 * failure compare the same way.
 */
#include "base/json/json.hpp"
#include "base/json/scan.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/error.hpp"

namespace json = qm::json;

namespace {

// What a read gives, as one comparable text: the value, or the error's full message.
template <class T>
std::string outcome(const json::Result<T>& result) {
  // An error keeps its full `to_string`, position included, so every table row pins both the
  // message and the line and column.
  if (!result) return "error: " + result.error().to_string();
  if constexpr (std::is_same_v<T, std::string>) {
    return *result;
  } else {
    // fmt gives "true"/"false" for bool, "inf" for an infinite float and "-25" for the double
    // -25.0, which is what the expected texts below rely on.
    return fmt::format("{}", *result);
  }
}

template <class T>
std::string read_as(std::string_view text) {
  // Parsing and reading happen in one call, so a syntax fault and a type fault both come back as
  // "error: ..." texts.
  return outcome(json::read_document(text, [](const json::Value& v) { return json::read<T>(v); }));
}

struct Case {
  const char* text;
  const char* expected;
};

// ---- Parsing --------------------------------------------------------------------------------

TEST(JsonParse, OnlyWhiteSpaceMayFollowTheDocument) {
  // Columns count from 1 and name the last character read: in "{} x" column 4 is the `x`, in
  // "{}{}" column 3 is the second `{`. For "" nothing is read, so the column stays at its initial
  // 0.
  const Case cases[] = {
      {"{} \t\r\n", "ok"},
      {"{} x",
       "error: syntax error while parsing value - invalid literal; last read: '{} x'; expected end "
       "of input at line 1 column 4"},
      {"{}{}",
       "error: syntax error while parsing value - unexpected '{'; expected end of input at line 1 "
       "column 3"},
      {"[1]\n]",
       "error: syntax error while parsing value - unexpected ']'; expected end of input at line 2 "
       "column 1"},
      {"{} // note",
       "error: syntax error while parsing value - invalid literal; last read: '{} /'; expected end "
       "of input at line 1 column 4"},
      {"",
       "error: syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal at line 1 column 0"},
      {"\"a\xff\"",
       "error: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last "
       "read: '\"a\\xFF' at line 1 column 3"},
  };
  for (const auto& c : cases) {
    const auto value = json::parse(c.text);
    EXPECT_EQ(value ? std::string("ok") : "error: " + value.error().to_string(), c.expected)
        << c.text;
  }
}

TEST(JsonParse, NothingFollowsTheDocumentAfterANulByte) {
  // The library underneath takes a NUL byte for the end of the input.
  const auto value = json::parse(std::string_view("{}\n\0{\"x\"", 7));
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().to_string(),
            "syntax error while parsing value - unexpected NUL byte; expected end of input at "
            "line 2 column 1");
}

TEST(JsonParse, NestingIsBounded) {
  // 128 is the default `max_depth`, so 128 brackets pass and 129 are refused. The reported column
  // 129 is the bracket that goes one level too deep.
  const std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(json::parse(ok).has_value());
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  const auto value = json::parse(deep);
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().to_string(), "nesting deeper than 128 levels at line 1 column 129");
}

TEST(JsonParse, KeepsRepeatedKeysInDocumentOrderAndWhereTheyEnd) {
  const auto value = json::parse("{\"b\": 1,\n \"a\": 2,\n \"b\": [true, null]}");
  ASSERT_TRUE(value.has_value()) << value.error().to_string();
  ASSERT_EQ(value->kind(), json::Kind::Object);
  const auto& members = value->members();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(members[1].key, "a");
  EXPECT_EQ(members[2].key, "b");
  EXPECT_EQ(members[1].key_end, (json::Position{2, 4}));
  EXPECT_EQ(members[1].value.end(), (json::Position{2, 7}));
  EXPECT_EQ(members[2].value.elements().size(), 2u);
  EXPECT_EQ(value->end(), (json::Position{3, 19}));
}

TEST(JsonParse, TellsIntegersFromOtherNumbers) {
  struct NumberCase {
    const char* text;
    json::Kind kind;
    const char* described;
  };
  // 18446744073709551615 is 2^64-1, the largest magnitude an Integer holds; one more becomes a
  // Float whose text is kept as written. "-0" stays an Integer with its minus sign.
  const NumberCase cases[] = {
      {"3", json::Kind::Integer, "integer `3`"},
      {"-0", json::Kind::Integer, "integer `-0`"},
      {"-9223372036854775808", json::Kind::Integer, "integer `-9223372036854775808`"},
      {"18446744073709551615", json::Kind::Integer, "integer `18446744073709551615`"},
      {"18446744073709551616", json::Kind::Float, "floating point `18446744073709551616`"},
      {"3.0", json::Kind::Float, "floating point `3.0`"},
      {"1e2", json::Kind::Float, "floating point `1e2`"},
  };
  for (const auto& c : cases) {
    const auto value = json::parse(c.text);
    ASSERT_TRUE(value.has_value()) << c.text;
    EXPECT_EQ(value->kind(), c.kind) << c.text;
    EXPECT_EQ(value->describe(), c.described) << c.text;
  }
  const auto overflow = json::parse("[1e400]");
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().message(), "number overflow parsing '1e400'");
}

// ---- Scalars --------------------------------------------------------------------------------

TEST(JsonRead, UnsignedIntegersAreStrict) {
  // "-0" is refused for u32 because the minus sign was written, even though the magnitude is 0. In
  // " [3] " column 4 is the closing bracket, the end of the offending value.
  const Case cases[] = {
      {"3", "3"},
      {"4294967295", "4294967295"},
      {"3.0", "error: invalid type: floating point `3.0`, expected u32 at line 1 column 3"},
      {"1e2", "error: invalid type: floating point `1e2`, expected u32 at line 1 column 3"},
      {"-1", "error: invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"-0", "error: invalid value: integer `-0`, expected u32 at line 1 column 2"},
      {"4294967296",
       "error: invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"\"3\"", "error: invalid type: string \"3\", expected u32 at line 1 column 3"},
      {"null", "error: invalid type: null, expected u32 at line 1 column 4"},
      {" [3] ", "error: invalid type: sequence, expected u32 at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_as<std::uint32_t>(c.text), c.expected) << c.text;

  EXPECT_EQ(read_as<std::uint64_t>("18446744073709551615"), "18446744073709551615");
  EXPECT_EQ(
      read_as<std::uint64_t>("18446744073709551616"),
      "error: invalid value: integer `18446744073709551616`, expected u64 at line 1 column 20");
  // For uint8_t the bound is 255 and the name comes from `integer_name` by size: "u8".
  EXPECT_EQ(read_as<std::uint8_t>("256"),
            "error: invalid value: integer `256`, expected u8 at line 1 column 3");
}

TEST(JsonRead, SignedIntegersKeepTheirRange) {
  // The bounds are exactly those of int32_t. Unlike the unsigned case, "-0" is accepted here and
  // reads as 0.
  const Case cases[] = {
      {"-2147483648", "-2147483648"},
      {"2147483647", "2147483647"},
      {"-2147483649",
       "error: invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
      {"2147483648",
       "error: invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
      {"-0", "0"},
      {"2.0", "error: invalid type: floating point `2.0`, expected i32 at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_as<std::int32_t>(c.text), c.expected) << c.text;

  EXPECT_EQ(read_as<std::int64_t>("-9223372036854775808"), "-9223372036854775808");
  EXPECT_EQ(
      read_as<std::int64_t>("-9223372036854775809"),
      "error: invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 20");
}

TEST(JsonRead, FloatsStringsAndBooleans) {
  // An Integer is accepted as a double, and "-2.5e1" formats as "-25".
  EXPECT_EQ(read_as<double>("1"), "1");
  EXPECT_EQ(read_as<double>("-2.5e1"), "-25");
  EXPECT_EQ(read_as<double>("\"x\""),
            "error: invalid type: string \"x\", expected f64 at line 1 column 3");
  EXPECT_EQ(read_as<float>("0.5"), "0.5");
  // 1e39 exceeds float's largest finite value (about 3.4e38), so it reads as an infinity instead
  // of failing.
  EXPECT_EQ(read_as<float>("1e39"), "inf");  // beyond float's range
  EXPECT_EQ(read_as<float>("-1e39"), "-inf");
  EXPECT_EQ(read_as<float>("true"),
            "error: invalid type: boolean `true`, expected f32 at line 1 column 4");
  EXPECT_EQ(read_as<bool>("false"), "false");
  // No number stands in for a boolean: 0 is refused and its kind is named in the message.
  EXPECT_EQ(read_as<bool>("0"),
            "error: invalid type: integer `0`, expected a boolean at line 1 column 1");
  EXPECT_EQ(read_as<std::string>("\"a\\u00e9\\n\""), "a\xc3\xa9\n");
  EXPECT_EQ(read_as<std::string>("{}"),
            "error: invalid type: map, expected a string at line 1 column 2");
}

TEST(JsonRead, ListsAndMaps) {
  // `read` on a vector goes through `read_array` with `read` of the element type.
  const auto list = json::read_document("[\"a\", \"b\"]", [](const json::Value& v) {
    return json::read<std::vector<std::string>>(v);
  });
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, (std::vector<std::string>{"a", "b"}));

  const auto bad = json::read_document(
      "[\"a\", 1]", [](const json::Value& v) { return json::read<std::vector<std::string>>(v); });
  ASSERT_FALSE(bad.has_value());
  // The fault carries the position of the failing element, not of the array: column 7 is the `1`.
  EXPECT_EQ(bad.error().to_string(),
            "invalid type: integer `1`, expected a string at line 1 column 7");

  // A repeated name keeps its later value; names come out in byte order.
  const auto map =
      json::read_document("{\"b\": 1, \"a\": 2, \"B\": 4, \"b\": 3}", [](const json::Value& v) {
        // `insert_or_assign` lets the second "b" (3) replace the first (1). The map compares names
        // by bytes, so "B" (0x42) comes before "a" (0x61).
        return json::read_map(v, [](const json::Value& e) { return json::read<int>(e); });
      });
  ASSERT_TRUE(map.has_value());
  std::string seen;
  for (const auto& [name, number] : *map) seen += fmt::format("{}={} ", name, number);
  EXPECT_EQ(seen, "B=4 a=2 b=3 ");

  const auto not_map = json::read_document("[]", [](const json::Value& v) {
    return json::read_map(v, [](const json::Value& e) { return json::read<int>(e); });
  });
  ASSERT_FALSE(not_map.has_value());
  // `message()` is the text without the position suffix.
  EXPECT_EQ(not_map.error().message(), "invalid type: sequence, expected a map");
}

TEST(JsonQuote, EscapesWhatJsonRequires) {
  EXPECT_EQ(json::quote("a\"b\\c\n\x01\x7f"), "\"a\\\"b\\\\c\\n\\u0001\x7f\"");
}

// A sink that is not a std::string, as a secret buffer is: it sees the same bytes.
struct Pieces {
  std::string bytes;
  int calls = 0;
  // Every write goes through these two members, so `bytes` holds exactly what `write_string`
  // emitted to a sink that is not a std::string.
  void push_back(char c) {
    bytes.push_back(c);
    ++calls;
  }
  void append(std::string_view piece) {
    bytes.append(piece);
    ++calls;
  }
};

TEST(JsonQuote, WritesEveryEscapeIntoAnySink) {
  struct Case {
    std::string_view text;
    std::string_view literal;
  };
  // The empty text gives `""`. A `/` is written bare even though the parser also accepts `\/`.
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string_view("\0\x1f", 2), R"("\u0000\u001f")"},
      {"\x7f\xc3\xa9\xe2\x80\x99", "\"\x7f\xc3\xa9\xe2\x80\x99\""},  // unchanged
      {"\"\\/", R"("\"\\/")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::quote(c.text), c.literal);
    Pieces sink;
    json::write_string(sink, c.text);
    EXPECT_EQ(sink.bytes, c.literal);
    // What is written parses back to the text.
    const auto back = json::parse(sink.bytes);
    // Each literal must parse as a String whose decoded text is the original, so quoting and
    // parsing invert each other.
    ASSERT_TRUE(back.has_value()) << sink.bytes;
    EXPECT_EQ(back->text(), c.text);
  }
}

// ---- Records --------------------------------------------------------------------------------

struct Pair {
  std::uint32_t a = 0;
  std::string b;
};

// The options are forwarded to `open`, so one reader can be tried with and without the positional
// form.
json::Result<Pair> read_pair(const json::Value& value, const json::RecordOptions& options = {}) {
  auto record = QM_TRY(json::Record::open(value, "Pair", {"a", "b"}, options));
  Pair pair;
  QM_TRY(record.read("a", pair.a));
  QM_TRY(record.read("b", pair.b));
  return pair;
}

std::string pair_outcome(std::string_view text, const json::RecordOptions& options = {}) {
  const auto pair =
      json::read_document(text, [&](const json::Value& v) { return read_pair(v, options); });
  if (!pair) return "error: " + pair.error().to_string();
  return fmt::format("a={} b={}", pair->a, pair->b);
}

TEST(JsonRecord, ReadsTheRecordRules) {
  // An undeclared member is skipped even when repeated ("c" twice); only a declared field given
  // twice is refused. The array form maps values to "a" and "b" in declared order, so ["1", "x"]
  // fails on "1" as a u32. A duplicate is reported at the end of its second key (column 10), a
  // missing field at the record's closing brace, and a wrong length at the array's closing
  // bracket. A trailing comma fails in `parse`, before the record reader runs.
  const Case cases[] = {
      {R"({"a": 1, "b": "x"})", "a=1 b=x"},
      {R"({"b": "x", "a": 1})", "a=1 b=x"},
      {R"({"a": 1, "c": {"deep": [1, {"z": null}]}, "b": "x"})", "a=1 b=x"},
      {R"({"c": 1, "a": 1, "c": "again", "b": "x"})", "a=1 b=x"},
      {R"(["1", "x"])", "error: invalid type: string \"1\", expected u32 at line 1 column 4"},
      {R"([1, "x"])", "a=1 b=x"},
      {R"({"a":1,"a":2,"b":"x"})", "error: duplicate field `a` at line 1 column 10"},
      {R"({"a":1})", "error: missing field `b` at line 1 column 7"},
      {"{\n  \"a\": 1\n}", "error: missing field `b` at line 3 column 1"},
      {R"([1])",
       "error: invalid length 1, expected struct Pair with 2 elements at line 1 column 3"},
      {R"([1,"x",3])",
       "error: invalid length 3, expected struct Pair with 2 elements at line 1 column 9"},
      {R"("x")", "error: invalid type: string \"x\", expected struct Pair at line 1 column 3"},
      {R"(null)", "error: invalid type: null, expected struct Pair at line 1 column 4"},
      {R"({"a":1.5,"b":"x"})",
       "error: invalid type: floating point `1.5`, expected u32 at line 1 column 8"},
      {R"({"a":1,"b":"x"} ,)",
       "error: syntax error while parsing value - unexpected ','; expected end of input at line 1 "
       "column 17"},
  };
  for (const auto& c : cases) EXPECT_EQ(pair_outcome(c.text), c.expected) << c.text;
}

TEST(JsonRecord, PositionalFormCanBeRefused) {
  // With `positional` off, an array is just another wrong kind; column 8 is its closing bracket.
  EXPECT_EQ(pair_outcome(R"([1, "x"])", {.positional = false}),
            "error: invalid type: sequence, expected struct Pair at line 1 column 8");
}

TEST(JsonRecord, AliasesNameOneField) {
  auto read_tint = [](const json::Value& value) -> json::Result<double> {
    // "amount" and "cover" name the same field as "strength", and the field is read only through
    // that name. An absent field leaves `strength` at 0.
    auto record = QM_TRY(json::Record::open(value, "Tint", {{"strength", {"amount", "cover"}}}));
    double strength = 0.0;
    QM_TRY(record.read_optional("strength", strength));
    return strength;
  };
  // A duplicate given through an alias is still reported under the declared name: "strength" ends
  // at column 24, the second key of that object.
  const Case cases[] = {
      {R"({"amount": 0.5})", "0.5"},
      {R"({"cover": 2})", "2"},
      {R"({})", "0"},
      {R"({"amount": 1, "strength": 2})", "error: duplicate field `strength` at line 1 column 24"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(json::read_document(c.text, read_tint)), c.expected) << c.text;
}

TEST(JsonRecord, ReadingAnUndeclaredFieldIsAReaderBug) {
  const auto value = json::parse("{}");
  ASSERT_TRUE(value.has_value());
  const auto record = json::Record::open(*value, "Pair", {"a"});
  ASSERT_TRUE(record.has_value());
  // Asking a record for an undeclared name ends the process with an internal error instead of
  // returning null.
  EXPECT_DEATH((void)record->find("b"),
               "internal error: json::Record: `b` is not a declared field of struct Pair");
}

// ---- Scanning without a tree ---------------------------------------------------------------

TEST(JsonScan, AcceptsExactlyTheObjectsTheParserAccepts) {
  // The object is the first level, so 127 brackets inside it make 128 levels, the limit, and 128
  // brackets exceed it.
  const std::string deep_ok = "{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}";
  const std::string too_deep = "{\"a\":" + std::string(128, '[') + std::string(128, ']') + "}";
  const std::string huge_integer = "{\"a\":" + std::string(400, '9') + "}";
  // The list mixes accepted and refused texts, including non-objects such as "[]" and "1" that
  // scan_object must refuse although parse accepts them. Among the numbers, 0.00001e313 is 1e308
  // and is taken, while 0.00001e314 is 1e309 and is refused like 1e309.
  const std::string_view texts[] = {
      "{}",
      " \t{ }\r\n",
      "\xEF\xBB\xBF{}",
      R"({"a":1,"b":[true,false,null,{"c":-0.5e+3}]})",
      R"({"a":"\ud83d\ude00 \u00e9 \"\\\/\b\f\n\r\t"})",
      "{\"a\":\"\xC3\xA9\xF0\x9F\x98\x80\"}",
      deep_ok,
      too_deep,
      "[]",
      "\"x\"",
      "1",
      "",
      "{",
      "{}}",
      "{} x",
      "{\"a\"}",
      "{\"a\":}",
      "{\"a\":1,}",
      "{,}",
      "{\"a\":01}",
      "{\"a\":1.}",
      "{\"a\":.5}",
      "{\"a\":1e}",
      "{\"a\":-}",
      "{\"a\":tru}",
      "{\"a\":\"\\x\"}",
      "{\"a\":\"\\u12\"}",
      "{\"a\":\"\\udc00\"}",
      "{\"a\":\"\\ud800\"}",
      "{\"a\":\"\\ud800\\u0041\"}",
      "{\"a\":\"\x01\"}",
      "{\"a\":\"\xC0\x80\"}",
      "{\"a\":\"\xED\xA0\x80\"}",
      "{\"a\":\"\xF4\x90\x80\x80\"}",
      "{\"a\":\"\xE2\x82\"}",
      "{a:1}",
      "{'a':1}",
      std::string_view("{}\0", 3),
      // Numbers beyond double's range are refused; those too close to zero are taken.
      "{\"a\":1e308}",
      "{\"a\":1e309}",
      "{\"a\":-1.5E+400}",
      "{\"a\":0.00001e313}",
      "{\"a\":0.00001e314}",
      "{\"a\":1e-400}",
      "{\"a\":-0.0001e-999999999999999999999}",
      "{\"a\":0e99999999999999999999}",
      "{\"a\":1e99999999999999999999}",
      huge_integer,
      "{\"a\":[-111111e1111,911111111111116,0]}",
  };
  for (const std::string_view text : texts) {
    const auto tree = json::parse(text);
    // scan_object reads only objects, so a tree of any other kind counts as a refusal.
    const bool object = tree.has_value() && tree->kind() == json::Kind::Object;
    EXPECT_EQ(json::scan_object(text, [](auto, const auto&) { return true; }), object)
        << testing::PrintToString(std::string(text));
  }
}

TEST(JsonScan, GivesEachMemberInOrderAndDecodesOnlyOnRequest) {
  // The text repeats "token" and spells a key with an escape; keys reach the callback already
  // decoded, as "kA".
  const std::string_view text =
      R"({"token":"a\"b\u00e9\ud83d\ude00c","n":12,"f":1.5,"o":{"x":[1]},"token":"again","k\u0041":null})";
  std::vector<std::string> seen;
  std::string decoded;
  const bool ok = json::scan_object(text, [&](std::string_view key, const json::Scanned& value) {
    // The enum's order gives the numbers: Null 0, Boolean 1, Integer 2, Float 3, String 4, Array
    // 5, Object 6. `raw` keeps the quotation marks and escapes undecoded.
    seen.push_back(fmt::format("{}:{}:{}", key, static_cast<int>(value.kind()), value.raw()));
    if (key == "token") value.decode(decoded);
    if (key == "n") {
      // On a number `decode` gives false and appends nothing; the final comparison of `decoded`
      // shows no bytes were added.
      EXPECT_FALSE(value.decode(decoded));
    }
    return true;
  });
  ASSERT_TRUE(ok);
  const std::vector<std::string> expected = {R"(token:4:"a\"b\u00e9\ud83d\ude00c")",
                                             "n:2:12",
                                             "f:3:1.5",
                                             R"(o:6:{"x":[1]})",
                                             R"(token:4:"again")",
                                             "kA:0:null"};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(decoded,
            "a\"b\xC3\xA9\xF0\x9F\x98\x80"
            "cagain");
  // The callback can stop the scan.
  EXPECT_FALSE(json::scan_object(text, [](auto, const auto&) { return false; }));
}

}  // namespace
