#pragma once
// Diagnostics of the WGSL compiler: a headline, the source range it points at, and notes.
// Rendered as plain text with the source labelled "wgsl", line numbers and carets.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm_wgsl {

// A byte range [begin, end) of the source text.
struct Span {
  uint32_t begin = 0;
  uint32_t end = 0;
};

struct Note {
  std::string message;
  // Empty (begin == end == 0 and has_span false) when the note points at nothing.
  Span span{};
  bool has_span = false;
};

struct Diagnostic {
  std::string message;  // lower case, one sentence, no final period
  Span span{};
  std::string label;  // printed beside the carets; may be empty
  std::vector<Note> notes;
};

// A note pointing at `span`.
inline Note note_at(Span span, std::string message) {
  return Note{.message = std::move(message), .span = span, .has_span = true};
}

inline Diagnostic make_diagnostic(Span span, std::string message, std::string label = {},
                                  std::vector<Note> notes = {}) {
  Diagnostic d;
  d.message = std::move(message);
  d.span = span;
  d.label = std::move(label);
  d.notes = std::move(notes);
  return d;
}

// The whole diagnostic as plain text: "error: ...", the "--> wgsl:line:column" locator, the
// numbered source lines under carets, then "= note: ..." lines (each with its own excerpt
// when it has a span).
std::string render(const Diagnostic& diagnostic, std::string_view source);

// 1-based line and column (in bytes) of a byte offset.
struct LineColumn {
  uint32_t line = 1;
  uint32_t column = 1;
};
LineColumn line_column(std::string_view source, uint32_t offset);

}  // namespace qm_wgsl
