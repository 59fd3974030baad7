#pragma once
// Tokens of WGSL text (W3C WGSL, "Lexical structure"). Comments and blankspace are dropped.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/wgsl/diagnostic.hpp"

namespace qm_wgsl {

enum class Tok : uint8_t {
  End,
  Ident,
  Int,    // integer literal; `suffix` is 0, 'i' or 'u'
  Float,  // floating-point literal; `suffix` is 0 or 'f'
  Punct,  // operators and punctuation, spelled by `text`
};

// What an identifier token is: a name, a keyword, or a word reserved for future use.
enum class Word : uint8_t { Name, Keyword, Reserved };

// Laid out without padding: a text becomes about one token every three bytes.
struct Token {
  std::string_view text;
  Span span{};
  // Literal values (the integer is exact; over 64 bits is a lexing error).
  uint64_t int_value = 0;
  double float_value = 0.0;
  Tok kind = Tok::End;
  Word word = Word::Name;  // for Ident
  char suffix = 0;         // Int: 0, 'i' or 'u'; Float: 0 or 'f'
};

// Splits `source` into tokens ending with one End token, or gives the first lexical error.
struct LexResult {
  std::vector<Token> tokens;
  std::optional<Diagnostic> error;
};
LexResult lex(std::string_view source);

}  // namespace qm_wgsl
