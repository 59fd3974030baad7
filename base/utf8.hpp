#pragma once
// Checking UTF-8 one sequence at a time, for text that arrives from outside.

#include <string>
#include <string_view>

namespace qm::utf8 {

// The length of the valid UTF-8 sequence at the start of `bytes` (1 to 4), or, when none starts
// there, minus the number of bytes that form the invalid one (at least 1). No overlong form, no
// surrogate and nothing past U+10FFFF is valid.
int sequence_at(std::string_view bytes);

// Outside text (a path, a name, a server's message) made safe to show on a terminal or in the
// window: each control character, U+0000 to U+001F and U+007F to U+009F, is written as
// `\u{1b}`, and each byte of an ill-formed sequence as `\x9b`; everything else is unchanged.
// Escaping escaped text changes nothing, so a text may pass through several layers that do it.
// With `keep_line_feeds`, line feeds stay: for a message of several lines of our own (a usage
// text) whose quoted parts were escaped where they were quoted.
std::string escape_controls(std::string_view text, bool keep_line_feeds = false);
// The same, appended to `out`.
void append_escaped(std::string& out, std::string_view text, bool keep_line_feeds = false);

}  // namespace qm::utf8
