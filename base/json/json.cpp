#include "base/json/json.hpp"

#include <algorithm>
#include <iterator>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/assert.hpp"

namespace qm::json {

std::string Error::to_string() const {
  return fmt::format("{} at line {} column {}", message_, at_.line, at_.column);
}

double Value::number() const {
  if (kind_ == Kind::Integer) {
    const auto magnitude = static_cast<double>(magnitude_);
    return negative_ ? -magnitude : magnitude;
  }
  return float_;
}

std::string Value::describe() const {
  switch (kind_) {
    case Kind::Null: return "null";
    case Kind::Boolean: return boolean_ ? "boolean `true`" : "boolean `false`";
    case Kind::Integer: return fmt::format("integer `{}{}`", negative_ ? "-" : "", magnitude_);
    case Kind::Float: return fmt::format("floating point `{}`", text_);
    case Kind::String: return "string " + quote(text_);
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

std::unexpected<Error> error_at(const Value& value, std::string message) {
  return std::unexpected(Error(std::move(message), value.end()));
}

std::unexpected<Error> invalid_type(const Value& value, std::string_view expected) {
  return error_at(value, fmt::format("invalid type: {}, expected {}", value.describe(), expected));
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  write_string(out, text);
  return out;
}

// ---- Parsing -------------------------------------------------------------------------------

namespace {

// nlohmann-json's SAX events carry no positions. Its lexer pulls characters one by one through
// this iterator, so the count of characters pulled tells how far it has read when an event
// arrives.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, const char* base, std::size_t* consumed)
      : at_(at), base_(base), consumed_(consumed) {}
  const char& operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    *consumed_ = static_cast<std::size_t>(at_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
    return a.at_ == b.at_;
  }

 private:
  const char* at_;
  const char* base_;
  std::size_t* consumed_;
};

// The message of a library exception without its "[json.exception...]" tag and without the
// library's own position text (ours is appended instead).
std::string library_message(const std::string& what) {
  std::string_view text = what;
  if (!text.empty() && text.front() == '[') {
    if (const auto close = text.find("] "); close != std::string_view::npos)
      text.remove_prefix(close + 2);
  }
  if (text.starts_with("parse error")) {
    if (const auto colon = text.find(": "); colon != std::string_view::npos)
      text.remove_prefix(colon + 2);
  }
  // The library quotes what it read verbatim; an ill-formed byte would make the message
  // itself ill-formed UTF-8, so bytes beyond ASCII are shown by value.
  std::string out;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(c));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Builds the tree from the SAX events.
class TreeBuilder {
 public:
  using number_integer_t = std::int64_t;
  using number_unsigned_t = std::uint64_t;
  using number_float_t = double;
  using string_t = std::string;
  using binary_t = nlohmann::json::binary_t;

  TreeBuilder(std::string_view text, const ParseOptions& options)
      : text_(text), options_(options) {}

  std::size_t* consumed() { return &consumed_; }

  bool null() { return add(Value{}, consumed_); }
  bool boolean(bool v) {
    Value value;
    value.kind_ = Kind::Boolean;
    value.boolean_ = v;
    return add(std::move(value), consumed_);
  }
  bool number_integer(std::int64_t v) {
    // The lexer reports only numbers written with a minus sign this way.
    Value value;
    value.kind_ = Kind::Integer;
    value.negative_ = true;
    value.magnitude_ = v < 0 ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
    return add(std::move(value), number_end());
  }
  bool number_unsigned(std::uint64_t v) {
    Value value;
    value.kind_ = Kind::Integer;
    value.magnitude_ = v;
    return add(std::move(value), number_end());
  }
  bool number_float(double v, const std::string& raw) {
    Value value;
    value.kind_ = Kind::Float;
    value.float_ = v;
    value.text_ = raw;
    return add(std::move(value), number_end());
  }
  bool string(std::string& v) {
    Value value;
    value.kind_ = Kind::String;
    value.text_ = std::move(v);
    return add(std::move(value), consumed_);
  }
  bool binary(binary_t&) { return true; }  // never produced by the JSON lexer

  bool start_object(std::size_t) { return open(Kind::Object); }
  bool key(std::string& k) {
    key_ = std::move(k);
    key_end_ = position_at(consumed_);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Kind::Array); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& e) {
    if (!error_)
      error_.emplace(library_message(e.what()), position_at(std::min(position, text_.size())));
    return false;
  }

  // Where the character at `index` stands.
  Position position_of(std::size_t index) { return position_at(index + 1); }

  Result<Value> finish(bool ok) {
    if (error_) return std::unexpected(std::move(*error_));
    if (!ok || !have_root_) return std::unexpected(Error("no JSON value", position_at(consumed_)));
    return std::move(root_);
  }

 private:
  // A number is only known to have ended once the lexer has read the character after it;
  // numbers end in a digit, so a last character that is not one is that look-ahead.
  std::size_t number_end() const {
    return consumed_ > 0 && !is_digit(text_[consumed_ - 1]) ? consumed_ - 1 : consumed_;
  }

  // The position of the character before `offset` (the last one read).
  Position position_at(std::size_t offset) {
    if (offset < scanned_) {
      scanned_ = 0;
      line_ = 1;
      line_start_ = 0;
    }
    // A line feed belongs to the line it ends, so scan up to the last character read only.
    const std::size_t last = offset == 0 ? 0 : offset - 1;
    for (; scanned_ < last; ++scanned_) {
      if (text_[scanned_] == '\n') {
        ++line_;
        line_start_ = scanned_ + 1;
      }
    }
    return Position{line_, offset - line_start_};
  }

  bool add(Value value, std::size_t end) {
    value.end_ = position_at(end);
    place(std::move(value));
    return true;
  }

  Value* place(Value value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      have_root_ = true;
      return &root_;
    }
    Value* parent = stack_.back();
    if (parent->kind_ == Kind::Array) {
      parent->elements_.push_back(std::move(value));
      return &parent->elements_.back();
    }
    parent->members_.push_back(Member{std::move(key_), key_end_, std::move(value)});
    return &parent->members_.back().value;
  }

  bool open(Kind kind) {
    if (stack_.size() >= options_.max_depth) {
      error_.emplace(fmt::format("nesting deeper than {} levels", options_.max_depth),
                     position_at(consumed_));
      return false;
    }
    Value value;
    value.kind_ = kind;
    // Pointers on the stack stay valid: a container's list grows only while it is on top.
    stack_.push_back(place(std::move(value)));
    return true;
  }

  bool close() {
    stack_.back()->end_ = position_at(consumed_);
    stack_.pop_back();
    return true;
  }

  std::string_view text_;
  ParseOptions options_;
  std::size_t consumed_ = 0;
  std::size_t scanned_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  Value root_;
  bool have_root_ = false;
  std::vector<Value*> stack_;
  std::string key_;
  Position key_end_;
  std::optional<Error> error_;
};

Result<Value> parse(std::string_view text, const ParseOptions& options) {
  TreeBuilder builder(text, options);
  const char* base = text.data();
  CountingIterator first(base, base, builder.consumed());
  CountingIterator last(base + text.size(), base, builder.consumed());
  const bool ok =
      nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                /*strict=*/true, /*ignore_comments=*/false);
  // The library's lexer takes a NUL byte for the end of the input, so a document followed by
  // one and anything after it would pass; no JSON text holds a raw NUL byte anywhere.
  if (const std::size_t nul = text.find('\0'); ok && nul != std::string_view::npos) {
    return std::unexpected(
        Error("syntax error while parsing value - unexpected NUL byte; expected end of input",
              builder.position_of(nul)));
  }
  return builder.finish(ok);
}

// ---- Scalars -------------------------------------------------------------------------------

namespace detail {

namespace {
// A number written as an integer but too large for 64 bits arrives as Float; its lexeme tells.
bool written_as_integer(const Value& value) {
  if (value.kind() == Kind::Integer) return true;
  if (value.kind() != Kind::Float) return false;
  std::string_view digits = value.text();
  if (digits.starts_with('-')) digits.remove_prefix(1);
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

std::unexpected<Error> invalid_integer(const Value& value, std::string_view expected) {
  const std::string shown =
      value.kind() == Kind::Integer
          ? fmt::format("{}{}", value.negative() ? "-" : "", value.magnitude())
          : value.text();
  return error_at(value, fmt::format("invalid value: integer `{}`, expected {}", shown, expected));
}
}  // namespace

Result<bool> read_bool(const Value& value) {
  if (value.kind() != Kind::Boolean) return invalid_type(value, "a boolean");
  return value.boolean();
}

Result<std::string> read_string(const Value& value) {
  if (value.kind() != Kind::String) return invalid_type(value, "a string");
  return value.text();
}

Result<std::uint64_t> read_unsigned(const Value& value, std::uint64_t max,
                                    std::string_view expected) {
  if (!written_as_integer(value)) return invalid_type(value, expected);
  if (value.kind() != Kind::Integer || value.negative() || value.magnitude() > max) {
    return invalid_integer(value, expected);
  }
  return value.magnitude();
}

Result<std::int64_t> read_signed(const Value& value, std::int64_t min, std::int64_t max,
                                 std::string_view expected) {
  if (!written_as_integer(value)) return invalid_type(value, expected);
  if (value.kind() != Kind::Integer) return invalid_integer(value, expected);
  const std::uint64_t magnitude = value.magnitude();
  if (value.negative()) {
    // |min| is max + 1 in two's complement.
    const std::uint64_t limit = static_cast<std::uint64_t>(-(min + 1)) + 1;
    if (magnitude > limit) return invalid_integer(value, expected);
    return magnitude == limit ? min : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > static_cast<std::uint64_t>(max)) return invalid_integer(value, expected);
  return static_cast<std::int64_t>(magnitude);
}

Result<double> read_f64(const Value& value) {
  if (value.kind() != Kind::Integer && value.kind() != Kind::Float)
    return invalid_type(value, "f64");
  return value.number();
}

Result<float> read_f32(const Value& value) {
  if (value.kind() != Kind::Integer && value.kind() != Kind::Float)
    return invalid_type(value, "f32");
  // IEEE narrowing: beyond float's range this gives an infinity.
  return static_cast<float>(value.number());
}

}  // namespace detail

// ---- Records -------------------------------------------------------------------------------

Result<Record> Record::open(const Value& value, std::string_view name,
                            std::initializer_list<Field> fields, const RecordOptions& options) {
  Record record(value, name);
  record.slots_.reserve(fields.size());
  for (const Field& field : fields) record.slots_.push_back(Slot{field.name});

  if (value.kind() == Kind::Object) {
    for (const Member& member : value.members()) {
      std::size_t index = 0;
      for (const Field& field : fields) {
        bool match = field.name == member.key;
        for (std::string_view alias : field.aliases) match = match || alias == member.key;
        if (match) break;
        ++index;
      }
      if (index == fields.size()) continue;  // not ours: skipped whatever it holds
      Slot& slot = record.slots_[index];
      if (slot.value != nullptr) {
        return std::unexpected(
            Error(fmt::format("duplicate field `{}`", slot.name), member.key_end));
      }
      slot.value = &member.value;
    }
    return record;
  }

  if (value.kind() == Kind::Array && options.positional) {
    const auto& elements = value.elements();
    if (elements.size() != fields.size()) {
      return error_at(
          value, fmt::format("invalid length {}, expected struct {} with {} element{}",
                             elements.size(), name, fields.size(), fields.size() == 1 ? "" : "s"));
    }
    for (std::size_t i = 0; i < elements.size(); ++i) record.slots_[i].value = &elements[i];
    return record;
  }

  return invalid_type(value, fmt::format("struct {}", name));
}

const Record::Slot& Record::slot(std::string_view field) const {
  for (const Slot& slot : slots_) {
    if (slot.name == field) return slot;
  }
  // A reader asking for a field it did not declare is a bug in that reader, not bad input.
  QM_ASSERT(false,
            "json::Record: `{}` is not a declared field of struct {}; add it to the field list "
            "given to Record::open",
            field, name_);
}

const Value* Record::find(std::string_view field) const { return slot(field).value; }

Result<const Value*> Record::require(std::string_view field) const {
  const Value* value = find(field);
  if (value == nullptr) return error_at(*value_, fmt::format("missing field `{}`", field));
  return value;
}

}  // namespace qm::json
