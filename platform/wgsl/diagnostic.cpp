#include "platform/wgsl/diagnostic.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace qm_wgsl {

LineColumn line_column(std::string_view source, uint32_t offset) {
  LineColumn lc;
  const auto end = std::min<size_t>(offset, source.size());
  for (size_t i = 0; i < end; ++i) {
    if (source[i] == '\n') {
      ++lc.line;
      lc.column = 1;
    } else {
      ++lc.column;
    }
  }
  return lc;
}

namespace {

std::string_view line_at(std::string_view source, uint32_t offset, size_t* line_start) {
  size_t at = std::min<size_t>(offset, source.size());
  size_t start = source.rfind('\n', at == 0 ? std::string_view::npos : at - 1);
  start = (at == 0 || start == std::string_view::npos) ? 0 : start + 1;
  if (at > 0 && at <= source.size() && source[at - 1] == '\n' && at == source.size()) start = at;
  size_t end = source.find('\n', start);
  if (end == std::string_view::npos) end = source.size();
  *line_start = start;
  std::string_view line = source.substr(start, end - start);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The excerpt: the line of the span's start with carets under the span (clipped to that line).
void excerpt(std::string& out, std::string_view source, Span span, std::string_view label) {
  const LineColumn lc = line_column(source, span.begin);
  size_t line_start = 0;
  const std::string_view line = line_at(source, span.begin, &line_start);
  const std::string number = std::to_string(lc.line);
  const std::string pad(number.size(), ' ');
  out += fmt::format("{}--> wgsl:{}:{}\n", pad, lc.line, lc.column);
  out += fmt::format("{} |\n", pad);
  std::string shown;
  for (char c : line) shown += c == '\t' ? ' ' : c;
  out += fmt::format("{} | {}\n", number, shown);
  const size_t col = span.begin - line_start;
  size_t width = span.end > span.begin ? span.end - span.begin : 1;
  if (col + width > line.size()) width = line.size() > col ? line.size() - col : 1;
  out += fmt::format("{} | {}{}", pad, std::string(col, ' '), std::string(width, '^'));
  if (!label.empty()) out += fmt::format(" {}", label);
  out += '\n';
}

}  // namespace

std::string render(const Diagnostic& d, std::string_view source) {
  std::string out = fmt::format("error: {}\n", d.message);
  excerpt(out, source, d.span, d.label);
  for (const Note& note : d.notes) {
    out += fmt::format("  = note: {}\n", note.message);
    if (note.has_span) excerpt(out, source, note.span, "");
  }
  return out;
}

}  // namespace qm_wgsl
