#pragma once
// What kind of failure stopped a launcher service (a download, an install, a file step), with
// the context the kind needs. It renders as the one line the user sees, and stays findable
// under the context phrases the callers wrap it in:
//
//   if (const auto* e = error.find<ServiceError>(); e && e->kind == ServiceError::Kind::Cancelled)

#include <cstdint>
#include <string>
#include <system_error>

#include "base/error.hpp"

namespace qm_launcher {

struct ServiceError {
  enum class Kind : std::uint8_t {
    Cancelled,   // the run was stopped on request: "cancelled"
    Transport,   // no usable reply came: the HTTP client's own message
    HttpStatus,  // a reply with a status the call cannot use: "{url}: HTTP {status}"
    BadReply,    // a reply that cannot be used as it is: "{url}: {why}", or "{why}" alone
    Integrity,   // a file that is not what the manifest says: "{path}: {why}"
    Io,          // a system call failed: the system's message
    Busy,        // the install folder is held by another run: "{folder} is being updated ..."
  };

  Kind kind = Kind::Io;
  std::string subject;       // the URL, file or folder the failure is about; empty for none
  std::string detail;        // what was wrong with it (Transport: the client's message)
  std::uint16_t status = 0;  // HttpStatus
  std::error_code code;      // Io

  static ServiceError cancelled();
  static ServiceError transport(std::string message);
  static ServiceError http_status(std::string url, std::uint16_t status);
  static ServiceError bad_reply(std::string url, std::string why);
  static ServiceError integrity(std::string path, std::string why);
  static ServiceError io(std::error_code code);
  static ServiceError busy(std::string folder);

  std::string to_string() const;
};

// The service error a failure was made from, wherever it stands in the chain; null when the
// failure is of no service kind.
inline const ServiceError* service_error(const qm::Error& error) {
  return error.find<ServiceError>();
}

// Whether the failure is, or was caused by, a cancellation.
bool is_cancelled(const qm::Error& error);

}  // namespace qm_launcher
