#pragma once
// Reading a JSON object (or array) without a tree, for texts that hold credentials (an identity
// service's token reply). `parse` builds a tree and its library keeps copies of every string it
// lexed in buffers of its own; this reader checks the whole text as strictly as `parse` does (RFC
// 8259, UTF-8, the same nesting limit) but copies nothing: a member's string is decoded only when
// the caller asks, straight into the caller's buffer (a wiped one, for a secret).
//
//   SecretText token;
//   bool ok = json::scan_object(reply, [&](std::string_view key, const json::Scanned& value) {
//     if (key == "refreshToken") return value.kind() == json::Kind::String && value.decode(token);
//     return true;
//   });

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/json/json.hpp"

namespace qm::json {

// One member's value, valid during the callback that receives it.
class Scanned {
 public:
  Scanned(Kind kind, std::string_view raw) : kind_(kind), raw_(raw) {}

  // Integer for numbers without fraction or exponent, Float for the others.
  Kind kind() const { return kind_; }
  // The value as written (a string with its quotation marks).
  std::string_view raw() const { return raw_; }

  // String: appends the decoded text to `out` (any sink with push_back(char) and
  // append(std::string_view)) and gives true; false for any other kind.
  template <class Out>
  bool decode(Out& out) const {
    if (kind_ != Kind::String) return false;
    const std::string_view body = raw_.substr(1, raw_.size() - 2);
    std::size_t run = 0;  // plain bytes not yet appended
    for (std::size_t i = 0; i < body.size();) {
      if (body[i] != '\\') {
        ++run;
        ++i;
        continue;
      }
      out.append(body.substr(i - run, run));
      run = 0;
      char utf8[4];
      const std::size_t escape = decode_escape(body.substr(i), utf8);
      out.append(std::string_view(utf8, escape >> 4));
      i += escape & 0xF;
    }
    out.append(body.substr(body.size() - run, run));
    return true;
  }

 private:
  // The escape at the start of `text` (already checked) written as UTF-8 into `out`: gives
  // (bytes written << 4) | characters read.
  static std::size_t decode_escape(std::string_view text, char* out);

  Kind kind_;
  std::string_view raw_;
};

// Calls `member(key, value)` for each member of the object that `text` is, in document order,
// repeated keys included. False when `text` is not exactly one valid JSON object (white space
// around it allowed) nested no deeper than `options.max_depth`, or when `member` gives false.
bool scan_object(std::string_view text,
                 const std::function<bool(std::string_view key, const Scanned& value)>& member,
                 const ParseOptions& options = {});

// The same for an array: `element(index, value)` for each element in order.
bool scan_array(std::string_view text,
                const std::function<bool(std::size_t index, const Scanned& value)>& element,
                const ParseOptions& options = {});

}  // namespace qm::json
