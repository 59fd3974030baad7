#pragma once
// The account steps the launcher's jobs run: sign-in and sign-up, the password-reset mail,
// development sign-in, restoring the stored sign-in, the sign-in check behind every game-server
// call, the session for the game client, sign-out, the account check and set-up, the branch
// statuses and the access-code redeem. Each runs to completion on its calling thread.

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "launcher/branch.hpp"
#include "launcher/credential_store.hpp"
#include "launcher/game_account.hpp"
#include "launcher/identity.hpp"
#include "launcher/session.hpp"

namespace qm_launcher::account {

struct AccountContext {
  std::string home;
  std::optional<IdentityClient> identity;
  std::shared_ptr<CredentialStore> store;
  std::shared_ptr<http::HttpTransport> game_agent;
  std::shared_ptr<CredentialStore> dev_store;  // with development sign-in only
};

struct SignedInAccount {
  struct Identity {
    std::string user_id;
    std::optional<std::string> email;
    friend bool operator==(const Identity&, const Identity&) = default;
  };
  struct Dev {
    std::string name;
    friend bool operator==(const Dev&, const Dev&) = default;
  };
  std::variant<Identity, Dev> who;
  friend bool operator==(const SignedInAccount&, const SignedInAccount&) = default;
};

struct RestoreFailure {
  struct Offline {
    friend bool operator==(const Offline&, const Offline&) = default;
  };
  struct NotSignedIn {
    friend bool operator==(const NotSignedIn&, const NotSignedIn&) = default;
  };
  std::variant<Offline, NotSignedIn, std::string> why;
  friend bool operator==(const RestoreFailure&, const RestoreFailure&) = default;
};

// A failed sign-in check: unreachable (nothing) or a message.
using CheckFailure = std::optional<std::string>;

inline constexpr std::string_view kNoSignInService =
    "This launcher wasn\u2019t built with a sign-in service. Start it with --api-key and "
    "--project.";
inline constexpr std::string_view kSaveFailed =
    "Couldn\u2019t save your sign-in to this computer\u2019s keychain.";
inline constexpr std::string_view kReadFailed =
    "Couldn\u2019t read your sign-in from this computer\u2019s keychain.";
inline constexpr std::string_view kSignInGone =
    "Your sign-in is no longer on this computer. Sign out and sign in again.";
inline constexpr std::string_view kServiceUnreachable =
    "Couldn\u2019t reach the sign-in service. Check your connection.";
inline constexpr std::string_view kBadDevName =
    "Use 1\u201332 letters, digits, - or _, starting with a letter or digit.";
inline constexpr std::string_view kEnterEmail = "Enter your email address first.";

std::string auth_message(const AuthError& error);
bool valid_dev_name(std::string_view name);

std::expected<SignedInAccount, std::string> sign_in(const AccountContext& ctx,
                                                    std::string_view email, SecretText password);
std::expected<SignedInAccount, std::string> sign_up(const AccountContext& ctx,
                                                    std::string_view email, SecretText password);
std::expected<void, std::string> send_password_reset(const AccountContext& ctx,
                                                     std::string_view email);
std::expected<SignedInAccount, std::string> dev_sign_in(const AccountContext& ctx,
                                                        std::string_view typed);
std::expected<SignedInAccount, RestoreFailure> restore(const AccountContext& ctx);
// The bearer credential for the game server.
std::expected<SecretText, CheckFailure> check(const AccountContext& ctx,
                                              const SignedInAccount& account);
std::expected<Session, std::string> stored_session(const AccountContext& ctx,
                                                   const SignedInAccount& account);
// True when every session was revoked, false when only this computer forgot the sign-in.
bool sign_out(const AccountContext& ctx);
// `home` is the game server of the branch the job checks (the application chooses it).
std::expected<AccountStatus, std::string> check_account(const AccountContext& ctx,
                                                        const SignedInAccount& account,
                                                        std::string_view home);
std::expected<void, SetupError> finish_setup(const AccountContext& ctx,
                                             const SignedInAccount& account, std::string_view home,
                                             const SetupRequest& request,
                                             std::string_view terms_version);

struct Redeemed {
  branch::RedeemOutcome outcome;
  std::vector<branch::BranchStatus> statuses;
};
Redeemed redeem(const AccountContext& ctx, const SignedInAccount& account,
                std::span<const branch::Branch> table,
                std::span<const branch::BranchStatus> statuses, std::string_view typed);

}  // namespace qm_launcher::account

namespace qm_launcher::branch {
std::vector<BranchStatus> check_all(const account::AccountContext& ctx,
                                    const account::SignedInAccount& account,
                                    std::span<const Branch> table);
}  // namespace qm_launcher::branch
