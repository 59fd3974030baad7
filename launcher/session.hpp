#pragma once
// What the game client is told to sign in as, written only to its standard input.

#include <string_view>
#include <variant>

#include "platform/os/secret_text.hpp"

namespace qm_launcher {

using qm_os::SecretText;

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
