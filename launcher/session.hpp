#pragma once
// What the game client is told to sign in as, written only to its standard input.

#include <string_view>
#include <variant>

#include "platform/os/secret_text.hpp"

namespace qm_launcher {

using qm_os::SecretText;

// `text` as a JSON string: `"` and `\` escaped, \b \t \n \f \r, other control characters as
// \u00xx in lower-case hexadecimal, everything else unchanged; written straight into `out`.
void append_json_string(SecretText& out, std::string_view text);

struct Session {
  struct Identity {
    SecretText api_key;
    SecretText refresh_token;
  };
  struct Dev {
    SecretText name;
  };
  std::variant<Identity, Dev> who;

  // {"apiKey":…,"refreshToken":…} or {"dev":…}, compact.
  SecretText to_json() const;
};

}  // namespace qm_launcher
