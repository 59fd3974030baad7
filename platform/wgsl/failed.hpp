#pragma once
// How the front end's stages report a failure. A stage records its diagnostic once, where it
// finds the fault, and every step on the way out returns "failed" as a value: false, a null
// pointer or an empty optional, whichever the step returns. A text that breaks a rule is an
// expected outcome of outside input, not an exceptional one.

#include <concepts>
#include <optional>

namespace qm_wgsl {

// Converts to bool (exactly: never to a number through it), to any pointer and to any optional.
// An optional of a pointer would take the null pointer as its value, so no step returns one.
struct Failed {
  template <class B>
  requires std::same_as<B, bool>
  constexpr operator B() const { return false; }
  template <class T>
  constexpr operator T*() const {
    return nullptr;
  }
  template <class T>
  constexpr operator std::optional<T>() const {
    return std::nullopt;
  }
};

}  // namespace qm_wgsl

// Returns "failed" from the enclosing step when `step` (a bool, pointer or optional) failed.
#define QM_WGSL_TRY(step)                    \
  do {                                       \
    if (!(step)) return ::qm_wgsl::Failed{}; \
  } while (0)
