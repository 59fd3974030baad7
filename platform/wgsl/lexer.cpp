/*
 * Turns WGSL source bytes into a vector of tokens in one forward pass and stops at the first
 * lexical error. lex skips blankspace and nested block comments, then chooses the token class from
 * the first byte. Identifiers are classed as names, keywords or reserved words through a static
 * open-addressed hash table. Numeric literals get their integer or double value and suffix at this
 * stage, and decimal floats go through decimal_float's fast path or the library parsers. Every
 * other byte must start one of punct_length's operators. Each token's text is a view into the
 * caller's source, so the source must outlive the tokens.
 */
#include "platform/wgsl/lexer.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

namespace qm_wgsl {

namespace {

// ASCII letters only. Bytes of 0x80 and above are admitted by the identifier tests below, not
// here.
bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Any byte of 0x80 or above counts as an identifier byte, so UTF-8 encoded non-ASCII names pass
// through whole without being decoded or checked.
bool is_ident_start(unsigned char c) { return is_alpha(c) || c == '_' || c >= 0x80; }
bool is_ident_char(unsigned char c) {
  return is_alpha(c) || is_digit(static_cast<char>(c)) || c == '_' || c >= 0x80;
}
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The length of the punctuation token at the start of `s` (longest match: "<<=" before "<<"
// and "<"), or 0 when none starts there.
size_t punct_length(std::string_view s) {
  // lex only calls this with i < n, so `s` is never empty. At the last byte `d` is '\0', so every
  // two-byte test fails there.
  const char c = s[0];
  const char d = s.size() > 1 ? s[1] : '\0';
  switch (c) {
    case '<':
    case '>':
      // "<<=" gives 3, "<<" 2, "<=" 2 and "<" 1, and '>' works the same way. A '>>' or '>=' that
      // closes a template list is split later by the parser's expect.
      if (d == c) return s.size() > 2 && s[2] == '=' ? 3 : 2;  // << <<= >> >>=
      return d == '=' ? 2 : 1;
    case '-': return d == '>' || d == '-' || d == '=' ? 2 : 1;  // -> -- -=
    case '+': return d == '+' || d == '=' ? 2 : 1;
    case '&':
    case '|': return d == c || d == '=' ? 2 : 1;  // && &= || |=
    case '=':
    case '!':
    case '*':
    case '/':
    case '%':
    case '^': return d == '=' ? 2 : 1;
    case '~':
    case '(':
    case ')':
    case '{':
    case '}':
    case '[':
    case ']':
    case ',':
    case '.':
    case ';':
    case ':':
    case '@':
    // A lone '_' is a token of its own, the phony assignment target. lex sends '_' here only when
    // no identifier byte follows it.
    case '_': return 1;
    default: return 0;
  }
}

// WGSL "Keyword summary".
constexpr std::string_view kKeywords[] = {
    "alias",   "break",      "case",    "const", "const_assert", "continue", "continuing",
    "default", "diagnostic", "discard", "else",  "enable",       "false",    "fn",
    "for",     "if",         "let",     "loop",  "override",     "requires", "return",
    "struct",  "switch",     "true",    "var",   "while"};
// Reserved for future use (W3C WGSL, "Reserved words"); never identifiers.
constexpr std::string_view kReserved[] = {"NULL",
                                          "Self",
                                          "abstract",
                                          "active",
                                          "alignas",
                                          "alignof",
                                          "as",
                                          "asm",
                                          "asm_fragment",
                                          "async",
                                          "attribute",
                                          "auto",
                                          "await",
                                          "become",
                                          "cast",
                                          "catch",
                                          "class",
                                          "co_await",
                                          "co_return",
                                          "co_yield",
                                          "coherent",
                                          "column_major",
                                          "common",
                                          "compile",
                                          "compile_fragment",
                                          "concept",
                                          "const_cast",
                                          "consteval",
                                          "constexpr",
                                          "constinit",
                                          "crate",
                                          "debugger",
                                          "decltype",
                                          "delete",
                                          "demote",
                                          "demote_to_helper",
                                          "do",
                                          "dynamic_cast",
                                          "enum",
                                          "explicit",
                                          "export",
                                          "extends",
                                          "extern",
                                          "external",
                                          "fallthrough",
                                          "filter",
                                          "final",
                                          "finally",
                                          "friend",
                                          "from",
                                          "fxgroup",
                                          "get",
                                          "goto",
                                          "groupshared",
                                          "highp",
                                          "impl",
                                          "implements",
                                          "import",
                                          "inline",
                                          "instanceof",
                                          "interface",
                                          "layout",
                                          "lowp",
                                          "macro",
                                          "macro_rules",
                                          "match",
                                          "mediump",
                                          "meta",
                                          "mod",
                                          "module",
                                          "move",
                                          "mut",
                                          "mutable",
                                          "namespace",
                                          "new",
                                          "nil",
                                          "noexcept",
                                          "noinline",
                                          "nointerpolation",
                                          "non_coherent",
                                          "noncoherent",
                                          "noperspective",
                                          "null",
                                          "nullptr",
                                          "of",
                                          "operator",
                                          "package",
                                          "packoffset",
                                          "partition",
                                          "pass",
                                          "patch",
                                          "pixelfragment",
                                          "precise",
                                          "precision",
                                          "premerge",
                                          "priv",
                                          "protected",
                                          "pub",
                                          "public",
                                          "readonly",
                                          "ref",
                                          "regardless",
                                          "register",
                                          "reinterpret_cast",
                                          "require",
                                          "resource",
                                          "restrict",
                                          "self",
                                          "set",
                                          "shared",
                                          "sizeof",
                                          "smooth",
                                          "snorm",
                                          "static",
                                          "static_assert",
                                          "static_cast",
                                          "std",
                                          "subroutine",
                                          "super",
                                          "target",
                                          "template",
                                          "this",
                                          "thread_local",
                                          "throw",
                                          "trait",
                                          "try",
                                          "type",
                                          "typedef",
                                          "typeid",
                                          "typename",
                                          "typeof",
                                          "union",
                                          "unless",
                                          "unorm",
                                          "unsafe",
                                          "unsized",
                                          "use",
                                          "using",
                                          "varying",
                                          "virtual",
                                          "volatile",
                                          "wgsl",
                                          "where",
                                          "with",
                                          "writeonly",
                                          "yield"};

// Every identifier is looked up, so the words sit in an open-addressed table hashed with
// FNV-1a: a few instructions a lookup, where a general hash set costs several times that.
class WordTable {
 public:
  // Fills the table once. Lookups afterwards only read it.
  WordTable() {
    for (std::string_view w : kKeywords) add(w, Word::Keyword);
    for (std::string_view w : kReserved) add(w, Word::Reserved);
  }
  // Probes linearly from the word's hash until it finds the word or an empty slot. An empty slot
  // means the text is in neither list, so it is an ordinary name. The loop ends because the table
  // is never more than half full.
  Word find(std::string_view s) const {
    for (uint32_t i = hash(s);; ++i) {
      // The index wraps through kMask, so probing past slot 511 continues at slot 0. Unsigned
      // overflow of `i` wraps the same way.
      const Slot& slot = slots_[i & kMask];
      if (slot.word.empty()) return Word::Name;
      if (slot.word == s) return slot.kind;
    }
  }

 private:
  // The static_assert below keeps the word count under 256, so at least half the slots stay empty
  // and every probe sequence reaches one.
  static constexpr uint32_t kSize = 512;  // a power of two, over twice the words
  static constexpr uint32_t kMask = kSize - 1;
  struct Slot {
    std::string_view word;
    Word kind = Word::Name;
  };
  // FNV-1a over the bytes, using its 32-bit offset basis and prime. Only the low nine bits survive
  // the mask.
  static uint32_t hash(std::string_view s) {
    uint32_t h = 2166136261u;
    for (unsigned char c : s) h = (h ^ c) * 16777619u;
    return h;
  }
  // Linear probing in the same order as find, so each word is found along the path it was stored
  // on.
  void add(std::string_view w, Word kind) {
    uint32_t i = hash(w);
    while (!slots_[i & kMask].word.empty()) ++i;
    slots_[i & kMask] = {w, kind};
  }
  std::array<Slot, kSize> slots_{};
};
// Under 256 words keeps the 512 slots at most half full, which find's loop needs in order to end.
static_assert(std::size(kKeywords) + std::size(kReserved) < 256);

// Keywords and reserved words never name anything; the parser reads the class from the token.
Word word_of(std::string_view s) {
  // Built on first use. C++ runs the initialization of a function-local static once, even with
  // concurrent callers.
  static const WordTable table;
  return table.find(s);
}

// A decimal floating-point literal's value, rounded to nearest; past the range of double it is
// infinite (and later refused), below it zero, as strtod gives.
double decimal_float(std::string_view text) {
  // Most literals have few digits: the digits as an integer and a power of ten are then both
  // exact doubles, and one division or multiplication rounds correctly (Clinger's fast path).
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                       1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  // `digits` collects at most 15 digits, so it stays below 10^15 and converts to a double exactly,
  // because doubles hold every integer up to 2^53.
  uint64_t digits = 0;
  int exponent = 0, count = 0;
  size_t i = 0;
  bool point = false;
  // For "1.5e3": digits becomes 15, count 2, and exponent -1 from the digit after the point. The
  // loop stops at 'e' with i = 3.
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && !point) {
      point = true;
    } else if (c >= '0' && c <= '9') {
      // A sixteenth digit leaves the fast path. count then exceeds 15 and the library parsers read
      // the whole text.
      if (++count > 15) break;
      digits = digits * 10 + static_cast<uint64_t>(c - '0');
      if (point) --exponent;
    } else {
      break;
    }
  }
  // The exponent counts only if its digits run to the end of the text. The cap on `e` stops the
  // loop early for a longer exponent, which leaves k short of the end and `i` unchanged, sending
  // the text to from_chars. For "1.5e3", e = 3, exponent becomes 2 and i reaches the end.
  if (count <= 15 && i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t k = i + 1;
    const bool negative = k < text.size() && text[k] == '-';
    if (k < text.size() && (text[k] == '-' || text[k] == '+')) ++k;
    int e = 0;
    for (; k < text.size() && text[k] >= '0' && text[k] <= '9' && e < 1000; ++k)
      e = e * 10 + (text[k] - '0');
    if (k == text.size()) {
      exponent += negative ? -e : e;
      i = k;
    }
  }
  // Both operands are exact doubles, so one operation gives the correctly rounded result. "1.5e3"
  // gives 15 * 1e2 = 1500, and "0.1" gives 1 / 1e1.
  if (count <= 15 && i == text.size() && exponent >= -22 && exponent <= 22) {
    const double m = static_cast<double>(digits);
    return exponent < 0 ? m / kPowers[-exponent] : m * kPowers[exponent];
  }
  // When the value is out of range, from_chars reports an error and leaves `value` unchanged.
  // strtod then gives the infinity or the zero described above.
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc() && end == text.data() + text.size()) return value;
  // strtod needs a NUL-terminated string and a view does not end in one, so it reads a copy.
  const std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

Diagnostic error_at(uint32_t begin, uint32_t end, std::string message) {
  return make_diagnostic({begin, end}, std::move(message));
}

}  // namespace

// Reads one token per outer iteration. On error, `out.error` holds the diagnostic and `out.tokens`
// holds the tokens read so far, with no End token.
LexResult lex(std::string_view s) {
  LexResult out;
  size_t i = 0;
  const size_t n = s.size();
  // Spans store 32-bit byte offsets, so every position up to n must fit. The bound allows half of
  // that range.
  if (n > UINT32_MAX / 2) {
    out.error = error_at(0, 0, "source text is too large");
    return out;
  }
  // Shaders run at two to five bytes a token: one allocation, never a copy.
  out.tokens.reserve(n / 2 + 16);
  // Returns a copy of `out` that carries the diagnostic. The offsets fit in 32 bits because of the
  // size check above.
  auto fail = [&](size_t b, size_t e, std::string m) {
    out.error = error_at(static_cast<uint32_t>(b), static_cast<uint32_t>(e), std::move(m));
    return out;
  };
  while (true) {
    // Blankspace and comments.
    while (i < n) {
      const char c = s[i];
      // Only these six ASCII bytes count as blankspace.
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        ++i;
      } else if (c == '/' && i + 1 < n && s[i + 1] == '/') {
        while (i < n && s[i] != '\n') ++i;
      } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
        const size_t start = i;
        int depth = 0;
        do {
          if (i + 1 < n && s[i] == '/' && s[i + 1] == '*') {
            ++depth;
            i += 2;
          } else if (i + 1 < n && s[i] == '*' && s[i + 1] == '/') {
            --depth;
            i += 2;
          } else {
            ++i;
          }
        } while (depth > 0 && i < n);
        if (depth > 0) return fail(start, start + 2, "unterminated block comment");
      } else {
        break;
      }
    }
    // Only blankspace or comments were left, so the End token is appended below.
    if (i >= n) break;
    const size_t start = i;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    Token t;
    // A '_' starts an identifier only when an identifier byte follows it. "_" on its own, or
    // before any other byte, goes to the punctuation branch.
    if (is_ident_start(c) && !(c == '_' && (i + 1 >= n || !is_ident_char(s[i + 1])))) {
      while (i < n && is_ident_char(static_cast<unsigned char>(s[i]))) ++i;
      t.kind = Tok::Ident;
      // "__x" fails here, while "_x" is accepted.
      if (s.substr(start, 2) == "__")
        return fail(start, i, "identifiers must not start with two underscores");
      // The kind stays Ident for every spelling. `word` records whether it is a plain name, a
      // keyword or a reserved word.
      t.word = word_of(s.substr(start, i - start));
    } else if (is_digit(static_cast<char>(c)) || (c == '.' && i + 1 < n && is_digit(s[i + 1]))) {
      // Numeric literal: hex or decimal, integer or float.
      if (c == '0' && i + 1 < n && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        // Skips "0x". `digits` marks the first digit position, so an empty literal can be
        // detected.
        i += 2;
        const size_t digits = i;
        while (i < n && is_hex(s[i])) ++i;
        bool is_float = false;
        // A hex float may have digits on both sides of the point, e.g. "0x1.8p1".
        if (i < n && s[i] == '.') {
          is_float = true;
          ++i;
          while (i < n && is_hex(s[i])) ++i;
        }
        // The binary exponent needs at least one decimal digit after an optional sign, so "0x1p"
        // and "0x1p+" fail.
        if (i < n && (s[i] == 'p' || s[i] == 'P')) {
          is_float = true;
          ++i;
          if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
          if (i >= n || !is_digit(s[i]))
            return fail(start, i, "malformed hexadecimal float literal");
          while (i < n && is_digit(s[i])) ++i;
        }
        // Catches a bare "0x".
        if (i == digits) return fail(start, i, "malformed hexadecimal literal");
        if (is_float) {
          const std::string text(s.substr(start, i - start));
          t.kind = Tok::Float;
          // strtod reads C hexadecimal float notation, so "0x1.8p1" gives 3.0. Because 'f' is a
          // hex digit, "0x1.8f" takes the 'f' into the mantissa, and a suffix can only follow a
          // 'p' exponent, as in "0x1p4f".
          t.float_value = std::strtod(text.c_str(), nullptr);
          if (i < n && s[i] == 'f')
            t.suffix = s[i++];
          else if (i < n && s[i] == 'h')
            t.suffix = s[i++];
        } else {
          t.kind = Tok::Int;
          uint64_t v = 0;
          for (size_t k = digits; k < i; ++k) {
            const char d = s[k];
            // The value of one hex digit, 0 to 15.
            const uint64_t dv = is_digit(d) ? d - '0' : (std::tolower(d) - 'a' + 10);
            // Shifting in four more bits would lose set bits once v exceeds 2^60 - 1. Seventeen
            // significant hex digits therefore fail, while leading zeros do not count.
            if (v > (UINT64_MAX >> 4)) return fail(start, i, "integer literal is too large");
            v = (v << 4) | dv;
          }
          t.int_value = v;
          // Only the suffix letter is recorded. The value is kept as a full 64-bit number.
          if (i < n && (s[i] == 'i' || s[i] == 'u')) t.suffix = s[i++];
        }
      } else {
        while (i < n && is_digit(s[i])) ++i;
        // The end of the leading integer digits, used by both leading-zero checks.
        const size_t int_end = i;
        bool is_float = false;
        if (i < n && s[i] == '.') {
          is_float = true;
          ++i;
          while (i < n && is_digit(s[i])) ++i;
        }
        // An 'e' makes a float only when digits follow its optional sign. Otherwise `i` stays on
        // the 'e', and the check after the branch refuses "1e" as malformed.
        if (i < n && (s[i] == 'e' || s[i] == 'E')) {
          size_t k = i + 1;
          if (k < n && (s[k] == '+' || s[k] == '-')) ++k;
          if (k < n && is_digit(s[k])) {
            is_float = true;
            i = k;
            while (i < n && is_digit(s[i])) ++i;
          }
        }
        // A bare suffix makes a float, so "1f" is the float 1.0 with suffix 'f'.
        if (!is_float && i < n && (s[i] == 'f' || s[i] == 'h')) is_float = true;
        if (is_float) {
          // A leading zero may come before a point or an exponent ("0.5", "01.5", "00e1"), but not
          // in a float made only by its suffix: "01f" fails while "0f" passes.
          if (int_end - start > 1 && s[start] == '0' &&
              !(int_end < n && (s[int_end] == '.' || s[int_end] == 'e' || s[int_end] == 'E')))
            return fail(start, i + 1, "decimal literals must not have leading zeros");
          t.kind = Tok::Float;
          t.float_value = decimal_float(s.substr(start, i - start));
          // 'h' is taken here and refused after the branch.
          if (i < n && (s[i] == 'f' || s[i] == 'h')) t.suffix = s[i++];
        } else {
          // "0" passes. "07" fails, with the span covering its digits.
          if (int_end - start > 1 && s[start] == '0')
            return fail(start, int_end, "decimal literals must not have leading zeros");
          t.kind = Tok::Int;
          // Example: "18446744073709551615" is the largest value accepted, and ...616 fails at its
          // last digit because v exceeds (UINT64_MAX - 6) / 10.
          uint64_t v = 0;
          for (size_t k = start; k < int_end; ++k) {
            const uint64_t d = static_cast<uint64_t>(s[k] - '0');
            // Tests that v * 10 + d still fits before computing it, so the value never wraps.
            if (v > (UINT64_MAX - d) / 10)
              return fail(start, int_end, "integer literal is too large");
            v = v * 10 + d;
          }
          t.int_value = v;
          if (i < n && (s[i] == 'i' || s[i] == 'u')) t.suffix = s[i++];
        }
      }
      // A literal must not run straight into a name: "12abc", "1u8" and "0x1g" all fail here.
      if (i < n && is_ident_char(static_cast<unsigned char>(s[i])))
        return fail(start, i + 1, "malformed numeric literal");
      // Checked only after the literal is fully read, so a well-formed f16 literal gets this
      // message rather than a malformed-literal one.
      if (t.suffix == 'h') return fail(start, i, "f16 literals are not supported");
    } else {
      t.kind = Tok::Punct;
      // Longest match. A byte outside the table, such as '#' or '$', is an invalid character.
      const size_t length = punct_length(s.substr(i));
      if (length == 0) return fail(start, start + 1, "invalid character");
      i += length;
    }
    // The text includes any suffix. The span is the half-open byte range [start, i).
    t.text = s.substr(start, i - start);
    t.span = {static_cast<uint32_t>(start), static_cast<uint32_t>(i)};
    out.tokens.push_back(t);
  }
  // The End token has empty text and an empty span at the source's length. The parser's peek
  // clamps to it as the last token.
  Token end;
  end.span = {static_cast<uint32_t>(n), static_cast<uint32_t>(n)};
  out.tokens.push_back(end);
  return out;
}

}  // namespace qm_wgsl
