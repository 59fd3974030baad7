#pragma once
// Checking UTF-8 one sequence at a time, for text that arrives from outside.

#include <string_view>

namespace qm::utf8 {

// The length of the valid UTF-8 sequence at the start of `bytes` (1 to 4), or, when none starts
// there, minus the number of bytes that form the invalid one (at least 1). No overlong form, no
// surrogate and nothing past U+10FFFF is valid.
int sequence_at(std::string_view bytes);

}  // namespace qm::utf8
