#pragma once
// The strict JSON reading layer shared by every reader of JSON documents in the system.
//
// Reading is two steps. `parse` turns a text into a tree of `Value`s that keeps what a strict
// record reader needs and a plain JSON library drops: members in document order with repeated
// keys kept, whether a number was written as an integer, and where each value ends (for
// messages). Only white space may follow the document. Then typed readers walk the tree:
// `read<T>` for scalars and lists, `Record` for records, `read_map` for objects used as maps.
//
//   json::Result<Entry> read_entry(const json::Value& value) {
//     auto record = QM_TRY(json::Record::open(value, "Entry", {"name", "size"}));
//     Entry entry;
//     QM_TRY(record.read("name", entry.name));
//     QM_TRY(record.read("size", entry.size));   // strict: 3.0, -1 and out-of-range refused
//     return entry;
//   }
//   auto entry = json::read_document(text, read_entry);
//
// Messages follow one pattern, the fault then where it was found:
//   missing field `size` at line 3 column 1
//   duplicate field `name` at line 2 column 9
//   invalid type: string "x", expected u32 at line 1 column 12
//   invalid value: integer `-1`, expected u64 at line 1 column 10
//   invalid length 1, expected struct Entry with 2 elements at line 1 column 9
// The position is that of the last character read when the fault was found (the end of the
// offending value, key or object): line from 1, column counted in bytes from 1.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qm::json {

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// A fault in a document: its message and where it was found.
class Error {
 public:
  Error(std::string message, Position at) : message_(std::move(message)), at_(at) {}
  const std::string& message() const { return message_; }
  Position position() const { return at_; }
  // "{message} at line {line} column {column}".
  std::string to_string() const;

 private:
  std::string message_;
  Position at_;
};

template <class T>
using Result = std::expected<T, Error>;

enum class Kind : std::uint8_t { Null, Boolean, Integer, Float, String, Array, Object };

struct Member;

// One parsed JSON value. Numbers written without fraction or exponent and within 64 bits are
// `Integer` (a magnitude and a sign); every other number is `Float`.
class Value {
 public:
  Kind kind() const { return kind_; }
  // Where the value ends.
  Position end() const { return end_; }

  bool boolean() const { return boolean_; }
  // Integer: the magnitude and whether a minus sign was written ("-0" counts as negative).
  std::uint64_t magnitude() const { return magnitude_; }
  bool negative() const { return negative_; }
  // Integer or Float: the value as a double.
  double number() const;
  // String: the decoded text. Float: the number as written.
  const std::string& text() const { return text_; }
  // Array: the elements.
  const std::vector<Value>& elements() const { return elements_; }
  // Object: the members in document order, repeated keys included.
  const std::vector<Member>& members() const { return members_; }

  // How messages name the value: null, boolean `true`, integer `5`, floating point `2.5`,
  // string "x", sequence, map.
  std::string describe() const;

 private:
  friend class TreeBuilder;
  Kind kind_ = Kind::Null;
  bool boolean_ = false;
  bool negative_ = false;
  std::uint64_t magnitude_ = 0;
  double float_ = 0.0;
  std::string text_;
  std::vector<Value> elements_;
  std::vector<Member> members_;
  Position end_;
};

struct Member {
  std::string key;
  Position key_end;  // just after the key's closing quotation mark
  Value value;
};

struct ParseOptions {
  // Deeper nesting is refused, so that no document can exhaust the stack of a reader.
  std::size_t max_depth = 128;
};

// Parses one JSON document (RFC 8259, UTF-8, no comments). Only space, tab, line feed and
// carriage return may follow the value.
Result<Value> parse(std::string_view text, const ParseOptions& options = {});

// ---- Building messages ---------------------------------------------------------------------

// An error at the end of `value`.
std::unexpected<Error> error_at(const Value& value, std::string message);
// "invalid type: {value.describe()}, expected {expected}".
std::unexpected<Error> invalid_type(const Value& value, std::string_view expected);
// `text` as a JSON string literal (RFC 8259), the one quoting of the whole system for JSON
// that a peer reads and for texts quoted in messages: in quotation marks, `"` and `\`
// escaped, the short escapes \b \t \n \f \r, every other character below U+0020 as \u00xx
// in lower-case hexadecimal, everything else (non-ASCII included) unchanged. `out` is any
// text with push_back(char) and append(std::string_view): a secret stays in its own buffer.
template <class Out>
void write_string(Out& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default:
        if (c < 0x20) {
          const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(std::string_view(escape, sizeof escape));
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// write_string into a new string.
std::string quote(std::string_view text);

// ---- Scalars and lists ---------------------------------------------------------------------

namespace detail {
Result<bool> read_bool(const Value& value);
Result<std::string> read_string(const Value& value);
Result<std::uint64_t> read_unsigned(const Value& value, std::uint64_t max,
                                    std::string_view expected);
Result<std::int64_t> read_signed(const Value& value, std::int64_t min, std::int64_t max,
                                 std::string_view expected);
Result<double> read_f64(const Value& value);
Result<float> read_f32(const Value& value);

template <class T>
inline constexpr bool is_vector = false;
template <class T>
inline constexpr bool is_vector<std::vector<T>> = true;

template <std::integral T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}
}  // namespace detail

// An array, each element read by `reader` (a function from `const Value&` to `Result<T>`).
template <class Reader>
auto read_array(const Value& value, Reader&& reader)
    -> Result<std::vector<typename std::invoke_result_t<Reader&, const Value&>::value_type>> {
  using T = typename std::invoke_result_t<Reader&, const Value&>::value_type;
  if (value.kind() != Kind::Array) return invalid_type(value, "a sequence");
  std::vector<T> out;
  out.reserve(value.elements().size());
  for (const Value& element : value.elements()) {
    auto item = reader(element);
    if (!item) return std::unexpected(std::move(item).error());
    out.push_back(std::move(*item));
  }
  return out;
}

// An object read as a map from member name to value, each value read by `reader`. A name
// that repeats keeps its later value. Names are ordered by their bytes.
template <class Reader>
auto read_map(const Value& value, Reader&& reader) -> Result<std::map<
    std::string, typename std::invoke_result_t<Reader&, const Value&>::value_type, std::less<>>> {
  using T = typename std::invoke_result_t<Reader&, const Value&>::value_type;
  if (value.kind() != Kind::Object) return invalid_type(value, "a map");
  std::map<std::string, T, std::less<>> out;
  for (const Member& member : value.members()) {
    auto item = reader(member.value);
    if (!item) return std::unexpected(std::move(item).error());
    out.insert_or_assign(member.key, std::move(*item));
  }
  return out;
}

// Reads a scalar or a list of them. Supported: bool, std::string, the integer types (an
// integer without fraction or exponent, within the type's range; no minus sign for unsigned
// types), float and double (any number; a float beyond float's range becomes an infinity),
// and std::vector of any of these.
template <class T>
Result<T> read(const Value& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return detail::read_bool(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return detail::read_string(value);
  } else if constexpr (std::is_same_v<T, float>) {
    return detail::read_f32(value);
  } else if constexpr (std::is_same_v<T, double>) {
    return detail::read_f64(value);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    auto v = detail::read_unsigned(value, std::numeric_limits<T>::max(), detail::integer_name<T>());
    if (!v) return std::unexpected(std::move(v).error());
    return static_cast<T>(*v);
  } else if constexpr (std::is_integral_v<T>) {
    auto v = detail::read_signed(value, std::numeric_limits<T>::min(),
                                 std::numeric_limits<T>::max(), detail::integer_name<T>());
    if (!v) return std::unexpected(std::move(v).error());
    return static_cast<T>(*v);
  } else if constexpr (detail::is_vector<T>) {
    return read_array(value,
                      [](const Value& element) { return read<typename T::value_type>(element); });
  } else {
    static_assert(sizeof(T) == 0, "json::read: no reader for this type; pass a reader function");
  }
}

// ---- Records -------------------------------------------------------------------------------

struct RecordOptions {
  // Also accept the record as an array of exactly its fields' values in declared order.
  bool positional = true;
};

// A record read from an object: fields in any order, members it does not declare skipped
// whatever their value, a declared field given twice refused ("duplicate field `x`"), and a
// missing required field named when it is read ("missing field `x`"). A value of any other
// kind is refused with "expected struct {name}". Views into the value it was opened on, which
// must outlive it.
class Record {
 public:
  // A declared field: its name and, optionally, other names that mean the same field (giving
  // two of them is a duplicate). Names must outlive the record (string literals do).
  struct Field {
    Field(const char* name) : name(name) {}  // NOLINT: implicit, so a list of names reads plainly
    Field(std::string_view name) : name(name) {}  // NOLINT
    Field(std::string_view name, std::initializer_list<std::string_view> aliases)
        : name(name), aliases(aliases) {}
    std::string_view name;
    std::vector<std::string_view> aliases;
  };

  static Result<Record> open(const Value& value, std::string_view name,
                             std::initializer_list<Field> fields,
                             const RecordOptions& options = {});

  // The record's name as messages give it ("struct {name}").
  std::string_view name() const { return name_; }
  const Value& value() const { return *value_; }

  // The field's value, or null when absent. `field` must be a declared name.
  const Value* find(std::string_view field) const;
  // The field's value, or "missing field `{field}`" at the end of the record.
  Result<const Value*> require(std::string_view field) const;

  // Reads a required field with `json::read<T>`.
  template <class T>
  Result<void> read(std::string_view field, T& out) const {
    return read(field, out, [](const Value& v) { return json::read<T>(v); });
  }
  // Reads a required field with `reader` (a function from `const Value&` to `Result<T>`).
  template <class T, class Reader>
  Result<void> read(std::string_view field, T& out, Reader&& reader) const {
    auto value = require(field);
    if (!value) return std::unexpected(std::move(value).error());
    auto item = reader(**value);
    if (!item) return std::unexpected(std::move(item).error());
    out = std::move(*item);
    return {};
  }
  // Reads an optional field; when absent, `out` keeps its value and the result is false.
  template <class T>
  Result<bool> read_optional(std::string_view field, T& out) const {
    return read_optional(field, out, [](const Value& v) { return json::read<T>(v); });
  }
  template <class T, class Reader>
  Result<bool> read_optional(std::string_view field, T& out, Reader&& reader) const {
    const Value* value = find(field);
    if (value == nullptr) return false;
    auto item = reader(*value);
    if (!item) return std::unexpected(std::move(item).error());
    out = std::move(*item);
    return true;
  }

 private:
  struct Slot {
    std::string_view name;
    const Value* value = nullptr;
  };
  Record(const Value& value, std::string_view name) : value_(&value), name_(name) {}
  const Slot& slot(std::string_view field) const;

  const Value* value_;
  std::string_view name_;
  std::vector<Slot> slots_;
};

// Parses `text` and reads its one value with `reader`.
template <class Reader>
auto read_document(std::string_view text, Reader&& reader)
    -> std::invoke_result_t<Reader&, const Value&> {
  auto value = parse(text);
  if (!value) return std::unexpected(std::move(value).error());
  return reader(*value);
}

}  // namespace qm::json
