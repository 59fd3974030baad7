#pragma once
// Catching an abrupt failure (an escaping exception) where a thread's body or a task runs, so
// that no exception ever crosses a thread's edge.

#include <exception>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace qm {

// An abrupt failure caught at a thread's or task's edge. `message` is the failure's own text,
// or "no message" when it carries none.
struct Panic {
  std::string message;
  std::string to_string() const { return message; }
};

// The text of the exception in flight (call only inside a catch block).
std::string current_exception_message();

// Runs `f`, turning anything it throws into a Panic.
template <class F>
auto catch_panic(F&& f) -> std::expected<std::invoke_result_t<F>, Panic> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      std::forward<F>(f)();
      return {};
    } else {
      return std::forward<F>(f)();
    }
  } catch (...) {
    return std::unexpected(Panic{current_exception_message()});
  }
}

}  // namespace qm
