/*
 * Rethrows the exception in flight and catches it by type to get its text: what() for
 * std::exception, or a thrown std::string or C string; empty or null text and other exceptions
 * give "no message".
 */
#include "base/panic.hpp"

#include <string_view>

namespace qm {

std::string current_exception_message() {
  constexpr std::string_view none = "no message";
  try {
    throw;
  } catch (const std::exception& e) {
    const char* what = e.what();
    return what != nullptr && *what != '\0' ? std::string(what) : std::string(none);
  } catch (const std::string& s) {
    return s.empty() ? std::string(none) : s;
  } catch (const char* s) {
    return s != nullptr && *s != '\0' ? std::string(s) : std::string(none);
  } catch (...) {
    return std::string(none);
  }
}

}  // namespace qm
