#include "base/json/scan.hpp"

#include <charconv>
#include <string>

#include "base/utf8.hpp"

namespace qm::json {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a JSON number's text stays within double's range, as the parser requires (it refuses
// the others as an overflow). One too close to zero for a double is taken, as 0 or subnormal.
bool within_double(std::string_view number) {
  double value = 0;
  if (std::from_chars(number.data(), number.data() + number.size(), value).ec !=
      std::errc::result_out_of_range) {
    return true;
  }
  // Out of range either way: it overflows when its first significant digit stands at a
  // positive power of ten, i.e. before the point once the exponent is applied.
  std::size_t at = number.starts_with('-') ? 1 : 0;
  long long place = 0;  // how far before the point the first significant digit stands
  if (number[at] != '0') {
    while (at < number.size() && number[at] >= '0' && number[at] <= '9') ++at, ++place;
  } else if (number.substr(at, 2) == "0.") {
    at += 2;
    while (at < number.size() && number[at] == '0') ++at, --place;
  }
  const std::size_t e = number.find_first_of("eE");
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::size_t i = e + 1;
    const bool negative = number[i] == '-';
    if (number[i] == '-' || number[i] == '+') ++i;
    for (; i < number.size() && exponent < 1'000'000'000; ++i)
      exponent = exponent * 10 + (number[i] - '0');
    if (negative) exponent = -exponent;
  }
  return place + exponent <= 0;
}

// The four hexadecimal digits at `at`, or -1.
int hex4(std::string_view text, std::size_t at) {
  if (text.size() < at + 4) return -1;
  int value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int d = hex_digit(text[at + i]);
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
}

// A strict reader over one text; every function leaves `at_` after what it read and gives
// false on the first fault.
class Scanner {
 public:
  Scanner(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) {}

  bool array(const std::function<bool(std::size_t, const Scanned&)>& element) {
    start();
    if (!take('[')) return false;
    space();
    if (take(']')) return end();
    for (std::size_t index = 0;; ++index) {
      const std::size_t value_start = at_;
      Kind kind = Kind::Null;
      if (!value(1, kind)) return false;
      if (!element(index, Scanned(kind, text_.substr(value_start, at_ - value_start))))
        return false;
      space();
      if (take(']')) return end();
      if (!take(',')) return false;
      space();
    }
  }

  bool object(const std::function<bool(std::string_view, const Scanned&)>& member) {
    start();
    if (!take('{')) return false;
    space();
    if (take('}')) return end();
    std::string key;
    for (;;) {
      const std::size_t key_start = at_;
      if (!string()) return false;
      key.clear();
      Scanned(Kind::String, text_.substr(key_start, at_ - key_start)).decode(key);
      space();
      if (!take(':')) return false;
      space();
      const std::size_t value_start = at_;
      Kind kind = Kind::Null;
      if (!value(1, kind)) return false;
      if (!member(key, Scanned(kind, text_.substr(value_start, at_ - value_start)))) return false;
      space();
      if (take('}')) return end();
      if (!take(',')) return false;
      space();
    }
  }

 private:
  void start() {
    // A byte order mark may open the text, as the tree parser allows.
    if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
    space();
  }

  bool end() {
    space();
    return at_ == text_.size();
  }

  void space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }

  bool take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  bool word(std::string_view w) {
    if (text_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }

  // `depth` counts the containers this value lies in; the object being scanned is the first.
  bool value(std::size_t depth, Kind& kind) {
    if (at_ >= text_.size()) return false;
    switch (text_[at_]) {
      case '{': kind = Kind::Object; return container(depth + 1, '}');
      case '[': kind = Kind::Array; return container(depth + 1, ']');
      case '"': kind = Kind::String; return string();
      case 't': kind = Kind::Boolean; return word("true");
      case 'f': kind = Kind::Boolean; return word("false");
      case 'n': kind = Kind::Null; return word("null");
      default: return number(kind);
    }
  }

  bool container(std::size_t depth, char close) {
    if (depth > max_depth_) return false;
    ++at_;
    space();
    if (take(close)) return true;
    for (;;) {
      if (close == '}') {
        if (!string()) return false;
        space();
        if (!take(':')) return false;
        space();
      }
      Kind kind = Kind::Null;
      if (!value(depth, kind)) return false;
      space();
      if (take(close)) return true;
      if (!take(',')) return false;
      space();
    }
  }

  bool number(Kind& kind) {
    kind = Kind::Integer;
    const std::size_t first = at_;
    take('-');
    auto digits = [&] {
      const std::size_t start = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      return at_ - start;
    };
    if (take('0')) {
      // no digit may follow a leading zero
    } else if (digits() == 0) {
      return false;
    }
    if (take('.')) {
      kind = Kind::Float;
      if (digits() == 0) return false;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      kind = Kind::Float;
      ++at_;
      if (!take('+')) take('-');
      if (digits() == 0) return false;
    }
    return within_double(text_.substr(first, at_ - first));
  }

  // A string: no raw control character, only JSON's escapes (a \u escape of a surrogate only
  // as a pair), and valid UTF-8.
  bool string() {
    if (!take('"')) return false;
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape()) return false;
        continue;
      }
      if (c < 0x80) {
        ++at_;
        continue;
      }
      if (!utf8_sequence()) return false;
    }
    return false;
  }

  bool escape() {
    if (at_ + 1 >= text_.size()) return false;
    const char e = text_[at_ + 1];
    if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
        e == 't') {
      at_ += 2;
      return true;
    }
    if (e != 'u') return false;
    const int unit = hex4(text_, at_ + 2);
    if (unit < 0) return false;
    at_ += 6;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low surrogate alone
    if (unit < 0xD800 || unit > 0xDBFF) return true;
    if (text_.substr(at_, 2) != "\\u") return false;  // a high surrogate needs its low one
    const int low = hex4(text_, at_ + 2);
    if (low < 0xDC00 || low > 0xDFFF) return false;
    at_ += 6;
    return true;
  }

  // One multi-byte UTF-8 sequence: no overlong form, no surrogate, nothing past U+10FFFF.
  bool utf8_sequence() {
    const int length = qm::utf8::sequence_at(text_.substr(at_));
    if (length < 0) return false;
    at_ += static_cast<std::size_t>(length);
    return true;
  }

  std::string_view text_;
  std::size_t max_depth_;
  std::size_t at_ = 0;
};

}  // namespace

std::size_t Scanned::decode_escape(std::string_view text, char* out) {
  const char e = text[1];
  auto one = [&](char c) {
    out[0] = c;
    return (std::size_t{1} << 4) | 2;
  };
  switch (e) {
    case 'b': return one('\b');
    case 'f': return one('\f');
    case 'n': return one('\n');
    case 'r': return one('\r');
    case 't': return one('\t');
    case 'u': break;
    default: return one(e);  // " \ /
  }
  std::uint32_t code = static_cast<std::uint32_t>(hex4(text, 2));
  std::size_t read = 6;
  if (code >= 0xD800 && code <= 0xDBFF) {
    code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<std::uint32_t>(hex4(text, 8)) - 0xDC00);
    read = 12;
  }
  std::size_t written = 0;
  if (code < 0x80) {
    out[written++] = static_cast<char>(code);
  } else if (code < 0x800) {
    out[written++] = static_cast<char>(0xC0 | (code >> 6));
    out[written++] = static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out[written++] = static_cast<char>(0xE0 | (code >> 12));
    out[written++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out[written++] = static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out[written++] = static_cast<char>(0xF0 | (code >> 18));
    out[written++] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out[written++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out[written++] = static_cast<char>(0x80 | (code & 0x3F));
  }
  return (written << 4) | read;
}

bool scan_object(std::string_view text,
                 const std::function<bool(std::string_view, const Scanned&)>& member,
                 const ParseOptions& options) {
  return Scanner(text, options.max_depth).object(member);
}

bool scan_array(std::string_view text,
                const std::function<bool(std::size_t, const Scanned&)>& element,
                const ParseOptions& options) {
  return Scanner(text, options.max_depth).array(element);
}

}  // namespace qm::json
