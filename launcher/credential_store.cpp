#include "launcher/credential_store.hpp"

#include <fmt/format.h>

#include "launcher/white_space.hpp"
#include "platform/os/keyring.hpp"

namespace qm_launcher {

qm::Result<bool> CredentialStore::delete_if_equal(CredentialStore& store,
                                                  std::string_view expected) {
  auto stored = QM_TRY(store.read());
  if (!stored) {
    return false;
  }
  // The text read is wiped by its own destructor on every path.
  if (!qm_os::equal_in_constant_time(stored->view(), expected)) {
    return false;
  }
  QM_TRY(store.remove());
  return true;
}

// ---- MemoryStore ----------------------------------------------------------------------------

qm::Result<std::optional<SecretText>> MemoryStore::read() {
  std::lock_guard guard(lock_);
  if (!text_) {
    return std::optional<SecretText>();
  }
  return std::optional<SecretText>(text_->clone());
}

qm::Result<void> MemoryStore::write(std::string_view text) {
  SecretText copy(text);
  std::lock_guard guard(lock_);
  text_ = std::move(copy);  // the old text is wiped as it is released
  return {};
}

qm::Result<void> MemoryStore::remove() {
  std::lock_guard guard(lock_);
  text_.reset();
  return {};
}

// ---- KeychainStore --------------------------------------------------------------------------

std::optional<std::size_t> utf16_units(std::string_view text) {
  std::size_t units = 0;
  while (!text.empty()) {
    text::Decoded d = text::decode_front(text);
    if (d.code == 0xFFFD && d.length == 1) {
      return std::nullopt;
    }
    units += d.code >= 0x10000 ? 2 : 1;
    text.remove_prefix(d.length);
  }
  return units;
}

qm::Result<KeychainStore> KeychainStore::open(std::string user) {
  std::string service(kKeychainService);
  std::size_t target = user.size() + 1 + service.size();
  if (user.size() > 513) {
    return std::unexpected(
        qm::Error("opening the keychain", qm::Error("the user name is longer than 513 bytes")));
  }
  if (target < 1 || target > 32767) {
    return std::unexpected(
        qm::Error("opening the keychain", qm::Error("the target name is longer than 32767 bytes")));
  }
  return KeychainStore(std::move(service), std::move(user));
}

qm::Result<KeychainStore> KeychainStore::for_project(std::string_view project) {
  return open(fmt::format("firebase:{}", project));
}

qm::Result<KeychainStore> KeychainStore::for_dev(std::string_view server) {
  return open(fmt::format("dev:{}", server));
}

namespace {
qm_os::keyring::Entry entry_of(const KeychainStore& store) {
  return {.service = store.service(), .user = store.user(), .label = store.target()};
}
}  // namespace

qm::Result<std::optional<SecretText>> KeychainStore::read() {
  return qm::with_context(qm_os::keyring::read(entry_of(*this)), "reading the keychain");
}

qm::Result<void> KeychainStore::write(std::string_view text) {
  auto units = utf16_units(text);
  if (!units) {
    return std::unexpected(qm::Error("writing the keychain", qm::Error("the text is not UTF-8")));
  }
  if (*units > kMaxStoredUnits) {
    return std::unexpected(qm::Error(
        "writing the keychain",
        qm::Error(fmt::format("the text is longer than {} UTF-16 code units", kMaxStoredUnits))));
  }
  return qm::with_context(qm_os::keyring::write(entry_of(*this), text), "writing the keychain");
}

qm::Result<void> KeychainStore::remove() {
  return qm::with_context(qm_os::keyring::remove(entry_of(*this)), "deleting from the keychain");
}

}  // namespace qm_launcher
