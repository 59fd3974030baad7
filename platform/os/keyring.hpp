#pragma once
// The per-user secret store: one secret text per entry, an entry named by a service and a
// user text. On Linux this is the Secret Service (GNOME Keyring, KWallet) through libsecret.
// There is deliberately no plaintext fallback: without the service every call fails.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/os/secret_text.hpp"

namespace qm_os::keyring {

struct Entry {
  std::string service;
  std::string user;
  // Shown by the store's own tools next to the entry.
  std::string label;
};

// The stored text, or nothing when the entry does not exist.
qm::Result<std::optional<SecretText>> read(const Entry& entry);
// Stores `text` in place of what the entry held.
qm::Result<void> write(const Entry& entry, std::string_view text);
// Removes the entry; removing what is not there succeeds.
qm::Result<void> remove(const Entry& entry);

}  // namespace qm_os::keyring
