/*
 * Runs the launcher's account steps against the identity service, the game server and the
 * credential stores, and turns their failures into the messages users see. The refresh token in
 * ctx.store is the state these steps share. Password sign-in writes it, restore, check and
 * sign_out refresh it and write back the refreshed token, and a rejected token is deleted only
 * while it is still the stored one. check() produces the bearer that check_account, finish_setup,
 * redeem and check_all send to the game server. When dev_store is set, restore and sign_out use
 * only that store and never touch ctx.store.
 */
#include "launcher/account.hpp"

#include "base/log.hpp"
#include "launcher/white_space.hpp"

namespace qm_launcher::account {

namespace {

constexpr std::string_view kAccountTarget = "qm_launcher::account";

void warn(std::string_view what, const qm::Error& error) {
  QM_WARN(kAccountTarget, what, {"message", error.to_string()});
}

// An empty CheckFailure means the service could not be reached, so it becomes kServiceUnreachable;
// a failure that carries a message passes it through unchanged.
std::string unreachable_or(const CheckFailure& failure) {
  return failure ? *failure : std::string(kServiceUnreachable);
}

// Shared by sign_in and sign_up, which differ only in `method`, the identity-service call name
// passed to email_password_call. The password is wiped right after that call, before either
// outcome is handled.
std::expected<SignedInAccount, std::string> password_sign_in(const AccountContext& ctx,
                                                             std::string_view method,
                                                             std::string_view email,
                                                             SecretText password) {
  if (!ctx.identity) {
    return std::unexpected(std::string(kNoSignInService));
  }
  auto tokens = email_password_call(*ctx.identity, method, email, password.view());
  wipe_text(password);
  if (!tokens) {
    return std::unexpected(auth_message(tokens.error()));
  }
  // Keeping the new sign-in: without the stored token it would not survive a restart.
  if (auto written = ctx.store->write(tokens->refresh_token.view()); !written) {
    warn("couldn't save the sign-in", written.error());
    return std::unexpected(std::string(kSaveFailed));
  }
  return SignedInAccount{
      SignedInAccount::Identity{.user_id = tokens->user_id, .email = tokens->email}};
}

// A failed write is only logged, and the caller still reports success with the refreshed tokens.
void keep_refreshed_token(const AccountContext& ctx, const AuthTokens& tokens) {
  if (auto written = ctx.store->write(tokens.refresh_token.view()); !written) {
    warn("couldn't keep the refreshed sign-in", written.error());
  }
}

// Returns one status per branch, in table order. A branch without a server becomes Unconfirmed
// without any request. Every other branch gets one fetch_me with the same bearer: Granted becomes
// Open, Refused becomes Locked and NoAnswer becomes Unconfirmed.
std::vector<branch::BranchStatus> statuses_with(const AccountContext& ctx,
                                                std::span<const branch::Branch> table,
                                                std::string_view bearer) {
  std::vector<branch::BranchStatus> out;
  for (const branch::Branch& b : table) {
    if (!b.server) {
      out.push_back(branch::BranchStatus::Unconfirmed);
      continue;
    }
    switch (fetch_me(*ctx.game_agent, b.server->home, bearer)) {
      case MeAnswer::Granted: out.push_back(branch::BranchStatus::Open); break;
      case MeAnswer::Refused: out.push_back(branch::BranchStatus::Locked); break;
      case MeAnswer::NoAnswer: out.push_back(branch::BranchStatus::Unconfirmed); break;
    }
  }
  return out;
}

}  // namespace

// Kind::Other, and any value outside the listed kinds, falls through to the generic message after
// the switch.
std::string auth_message(const AuthError& error) {
  using Kind = AuthError::Kind;
  switch (error.kind) {
    case Kind::InvalidCredentials: return "That email and password don\u2019t match.";
    case Kind::EmailExists: return "That email already has an account. Sign in instead.";
    case Kind::InvalidEmail: return "That doesn\u2019t look like an email address.";
    case Kind::MissingEmail: return std::string(kEnterEmail);
    case Kind::MissingPassword: return "Enter your password.";
    case Kind::TooManyAttempts: return "Too many attempts. Wait a moment and try again.";
    case Kind::WeakPassword: return "That password doesn\u2019t meet the requirements.";
    case Kind::UserDisabled: return "This account has been disabled.";
    case Kind::Unreachable: return std::string(kServiceUnreachable);
    case Kind::Redirected: return redirect_refusal(kIdentityServiceName, error.code);
    case Kind::Other: break;
  }
  return "Sign-in failed. Please try again.";
}

// Accepts 1 to 32 characters of lowercase ASCII letters, digits, '-' and '_', and the first
// character must be a letter or digit. "ab-1" passes, while "-ab" and "Ab" fail. dev_sign_in
// lowercases before it checks, but restore checks the stored name as it is.
bool valid_dev_name(std::string_view name) {
  if (name.empty() || name.size() > 32) {
    return false;
  }
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(name[0])) {
    return false;
  }
  for (char c : name) {
    if (!alnum(c) && c != '-' && c != '_') {
      return false;
    }
  }
  return true;
}

std::expected<SignedInAccount, std::string> sign_in(const AccountContext& ctx,
                                                    std::string_view email, SecretText password) {
  return password_sign_in(ctx, "signInWithPassword", email, std::move(password));
}

std::expected<SignedInAccount, std::string> sign_up(const AccountContext& ctx,
                                                    std::string_view email, SecretText password) {
  return password_sign_in(ctx, "signUp", email, std::move(password));
}

std::expected<void, std::string> send_password_reset(const AccountContext& ctx,
                                                     std::string_view email) {
  // The email is trimmed first, so an all-space entry gets kEnterEmail without any call. This
  // check runs before the check for a missing sign-in service.
  std::string_view trimmed = text::trim(email);
  if (trimmed.empty()) {
    return std::unexpected(std::string(kEnterEmail));
  }
  if (!ctx.identity) {
    return std::unexpected(std::string(kNoSignInService));
  }
  if (auto sent = send_reset_mail(*ctx.identity, trimmed); !sent) {
    return std::unexpected(auth_message(sent.error()));
  }
  return {};
}

std::expected<SignedInAccount, std::string> dev_sign_in(const AccountContext& ctx,
                                                        std::string_view typed) {
  // Trims the name and lowercases ASCII only, so "  Alice_1 " becomes "alice_1". Any other byte is
  // kept, and valid_dev_name then rejects it.
  std::string name(text::trim(typed));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (!valid_dev_name(name)) {
    return std::unexpected(std::string(kBadDevName));
  }
  // A failed save is only logged. The sign-in still succeeds, but restore will not find it after a
  // restart.
  if (ctx.dev_store) {
    if (auto written = ctx.dev_store->write(name); !written) {
      warn("couldn't save the development sign-in", written.error());
    }
  }
  return SignedInAccount{SignedInAccount::Dev{.name = std::move(name)}};
}

// In dev mode, a read error, an empty store or an invalid stored name all give NotSignedIn.
// Otherwise, a refreshed token is written back and the identity is returned, a redirect gives its
// refusal message, and any refresh error other than Rejected gives Offline with the token kept. A
// rejected token is deleted, and if that delete fails the result is Offline instead of
// NotSignedIn.
std::expected<SignedInAccount, RestoreFailure> restore(const AccountContext& ctx) {
  const RestoreFailure not_signed_in{RestoreFailure::NotSignedIn{}};
  const RestoreFailure offline{RestoreFailure::Offline{}};
  if (ctx.dev_store) {
    auto stored = ctx.dev_store->read();
    if (!stored || !*stored || !valid_dev_name((*stored)->view())) {
      return std::unexpected(not_signed_in);
    }
    return SignedInAccount{SignedInAccount::Dev{.name = std::string((*stored)->view())}};
  }
  auto stored = ctx.store->read();
  if (!stored) {
    warn("couldn't read the stored sign-in", stored.error());
    return std::unexpected(not_signed_in);
  }
  if (!*stored) {
    return std::unexpected(not_signed_in);
  }
  // The stored token is read before the service is checked. A missing service therefore yields the
  // kNoSignInService message, not NotSignedIn.
  SecretText token = std::move(**stored);  // wiped on every path by its destructor
  if (!ctx.identity) {
    return std::unexpected(RestoreFailure{std::string(kNoSignInService)});
  }
  auto tokens = refresh(*ctx.identity, token.view());
  if (tokens) {
    keep_refreshed_token(ctx, *tokens);
    return SignedInAccount{
        SignedInAccount::Identity{.user_id = tokens->user_id, .email = tokens->email}};
  }
  if (tokens.error().kind == RefreshError::Kind::Redirected) {
    return std::unexpected(
        RestoreFailure{redirect_refusal(kIdentityServiceName, tokens.error().code)});
  }
  if (tokens.error().kind != RefreshError::Kind::Rejected) {
    return std::unexpected(offline);
  }
  // Only the refused token goes: another job may have stored a newer one meanwhile.
  auto removed = CredentialStore::delete_if_equal(*ctx.store, token.view());
  if (!removed) {
    warn("couldn't forget the refused sign-in", removed.error());
    return std::unexpected(offline);
  }
  return std::unexpected(not_signed_in);
}

// A dev account's bearer is its own name, and no call is made. For an identity account, the stored
// refresh token is exchanged for a new id token, which becomes the bearer. A read error gives
// kReadFailed, an empty store gives kSignInGone, and a redirect gives its message. Every other
// refresh failure, rejection included, gives the empty "unreachable" failure.
std::expected<SecretText, CheckFailure> check(const AccountContext& ctx,
                                              const SignedInAccount& account) {
  if (const auto* dev = std::get_if<SignedInAccount::Dev>(&account.who)) {
    return SecretText(dev->name);
  }
  auto stored = ctx.store->read();
  if (!stored) {
    warn("couldn't read the stored sign-in", stored.error());
    return std::unexpected(CheckFailure(std::string(kReadFailed)));
  }
  if (!*stored) {
    return std::unexpected(CheckFailure(std::string(kSignInGone)));
  }
  SecretText token = std::move(**stored);
  if (!ctx.identity) {
    return std::unexpected(CheckFailure(std::string(kNoSignInService)));
  }
  auto tokens = refresh(*ctx.identity, token.view());
  if (!tokens) {
    if (tokens.error().kind == RefreshError::Kind::Redirected) {
      return std::unexpected(
          CheckFailure(redirect_refusal(kIdentityServiceName, tokens.error().code)));
    }
    return std::unexpected(CheckFailure());
  }
  keep_refreshed_token(ctx, *tokens);
  return std::move(tokens->id_token);
}

// Nothing is refreshed here. The session carries the service's API key and the stored refresh
// token as read. Unlike check, the missing-service case is tested before the store is read.
std::expected<Session, std::string> stored_session(const AccountContext& ctx,
                                                   const SignedInAccount& account) {
  if (const auto* dev = std::get_if<SignedInAccount::Dev>(&account.who)) {
    return Session{Session::Dev{.name = SecretText(dev->name)}};
  }
  if (!ctx.identity) {
    return std::unexpected(std::string(kNoSignInService));
  }
  auto stored = ctx.store->read();
  if (!stored) {
    warn("couldn't read the stored sign-in", stored.error());
    return std::unexpected(std::string(kReadFailed));
  }
  if (!*stored) {
    return std::unexpected(std::string(kSignInGone));
  }
  return Session{Session::Identity{.api_key = SecretText(ctx.identity->api_key),
                                   .refresh_token = std::move(**stored)}};
}

// A dev sign-out reports true even when removing the name fails. For an identity sign-out,
// sessions are revoked only when a token was read, the service is present and the refresh
// succeeds. The local token is removed whatever the revoke did.
bool sign_out(const AccountContext& ctx) {
  if (ctx.dev_store) {
    if (auto removed = ctx.dev_store->remove(); !removed) {
      warn("couldn't forget the development sign-in", removed.error());
    }
    return true;
  }
  bool everywhere = false;
  auto stored = ctx.store->read();  // a read error counts as nothing stored
  if (stored && *stored && ctx.identity) {
    SecretText token = std::move(**stored);
    if (auto tokens = refresh(*ctx.identity, token.view())) {
      everywhere = revoke_sessions(*ctx.game_agent, ctx.home, tokens->id_token.view());
    }
  }
  if (auto removed = ctx.store->remove(); !removed) {
    warn("couldn't forget the sign-in", removed.error());
  }
  return everywhere;
}

// A failed check becomes a message through unreachable_or, and no request reaches `home`.
std::expected<AccountStatus, std::string> check_account(const AccountContext& ctx,
                                                        const SignedInAccount& account,
                                                        std::string_view home) {
  auto bearer = check(ctx, account);
  if (!bearer) {
    return std::unexpected(unreachable_or(bearer.error()));
  }
  return fetch_account(*ctx.game_agent, home, bearer->view());
}

// A failed check returns recheck = false. A SetUp request sends its country and invite code with
// the terms version. Any other request kind only accepts the terms.
std::expected<void, SetupError> finish_setup(const AccountContext& ctx,
                                             const SignedInAccount& account, std::string_view home,
                                             const SetupRequest& request,
                                             std::string_view terms_version) {
  auto bearer = check(ctx, account);
  if (!bearer) {
    return std::unexpected(SetupError{.message = unreachable_or(bearer.error()), .recheck = false});
  }
  if (const auto* setup = std::get_if<SetupRequest::SetUp>(&request.kind)) {
    return set_up(*ctx.game_agent, home, bearer->view(), setup->country, setup->invite_code,
                  terms_version);
  }
  return accept_terms(*ctx.game_agent, home, bearer->view(), terms_version);
}

// If the check fails, the outcome is Unreachable and the caller's statuses come back as an
// unchanged copy. Otherwise every branch status is fetched again with the same bearer after the
// redeem, so the statuses reflect what the code unlocked.
Redeemed redeem(const AccountContext& ctx, const SignedInAccount& account,
                std::span<const branch::Branch> table,
                std::span<const branch::BranchStatus> statuses, std::string_view typed) {
  auto bearer = check(ctx, account);
  if (!bearer) {
    return {
        .outcome = {.kind = branch::RedeemOutcome::Kind::Unreachable, .accepted = {}, .reason = {}},
        .statuses = std::vector(statuses.begin(), statuses.end())};
  }
  Redeemed out;
  out.outcome = branch::redeem(*ctx.game_agent, table, statuses, bearer->view(), typed);
  out.statuses = statuses_with(ctx, table, bearer->view());
  return out;
}

}  // namespace qm_launcher::account

namespace qm_launcher::branch {

// If the check fails, every branch is marked Unconfirmed, one status per table entry, and no
// branch is asked.
std::vector<BranchStatus> check_all(const account::AccountContext& ctx,
                                    const account::SignedInAccount& account,
                                    std::span<const Branch> table) {
  auto bearer = account::check(ctx, account);
  if (!bearer) {
    return std::vector<BranchStatus>(table.size(), BranchStatus::Unconfirmed);
  }
  return account::statuses_with(ctx, table, bearer->view());
}

}  // namespace qm_launcher::branch
