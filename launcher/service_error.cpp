/*
 * Builds ServiceError values through one factory per kind, each filling only the fields that
 * kind's message uses, and renders them as the single line the user sees. is_cancelled walks the
 * cause chain outward from the given error. A cancellation wrapped in any number of context errors
 * is still found.
 */
#include "launcher/service_error.hpp"

#include <utility>

#include <fmt/format.h>

namespace qm_launcher {

namespace {

// Leaves status at 0 and code empty. Only http_status and io set those afterwards.
ServiceError make(ServiceError::Kind kind, std::string subject, std::string detail) {
  ServiceError e;
  e.kind = kind;
  e.subject = std::move(subject);
  e.detail = std::move(detail);
  return e;
}

}  // namespace

ServiceError ServiceError::cancelled() { return make(Kind::Cancelled, {}, {}); }

ServiceError ServiceError::transport(std::string message) {
  return make(Kind::Transport, {}, std::move(message));
}

ServiceError ServiceError::http_status(std::string url, std::uint16_t status) {
  ServiceError e = make(Kind::HttpStatus, std::move(url), {});
  e.status = status;
  return e;
}

ServiceError ServiceError::bad_reply(std::string url, std::string why) {
  return make(Kind::BadReply, std::move(url), std::move(why));
}

ServiceError ServiceError::integrity(std::string path, std::string why) {
  return make(Kind::Integrity, std::move(path), std::move(why));
}

ServiceError ServiceError::io(std::error_code code) {
  ServiceError e = make(Kind::Io, {}, {});
  e.code = code;
  return e;
}

ServiceError ServiceError::busy(std::string folder) {
  return make(Kind::Busy, std::move(folder), {});
}

std::string ServiceError::to_string() const {
  switch (kind) {
    case Kind::Cancelled: return "cancelled";
    case Kind::Transport: return detail;
    case Kind::HttpStatus: return fmt::format("{}: HTTP {}", subject, status);
    case Kind::BadReply:
    // BadReply and Integrity render the same way: subject "u" with detail "bad" gives "u: bad",
    // and an empty subject gives "bad" alone.
    case Kind::Integrity: return subject.empty() ? detail : fmt::format("{}: {}", subject, detail);
    case Kind::Io: return code.message();
    case Kind::Busy: return fmt::format("{} is being updated by another launcher run", subject);
  }
  // Reached only for a kind value outside the named enumerators, such as one cast from a raw byte.
  return detail;
}

bool is_cancelled(const qm::Error& error) {
  // An error with no cause checks only itself, and the walk stops at the first Cancelled it meets.
  for (const qm::Error* e = &error; e != nullptr; e = e->cause()) {
    if (const auto* s = e->as<ServiceError>(); s && s->kind == ServiceError::Kind::Cancelled)
      return true;
  }
  return false;
}

}  // namespace qm_launcher
