#pragma once
// The one stored sign-in text (a refresh token, or a development account's name), kept by the
// operating system's secret store or, without a configured project, in memory.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/os/secret_text.hpp"

namespace qm_launcher {

using qm_os::SecretText;

// Clears every byte the text's storage holds and empties it.
inline void wipe_text(SecretText& text) { text.clear(); }

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored text, or nothing when none is stored.
  virtual qm::Result<std::optional<SecretText>> read() = 0;
  virtual qm::Result<void> write(std::string_view text) = 0;
  // Removing what is not there succeeds.
  virtual qm::Result<void> remove() = 0;

  // Removes the stored text only when it is still `expected`: true when it was and is gone.
  // Not atomic: a write between the read and the removal is removed too.
  static qm::Result<bool> delete_if_equal(CredentialStore& store, std::string_view expected);
};

class MemoryStore final : public CredentialStore {
 public:
  qm::Result<std::optional<SecretText>> read() override;
  qm::Result<void> write(std::string_view text) override;
  qm::Result<void> remove() override;

 private:
  std::mutex lock_;
  std::optional<SecretText> text_;
};

inline constexpr std::string_view kKeychainService = "Cindral Space";
// The most UTF-16 code units one stored text may have (the Windows store's 2560-byte blob).
inline constexpr std::size_t kMaxStoredUnits = 1280;

class KeychainStore final : public CredentialStore {
 public:
  // The identity service's refresh token: user "firebase:{project}".
  static qm::Result<KeychainStore> for_project(std::string_view project);
  // A development account's name: user "dev:{server}".
  static qm::Result<KeychainStore> for_dev(std::string_view server);

  const std::string& service() const { return service_; }
  const std::string& user() const { return user_; }
  // "{user}.{service}", the name the entry goes by.
  std::string target() const { return user_ + "." + service_; }

  qm::Result<std::optional<SecretText>> read() override;
  qm::Result<void> write(std::string_view text) override;
  qm::Result<void> remove() override;

 private:
  static qm::Result<KeychainStore> open(std::string user);
  KeychainStore(std::string service, std::string user)
      : service_(std::move(service)), user_(std::move(user)) {}

  std::string service_;
  std::string user_;
};

// UTF-16 code units of valid UTF-8 text, or nothing when it is not valid UTF-8.
std::optional<std::size_t> utf16_units(std::string_view text);

}  // namespace qm_launcher
