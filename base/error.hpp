#pragma once
// Failures as values.
//
// Each library keeps an error type of its own whose variants carry their context and render
// as one line of text (a `to_string()` member). When an error crosses into another library it
// is wrapped with a context phrase, verb and object ("reading /data/manifest.json"), giving
// an `Error` whose chain of causes prints as "context: cause: cause". The library error a level
// was made from stays with it, so a caller can still ask what kind of failure it was
// (`find<E>()`) after any number of wraps.

#include <concepts>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace qm {

// Anything that renders itself as one line of text.
template <class E>
concept Describable = requires(const E& e) {
  { e.to_string() } -> std::convertible_to<std::string>;
};

// One failure and, optionally, the failure that caused it.
class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  template <Describable E>
  requires(!std::same_as<std::remove_cvref_t<E>, Error>) explicit Error(const E& e)
      : text_(e.to_string()),
        detail_(std::make_shared<const std::remove_cvref_t<E>>(e)),
        detail_type_(&typeid(std::remove_cvref_t<E>)) {}

  // Wraps `cause` under a context phrase.
  Error(std::string context, Error cause)
      : text_(std::move(context)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // This level's text, without the causes.
  const std::string& text() const { return text_; }
  // The next error of the chain, or null at its end.
  const Error* cause() const { return cause_.get(); }
  // The whole chain, each level joined to the next by ": ".
  std::string to_string() const;

  // The library error this level was made from, when it was an E; else null.
  template <class E>
  const E* as() const {
    return detail_type_ != nullptr && *detail_type_ == typeid(E)
               ? static_cast<const E*>(detail_.get())
               : nullptr;
  }
  // The outermost level of the chain made from an E, or null.
  template <class E>
  const E* find() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (const E* d = e->as<E>()) return d;
    }
    return nullptr;
  }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const void> detail_;
  const std::type_info* detail_type_ = nullptr;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}

// Wraps whatever error `e` is (an `Error` or a library's own describable error) under a context.
template <class E>
Error wrap(std::string context, E&& e) {
  if constexpr (std::same_as<std::remove_cvref_t<E>, Error>) {
    return Error(std::move(context), std::forward<E>(e));
  } else {
    return Error(std::move(context), Error(e));
  }
}

// Gives `r` with its error, if any, wrapped under `context`.
template <class T, class E>
Result<T> with_context(std::expected<T, E>&& r, std::string context) {
  if (r) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(r).value();
    }
  }
  return std::unexpected(wrap(std::move(context), std::move(r).error()));
}

}  // namespace qm

// QM_TRY(expr): evaluates an std::expected; on failure returns its error from the enclosing
// function (converted to that function's error type), otherwise yields the value.
#define QM_TRY(expr)                                             \
  ({                                                             \
    auto qm_try_result_ = (expr);                                \
    if (!qm_try_result_) {                                       \
      return std::unexpected(std::move(qm_try_result_).error()); \
    }                                                            \
    std::move(qm_try_result_).value();                           \
  })
