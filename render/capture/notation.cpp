/*
 * Implements the record-notation reader as a byte cursor over a borrowed string_view that keeps a
 * line and column as it moves, and returns every failure as a ReadError carrying a position or a
 * stretch. open() builds the reader and consumes the leading "#![enable(...)]" lines; the record
 * readers then call the token readers (identifier, boolean, text, integers, floats), each of which
 * skips blanks and comments first. Compound values bracket their contents with enter() and
 * leave(), so depth is checked against the settings' recursion limit. skip_value drives these same
 * readers recursively to pass over a value of any form, and the helpers at the end read variant
 * names and fixed-length numeric tuples through read_tuple.
 */
#include "render/capture/notation.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

namespace qm_render::capture {
namespace {

// Character classes in plain ASCII: the reader never consults the locale.
bool is_digit_code(int c) { return c >= '0' && c <= '9'; }
bool is_ident_start(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident_char(int c) { return is_ident_start(c) || is_digit_code(c); }
bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns -1 for anything that is not a hex digit, including peek()'s -1 at end of input, so
// callers can test every result with < 0.
int hex_value(int c) {
  if (is_digit_code(c)) {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace

// Walks one character at a time: the lead byte fixes how many continuation bytes follow and
// supplies the top bits of the code point. For example, C3 A9 gives extra 1 and cp = (0x03 << 6) |
// 0x29 = 0xE9. Stray continuation bytes and the leads C0, C1 and F5 to FF fall into the final else
// and fail.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    }
    // Two-byte leads start at 0xC2, so no two-byte form can be overlong; the later check therefore
    // only tests three- and four-byte forms.
    if (b >= 0xC2 && b <= 0xDF) {
      extra = 1;
      cp = b & 0x1FU;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2;
      cp = b & 0x0FU;
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3;
      cp = b & 0x07U;
    } else {
      return false;
    }
    // The bytes left, counting the lead, must exceed `extra`. A two-byte lead in the last byte
    // gives 1 <= 1 and fails.
    if (s.size() - i <= extra) {
      return false;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0U) != 0x80U) {
        return false;
      }
      cp = (cp << 6) | (c & 0x3FU);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    // Moves past the lead and its continuation bytes together.
    i += extra + 1;
  }
  return true;
}

namespace {

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Only printable ASCII is quoted into messages; control bytes and bytes above 0x7E get a generic
// phrase, so the message stays readable text.
std::string describe(int c) {
  if (c < 0) {
    return "end of input";
  }
  if (c >= 0x20 && c < 0x7F) {
    return std::string("`") + static_cast<char>(c) + "`";
  }
  return "a character outside the notation";
}

}  // namespace

// Gives "3:7: message" for a point, or "3:7-3:12: message" when the error covers a stretch.
std::string ReadError::to_string() const {
  std::string out = fmt::format("{}:{}", start.line, start.column);
  if (end) out += fmt::format("-{}:{}", end->line, end->column);
  return fmt::format("{}: {}", out, message);
}

// An empty span gives an empty string; the separator goes in before every name except the first.
std::string name_list(std::span<const std::string_view> names) {
  std::string out;
  for (const auto name : names) {
    if (!out.empty()) {
      out += ", ";
    }
    out += "`";
    out += name;
    out += "`";
  }
  return out;
}

// Attributes are read only here, before the first value; after this, a '#' is not a valid start
// for any value.
Read<Reader> Reader::open(std::string_view text, ReaderSettings settings) {
  Reader r(text, settings);
  QM_READ(r.read_attributes());
  return r;
}

// The byte is widened through unsigned char, so bytes above 0x7F come out as 128–255 and never
// collide with the -1 that marks end of input.
int Reader::peek(std::size_t ahead) const {
  if (offset_ + ahead >= text_.size()) {
    return -1;
  }
  return static_cast<unsigned char>(text_[offset_ + ahead]);
}

// Stops at the end of the text, so asking for more bytes than remain is harmless. For example, 'é'
// (C3 A9) adds one column, because A9 is a continuation byte.
void Reader::advance(std::size_t bytes) {
  for (std::size_t i = 0; i < bytes && offset_ < text_.size(); ++i) {
    const auto b = static_cast<unsigned char>(text_[offset_++]);
    if (b == '\n') {
      ++position_.line;
      position_.column = 1;
    } else if ((b & 0xC0U) != 0x80U) {
      // Columns count characters: continuation bytes of UTF-8 add nothing.
      ++position_.column;
    }
  }
}

ReadError Reader::error(ReadErrorKind kind, std::string message) const {
  return ReadError{.kind = kind, .message = std::move(message), .start = position_, .end = {}};
}

ReadError Reader::error_at(ReadErrorKind kind, std::string message, Position start,
                           std::optional<Position> end) const {
  return ReadError{.kind = kind, .message = std::move(message), .start = start, .end = end};
}

// Running out of text is reported as UnexpectedEnd rather than Syntax, so callers can tell
// truncated input apart from a wrong token.
ReadError Reader::unexpected(std::string_view wanted) const {
  if (at_end()) {
    return error(ReadErrorKind::UnexpectedEnd, "Unexpected end of input");
  }
  return error(ReadErrorKind::Syntax,
               "Expected " + std::string(wanted) + " but found " + describe(peek()));
}

// A line comment stops before its newline, and the next pass of the loop consumes that newline as
// a blank.
Read<void> Reader::skip_blank() {
  while (!at_end()) {
    const int c = peek();
    if (is_blank(c)) {
      advance(1);
    } else if (c == '/' && peek(1) == '/') {
      while (!at_end() && peek() != '\n') {
        advance(1);
      }
    } else if (c == '/' && peek(1) == '*') {
      // Block comments nest.
      const Position start = position_;
      advance(2);
      std::size_t open = 1;
      while (open > 0) {
        if (at_end()) {
          // The error covers the stretch from the comment's opening to the end of the text.
          return std::unexpected(
              error_at(ReadErrorKind::UnexpectedEnd, "Unclosed block comment", start, position_));
        }
        if (peek() == '/' && peek(1) == '*') {
          advance(2);
          ++open;
        } else if (peek() == '*' && peek(1) == '/') {
          advance(2);
          --open;
        } else {
          advance(1);
        }
      }
    } else {
      break;
    }
  }
  return {};
}

// Reads any number of attribute lines. A line is '#', '!' and '[' with nothing between them, then
// "enable(" and a comma-separated list of extensions, where a trailing comma and an empty list are
// both accepted.
Read<void> Reader::read_attributes() {
  QM_READ(skip_blank());
  while (peek() == '#') {
    const Position start = position_;
    advance(1);
    if (peek() != '!' || peek(1) != '[') {
      return std::unexpected(
          error_at(ReadErrorKind::Attribute, "Expected `#![`", start, position_));
    }
    advance(2);
    QM_READ(skip_blank());
    const Position word_start = position_;
    const std::string_view word = QM_READ(identifier());
    if (word != "enable") {
      return std::unexpected(error_at(ReadErrorKind::Attribute,
                                      "Unknown attribute `" + std::string(word) + "`", word_start,
                                      position_));
    }
    QM_READ(expect('('));
    while (true) {
      if (QM_READ(consume(')'))) {
        break;
      }
      QM_READ(skip_blank());
      const Position ext_start = position_;
      const std::string_view ext = QM_READ(identifier());
      if (ext == "implicit_some") {
        implicit_some_ = true;
      } else {
        // Other extensions change how values read; taking them silently would misread text.
        return std::unexpected(error_at(ReadErrorKind::Attribute,
                                        "No extension named `" + std::string(ext) + "`", ext_start,
                                        position_));
      }
      // Without a comma, the extension list must close right here.
      if (!QM_READ(consume(','))) {
        QM_READ(expect(')'));
        break;
      }
    }
    QM_READ(expect(']'));
    QM_READ(skip_blank());
  }
  return {};
}

// Like consume(), this skips blanks first, so callers never skip them themselves before a
// punctuation mark.
Read<void> Reader::expect(char c) {
  QM_READ(skip_blank());
  if (peek() != static_cast<unsigned char>(c)) {
    return std::unexpected(unexpected(std::string("`") + c + "`"));
  }
  advance(1);
  return {};
}

Read<bool> Reader::consume(char c) {
  QM_READ(skip_blank());
  if (peek() == static_cast<unsigned char>(c)) {
    advance(1);
    return true;
  }
  return false;
}

// The returned view points into the text the reader was opened on, so it lives only as long as
// that text does.
Read<std::string_view> Reader::identifier() {
  QM_READ(skip_blank());
  if (!is_ident_start(peek())) {
    return std::unexpected(unexpected("an identifier"));
  }
  const std::size_t start = offset_;
  std::size_t end = start;
  while (end < text_.size() && is_ident_char(static_cast<unsigned char>(text_[end]))) {
    ++end;
  }
  advance(end - start);
  return text_.substr(start, end - start);
}

// Blanks are consumed even though the identifier is not, so afterwards the position sits at the
// identifier's first character.
Read<std::optional<std::string_view>> Reader::peek_identifier() {
  QM_READ(skip_blank());
  if (!is_ident_start(peek())) {
    return std::optional<std::string_view>();
  }
  std::size_t end = offset_;
  while (end < text_.size() && is_ident_char(static_cast<unsigned char>(text_[end]))) {
    ++end;
  }
  return std::optional<std::string_view>(text_.substr(offset_, end - offset_));
}

// An empty optional compares unequal to both words, so a non-identifier falls through to the
// error; longer words such as "trueish" fail as well.
Read<bool> Reader::boolean() {
  const auto word = QM_READ(peek_identifier());
  if (word == "true" || word == "false") {
    (void)identifier();
    return *word == "true";
  }
  return std::unexpected(unexpected("a boolean"));
}

// Reads either a raw text, which is copied verbatim up to its closing delimiter, or a quoted text
// with escapes. Both forms are checked for UTF-8 at the end.
Read<std::string> Reader::text() {
  QM_READ(skip_blank());
  const Position start = position_;
  std::string out;
  if (peek() == 'r' && (peek(1) == '"' || peek(1) == '#')) {
    // Raw text: r"..." or r#"..."# with any number of #, no escapes.
    advance(1);
    std::size_t hashes = 0;
    while (peek() == '#') {
      advance(1);
      ++hashes;
    }
    if (peek() != '"') {
      return std::unexpected(unexpected("`\"`"));
    }
    advance(1);
    while (true) {
      if (at_end()) {
        return std::unexpected(
            error_at(ReadErrorKind::UnexpectedEnd, "Unterminated text", start, position_));
      }
      // Only a quote followed by as many '#' as opened the text closes it. For r#"a"b"#, the inner
      // quote is followed by 'b' (k = 0, not 1), so it is kept, and the result is a"b.
      if (peek() == '"') {
        std::size_t k = 0;
        while (k < hashes && peek(1 + k) == '#') {
          ++k;
        }
        if (k == hashes) {
          advance(1 + hashes);
          break;
        }
      }
      // Bytes are copied one at a time without any check here; the UTF-8 test after the loop
      // catches ill-formed source bytes.
      out += text_[offset_];
      advance(1);
    }
  } else if (peek() == '"') {
    advance(1);
    while (true) {
      if (at_end()) {
        return std::unexpected(
            error_at(ReadErrorKind::UnexpectedEnd, "Unterminated text", start, position_));
      }
      const int c = peek();
      if (c == '"') {
        advance(1);
        break;
      }
      // Everything except a quote or a backslash, raw newlines included, is copied unchanged.
      if (c != '\\') {
        out += text_[offset_];
        advance(1);
        continue;
      }
      const Position escape_start = position_;
      advance(1);
      const int e = peek();
      const auto bad_escape = [&] {
        return std::unexpected(error_at(ReadErrorKind::InvalidText, "Invalid escape sequence",
                                        escape_start, position_));
      };
      switch (e) {
        case '"':
          out += '"';
          advance(1);
          break;
        case '\'':
          out += '\'';
          advance(1);
          break;
        case '\\':
          out += '\\';
          advance(1);
          break;
        case '/':
          out += '/';
          advance(1);
          break;
        case 'n':
          out += '\n';
          advance(1);
          break;
        case 'r':
          out += '\r';
          advance(1);
          break;
        case 't':
          out += '\t';
          advance(1);
          break;
        case 'b':
          out += '\b';
          advance(1);
          break;
        case 'f':
          out += '\f';
          advance(1);
          break;
        case '0':
          out += '\0';
          advance(1);
          break;
        // Takes exactly two hex digits, and the first must be at most 7, so the byte is ASCII:
        // \x41 gives 'A', while \x80 is refused.
        case 'x': {
          advance(1);
          const int hi = hex_value(peek());
          const int lo = hex_value(peek(1));
          if (hi < 0 || lo < 0 || hi > 7) {
            return bad_escape();
          }
          advance(2);
          out += static_cast<char>(hi * 16 + lo);
          break;
        }
        case 'u': {
          advance(1);
          if (peek() != '{') {
            return bad_escape();
          }
          advance(1);
          std::uint32_t cp = 0;
          std::size_t digits = 0;
          while (hex_value(peek()) >= 0 && digits < 6) {
            cp = cp * 16 + static_cast<std::uint32_t>(hex_value(peek()));
            advance(1);
            ++digits;
          }
          if (digits == 0 || peek() != '}' || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return bad_escape();
          }
          advance(1);
          append_utf8(out, cp);
          break;
        }
        default: return bad_escape();
      }
    }
  } else {
    return std::unexpected(unexpected("a text"));
  }
  // Escapes only ever append well-formed UTF-8, so this check fails only because of raw bytes
  // copied straight from the source.
  if (!valid_utf8(out)) {
    return std::unexpected(
        error_at(ReadErrorKind::InvalidText, "Invalid UTF-8 in text", start, position_));
  }
  return out;
}

// Scans ahead with offsets, without moving the cursor, and advances once at the end. At least one
// digit must follow the optional sign, so ".5" is not a number. A point counts only when a digit
// follows it, so "1." leaves the '.' unread, and an exponent only when digits follow, so "1e"
// reads as "1". For example, "-2.5e3" gives whole = false.
Read<Reader::NumberToken> Reader::number_token() {
  QM_READ(skip_blank());
  NumberToken token{.text = {}, .whole = true, .start = position_};
  const std::size_t start = offset_;
  std::size_t end = start;
  const auto at = [&](std::size_t i) -> int {
    return i < text_.size() ? static_cast<unsigned char>(text_[i]) : -1;
  };
  if (at(end) == '+' || at(end) == '-') {
    ++end;
  }
  const std::size_t digits_start = end;
  while (is_digit_code(at(end))) {
    ++end;
  }
  if (end == digits_start) {
    return std::unexpected(unexpected("a number"));
  }
  if (at(end) == '.' && is_digit_code(at(end + 1))) {
    token.whole = false;
    end += 1;
    while (is_digit_code(at(end))) {
      ++end;
    }
  }
  if (at(end) == 'e' || at(end) == 'E') {
    std::size_t e = end + 1;
    if (at(e) == '+' || at(e) == '-') {
      ++e;
    }
    if (is_digit_code(at(e))) {
      token.whole = false;
      while (is_digit_code(at(e))) {
        ++e;
      }
      end = e;
    }
  }
  token.text = text_.substr(start, end - start);
  advance(end - start);
  return token;
}

// A minus sign is refused before tokenizing, so the token can contain no '-', and '+' is its only
// non-digit.
Read<std::uint64_t> Reader::unsigned_integer(std::uint64_t max, std::string_view type) {
  QM_READ(skip_blank());
  if (peek() == '-') {
    const Position start = position_;
    return std::unexpected(error_at(ReadErrorKind::IntegerRange,
                                    "Expected an unsigned integer for " + std::string(type),
                                    start));
  }
  const NumberToken token = QM_READ(number_token());
  if (!token.whole) {
    return std::unexpected(error_at(ReadErrorKind::Syntax,
                                    "Expected an integer, not a decimal number", token.start,
                                    position_));
  }
  std::uint64_t value = 0;
  bool overflow = false;
  for (const char c : token.text) {
    if (c == '+') {
      continue;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // This is value * 10 + digit > max rearranged so that nothing overflows. With max 255, "256"
    // stops at value 25 and digit 6: (255 − 6) / 10 = 24 < 25. "255" passes, because (255 − 5) /
    // 10 = 25.
    if (value > (max - digit) / 10) {
      overflow = true;
      break;
    }
    value = value * 10 + digit;
  }
  if (overflow) {
    return std::unexpected(
        error_at(ReadErrorKind::IntegerRange,
                 "Integer " + std::string(token.text) + " does not fit in " + std::string(type),
                 token.start, position_));
  }
  return value;
}

// from_chars does not accept a leading '+', so the sign is stripped first. A value beyond the
// int64 range, such as 9223372036854775808, is reported as IntegerRange.
Read<std::int64_t> Reader::signed_integer() {
  const NumberToken token = QM_READ(number_token());
  if (!token.whole) {
    return std::unexpected(error_at(ReadErrorKind::Syntax,
                                    "Expected an integer, not a decimal number", token.start,
                                    position_));
  }
  std::string_view digits = token.text;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
  }
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    return std::unexpected(error_at(ReadErrorKind::IntegerRange,
                                    "Integer " + std::string(token.text) + " does not fit in i64",
                                    token.start, position_));
  }
  return value;
}

// The sign is consumed first so that "-inf" can be recognized; NaN ignores the sign. Any other
// word rewinds to `start`, and number_token then re-reads the sign as part of the number.
template <class F>
Read<F> Reader::float_value() {
  QM_READ(skip_blank());
  const auto start = mark();
  // inf, -inf, +inf and NaN are words, possibly after a sign.
  bool negative = false;
  if (peek() == '-' || peek() == '+') {
    negative = peek() == '-';
    advance(1);
  }
  const auto word = QM_READ(peek_identifier());
  if (word) {
    if (*word == "inf") {
      (void)identifier();
      return negative ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
    }
    if (*word == "NaN") {
      (void)identifier();
      return std::numeric_limits<F>::quiet_NaN();
    }
  }
  reset(start);
  const NumberToken token = QM_READ(number_token());
  std::string_view digits = token.text;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
  }
  F value{};
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc() && ptr == digits.data() + digits.size()) {
    return value;
  }
  // from_chars reports both overflow and underflow this way. Reading the text again as long double
  // sorts them out: a magnitude above F's maximum becomes a signed infinity, and anything else is
  // cast down, so 1e-50 read as float rounds toward zero. If long double cannot hold the value
  // either, the FloatRange error below is returned.
  if (ec == std::errc::result_out_of_range) {
    // Beyond the type's range: read it wider and round to infinity or zero as the
    // conversion of a decimal number would.
    long double wide = 0;
    const auto [wptr, wec] = std::from_chars(digits.data(), digits.data() + digits.size(), wide);
    if (wec == std::errc() && wptr == digits.data() + digits.size()) {
      if (std::fabs(wide) > static_cast<long double>(std::numeric_limits<F>::max())) {
        return std::signbit(wide) ? -std::numeric_limits<F>::infinity()
                                  : std::numeric_limits<F>::infinity();
      }
      return static_cast<F>(wide);
    }
  }
  return std::unexpected(error_at(ReadErrorKind::FloatRange,
                                  "Number " + std::string(token.text) + " is out of range",
                                  token.start, position_));
}

Read<float> Reader::f32() { return float_value<float>(); }
Read<double> Reader::f64() { return float_value<double>(); }

Read<void> Reader::expect_end() {
  QM_READ(skip_blank());
  if (!at_end()) {
    return std::unexpected(
        error(ReadErrorKind::TrailingCharacters, "Non-whitespace trailing characters"));
  }
  return {};
}

// Fails when depth already equals the limit, so with the default of 128 the 129th nested compound
// is refused. Each successful enter() on a path that succeeds is paired with a leave().
Read<void> Reader::enter() {
  if (depth_ >= settings_.recursion_limit) {
    return std::unexpected(error(ReadErrorKind::RecursionLimit, "Exceeded recursion limit"));
  }
  ++depth_;
  return {};
}

// "( ... )" of any content: fields ("name: value") or bare values.
Read<void> Reader::skip_group() {
  QM_READ(expect('('));
  QM_READ(enter());
  while (true) {
    if (QM_READ(consume(')'))) {
      break;
    }
    // A word followed by ':' is a field name. Any other word is rewound so that skip_value reads
    // it as a value, for example an unnamed variant such as Foo(1).
    const auto start = mark();
    const auto word = QM_READ(peek_identifier());
    bool field = false;
    if (word) {
      (void)identifier();
      field = QM_READ(consume(':'));
      if (!field) {
        reset(start);
      }
    }
    QM_READ(skip_value());
    if (!QM_READ(consume(','))) {
      QM_READ(expect(')'));
      break;
    }
  }
  leave();
  return {};
}

Read<void> Reader::skip_value() {
  QM_READ(skip_blank());
  const int c = peek();
  // The same test that text() uses to tell a raw text from an ordinary identifier starting with
  // 'r'.
  if (c == '"' || (c == 'r' && (peek(1) == '"' || peek(1) == '#'))) {
    QM_READ(text());
    return {};
  }
  if (c == '\'') {
    // A character literal: one character or one escape.
    const Position start = position_;
    advance(1);
    if (peek() == '\\') {
      advance(2);
      while (!at_end() && peek() != '\'') {
        advance(1);
      }
    } else {
      advance(1);
      while (!at_end() && (static_cast<unsigned char>(text_[offset_]) & 0xC0U) == 0x80U) {
        advance(1);
      }
    }
    if (peek() != '\'') {
      return std::unexpected(
          error_at(ReadErrorKind::Syntax, "Expected a character literal", start, position_));
    }
    advance(1);
    return {};
  }
  // Integers are read as f64 too, so their size is not checked here. Bare inf and NaN start with
  // letters and take the identifier branch, while "-inf" comes here.
  if (is_digit_code(c) || c == '+' || c == '-') {
    QM_READ(f64());
    return {};
  }
  if (c == '(') {
    return skip_group();
  }
  if (c == '[') {
    return read_list(*this, [&] { return skip_value(); });
  }
  // A map: key ':' value pairs separated by commas, with a trailing comma allowed, and depth
  // counted like every other compound.
  if (c == '{') {
    advance(1);
    QM_READ(enter());
    while (true) {
      if (QM_READ(consume('}'))) {
        break;
      }
      QM_READ(skip_value());
      QM_READ(expect(':'));
      QM_READ(skip_value());
      if (!QM_READ(consume(','))) {
        QM_READ(expect('}'));
        break;
      }
    }
    leave();
    return {};
  }
  // A bare word (true, None, a unit variant) stands alone; a word followed by '(' is a named
  // record or a variant with its payload, and the group is skipped as well.
  if (is_ident_start(c)) {
    (void)identifier();
    QM_READ(skip_blank());
    if (peek() == '(') {
      return skip_group();
    }
    return {};
  }
  return std::unexpected(unexpected("a value"));
}

// Returns the name's index in declared order; for names {"Front", "Side"}, "Side" gives 1. A name
// not in the list fails with an error that covers the name and lists every accepted name.
Read<std::size_t> read_variant_name(Reader& r, std::string_view enum_name,
                                    std::span<const std::string_view> names) {
  QM_READ(r.skip_blank());
  const Position start = r.position();
  const std::string_view name = QM_READ(r.identifier());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      return i;
    }
  }
  return std::unexpected(r.error_at(ReadErrorKind::UndeclaredVariant,
                                    "Unexpected variant named `" + std::string(name) +
                                        "` in enum `" + std::string(enum_name) +
                                        "`, expected one of " + name_list(names),
                                    start, r.position()));
}

// read_tuple requires exactly two elements and accepts a trailing comma, so "(1.0, 2.0,)" reads; a
// wrong count fails as TupleLength.
Read<std::array<float, 2>> read_f32_pair(Reader& r) {
  std::array<float, 2> out{};
  QM_READ(read_tuple(r, 2, [&](std::size_t i) -> Read<void> {
    out[i] = QM_READ(r.f32());
    return {};
  }));
  return out;
}

Read<std::array<float, 3>> read_f32_triple(Reader& r) {
  std::array<float, 3> out{};
  QM_READ(read_tuple(r, 3, [&](std::size_t i) -> Read<void> {
    out[i] = QM_READ(r.f32());
    return {};
  }));
  return out;
}

// Each element goes through signed_integer, so a decimal such as 1.5 fails as Syntax rather than
// being truncated.
Read<std::array<std::int64_t, 2>> read_i64_pair(Reader& r) {
  std::array<std::int64_t, 2> out{};
  QM_READ(read_tuple(r, 2, [&](std::size_t i) -> Read<void> {
    out[i] = QM_READ(r.signed_integer());
    return {};
  }));
  return out;
}

}  // namespace qm_render::capture
