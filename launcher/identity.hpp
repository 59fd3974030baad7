#pragma once
// The identity service's client: e-mail and password sign-in and sign-up, the password-reset
// mail, the refresh-token exchange, and the game server's revoke of every session.
//
// The web API key travels in each URL's query, so neither the URLs nor any secret ever goes
// into an error value or a log line.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/http.hpp"
#include "platform/os/secret_text.hpp"

namespace qm_launcher {
// Build settings: the identity service's and the token service's REST endpoints.
extern const std::string_view kIdentityServiceUrl;
extern const std::string_view kTokenServiceUrl;
}  // namespace qm_launcher

namespace qm_launcher::account {

using qm_os::SecretText;

struct IdentityClient {
  std::string api_key;
  std::shared_ptr<http::HttpTransport> agent;
  // Tests point these at a fake service on loopback.
  std::string identity_base = std::string(kIdentityServiceUrl);
  std::string token_base = std::string(kTokenServiceUrl);
};

struct AuthTokens {
  std::string user_id;
  SecretText id_token;
  SecretText refresh_token;
  std::optional<std::string> email;
  std::uint64_t expires_in = 0;
};

struct AuthError {
  enum class Kind {
    InvalidCredentials,
    EmailExists,
    InvalidEmail,
    MissingEmail,
    MissingPassword,
    TooManyAttempts,
    WeakPassword,
    UserDisabled,
    Unreachable,
    Redirected,  // the service answered with a redirect, not followed
    Other,
  };
  Kind kind = Kind::Other;
  std::string code;  // Other: the service's code; Redirected: the redirect's host

  static AuthError from_code(std::string_view code);
  friend bool operator==(const AuthError&, const AuthError&) = default;
};

struct RefreshError {
  enum class Kind { Rejected, Unavailable, Redirected };
  Kind kind = Kind::Unavailable;
  std::string code;  // Rejected: the service's code; Redirected: the redirect's host
  friend bool operator==(const RefreshError&, const RefreshError&) = default;
};

// The services a call with a credential goes to, as the refusal of a redirect names them.
inline constexpr std::string_view kIdentityServiceName = "the identity service";
inline constexpr std::string_view kGameServerName = "the game server";
// "{service} answered with a redirect to {host}; refusing to send credentials there".
std::string redirect_refusal(std::string_view service, std::string_view host);
// A warning with the redirect's status and host.
void log_redirect(const http::TransportFailure& failure);

// POSTs a body already written (JSON) to "{identity base}/accounts:{method}?key={key}" and
// gives the reply body on status 200. A redirect is refused (AuthError::Kind::Redirected).
std::expected<SecretText, AuthError> call_identity(const IdentityClient& client,
                                                   std::string_view method,
                                                   std::string_view json_body);
std::expected<AuthTokens, AuthError> email_password_call(const IdentityClient& client,
                                                         std::string_view method,
                                                         std::string_view email,
                                                         std::string_view password);
std::expected<void, AuthError> send_reset_mail(const IdentityClient& client,
                                               std::string_view email);
std::expected<AuthTokens, RefreshError> refresh(const IdentityClient& client,
                                                std::string_view refresh_token);

// The code of an error envelope {"error":{"message":"CODE : explanation"}}, trimmed.
std::optional<std::string> error_code(std::string_view body);
// The "email" claim of an ID token's payload; the signature is not checked.
std::optional<std::string> email_claim(std::string_view id_token);
// A lifetime in seconds: "+"? digits; anything else, or an overflow, gives 0.
std::uint64_t read_lifetime(std::string_view text);
// True only when the game server answered the revoke with 204.
bool revoke_sessions(http::HttpTransport& transport, std::string_view home,
                     std::string_view id_token);

}  // namespace qm_launcher::account
