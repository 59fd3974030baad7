#include "platform/wgsl/lexer.hpp"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

namespace qm_wgsl {

namespace {

bool is_ident_start(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool is_ident_char(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Longest first, so that "<<=" wins over "<<" and "<".
constexpr std::array<std::string_view, 41> kPuncts = {
    "<<=", ">>=", "->", "&&", "||", "==", "!=", "<=", ">=", "<<", ">>", "++", "--", "+=",
    "-=",  "*=",  "/=", "%=", "&=", "|=", "^=", "&",  "|",  "^",  "~",  "!",  "<",  ">",
    "=",   "+",   "-",  "*",  "/",  "%",  "(",  ")",  "{",  "}",  "[",  "]",  ",",
};
constexpr std::array<std::string_view, 5> kMorePuncts = {".", ";", ":", "@", "_"};

Diagnostic error_at(uint32_t begin, uint32_t end, std::string message) {
  return make_diagnostic({begin, end}, std::move(message));
}

}  // namespace

LexResult lex(std::string_view s) {
  LexResult out;
  size_t i = 0;
  const size_t n = s.size();
  if (n > UINT32_MAX / 2) {
    out.error = error_at(0, 0, "source text is too large");
    return out;
  }
  auto fail = [&](size_t b, size_t e, std::string m) {
    out.error = error_at(static_cast<uint32_t>(b), static_cast<uint32_t>(e), std::move(m));
    return out;
  };
  while (true) {
    // Blankspace and comments.
    while (i < n) {
      const char c = s[i];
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
    if (i >= n) break;
    const size_t start = i;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    Token t;
    if (is_ident_start(c) && !(c == '_' && (i + 1 >= n || !is_ident_char(s[i + 1])))) {
      while (i < n && is_ident_char(static_cast<unsigned char>(s[i]))) ++i;
      t.kind = Tok::Ident;
      if (s.substr(start, 2) == "__")
        return fail(start, i, "identifiers must not start with two underscores");
    } else if (is_digit(static_cast<char>(c)) || (c == '.' && i + 1 < n && is_digit(s[i + 1]))) {
      // Numeric literal: hex or decimal, integer or float.
      if (c == '0' && i + 1 < n && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        i += 2;
        const size_t digits = i;
        while (i < n && is_hex(s[i])) ++i;
        bool is_float = false;
        if (i < n && s[i] == '.') {
          is_float = true;
          ++i;
          while (i < n && is_hex(s[i])) ++i;
        }
        if (i < n && (s[i] == 'p' || s[i] == 'P')) {
          is_float = true;
          ++i;
          if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
          if (i >= n || !is_digit(s[i]))
            return fail(start, i, "malformed hexadecimal float literal");
          while (i < n && is_digit(s[i])) ++i;
        }
        if (i == digits) return fail(start, i, "malformed hexadecimal literal");
        if (is_float) {
          const std::string text(s.substr(start, i - start));
          t.kind = Tok::Float;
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
            const uint64_t dv = is_digit(d) ? d - '0' : (std::tolower(d) - 'a' + 10);
            if (v > (UINT64_MAX >> 4)) return fail(start, i, "integer literal is too large");
            v = (v << 4) | dv;
          }
          t.int_value = v;
          if (i < n && (s[i] == 'i' || s[i] == 'u')) t.suffix = s[i++];
        }
      } else {
        while (i < n && is_digit(s[i])) ++i;
        const size_t int_end = i;
        bool is_float = false;
        if (i < n && s[i] == '.') {
          is_float = true;
          ++i;
          while (i < n && is_digit(s[i])) ++i;
        }
        if (i < n && (s[i] == 'e' || s[i] == 'E')) {
          size_t k = i + 1;
          if (k < n && (s[k] == '+' || s[k] == '-')) ++k;
          if (k < n && is_digit(s[k])) {
            is_float = true;
            i = k;
            while (i < n && is_digit(s[i])) ++i;
          }
        }
        if (!is_float && i < n && (s[i] == 'f' || s[i] == 'h')) is_float = true;
        if (is_float) {
          if (int_end - start > 1 && s[start] == '0' &&
              !(int_end < n && (s[int_end] == '.' || s[int_end] == 'e' || s[int_end] == 'E')))
            return fail(start, i + 1, "decimal literals must not have leading zeros");
          const std::string text(s.substr(start, i - start));
          t.kind = Tok::Float;
          errno = 0;
          t.float_value = std::strtod(text.c_str(), nullptr);
          if (i < n && (s[i] == 'f' || s[i] == 'h')) t.suffix = s[i++];
        } else {
          if (int_end - start > 1 && s[start] == '0')
            return fail(start, int_end, "decimal literals must not have leading zeros");
          t.kind = Tok::Int;
          uint64_t v = 0;
          for (size_t k = start; k < int_end; ++k) {
            const uint64_t d = static_cast<uint64_t>(s[k] - '0');
            if (v > (UINT64_MAX - d) / 10)
              return fail(start, int_end, "integer literal is too large");
            v = v * 10 + d;
          }
          t.int_value = v;
          if (i < n && (s[i] == 'i' || s[i] == 'u')) t.suffix = s[i++];
        }
      }
      if (i < n && is_ident_char(static_cast<unsigned char>(s[i])))
        return fail(start, i + 1, "malformed numeric literal");
      if (t.suffix == 'h') return fail(start, i, "f16 literals are not supported");
    } else {
      t.kind = Tok::Punct;
      bool found = false;
      for (std::string_view p : kPuncts) {
        if (p[0] == s[i] && s.substr(i, p.size()) == p) {
          i += p.size();
          found = true;
          break;
        }
      }
      if (!found) {
        for (std::string_view p : kMorePuncts) {
          if (s.substr(i, 1) == p) {
            i += 1;
            found = true;
            break;
          }
        }
      }
      if (!found) return fail(start, start + 1, "invalid character");
    }
    t.text = s.substr(start, i - start);
    t.span = {static_cast<uint32_t>(start), static_cast<uint32_t>(i)};
    out.tokens.push_back(t);
  }
  Token end;
  end.span = {static_cast<uint32_t>(n), static_cast<uint32_t>(n)};
  out.tokens.push_back(end);
  return out;
}

}  // namespace qm_wgsl
