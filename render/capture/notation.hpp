#pragma once
// Reader of the record notation that capture scripts are written in: named records with
// "field: value" lists, tuples, lists, tagged variants, options, texts and numbers, with line
// and block comments and a leading "#![enable(...)]" attribute line.
//
// The reader is a cursor over the text; the record readers drive it (it knows no schema).
// Every failure carries the position where the reader stood, as line:column counted from 1
// (columns in characters), or the stretch it covers as two positions.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

// QM_READ(expr): like QM_TRY, with a variable name of its own per use, so that the record
// readers' nested lambdas may use it inside one another.
#define QM_READ_CAT2(a, b) a##b
#define QM_READ_CAT(a, b) QM_READ_CAT2(a, b)
#define QM_READ(expr) QM_READ_IMPL(expr, QM_READ_CAT(qm_read_result_, __COUNTER__))
#define QM_READ_IMPL(expr, name)                       \
  ({                                                   \
    auto name = (expr);                                \
    if (!name) {                                       \
      return std::unexpected(std::move(name).error()); \
    }                                                  \
    std::move(name).value();                           \
  })

namespace qm_render::capture {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool valid_utf8(std::string_view s);

struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 1;

  friend bool operator==(const Position&, const Position&) = default;
};

enum class ReadErrorKind : std::uint8_t {
  Syntax,         // a token of the wrong kind
  UnexpectedEnd,  // the text ended inside a value
  IntegerRange,   // an integer that the field cannot hold
  FloatRange,     // a number beyond any float's range
  InvalidText,    // a bad escape or invalid UTF-8 inside a quoted text
  UndeclaredField,
  MissingField,
  DuplicateField,
  UndeclaredVariant,
  StructName,  // a record name other than the record's own
  TupleLength,
  TrailingCharacters,
  RecursionLimit,
  Attribute,  // an unknown attribute or extension
};

struct ReadError {
  ReadErrorKind kind = ReadErrorKind::Syntax;
  std::string message{};
  Position start{};
  std::optional<Position> end{};  // set when the error covers a stretch of text

  // "line:column: message", or "line:column-line:column: message" for a stretch.
  std::string to_string() const;
};

template <class T>
using Read = std::expected<T, ReadError>;

struct ReaderSettings {
  // How deeply records, tuples, lists and options may nest.
  std::size_t recursion_limit = 128;
};

class Reader {
 public:
  // Reads any leading whitespace, comments and the attribute line.
  static Read<Reader> open(std::string_view text, ReaderSettings settings = {});

  // Switched on by the text's own "#![enable(implicit_some)]": an optional value may be
  // written bare, without Some(...).
  bool implicit_some() const { return implicit_some_; }

  // A place in the text to come back to (look-ahead).
  struct Mark {
    std::size_t offset{};
    Position position{};
  };
  Mark mark() const { return {offset_, position_}; }
  void reset(Mark m) {
    offset_ = m.offset;
    position_ = m.position;
  }
  Position position() const { return position_; }

  // Skips whitespace and comments; fails only on an unterminated block comment.
  Read<void> skip_blank();
  // The next character after blanks is `c`; consumes it.
  Read<void> expect(char c);
  // Consumes `c` when it is next after blanks.
  Read<bool> consume(char c);
  // An identifier: an ASCII letter or underscore, then letters, digits and underscores.
  Read<std::string_view> identifier();
  // The identifier that comes next, without consuming it; none when something else comes.
  Read<std::optional<std::string_view>> peek_identifier();

  Read<bool> boolean();
  Read<std::string> text();
  // Whole numbers only; a sign is refused for unsigned fields. `type` names the field's type
  // in messages ("u32").
  Read<std::uint64_t> unsigned_integer(std::uint64_t max, std::string_view type);
  Read<std::int64_t> signed_integer();
  // Decimal numbers, whole numbers, inf, -inf and NaN.
  Read<float> f32();
  Read<double> f64();

  // After the top-level value: only blanks may follow.
  Read<void> expect_end();

  // Skips one value of any form (used where a record tolerates unknown fields).
  Read<void> skip_value();

  // Nesting: enter() before reading a compound value, leave() after it.
  Read<void> enter();
  void leave() { --depth_; }

  ReadError error(ReadErrorKind kind, std::string message) const;
  ReadError error_at(ReadErrorKind kind, std::string message, Position start,
                     std::optional<Position> end = std::nullopt) const;

 private:
  Reader(std::string_view text, ReaderSettings settings) : text_(text), settings_(settings) {}

  int peek(std::size_t ahead = 0) const;
  void advance(std::size_t bytes);
  bool at_end() const { return offset_ >= text_.size(); }
  ReadError unexpected(std::string_view wanted) const;
  Read<void> read_attributes();
  // The raw text of a number (sign, digits, point, exponent) and whether it is whole.
  struct NumberToken {
    std::string_view text{};
    bool whole = true;
    Position start{};
  };
  Read<NumberToken> number_token();
  template <class F>
  Read<F> float_value();
  Read<void> skip_group();

  std::string_view text_{};
  ReaderSettings settings_{};
  std::size_t offset_ = 0;
  Position position_{};
  std::size_t depth_ = 0;
  bool implicit_some_ = false;
};

// ---- Helpers that record readers share ----

// "`a`, `b`, `c`": the names a message lists.
std::string name_list(std::span<const std::string_view> names);

enum class UnknownFields : std::uint8_t { Refuse, Skip };

struct FieldList {
  std::string_view outer{};                   // the record's (or variant's) name, for messages
  std::span<const std::string_view> names{};  // declared order
  std::span<const std::size_t> required{};    // indices, in the order they are reported missing
  UnknownFields unknown = UnknownFields::Refuse;
};

// Reads "(name: value, ...)", the opening parenthesis coming next. `on_field(index)` reads
// the value of the declared field `index`. Undeclared, repeated and missing fields fail.
template <class OnField>
Read<void> read_fields(Reader& r, const FieldList& list, OnField&& on_field) {
  QM_READ(r.expect('('));
  QM_READ(r.enter());
  std::uint64_t seen = 0;
  while (true) {
    if (QM_READ(r.consume(')'))) {
      break;
    }
    QM_READ(r.skip_blank());
    const Position name_start = r.position();
    const std::string_view name = QM_READ(r.identifier());
    const Position name_end = r.position();
    std::size_t index = list.names.size();
    for (std::size_t i = 0; i < list.names.size(); ++i) {
      if (list.names[i] == name) {
        index = i;
        break;
      }
    }
    QM_READ(r.expect(':'));
    if (index == list.names.size()) {
      if (list.unknown == UnknownFields::Refuse) {
        return std::unexpected(r.error_at(ReadErrorKind::UndeclaredField,
                                          "Unexpected field named `" + std::string(name) +
                                              "` in `" + std::string(list.outer) +
                                              "`, expected one of " + name_list(list.names),
                                          name_start, name_end));
      }
      QM_READ(r.skip_value());
    } else {
      if ((seen >> index) & 1U) {
        return std::unexpected(r.error_at(ReadErrorKind::DuplicateField,
                                          "Unexpected duplicate field named `" + std::string(name) +
                                              "` in `" + std::string(list.outer) + "`",
                                          name_start, name_end));
      }
      seen |= std::uint64_t{1} << index;
      QM_READ(on_field(index));
    }
    if (!QM_READ(r.consume(','))) {
      QM_READ(r.expect(')'));
      break;
    }
  }
  r.leave();
  for (const std::size_t index : list.required) {
    if (((seen >> index) & 1U) == 0) {
      return std::unexpected(
          r.error(ReadErrorKind::MissingField, "Unexpected missing field named `" +
                                                   std::string(list.names[index]) + "` in `" +
                                                   std::string(list.outer) + "`"));
    }
  }
  return {};
}

// A record: its name (optional, but no other word) and then its field list.
template <class OnField>
Read<void> read_record(Reader& r, const FieldList& list, OnField&& on_field) {
  QM_READ(r.skip_blank());
  const Position start = r.position();
  const auto name = QM_READ(r.peek_identifier());
  if (name) {
    if (*name != list.outer) {
      std::string found(*name);
      (void)r.identifier();
      return std::unexpected(
          r.error_at(ReadErrorKind::StructName,
                     "Expected struct `" + std::string(list.outer) + "` but found `" + found + "`",
                     start, r.position()));
    }
    (void)r.identifier();
  }
  return read_fields(r, list, std::forward<OnField>(on_field));
}

// "[a, b, ...]"; `on_element()` reads one element.
template <class OnElement>
Read<void> read_list(Reader& r, OnElement&& on_element) {
  QM_READ(r.expect('['));
  QM_READ(r.enter());
  while (true) {
    if (QM_READ(r.consume(']'))) {
      break;
    }
    QM_READ(on_element());
    if (!QM_READ(r.consume(','))) {
      QM_READ(r.expect(']'));
      break;
    }
  }
  r.leave();
  return {};
}

// "(a, b, ...)" with exactly `count` elements; `on_element(i)` reads element i.
template <class OnElement>
Read<void> read_tuple(Reader& r, std::size_t count, OnElement&& on_element) {
  QM_READ(r.expect('('));
  QM_READ(r.enter());
  const auto wrong_length = [&](Reader::Mark at) {
    r.reset(at);
    return std::unexpected(r.error(ReadErrorKind::TupleLength,
                                   "Expected a tuple of " + std::to_string(count) + " elements"));
  };
  for (std::size_t i = 0; i < count; ++i) {
    QM_READ(r.skip_blank());
    const auto before = r.mark();
    if (QM_READ(r.consume(')'))) {
      return wrong_length(before);
    }
    QM_READ(on_element(i));
    if (i + 1 < count) {
      QM_READ(r.skip_blank());
      const auto after = r.mark();
      if (QM_READ(r.consume(','))) {
        continue;
      }
      if (QM_READ(r.consume(')'))) {
        return wrong_length(after);
      }
      return std::unexpected(r.error(ReadErrorKind::Syntax, "Expected comma"));
    }
  }
  const bool comma = QM_READ(r.consume(','));
  QM_READ(r.skip_blank());
  const auto here = r.mark();
  if (!QM_READ(r.consume(')'))) {
    if (comma) {
      return wrong_length(here);
    }
    return std::unexpected(r.error(ReadErrorKind::Syntax, "Expected closing `)`"));
  }
  r.leave();
  return {};
}

// Some(value), None, or (with implicit_some) the bare value.
template <class T, class ReadValue>
Read<std::optional<T>> read_option(Reader& r, ReadValue&& read_value) {
  QM_READ(r.skip_blank());
  const auto start = r.mark();
  const auto word = QM_READ(r.peek_identifier());
  if (word == "None") {
    (void)r.identifier();
    return std::optional<T>();
  }
  if (word == "Some") {
    (void)r.identifier();
    QM_READ(r.expect('('));
    QM_READ(r.enter());
    T value = QM_READ(read_value());
    (void)QM_READ(r.consume(','));
    QM_READ(r.expect(')'));
    r.leave();
    return std::optional<T>(std::move(value));
  }
  if (r.implicit_some()) {
    T value = QM_READ(read_value());
    return std::optional<T>(std::move(value));
  }
  r.reset(start);
  return std::unexpected(r.error(ReadErrorKind::Syntax, "Expected option"));
}

// A variant's name among `names` (declared order); its index.
Read<std::size_t> read_variant_name(Reader& r, std::string_view enum_name,
                                    std::span<const std::string_view> names);

// "(value)": the single payload of a variant.
template <class ReadValue>
auto read_payload(Reader& r, ReadValue&& read_value) -> decltype(read_value()) {
  QM_READ(r.expect('('));
  QM_READ(r.enter());
  auto value = QM_READ(read_value());
  (void)QM_READ(r.consume(','));
  QM_READ(r.expect(')'));
  r.leave();
  return value;
}

Read<std::array<float, 2>> read_f32_pair(Reader& r);
Read<std::array<float, 3>> read_f32_triple(Reader& r);
Read<std::array<std::int64_t, 2>> read_i64_pair(Reader& r);

}  // namespace qm_render::capture
