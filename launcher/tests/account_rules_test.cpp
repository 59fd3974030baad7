// Reply tables and pure rules of the account modules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>

#include "launcher/account.hpp"
#include "launcher/branch.hpp"
#include "launcher/credential_store.hpp"
#include "launcher/game_account.hpp"
#include "launcher/identity.hpp"
#include "launcher/session.hpp"
#include "launcher/tests/scripted_transport.hpp"
#include "launcher/tests/test_support.hpp"

namespace qm_launcher {
namespace {

using account::AuthError;
using testing_support::ScriptedTransport;
using Kind = AuthError::Kind;

// ---- Identity service codes to the player's messages -----------------------------------------

struct CodeCase {
  // The identity service's code exactly as sent. The user_disabled row shows that matching is
  // case-sensitive.
  std::string_view code;
  Kind kind;
  std::string_view message;
};
// Test names show the case, not its bytes.
void PrintTo(const CodeCase& c, std::ostream* out) { *out << c.code; }

// Parameterised fixture. Each CodeCase row below becomes one test instance.
class AuthCode : public testing::TestWithParam<CodeCase> {};

// Checks both the kind and the sentence, so codes that share a kind must also yield the same
// message.
TEST_P(AuthCode, MapsToKindAndMessage) {
  AuthError error = AuthError::from_code(GetParam().code);
  EXPECT_EQ(error.kind, GetParam().kind);
  EXPECT_EQ(account::auth_message(error), GetParam().message);
}

// Three codes fold into InvalidCredentials and two into WeakPassword. The lower-case, empty and
// unknown codes all fall to Other with the generic sentence. Each instance is named from its row
// index and code.
INSTANTIATE_TEST_SUITE_P(
    Codes, AuthCode,
    testing::Values(
        CodeCase{"EMAIL_NOT_FOUND", Kind::InvalidCredentials,
                 "That email and password don\u2019t match."},
        CodeCase{"INVALID_PASSWORD", Kind::InvalidCredentials,
                 "That email and password don\u2019t match."},
        CodeCase{"INVALID_LOGIN_CREDENTIALS", Kind::InvalidCredentials,
                 "That email and password don\u2019t match."},
        CodeCase{"EMAIL_EXISTS", Kind::EmailExists,
                 "That email already has an account. Sign in instead."},
        CodeCase{"INVALID_EMAIL", Kind::InvalidEmail,
                 "That doesn\u2019t look like an email address."},
        CodeCase{"MISSING_EMAIL", Kind::MissingEmail, "Enter your email address first."},
        CodeCase{"MISSING_PASSWORD", Kind::MissingPassword, "Enter your password."},
        CodeCase{"TOO_MANY_ATTEMPTS_TRY_LATER", Kind::TooManyAttempts,
                 "Too many attempts. Wait a moment and try again."},
        CodeCase{"WEAK_PASSWORD", Kind::WeakPassword,
                 "That password doesn\u2019t meet the requirements."},
        CodeCase{"PASSWORD_DOES_NOT_MEET_REQUIREMENTS", Kind::WeakPassword,
                 "That password doesn\u2019t meet the requirements."},
        CodeCase{"USER_DISABLED", Kind::UserDisabled, "This account has been disabled."},
        CodeCase{"user_disabled", Kind::Other, "Sign-in failed. Please try again."},
        CodeCase{"", Kind::Other, "Sign-in failed. Please try again."},
        CodeCase{"QUOTA_EXCEEDED", Kind::Other, "Sign-in failed. Please try again."}),
    [](const auto& row) { return testing_support::case_name(row.index, row.param.code); });

// Unreachable has no service code, so the error is built directly rather than through from_code.
TEST(AuthMessage, UnreachableHasItsOwnSentence) {
  EXPECT_EQ(account::auth_message({.kind = Kind::Unreachable, .code = {}}),
            "Couldn\u2019t reach the sign-in service. Check your connection.");
}

// error_code keeps the part of error.message before " : ", or the whole message when there is
// none. It gives nullopt for non-JSON text, a missing message, an error that is not an object, or
// a repeated "error" key.
TEST(ErrorCode, TakesTheCodeBeforeTheColon) {
  EXPECT_EQ(account::error_code(
                R"({"error":{"message":"WEAK_PASSWORD : Password should be at least 6"}})"),
            "WEAK_PASSWORD");
  EXPECT_EQ(account::error_code(R"({"error":{"code":400,"message":"WEAK_PASSWORD"}})"),
            "WEAK_PASSWORD");
  EXPECT_EQ(account::error_code("<html>Bad gateway</html>"), std::nullopt);
  EXPECT_EQ(account::error_code(R"({"error":{"code":400}})"), std::nullopt);
  EXPECT_EQ(account::error_code(R"({"error":"x"})"), std::nullopt);
  EXPECT_EQ(account::error_code(R"({"error":{"message":"A"},"error":{"message":"B"}})"),
            std::nullopt);
}

// read_lifetime takes an optional leading '+' followed by digits only. 18446744073709551615
// (UINT64_MAX) is accepted, while one more overflows and yields 0. Empty, sign-only, negative and
// suffixed text also yield 0.
TEST(Lifetime, ReadsDigitsWithAnOptionalPlus) {
  EXPECT_EQ(account::read_lifetime("3600"), 3600u);
  EXPECT_EQ(account::read_lifetime("+3600"), 3600u);
  EXPECT_EQ(account::read_lifetime("18446744073709551615"), UINT64_MAX);
  for (std::string_view bad :
       {"", "+", "-1", "-", "36s", "18446744073709551616", "99999999999999999999999"}) {
    EXPECT_EQ(account::read_lifetime(bad), 0u) << bad;
  }
}

// Encodes bytes as base64url without padding, to build the token payloads fed to email_claim. For
// example, "a" (0x61) gives top bits 011000 = 24 → 'Y', and the leftover 01 is padded to 010000 =
// 16 → 'Q', so the result is "YQ".
std::string b64url(std::string_view text) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    // Older bits fall off the top of the 32-bit buffer. That is harmless because at most 13
    // pending low bits are ever read.
    bits = (bits << 8) | static_cast<unsigned char>(c);
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(kAlphabet[(bits >> count) & 0x3F]);
    }
  }
  // The 2 or 4 bits left over are shifted up and zero-filled to make the final character.
  if (count > 0) out.push_back(kAlphabet[(bits << (6 - count)) & 0x3F]);
  return out;
}

// email_claim decodes the part after the first '.' as base64url JSON and returns the "email"
// member only when the payload is an object and that member is a string.
TEST(EmailClaim, ReadsTheStringClaimOnly) {
  EXPECT_EQ(account::email_claim("h." + b64url(R"({"email":"a@b.c","x":1})") + ".s"), "a@b.c");
  // Only one ".": the rest of the text is the payload.
  EXPECT_EQ(account::email_claim("h." + b64url(R"({"email":"ü@b.c"})")), "ü@b.c");
  // A trailing '=' pad makes the payload undecodable, so padded input is refused.
  EXPECT_EQ(account::email_claim("h." + b64url(R"({"email":"a@b.c"})") + "=.s"), std::nullopt);
  EXPECT_EQ(account::email_claim("h." + b64url("not json") + ".s"), std::nullopt);
  EXPECT_EQ(account::email_claim("h." + b64url(R"({"sub":"1"})") + ".s"), std::nullopt);
  EXPECT_EQ(account::email_claim("h." + b64url(R"({"email":5})") + ".s"), std::nullopt);
  EXPECT_EQ(account::email_claim("h." + b64url(R"(["a@b.c"])") + ".s"), std::nullopt);
  EXPECT_EQ(account::email_claim("no-dot-at-all"), std::nullopt);
  // '+' and '/' belong to standard base64, not the url alphabet, so they are refused.
  EXPECT_EQ(account::email_claim("h.a+b/.s"), std::nullopt);
}

TEST(Revoke, OnlyA204CountsAndTrailingSlashesGo) {
  ScriptedTransport transport;
  transport.answer("http://h/api/session/revoke", 204);
  EXPECT_TRUE(account::revoke_sessions(transport, "http://h//", "id-token"));
  ASSERT_EQ(transport.calls.size(), 1u);
  EXPECT_EQ(transport.calls[0].bearer, "id-token");
  EXPECT_EQ(transport.calls[0].body, "");
  // Scripting the same URL again replaces its answer, so this call sees 200.
  transport.answer("http://h/api/session/revoke", 200);
  EXPECT_FALSE(account::revoke_sessions(transport, "http://h", "id-token"));
  EXPECT_FALSE(account::revoke_sessions(transport, "http://elsewhere", "id-token"));
}

// ---- Account replies to states ----------------------------------------------------------------

constexpr std::string_view kCouldNotAnswer =
    "The branch server couldn\u2019t answer for your account. Try again.";

// One fetch_account case: the reply to script and either the expected status or the player's
// sentence.
struct AccountCase {
  std::string_view name;
  std::optional<std::uint16_t> status;  // none: no reply
  std::string_view body;
  std::expected<account::AccountStatus, std::string> want;
};
// Test names show the case, not its bytes.
void PrintTo(const AccountCase& c, std::ostream* out) { *out << c.name; }

class AccountReply : public testing::TestWithParam<AccountCase> {};

// When a row has no status nothing is scripted, which stands for no reply. calls.at(0) still
// requires that a request went out.
TEST_P(AccountReply, GivesStateOrMessage) {
  ScriptedTransport transport;
  if (GetParam().status) {
    transport.answer("http://h/api/account", *GetParam().status, std::string(GetParam().body));
  }
  EXPECT_EQ(account::fetch_account(transport, "http://h", "bearer"), GetParam().want);
  EXPECT_EQ(transport.calls.at(0).bearer, "bearer");
}

using account::AccountState;
using account::AccountStatus;
// Wraps a sentence as the error side of the expected result.
std::unexpected<std::string> message(std::string_view text) {
  return std::unexpected(std::string(text));
}

// record and termsVersion are required. A wrong type, a duplicate key or non-JSON text gives
// kCouldNotAnswer, and unknown members are ignored. A false record gives NoRecord even when
// termsCurrent is true, and missing termsCurrent gives TermsChanged. The boolean in AccountStatus
// follows inviteRequired in these rows and is false when absent. Only 401 and 429 have their own
// sentences; any other status shares kCouldNotAnswer.
INSTANTIATE_TEST_SUITE_P(
    Replies, AccountReply,
    testing::Values(
        AccountCase{
            "ready", 200,
            R"({"record":true,"termsCurrent":true,"termsVersion":"v2","inviteRequired":true})",
            AccountStatus{"v2", true, AccountState::Ready}},
        AccountCase{"terms_changed", 200, R"({"record":true,"termsVersion":"v3","extra":[1]})",
                    AccountStatus{"v3", false, AccountState::TermsChanged}},
        AccountCase{"no_record", 200, R"({"record":false,"termsCurrent":true,"termsVersion":"v1"})",
                    AccountStatus{"v1", false, AccountState::NoRecord}},
        AccountCase{"missing_record", 200, R"({"termsVersion":"v1"})", message(kCouldNotAnswer)},
        AccountCase{"missing_terms_version", 200, R"({"record":true})", message(kCouldNotAnswer)},
        AccountCase{"wrong_type", 200, R"({"record":"yes","termsVersion":"v1"})",
                    message(kCouldNotAnswer)},
        AccountCase{"duplicate", 200, R"({"record":true,"record":false,"termsVersion":"v1"})",
                    message(kCouldNotAnswer)},
        AccountCase{"not_json", 200, "<html>", message(kCouldNotAnswer)},
        AccountCase{"expired", 401, "",
                    message("Your sign-in has run out. Sign out, then sign in again.")},
        AccountCase{"busy", 429, "", message("Too many tries. Wait a little, then try again.")},
        AccountCase{"server_error", 500, "", message(kCouldNotAnswer)},
        AccountCase{
            "no_reply", std::nullopt, "",
            message(
                "Couldn\u2019t reach the branch server. Check your connection and try again.")}),
    [](const auto& row) { return std::string(row.param.name); });

// One reply_message case. recheck tells the caller to fetch the account state again.
struct SetupCase {
  std::string_view name;
  std::optional<std::uint16_t> status;
  std::string_view body;
  std::string_view message;  // empty: success
  bool recheck;
};
// Test names show the case, not its bytes.
void PrintTo(const SetupCase& c, std::ostream* out) { *out << c.name; }

class SetupReply : public testing::TestWithParam<SetupCase> {};

TEST_P(SetupReply, GivesMessageAndRecheck) {
  // The reply starts as a transport failure and is replaced by a real reply only when the row
  // gives a status.
  http::Transported<http::HttpReply> reply = std::unexpected(http::TransportFailure{});
  if (GetParam().status) {
    reply =
        http::HttpReply{.status = *GetParam().status, .body = qm_os::SecretText(GetParam().body)};
  }
  // 201 is the one status this call treats as success.
  auto result = account::reply_message(reply, 201);
  if (GetParam().message.empty()) {
    EXPECT_TRUE(result.has_value());
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, GetParam().message);
    EXPECT_EQ(result.error().recheck, GetParam().recheck);
  }
}

// The fallback sentence for any reply to a save that has no specific meaning.
constexpr std::string_view kCouldNotSave = "The server couldn\u2019t save that. Please try again.";

// Only the exact expected status passes, so 200 fails. A 401 gives the sign-in sentence whatever
// its body says. 403 reasons are matched in lower case only, and unknown reasons or non-JSON
// bodies fall back to kCouldNotSave. recheck is true only for terms-outdated, 404 and 409.
INSTANTIATE_TEST_SUITE_P(
    Replies, SetupReply,
    testing::Values(
        SetupCase{"created", 201, "", "", false},
        SetupCase{"ok_is_not_created", 200, "", kCouldNotSave, false},
        SetupCase{"no_reply", std::nullopt, "",
                  "Couldn\u2019t reach the branch server. Check your connection and try again.",
                  false},
        SetupCase{"expired", 401, R"({"reason":"terms-outdated"})",
                  "Your sign-in has run out. Sign out, then sign in again.", false},
        SetupCase{"terms", 403, R"({"reason":"terms-outdated"})",
                  "The terms have changed. The new ones are shown below.", true},
        SetupCase{"invite_invalid", 403, R"({"reason":"invite-invalid"})",
                  "That access code isn\u2019t valid. Check it and try again.", false},
        SetupCase{"invite_expired", 403, R"({"reason":"invite-expired"})",
                  "That access code has expired. Ask for a new one.", false},
        SetupCase{"invite_exhausted", 403, R"({"reason":"invite-exhausted"})",
                  "That access code has been used up. Ask for a new one.", false},
        SetupCase{"country", 403, R"({"reason":"invalid-country"})",
                  "The server didn\u2019t accept your region. Please try again.", false},
        SetupCase{"upper_case_reason", 403, R"({"reason":"TERMS-OUTDATED"})", kCouldNotSave, false},
        SetupCase{"not_json", 403, "forbidden", kCouldNotSave, false},
        SetupCase{"not_set_up", 404, "", "Your account isn\u2019t set up yet. Checking it again.",
                  true},
        SetupCase{"already", 409, "", "Your account was already set up. Checking it again.", true},
        SetupCase{"busy", 429, "", "Too many tries. Wait a little, then try again.", false},
        SetupCase{"other", 502, "", kCouldNotSave, false}),
    [](const auto& row) { return std::string(row.param.name); });

// set_up writes country as null when there is none and leaves inviteCode out entirely when it is
// absent. Keys are in the order country, inviteCode, termsVersion. accept_terms posts only
// termsVersion to /api/account/terms and succeeds here on 200.
TEST(SetUp, BodyCarriesCountryOrNullAndTheCodeOnlyWhenGiven) {
  ScriptedTransport transport;
  transport.answer("http://h/api/account", 201);
  EXPECT_TRUE(account::set_up(transport, "http://h", "b", std::nullopt, std::nullopt, "v1"));
  EXPECT_TRUE(account::set_up(transport, "http://h", "b", "GB", "ABCD-EFGH", "v1"));
  transport.answer("http://h/api/account/terms", 200);
  EXPECT_TRUE(account::accept_terms(transport, "http://h", "b", "v2"));
  ASSERT_EQ(transport.calls.size(), 3u);
  EXPECT_EQ(transport.calls[0].body, R"({"country":null,"termsVersion":"v1"})");
  EXPECT_EQ(transport.calls[1].body,
            R"({"country":"GB","inviteCode":"ABCD-EFGH","termsVersion":"v1"})");
  EXPECT_EQ(transport.calls[2].body, R"({"termsVersion":"v2"})");
  EXPECT_EQ(transport.calls[2].bearer, "b");
}

// Granted or Refused comes only from a 200 reply whose access member is a boolean, and other
// members are ignored. A missing or non-boolean access, any other status, or an unscripted host
// gives NoAnswer. The loop reuses one transport and rescripts the same URL each row.
TEST(SessionCheck, AccessFlagOrNoAnswer) {
  ScriptedTransport transport;
  using account::MeAnswer;
  struct Row {
    std::uint16_t status;
    std::string body;
    MeAnswer want;
  };
  for (const Row& row : {Row{200, R"({"access":true})", MeAnswer::Granted},
                         Row{200, R"({"access":false,"x":1})", MeAnswer::Refused},
                         Row{200, R"({"other":true})", MeAnswer::NoAnswer},
                         Row{200, R"({"access":"yes"})", MeAnswer::NoAnswer},
                         Row{403, R"({"access":true})", MeAnswer::NoAnswer}}) {
    transport.answer("http://h/api/session/me", row.status, row.body);
    EXPECT_EQ(account::fetch_me(transport, "http://h", "b"), row.want) << row.body;
  }
  EXPECT_EQ(account::fetch_me(transport, "http://unscripted", "b"), MeAnswer::NoAnswer);
}

// ---- The player's region ----------------------------------------------------------------------

TEST(Region, OfOneTag) {
  struct Row {
    std::string_view tag;
    std::optional<std::string> want;
  };
  // region_of_tag accepts '-' or '_' separators, drops ".encoding" and "@modifier", skips script
  // and empty subtags, and upper-cases a two-letter alphabetic region. A numeric region, a subtag
  // after "x", a bare language or "C" gives none. "a1" is skipped rather than taken.
  for (const Row& row :
       {Row{"en-GB", "GB"}, Row{"zh-Hant-tw", "TW"}, Row{"fr", std::nullopt},
        Row{"es-419", std::nullopt}, Row{"de_DE.UTF-8@euro", "DE"}, Row{"sr_RS@latin", "RS"},
        Row{"en-x-gb", std::nullopt}, Row{"en-a1-gb", "GB"}, Row{"C.UTF-8", std::nullopt},
        Row{"en--us", "US"}, Row{"", std::nullopt}}) {
    EXPECT_EQ(account::region_of_tag(row.tag), row.want) << row.tag;
  }
}

// Tags are tried in list order, so pt_BR decides and the later en-US is never reached.
TEST(Region, FirstTagWithARegionWins) {
  std::vector<std::string> tags = {"fr", "es-419", "pt_BR.UTF-8", "en-US"};
  EXPECT_EQ(account::region_of_languages(tags), "BR");
  std::vector<std::string> none = {"fr", "C"};
  EXPECT_EQ(account::region_of_languages(none), std::nullopt);
}

// preferred_ui_languages splits LANGUAGE at ':' first, then adds LC_ALL (skipped here because it
// is empty), LC_MESSAGES and LANG. In the first tag, "fr", has no region, so de_AT gives AT; with
// LANGUAGE unset, LC_MESSAGES gives IT. The other variables stay set for the rest of the process.
TEST(Region, FromTheEnvironmentInPreferenceOrder) {
  ::setenv("LANGUAGE", "fr:de_AT", 1);
  ::setenv("LC_ALL", "", 1);
  ::setenv("LC_MESSAGES", "it_IT.UTF-8", 1);
  ::setenv("LANG", "en_US.UTF-8", 1);
  EXPECT_EQ(account::preferred_ui_languages(),
            (std::vector<std::string>{"fr", "de_AT", "it_IT.UTF-8", "en_US.UTF-8"}));
  EXPECT_EQ(account::region_from_locale(), "AT");
  ::unsetenv("LANGUAGE");
  EXPECT_EQ(account::region_from_locale(), "IT");
}

// ---- Access codes and redeem replies ----------------------------------------------------------

TEST(AccessCode, Normalises) {
  struct Row {
    std::string_view typed;
    std::optional<std::string> want;
  };
  for (const Row& row : {
           // normalise_code removes whitespace (including no-break, ideographic, tab and newline)
           // and hyphens, upper-cases the rest, and needs exactly eight characters, written as
           // four-hyphen-four. Seven or nine characters, the look-alikes O, I, L, 0 and 1,
           // non-ASCII letters and '_' are all refused.
           Row{"ABCD-EFGH", "ABCD-EFGH"},
           Row{"a b c d e f g h", "ABCD-EFGH"},
           Row{"-ab-cdef-gh-", "ABCD-EFGH"},
           Row{"abcd\u00A0efgh", "ABCD-EFGH"},
           Row{"\u3000abcd\tefgh\n", "ABCD-EFGH"},
           Row{"2345 6789", "2345-6789"},
           Row{"ABCDEFG", std::nullopt},
           Row{"ABCDEFGHJ", std::nullopt},
           Row{"ABCDEFGO", std::nullopt},
           Row{"ABCDEFGI", std::nullopt},
           Row{"ABCDEFGL", std::nullopt},
           Row{"ABCDEFG0", std::nullopt},
           Row{"ABCDEFG1", std::nullopt},
           Row{"ABCDEFGÄ", std::nullopt},
           Row{"ABCD_EFGH", std::nullopt},
       }) {
    EXPECT_EQ(branch::normalise_code(row.typed), row.want) << row.typed;
  }
}

// One post_redeem case: the scripted status and body, and the expected reply kind.
struct RedeemCase {
  std::string_view name;
  std::optional<std::uint16_t> status;
  std::string_view body;
  branch::RedeemReply want;
};
// Test names show the case, not its bytes.
void PrintTo(const RedeemCase& c, std::ostream* out) { *out << c.name; }

class RedeemReplyTest : public testing::TestWithParam<RedeemCase> {};

// The request body carries the code as given, which is already in normalised form here.
TEST_P(RedeemReplyTest, MapsTheReply) {
  ScriptedTransport transport;
  if (GetParam().status) {
    transport.answer("http://d/api/access/redeem", *GetParam().status,
                     std::string(GetParam().body));
  }
  EXPECT_EQ(branch::post_redeem(transport, "http://d", "b", "ABCD-EFGH"), GetParam().want);
  EXPECT_EQ(transport.calls.at(0).body, R"({"code":"ABCD-EFGH"})");
}

using branch::RedeemReply;
// An unknown 403 reason counts as Invalid, but a 403 whose body is not JSON counts as Unreachable,
// as do other statuses and no reply at all.
INSTANTIATE_TEST_SUITE_P(
    Replies, RedeemReplyTest,
    testing::Values(
        RedeemCase{"accepted", 200, "", RedeemReply::Accepted},
        RedeemCase{"expired_sign_in", 401, "", RedeemReply::SignInExpired},
        RedeemCase{"used_up", 403, R"({"reason":"invite-exhausted"})", RedeemReply::UsedUp},
        RedeemCase{"expired", 403, R"({"reason":"invite-expired"})", RedeemReply::Expired},
        RedeemCase{"invalid", 403, R"({"reason":"invite-invalid"})", RedeemReply::Invalid},
        RedeemCase{"other_reason", 403, R"({"reason":"nope"})", RedeemReply::Invalid},
        RedeemCase{"not_json", 403, "forbidden", RedeemReply::Unreachable},
        RedeemCase{"too_many", 429, "", RedeemReply::TooManyCodes},
        RedeemCase{"other_status", 500, "", RedeemReply::Unreachable},
        RedeemCase{"no_reply", std::nullopt, "", RedeemReply::Unreachable}),
    [](const auto& row) { return std::string(row.param.name); });

// A table whose both branches have servers, for the rules that only one server hides.
std::vector<branch::Branch> two_servers() {
  // The default table gives Live no server, so it gets one here so that redeem has two candidates.
  auto table = branch::table("http://d", "linux-x64");
  table[0].server =
      branch::BranchServer{.slot = "http://l", .native_manifest = "", .home = "http://l"};
  return table;
}

// Both branches are Locked, so each is sent the code. The rows show the precedence: any acceptance
// gives Accepted with the accepting indices; then TooManyCodes; then Rejected, taking the reason
// from the first refusal in table order (Live's Expired over Dev's UsedUp); then SignInExpired;
// and Unreachable only when nothing better came back.
TEST(Redeem, OutcomesOverBranches) {
  using branch::BranchStatus;
  using Outcome = branch::RedeemOutcome;
  using OKind = Outcome::Kind;
  auto table = two_servers();
  const std::vector<BranchStatus> locked = {BranchStatus::Locked, BranchStatus::Locked};
  struct Row {
    std::string_view name;
    std::optional<std::uint16_t> live;
    std::string_view live_body;
    std::optional<std::uint16_t> dev;
    std::string_view dev_body;
    Outcome want;
  };
  const std::string_view used = R"({"reason":"invite-exhausted"})";
  const std::string_view expired = R"({"reason":"invite-expired"})";
  for (const Row& row : {
           Row{"both accept", 200, "", 200, "", Outcome{OKind::Accepted, {0, 1}, {}}},
           Row{"dev accepts", 403, used, 200, "", Outcome{OKind::Accepted, {1}, {}}},
           Row{"too many beats refusal", 429, "", 403, used, Outcome{OKind::TooManyCodes, {}, {}}},
           Row{"first refusal", 403, expired, 403, used,
               Outcome{OKind::Rejected, {}, branch::RefusalReason::Expired}},
           Row{"refusal beats sign-in", 401, "", 403, used,
               Outcome{OKind::Rejected, {}, branch::RefusalReason::UsedUp}},
           Row{"sign-in", 401, "", std::nullopt, "", Outcome{OKind::SignInExpired, {}, {}}},
           Row{"nobody", std::nullopt, "", 500, "", Outcome{OKind::Unreachable, {}, {}}},
       }) {
    ScriptedTransport transport;
    if (row.live)
      transport.answer("http://l/api/access/redeem", *row.live, std::string(row.live_body));
    if (row.dev)
      transport.answer("http://d/api/access/redeem", *row.dev, std::string(row.dev_body));
    // The code is passed as typed, in lower case with a space, so redeem normalises it before
    // sending.
    EXPECT_EQ(branch::redeem(transport, table, locked, "b", "abcd efgh"), row.want) << row.name;
    EXPECT_EQ(transport.calls.size(), 2u) << row.name;  // every candidate is asked
  }
}

// With the default table only Dev has a server. Unconfirmed on server-less Live still gives
// AllOpen, but Unconfirmed on Dev gives Unreachable, and so does a status list shorter than the
// table. A code that fails normalisation is rejected as Invalid before any candidate is asked.
TEST(Redeem, NothingIsSentWithoutCandidatesOrAValidCode) {
  using branch::BranchStatus;
  using OKind = branch::RedeemOutcome::Kind;
  ScriptedTransport transport;
  auto table = branch::table("http://d", "linux-x64");
  std::vector<BranchStatus> open = {BranchStatus::Unconfirmed, BranchStatus::Open};
  EXPECT_EQ(branch::redeem(transport, table, open, "b", "ABCD-EFGH").kind, OKind::AllOpen);
  std::vector<BranchStatus> unknown = {BranchStatus::Open, BranchStatus::Unconfirmed};
  EXPECT_EQ(branch::redeem(transport, table, unknown, "b", "ABCD-EFGH").kind, OKind::Unreachable);
  std::vector<BranchStatus> too_short = {BranchStatus::Open};
  EXPECT_EQ(branch::redeem(transport, table, too_short, "b", "ABCD-EFGH").kind, OKind::Unreachable);
  std::vector<BranchStatus> locked = {BranchStatus::Locked, BranchStatus::Locked};
  auto bad = branch::redeem(transport, table, locked, "b", "ABCD-EFG0");
  EXPECT_EQ(bad.kind, OKind::Rejected);
  EXPECT_EQ(bad.reason, branch::RefusalReason::Invalid);
  EXPECT_TRUE(transport.calls.empty());
}

// Accepted names the branches for the listed indices, joined with "and". Index 7 lies outside the
// two-branch table and is skipped.
TEST(Redeem, Messages) {
  using Outcome = branch::RedeemOutcome;
  using OKind = Outcome::Kind;
  auto table = branch::table("http://d", "linux-x64");
  EXPECT_EQ(branch::outcome_message({OKind::Accepted, {0, 1}, {}}, table),
            "Code accepted. Live and Dev is open to you.");
  EXPECT_EQ(branch::outcome_message({OKind::Accepted, {1, 7}, {}}, table),
            "Code accepted. Dev is open to you.");
  EXPECT_EQ(branch::outcome_message({OKind::Rejected, {}, branch::RefusalReason::UsedUp}, table),
            "That access code has been used up. Ask for a new one.");
  EXPECT_EQ(branch::outcome_message({OKind::Rejected, {}, branch::RefusalReason::Expired}, table),
            "That access code has expired. Ask for a new one.");
  EXPECT_EQ(branch::outcome_message({OKind::Rejected, {}, branch::RefusalReason::Invalid}, table),
            "That access code isn\u2019t valid. Check it and try again.");
  EXPECT_EQ(branch::outcome_message({OKind::TooManyCodes, {}, {}}, table),
            "Too many codes tried. Wait an hour, then try again.");
  EXPECT_EQ(branch::outcome_message({OKind::SignInExpired, {}, {}}, table),
            "Your sign-in has run out. Sign out, then sign in again.");
  EXPECT_EQ(branch::outcome_message({OKind::AllOpen, {}, {}}, table),
            "Every branch is already open to you.");
  EXPECT_EQ(branch::outcome_message({OKind::Unreachable, {}, {}}, table),
            "Couldn\u2019t reach the branch servers. Check your connection and try again.");
}

// ---- Branch table and the remembered branch ---------------------------------------------------

TEST(BranchTable, LiveHasNoServerAndLookupsFallBackToDev) {
  // table trims the trailing slash from the dev URL. slot_for matches keys without regard to case,
  // and a key whose branch has no server falls back to Dev's slot. Once Dev's server is gone there
  // is no slot.
  auto table = branch::table("http://dev.example/", "linux-x64");
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].key, "live");
  EXPECT_EQ(table[0].name, "Live");
  EXPECT_FALSE(table[0].server);
  EXPECT_EQ(table[1].key, "dev");
  ASSERT_TRUE(table[1].server);
  EXPECT_EQ(table[1].server->home, "http://dev.example");
  EXPECT_EQ(branch::slot_for(table, "dev"), "http://dev.example");
  EXPECT_EQ(branch::slot_for(table, "Dev"), "http://dev.example");
  EXPECT_EQ(branch::slot_for(table, "live"), "http://dev.example");
  table[1].server.reset();
  EXPECT_EQ(branch::slot_for(table, "dev"), std::nullopt);
}

// remembered trims ASCII and Unicode whitespace such as no-break and em spaces. It falls back to
// "live" for a missing, empty or blank file, or for text that is not valid UTF-8 (the \xFF byte).
TEST(RememberedBranch, ReadsTrimmedKeyOrLive) {
  testing_support::ScratchDir dir;
  auto file = dir.path() / "data" / "branch";
  struct Row {
    std::optional<std::string> content;  // none: no file
    std::string want;
  };
  for (const Row& row : {Row{std::nullopt, "live"}, Row{"dev\n", "dev"}, Row{" \t\n", "live"},
                         Row{"", "live"}, Row{"\u00A0beta\u2003", "beta"}, Row{"d\xFF", "live"}}) {
    // Removing the file before each row keeps an earlier row's file from leaking in. Removing a
    // file that does not exist is not an error.
    std::filesystem::remove(file);
    if (row.content) testing_support::write_file(file, *row.content);
    EXPECT_EQ(branch::remembered(file), row.want) << row.content.value_or("(none)");
  }
}

// remember writes the key with no newline, creates the missing parent folders a/b, and overwrites
// the file on later calls.
TEST(RememberedBranch, RememberWritesTheBareKeyAndCreatesFolders) {
  testing_support::ScratchDir dir;
  auto file = dir.path() / "a" / "b" / "branch";
  branch::remember(file, "dev");
  EXPECT_EQ(testing_support::read_file(file), "dev");
  branch::remember(file, "live");
  EXPECT_EQ(branch::remembered(file), "live");
  // A folder where the file should be: only logged.
  branch::remember(dir.path() / "a", "dev");
  // Writing onto a path that is a folder neither throws nor replaces the folder.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a"));
}

// ---- Stores and the session text --------------------------------------------------------------

TEST(MemoryStoreTest, HoldsTheLastTextUntilRemoved) {
  // Reading an empty store gives an empty optional rather than an error. Removing from an empty
  // store succeeds, and each write replaces the last.
  MemoryStore store;
  EXPECT_EQ(store.read().value(), std::nullopt);
  EXPECT_TRUE(store.remove());
  ASSERT_TRUE(store.write("first"));
  ASSERT_TRUE(store.write("second"));
  EXPECT_EQ(store.read().value()->view(), "second");
  ASSERT_TRUE(store.remove());
  EXPECT_FALSE(store.read().value().has_value());
}

// The text is removed only on an exact whole-text match, so a one-letter difference, a longer text
// or an empty text all leave it. An empty store gives false, not an error.
TEST(DeleteIfEqual, RemovesOnlyTheExpectedText) {
  MemoryStore store;
  EXPECT_EQ(CredentialStore::delete_if_equal(store, "abc").value(), false);
  ASSERT_TRUE(store.write("abc"));
  EXPECT_EQ(CredentialStore::delete_if_equal(store, "abd").value(), false);
  EXPECT_EQ(CredentialStore::delete_if_equal(store, "abcd").value(), false);
  EXPECT_EQ(CredentialStore::delete_if_equal(store, "").value(), false);
  EXPECT_EQ(store.read().value()->view(), "abc");
  EXPECT_EQ(CredentialStore::delete_if_equal(store, "abc").value(), true);
  EXPECT_FALSE(store.read().value().has_value());
}

TEST(SessionJson, CompactInDeclarationOrder) {
  Session identity{
      Session::Identity{.api_key = SecretText("key"), .refresh_token = SecretText("tok")}};
  EXPECT_EQ(identity.to_json().view(), R"({"apiKey":"key","refreshToken":"tok"})");
  Session dev{Session::Dev{.name = SecretText("a\"b\nc\\d\x01\x1f\u00e9/")}};
  EXPECT_EQ(dev.to_json().view(), "{\"dev\":\"a\\\"b\\nc\\\\d\\u0001\\u001f\u00e9/\"}");
  Session controls{Session::Dev{.name = SecretText("\b\t\f\r")}};
  EXPECT_EQ(controls.to_json().view(), R"({"dev":"\b\t\f\r"})");
}

// The user name puts a prefix and a colon before the project id, and target joins user and service
// with a dot. for_dev puts "dev:" before the URL. A 600-character dev URL makes for_dev fail with
// an error beginning "opening the keychain: ".
TEST(KeychainNames, ServiceUserAndTarget) {
  auto store = KeychainStore::for_project("cindral-space");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->service(), "Cindral Space");
  EXPECT_EQ(store->user(), "firebase:cindral-space");
  EXPECT_EQ(store->target(), "firebase:cindral-space.Cindral Space");
  EXPECT_EQ(KeychainStore::for_dev("http://127.0.0.1:8080")->user(), "dev:http://127.0.0.1:8080");
  auto too_long = KeychainStore::for_dev(std::string(600, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().to_string().starts_with("opening the keychain: "));
}

// Counts UTF-16 code units: é and € are one unit each and the emoji is a surrogate pair, giving
// 1+1+2 = 4. The invalid byte \xFF gives nullopt, while a literal U+FFFD is valid text and counts
// as one unit.
TEST(KeychainNames, Utf16Units) {
  EXPECT_EQ(utf16_units("abc"), 3u);
  EXPECT_EQ(utf16_units("\u00e9\u20ac\U0001F600"), 4u);
  EXPECT_EQ(utf16_units("\xFF"), std::nullopt);
  EXPECT_EQ(utf16_units("\uFFFD"), 1u);
}

// A valid dev name has 1 to 32 characters drawn from lower-case ASCII letters, digits, '_' and
// '-', and does not start with '_' or '-'. A leading digit is allowed, and 33 characters is one
// too many.
TEST(DevName, Rule) {
  for (std::string_view good : {"a", "0", "dev_1-x", "abcdefghijklmnopqrstuvwxyz012345"}) {
    EXPECT_TRUE(account::valid_dev_name(good)) << good;
  }
  for (std::string_view bad :
       {"", "-a", "_a", "A", "a b", "abcdefghijklmnopqrstuvwxyz0123456", "\u00e9"}) {
    EXPECT_FALSE(account::valid_dev_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace qm_launcher
