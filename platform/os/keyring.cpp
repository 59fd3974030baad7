/*
 * Reads, writes and removes secrets in the Secret Service through libsecret's synchronous calls.
 * Each entry is found by its "service" and "user" attributes under one schema. service_error turns
 * every GError into a qm::Error and frees it, and each path releases the SecretValue it got. Text
 * is checked as UTF-8 both before it is stored and after it is read back.
 */
#include "platform/os/keyring.hpp"

#include <libsecret/secret.h>

namespace qm_os::keyring {

namespace {

// Attributes "service" and "user" pick the entry, as the Windows store's target name does.
const SecretSchema* schema() {
  // The function-local static gives all calls one schema object at a fixed address. The entry with
  // a null name ends the attribute list, and the trailing zeros fill the struct's reserved fields.
  static const SecretSchema kSchema = {"com.cindralspace.Credential",
                                       SECRET_SCHEMA_NONE,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SecretSchemaAttributeType(0)},
                                       },
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

// Takes ownership of `error` and frees it. A null error, as after a store that returned false
// without one, still yields a message.
qm::Error service_error(GError* error) {
  std::string text =
      error != nullptr && error->message != nullptr ? error->message : "the Secret Service failed";
  if (error != nullptr) {
    g_error_free(error);
  }
  return qm::Error(std::move(text));
}

bool valid_utf8(std::string_view text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

}  // namespace

qm::Result<std::optional<SecretText>> read(const Entry& entry) {
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service",
                                                          entry.service.c_str(), "user",
                                                          entry.user.c_str(), nullptr);
  // The error is checked before the value, and a value returned alongside an error is released, so
  // it is not leaked.
  if (error != nullptr) {
    if (value != nullptr) {
      secret_value_unref(value);
    }
    return std::unexpected(service_error(error));
  }
  if (value == nullptr) {
    return std::optional<SecretText>();
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // A null byte pointer is read as empty text of length zero.
  std::string_view text(bytes == nullptr ? "" : bytes, bytes == nullptr ? 0 : length);
  if (!valid_utf8(text)) {
    secret_value_unref(value);
    return qm::fail("the stored text is not UTF-8");
  }
  // Copied into SecretText before the value is released, since `text` points into the value's
  // memory.
  SecretText out(text);
  // libsecret keeps the value in its own non-pageable memory and clears it when released.
  secret_value_unref(value);
  return std::optional<SecretText>(std::move(out));
}

qm::Result<void> write(const Entry& entry, std::string_view text) {
  if (!valid_utf8(text)) {
    return qm::fail("the text is not UTF-8");
  }
  SecretValue* value =
      secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
  GError* error = nullptr;
  // The entry is stored in the user's default collection; an item with the same attributes is
  // updated rather than duplicated.
  gboolean stored = secret_password_store_binary_sync(
      schema(), SECRET_COLLECTION_DEFAULT, entry.label.c_str(), value, nullptr, &error, "service",
      entry.service.c_str(), "user", entry.user.c_str(), nullptr);
  // Released right after the store, on success and failure alike.
  secret_value_unref(value);
  if (error != nullptr || !stored) {
    return std::unexpected(service_error(error));
  }
  return {};
}

qm::Result<void> remove(const Entry& entry) {
  GError* error = nullptr;
  // False with no error means there was nothing to remove.
  secret_password_clear_sync(schema(), nullptr, &error, "service", entry.service.c_str(), "user",
                             entry.user.c_str(), nullptr);
  if (error != nullptr) {
    return std::unexpected(service_error(error));
  }
  return {};
}

}  // namespace qm_os::keyring
