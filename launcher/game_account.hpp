#pragma once
// The game server's account calls: the session check, the account record, its set-up and
// the acceptance of changed terms; and the player's region for the set-up.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/http.hpp"

namespace qm_launcher::account {

enum class MeAnswer { Granted, Refused, NoAnswer };

enum class AccountState { NoRecord = 0, TermsChanged = 1, Ready = 2 };

struct AccountStatus {
  std::string terms_version;
  bool invite_required = false;
  AccountState state = AccountState::NoRecord;
  friend bool operator==(const AccountStatus&, const AccountStatus&) = default;
};

struct SetupRequest {
  struct AcceptTerms {};
  struct SetUp {
    std::optional<std::string> country;  // two upper-case ASCII letters
    std::optional<std::string> invite_code;
  };
  std::variant<AcceptTerms, SetUp> kind;
};

struct SetupError {
  std::string message;
  bool recheck = false;  // the account should be read again
  friend bool operator==(const SetupError&, const SetupError&) = default;
};

inline constexpr std::string_view kBranchUnreachable =
    "Couldn\u2019t reach the branch server. Check your connection and try again.";
inline constexpr std::string_view kSignInRunOut =
    "Your sign-in has run out. Sign out, then sign in again.";

MeAnswer fetch_me(http::HttpTransport& agent, std::string_view home, std::string_view bearer);
std::expected<AccountStatus, std::string> fetch_account(http::HttpTransport& agent,
                                                        std::string_view home,
                                                        std::string_view bearer);
std::expected<void, SetupError> set_up(http::HttpTransport& agent, std::string_view home,
                                       std::string_view bearer,
                                       const std::optional<std::string>& country,
                                       const std::optional<std::string>& invite_code,
                                       std::string_view terms_version);
std::expected<void, SetupError> accept_terms(http::HttpTransport& agent, std::string_view home,
                                             std::string_view bearer,
                                             std::string_view terms_version);

// A set-up or terms reply against the status that means success.
std::expected<void, SetupError> reply_message(const http::Transported<http::HttpReply>& reply,
                                              std::uint16_t expected_status);

// The `reason` of a refusal body, or nothing when the body is not a readable refusal.
std::optional<std::string> refusal_reason(std::string_view body);

// The region of one language tag ("en-GB", "de_DE.UTF-8@euro"), upper-case, or nothing.
std::optional<std::string> region_of_tag(std::string_view tag);
// The first region any of the tags gives, in order.
std::optional<std::string> region_of_languages(std::span<const std::string> tags);
// The player's UI languages on this system, most preferred first: the entries of LANGUAGE
// (split at ":"), then LC_ALL, LC_MESSAGES and LANG.
std::vector<std::string> preferred_ui_languages();
std::optional<std::string> region_from_locale();

}  // namespace qm_launcher::account
