/*
 * Renders an Error chain as one line, joining each level's text with ": ".
 */
#include "base/error.hpp"

namespace qm {

std::string Error::to_string() const {
  std::string out = text_;
  for (const Error* e = cause(); e != nullptr; e = e->cause()) {
    out += ": ";
    out += e->text_;
  }
  return out;
}

}  // namespace qm
