#pragma once
// Internal assertions: a state our own code cannot reach unless it has a bug.
//
//   QM_ASSERT(parent < nodes.size(), "the open parent {} is not in the tree", parent);
//
// A failed assertion logs the file, the line, the condition and the message, writes the same
// to standard error, and aborts; tests check it with a death test. Bad outside input (a file,
// a reply, a user's text) is never asserted on: it is an error value.

#include <string_view>

#include <fmt/format.h>

namespace qm {

// Reports a failed assertion and aborts.
[[noreturn]] void assertion_failed(const char* file, int line, const char* condition,
                                   std::string_view message) noexcept;

}  // namespace qm

// QM_ASSERT(condition, format, args...): the message is a fmt format string and its
// arguments, formatted only when the condition fails.
#define QM_ASSERT(condition, ...)                                                         \
  do {                                                                                    \
    if (!(condition)) [[unlikely]] {                                                      \
      ::qm::assertion_failed(__FILE__, __LINE__, #condition, ::fmt::format(__VA_ARGS__)); \
    }                                                                                     \
  } while (0)
