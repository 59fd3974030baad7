/*
 * Signs users in and out against the identity service and reads its replies. call_identity is the
 * one path for the e-mail and password calls: it POSTs a body already written into a wiped buffer,
 * turns a refused redirect, a lost connection or an error envelope into an AuthError, and hands
 * back the reply body only on 200. refresh does the same for the token service with its own
 * RefreshError kinds, and revoke_sessions goes to the game server instead. Token replies are read
 * by read_tokens, which decodes each credential straight into a wiped buffer and never builds a
 * JSON tree of the reply.
 */
#include "launcher/identity.hpp"

#include <fmt/format.h>

#include <cstring>
#include <span>

#include "base/json/json.hpp"
#include "base/json/scan.hpp"
#include "base/log.hpp"
#include "launcher/base64url.hpp"
#include "launcher/paths.hpp"
#include "launcher/session.hpp"
#include "launcher/white_space.hpp"

namespace qm_launcher::account {

namespace {

namespace json = qm::json;

// What a member of a token reply is.
enum class Role { User, Email, IdToken, RefreshToken, Expires };
// One expected member of a token reply: the key it has in an object and what it holds. In the
// array form only its position in the table counts.
struct Field {
  std::string_view name;
  Role role;
};

// A token reply, read as the record readers read a record (the fields by name in an object,
// each once, or all of them in declared order in an array), but without a tree: the tokens are
// decoded straight into wiped buffers and nothing else of the reply is copied.
std::optional<AuthTokens> read_tokens(std::string_view body, std::span<const Field> fields) {
  // Filled as members arrive; expires is kept as text and only turned into seconds once every
  // required member has been seen.
  AuthTokens tokens;
  std::string expires;
  // Bit i is set once fields[i] has been taken, so a table may hold at most 32 fields;
  // read_signed_in uses 5.
  std::uint32_t seen = 0;  // a bit per field
  auto take = [&](std::size_t index, const json::Scanned& v) {
    // A member given twice makes the whole reply unreadable, not last-one-wins.
    if (seen & (1u << index)) return false;
    seen |= 1u << index;
    const bool string = v.kind() == json::Kind::String;
    switch (fields[index].role) {
      case Role::User: return string && v.decode(tokens.user_id);
      case Role::IdToken: return string && v.decode(tokens.id_token);
      case Role::RefreshToken: return string && v.decode(tokens.refresh_token);
      case Role::Expires: return string && v.decode(expires);
      case Role::Email: {
        // A null e-mail counts as given but leaves tokens.email empty; any type other than null or
        // string fails the reply.
        if (v.kind() == json::Kind::Null) return true;
        std::string email;
        if (!string || !v.decode(email)) return false;
        tokens.email = std::move(email);
        return true;
      }
    }
    // Reached only for a role with no case above.
    return false;
  };
  // The byte-order mark is skipped only to find the first non-blank character; the scanners below
  // still get the whole body.
  const std::string_view start = body.substr(body.starts_with("\xEF\xBB\xBF") ? 3 : 0);
  const bool positional = start.find_first_not_of(" \t\r\n") != std::string_view::npos &&
                          start[start.find_first_not_of(" \t\r\n")] == '[';
  const bool read =
      positional ? json::scan_array(body,
                                    [&](std::size_t index, const json::Scanned& v) {
                                      // An element past the last field is refused, just as a
                                      // repeated or mistyped field is.
                                      return index < fields.size() && take(index, v);
                                    })
                 : json::scan_object(body, [&](std::string_view key, const json::Scanned& v) {
                     for (std::size_t i = 0; i < fields.size(); ++i)
                       if (fields[i].name == key) return take(i, v);
                     // Keys not in the table are accepted and left alone, so a reply with extra
                     // members still reads.
                     return true;  // not ours: checked, not copied
                   });
  // Every field but the e-mail is required; an array gives every field.
  std::uint32_t required = 0;
  // For read_signed_in's five fields the object form requires bits 0, 2, 3 and 4 (mask 29),
  // leaving the e-mail optional; the array form requires all five (mask 31).
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].role != Role::Email || positional) required |= 1u << i;
  if (!read || (seen & required) != required) return std::nullopt;
  // An expiry that is not plain digits gives a lifetime of 0 rather than failing the reply.
  tokens.expires_in = read_lifetime(expires);
  return tokens;
}

// The reply of a sign-in or sign-up call, which names its e-mail directly.
std::optional<AuthTokens> read_signed_in(std::string_view body) {
  static constexpr Field kFields[] = {{"localId", Role::User},
                                      {"email", Role::Email},
                                      {"idToken", Role::IdToken},
                                      {"refreshToken", Role::RefreshToken},
                                      {"expiresIn", Role::Expires}};
  return read_tokens(body, kFields);
}

// The refresh reply carries no e-mail member, so the e-mail comes from the claim inside the new ID
// token instead.
std::optional<AuthTokens> read_refreshed(std::string_view body) {
  static constexpr Field kFields[] = {{"user_id", Role::User},
                                      {"id_token", Role::IdToken},
                                      {"refresh_token", Role::RefreshToken},
                                      {"expires_in", Role::Expires}};
  auto tokens = read_tokens(body, kFields);
  if (tokens) tokens->email = email_claim(tokens->id_token.view());
  return tokens;
}

// A record member read as text, with the record's own error passed through unchanged.
json::Result<std::string> text_member(const json::Record& record, std::string_view field) {
  std::string out;
  auto read = record.read(field, out);
  if (!read) {
    return std::unexpected(std::move(read).error());
  }
  return out;
}

// RFC 3986 unreserved characters plus !()*. It returns true for 0, because strchr also matches the
// string's terminator; append_form_value therefore tests for 0 before calling it.
bool form_plain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("!()*-._~", c) != nullptr;
}

// The same encoding as the transport's forms, written into a wiped buffer.
void append_form_value(SecretText& out, std::string_view text) {
  // Each byte outside the plain set becomes %XX in upper-case hex, and a space becomes '+', so "a
  // b/c" is written as "a+b%2Fc".
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ') {
      out.push_back('+');
    } else if (c != 0 && form_plain(c)) {
      out.push_back(ch);
    } else {
      const char escape[] = {'%', kHex[c >> 4], kHex[c & 0xF]};
      out.append(std::string_view(escape, sizeof escape));
    }
  }
}

}  // namespace

// The message shown when a call with a credential met a redirect, naming the service and the shown
// host.
std::string redirect_refusal(std::string_view service, std::string_view host) {
  return fmt::format("{} answered with a redirect to {}; refusing to send credentials there",
                     service, host);
}

// Only the status and host are logged, never the URL, which carries the API key.
void log_redirect(const http::TransportFailure& failure) {
  QM_WARN("qm_launcher::account", "a redirect was not followed",
          {"status", failure.redirect_status}, {"host", failure.redirect_host});
}

// Several service codes map to one kind; only an unknown code is kept, in code, under Kind::Other.
AuthError AuthError::from_code(std::string_view code) {
  struct Row {
    std::string_view code;
    Kind kind;
  };
  static constexpr Row kRows[] = {
      {"EMAIL_NOT_FOUND", Kind::InvalidCredentials},
      {"INVALID_PASSWORD", Kind::InvalidCredentials},
      {"INVALID_LOGIN_CREDENTIALS", Kind::InvalidCredentials},
      {"EMAIL_EXISTS", Kind::EmailExists},
      {"INVALID_EMAIL", Kind::InvalidEmail},
      {"MISSING_EMAIL", Kind::MissingEmail},
      {"MISSING_PASSWORD", Kind::MissingPassword},
      {"TOO_MANY_ATTEMPTS_TRY_LATER", Kind::TooManyAttempts},
      {"WEAK_PASSWORD", Kind::WeakPassword},
      {"PASSWORD_DOES_NOT_MEET_REQUIREMENTS", Kind::WeakPassword},
      {"USER_DISABLED", Kind::UserDisabled},
  };
  for (const Row& row : kRows) {
    if (row.code == code) {
      // A known code leaves code empty, so two errors of the same kind compare equal.
      return {.kind = row.kind, .code = {}};
    }
  }
  return {.kind = Kind::Other, .code = std::string(code)};
}

// "+3600" gives 3600; "", "+", "3600s" and "-1" give 0.
std::uint64_t read_lifetime(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return 0;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return 0;
    }
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Stops before value * 10 + digit could pass UINT64_MAX, so "18446744073709551616" (2^64)
    // gives 0 instead of wrapping.
    if (value > (UINT64_MAX - digit) / 10) {
      return 0;
    }
    value = value * 10 + digit;
  }
  return value;
}

// Any body that is not this envelope, including one that is not JSON, gives nothing; call_identity
// then reports Unreachable, and refresh reports Unavailable.
std::optional<std::string> error_code(std::string_view body) {
  auto tree = json::parse(body);
  if (!tree) {
    return std::nullopt;
  }
  auto envelope = json::Record::open(*tree, "ErrorBody", {"error"});
  if (!envelope) {
    return std::nullopt;
  }
  auto detail_value = envelope->require("error");
  if (!detail_value) {
    return std::nullopt;
  }
  auto detail = json::Record::open(**detail_value, "ErrorDetail", {"message"});
  if (!detail) {
    return std::nullopt;
  }
  auto message = text_member(*detail, "message");
  if (!message) {
    return std::nullopt;
  }
  std::string_view code(*message);
  // "INVALID_PASSWORD : bad" keeps "INVALID_PASSWORD"; a message with no colon is kept whole, then
  // trimmed.
  code = code.substr(0, code.find(':'));
  return std::string(text::trim(code));
}

// Only the part between the first and second dot is decoded; a token with one dot decodes
// everything after it.
std::optional<std::string> email_claim(std::string_view id_token) {
  std::size_t dot = id_token.find('.');
  if (dot == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view payload = id_token.substr(dot + 1);
  payload = payload.substr(0, payload.find('.'));
  auto bytes = base64url_decode(payload);
  if (!bytes) {
    return std::nullopt;
  }
  auto tree = json::parse(*bytes);
  if (!tree || tree->kind() != json::Kind::Object) {
    return std::nullopt;
  }
  const json::Value* email = nullptr;
  for (const json::Member& member : tree->members()) {
    if (member.key == "email") {
      email = &member.value;  // the last one given counts
    }
  }
  if (email == nullptr || email->kind() != json::Kind::String) {
    return std::nullopt;
  }
  return email->text();
}

// A 200 reply's body is moved out still in its wiped buffer; it is the caller's job to read it.
std::expected<SecretText, AuthError> call_identity(const IdentityClient& client,
                                                   std::string_view method,
                                                   std::string_view json_body) {
  std::string url =
      fmt::format("{}/accounts:{}?key={}", client.identity_base, method, client.api_key);
  http::PostBody body{
      http::PostBody::Prepared{.content_type = "application/json", .bytes = json_body}};
  auto reply = client.agent->post(url, body, std::nullopt);
  if (!reply) {
    // A refused redirect is logged and keeps its host for the message; any other lack of a reply
    // is Unreachable with no detail.
    if (reply.error().redirect_status != 0) {
      log_redirect(reply.error());
      return std::unexpected(
          AuthError{.kind = AuthError::Kind::Redirected, .code = reply.error().redirect_host});
    }
    return std::unexpected(AuthError{.kind = AuthError::Kind::Unreachable, .code = {}});
  }
  if (reply->status == 200) {
    return std::move(reply->body);
  }
  // A non-200 reply whose body is not a readable error envelope is also treated as Unreachable.
  auto code = error_code(reply->body.view());
  if (!code) {
    return std::unexpected(AuthError{.kind = AuthError::Kind::Unreachable, .code = {}});
  }
  return std::unexpected(AuthError::from_code(*code));
}

std::expected<AuthTokens, AuthError> email_password_call(const IdentityClient& client,
                                                         std::string_view method,
                                                         std::string_view email,
                                                         std::string_view password) {
  // The e-mail is trimmed before both the empty check and the body, so "  " gives MissingEmail
  // without a network call; the password is sent exactly as given.
  std::string_view trimmed = text::trim(email);
  if (trimmed.empty()) {
    return std::unexpected(AuthError{.kind = AuthError::Kind::MissingEmail, .code = {}});
  }
  if (password.empty()) {
    return std::unexpected(AuthError{.kind = AuthError::Kind::MissingPassword, .code = {}});
  }
  // Written straight into a wiped buffer, members in ascending key order, as a JSON tree would be.
  SecretText body;
  // Room for the fixed text plus the strings and some escaping, so that the buffer seldom has to
  // grow while it is written.
  body.reserve(64 + email.size() + 2 * password.size());
  body.append("{\"email\":");
  qm::json::write_string(body, trimmed);
  body.append(",\"password\":");
  qm::json::write_string(body, password);
  // Keys in ascending order: email, password, returnSecureToken.
  body.append(",\"returnSecureToken\":true}");
  auto reply = QM_TRY(call_identity(client, method, body.view()));
  auto tokens = read_signed_in(reply.view());
  // A 200 reply that lacks a required token is reported as Unreachable, not as a service code.
  if (!tokens) {
    return std::unexpected(AuthError{.kind = AuthError::Kind::Unreachable, .code = {}});
  }
  return std::move(*tokens);
}

// The body holds only the e-mail, yet goes through the same call path; a 200 reply is success and
// its body is not read.
std::expected<void, AuthError> send_reset_mail(const IdentityClient& client,
                                               std::string_view email) {
  SecretText body;
  body.append("{\"email\":");
  qm::json::write_string(body, text::trim(email));
  body.append(",\"requestType\":\"PASSWORD_RESET\"}");
  auto reply = QM_TRY(call_identity(client, "sendOobCode", body.view()));
  return {};
}

// Unlike the identity calls, this one reaches the token service with a form body, and keeps its
// own error kinds.
std::expected<AuthTokens, RefreshError> refresh(const IdentityClient& client,
                                                std::string_view refresh_token) {
  static const RefreshError kUnavailable{.kind = RefreshError::Kind::Unavailable, .code = {}};
  std::string url = fmt::format("{}/token?key={}", client.token_base, client.api_key);
  SecretText form;
  // The prefix is 39 bytes and each token byte grows to at most 3 ("%XX"), so 48 + 3 × size covers
  // the whole form.
  form.reserve(48 + 3 * refresh_token.size());
  form.append("grant_type=refresh_token&refresh_token=");
  append_form_value(form, refresh_token);
  http::PostBody body{http::PostBody::Prepared{.content_type = "application/x-www-form-urlencoded",
                                               .bytes = form.view()}};
  auto reply = client.agent->post(url, body, std::nullopt);
  if (!reply) {
    if (reply.error().redirect_status != 0) {
      log_redirect(reply.error());
      return std::unexpected(RefreshError{.kind = RefreshError::Kind::Redirected,
                                          .code = reply.error().redirect_host});
    }
    return std::unexpected(kUnavailable);
  }
  if (reply->status == 200) {
    auto tokens = read_refreshed(reply->body.view());
    if (!tokens) {
      return std::unexpected(kUnavailable);
    }
    return std::move(*tokens);
  }
  auto code = error_code(reply->body.view());
  // Only these four codes make Rejected, with the code kept. An unreadable envelope or any other
  // code is Unavailable.
  if (code && (*code == "TOKEN_EXPIRED" || *code == "USER_DISABLED" || *code == "USER_NOT_FOUND" ||
               *code == "INVALID_REFRESH_TOKEN")) {
    return std::unexpected(RefreshError{.kind = RefreshError::Kind::Rejected, .code = *code});
  }
  return std::unexpected(kUnavailable);
}

// The ID token goes as the bearer. A transport failure, a redirect, or any status but 204 (200
// included) gives false.
bool revoke_sessions(http::HttpTransport& transport, std::string_view home,
                     std::string_view id_token) {
  std::string url = fmt::format("{}/api/session/revoke", paths::trim(home));
  auto reply = transport.post(url, http::PostBody{http::PostBody::Empty{}}, id_token);
  return reply && reply->status == 204;
}

}  // namespace qm_launcher::account
