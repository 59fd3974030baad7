// The identity-service client against the fake identity service on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "launcher/identity.hpp"
#include "tools/fake_server/fake_identity.hpp"
#include "tools/fake_server/fake_server.hpp"

namespace qm_launcher::account {
namespace {

// The API key both the fake service and the client are given. A request carrying any other key is
// refused with API_KEY_INVALID, as AnotherApiKeyIsRefused shows.
constexpr std::string_view kKey = "test-api-key";

// A port nothing listens on: bound, then closed again.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialising leaves sin_port at 0, so bind lets the kernel pick any free loopback port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // getsockname reads back the port the kernel chose. Closing the socket right after leaves
  // nothing listening there, so a connect to it is refused at once. ntohs turns the port into host
  // order for the URL.
  socklen_t size = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Each test gets its own fake server, a fake identity service on it with one registered user, and
// a client aimed at that server.
class Identity : public testing::Test {
 protected:
  void SetUp() override {
    // The fake identity is created before start() and the client after it, so base_url() is read
    // from a started server.
    identity_ = std::make_unique<qm_tools::FakeIdentity>(server_.server(), std::string(kKey));
    ASSERT_TRUE(server_.start());
    // The password has leading, inner and trailing spaces. The sign-in test checks that it travels
    // unchanged while the e-mail is trimmed.
    user_id_ = identity_->add_user("pilot@example.com", " pass word ");
    // Both bases point at the same fake. Account calls and token refreshes are told apart only by
    // path: /v1/accounts:<method> versus /v1/token.
    client_ = IdentityClient{.api_key = std::string(kKey),
                             .agent = std::make_shared<http::Agent>(auth_agent()),
                             .identity_base = qm_tools::FakeIdentity::base(server_.base_url()),
                             .token_base = qm_tools::FakeIdentity::base(server_.base_url())};
  }

  qm_tools::FakeServer server_{qm_tools::FakeServerOptions{}};
  // Because server_ is declared first, identity_ is destroyed before the server it was built on.
  std::unique_ptr<qm_tools::FakeIdentity> identity_;
  IdentityClient client_;
  std::string user_id_;
};

TEST_F(Identity, SignInSendsTrimmedEmailAndExactPassword) {
  // The e-mail carries a leading space, a no-break space and a trailing tab. The body sent must
  // hold it trimmed, so Unicode spaces are trimmed as well as ASCII ones.
  auto tokens = email_password_call(client_, "signInWithPassword", " \u00A0pilot@example.com\t",
                                    " pass word ");
  // On failure the error kind is printed as its integer value.
  ASSERT_TRUE(tokens) << static_cast<int>(tokens.error().kind);
  EXPECT_EQ(tokens->user_id, user_id_);
  EXPECT_EQ(tokens->email, "pilot@example.com");
  EXPECT_EQ(tokens->expires_in, 3600u);
  EXPECT_FALSE(tokens->refresh_token.empty());
  // The fake decodes the returned ID token back to its user, which proves the token is the one it
  // issued.
  EXPECT_EQ(identity_->user_of_id_token(tokens->id_token.view()), user_id_);
  auto requests = identity_->requests();
  // Exactly one request reached the fake, so a successful sign-in sends nothing besides the call
  // itself.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/accounts:signInWithPassword");
  EXPECT_EQ(requests[0].key, kKey);
  EXPECT_EQ(requests[0].content_type, "application/json");
  // The JSON body is compared byte for byte, field order and returnSecureToken included.
  EXPECT_EQ(requests[0].body,
            R"({"email":"pilot@example.com","password":" pass word ","returnSecureToken":true})");
}

TEST_F(Identity, RefusalsMapToTheirKinds) {
  using Kind = AuthError::Kind;
  identity_->add_user("gone@example.com", "secret1");
  identity_->disable("gone@example.com");
  struct Row {
    std::string_view method;
    std::string_view email;
    std::string_view password;
    Kind want;
  };
  // A wrong password and an unknown address both give InvalidCredentials, so the two cases are not
  // told apart.
  for (const Row& row :
       {Row{"signInWithPassword", "pilot@example.com", "wrong", Kind::InvalidCredentials},
        Row{"signInWithPassword", "nobody@example.com", "x", Kind::InvalidCredentials},
        Row{"signInWithPassword", "gone@example.com", "secret1", Kind::UserDisabled},
        Row{"signUp", "pilot@example.com", "longenough", Kind::EmailExists},
        Row{"signUp", "new@example.com", "short", Kind::WeakPassword},
        Row{"signUp", "not-an-address", "longenough", Kind::InvalidEmail}}) {
    auto tokens = email_password_call(client_, row.method, row.email, row.password);
    // Each row's e-mail is streamed into the failure message so a broken row can be found.
    ASSERT_FALSE(tokens) << row.email;
    EXPECT_EQ(tokens.error().kind, row.want) << row.email;
  }
}

TEST_F(Identity, EmptyFieldsAreRefusedWithoutARequest) {
  // A whitespace-only e-mail counts as missing after trimming. With both fields empty the e-mail
  // is reported, so it is checked before the password.
  EXPECT_EQ(email_password_call(client_, "signInWithPassword", "  ", "pw").error().kind,
            AuthError::Kind::MissingEmail);
  EXPECT_EQ(email_password_call(client_, "signInWithPassword", "", "").error().kind,
            AuthError::Kind::MissingEmail);
  EXPECT_EQ(email_password_call(client_, "signUp", "a@b.c", "").error().kind,
            AuthError::Kind::MissingPassword);
  // All three refusals came from the client itself: the fake logged no request.
  EXPECT_TRUE(identity_->requests().empty());
}

TEST_F(Identity, SignUpGivesTokensThatRefresh) {
  auto tokens = email_password_call(client_, "signUp", "new@example.com", "longenough");
  ASSERT_TRUE(tokens);
  auto refreshed = refresh(client_, tokens->refresh_token.view());
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->user_id, tokens->user_id);
  EXPECT_EQ(refreshed->email, "new@example.com");  // from the new ID token's claim
  EXPECT_EQ(refreshed->expires_in, 3600u);
  auto requests = identity_->requests();
  // The refresh goes to the token path as a form-encoded body, unlike the JSON account calls.
  EXPECT_EQ(requests.back().path, "/v1/token");
  EXPECT_EQ(requests.back().content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(requests.back().body,
            "grant_type=refresh_token&refresh_token=" + std::string(tokens->refresh_token.view()));
}

TEST_F(Identity, RefreshRefusalsAndUnavailability) {
  // The fake issues a refresh token for the existing user, and expire() then makes the fake refuse
  // it.
  std::string token = identity_->refresh_token_for("pilot@example.com");
  identity_->expire(token);
  auto expired = refresh(client_, token);
  ASSERT_FALSE(expired);
  // A rejection carries the service's own message, so callers can tell an expired token from an
  // unknown one.
  EXPECT_EQ(expired.error(), (RefreshError{RefreshError::Kind::Rejected, "TOKEN_EXPIRED"}));
  auto unknown = refresh(client_, "made up");
  EXPECT_EQ(unknown.error(), (RefreshError{RefreshError::Kind::Rejected, "INVALID_REFRESH_TOKEN"}));
  const RefreshError unavailable{RefreshError::Kind::Unavailable, ""};
  // A 400 whose message names neither token refusal is Unavailable, not Rejected.
  identity_->answer_all_with(400, R"({"error":{"message":"QUOTA_EXCEEDED"}})");
  EXPECT_EQ(refresh(client_, token).error(), unavailable);
  identity_->answer_all_with(503, "");
  EXPECT_EQ(refresh(client_, token).error(), unavailable);
  // Even a 200 is Unavailable when its body is not a record refresh accepts. Only the two named
  // refusals above come back as Rejected.
  identity_->answer_all_with(200, R"({"user_id":"u","id_token":"i","expires_in":"1"})");
  EXPECT_EQ(refresh(client_, token).error(), unavailable);
}

TEST_F(Identity, UnreadableRepliesAreUnreachable) {
  // A non-JSON error body cannot be mapped to a refusal, so it reads as Unreachable.
  identity_->answer_all_with(400, "<html>bad request</html>");
  EXPECT_EQ(email_password_call(client_, "signInWithPassword", "a@b.c", "p").error().kind,
            AuthError::Kind::Unreachable);
  // Error JSON without a message string is treated the same as an unreadable body.
  identity_->answer_all_with(400, R"({"error":{"code":400}})");
  EXPECT_EQ(email_password_call(client_, "signInWithPassword", "a@b.c", "p").error().kind,
            AuthError::Kind::Unreachable);
  // A 200 sign-in reply without a refresh token is not a sign-in.
  identity_->answer_all_with(200, R"({"localId":"u","idToken":"i","expiresIn":"1"})");
  EXPECT_EQ(email_password_call(client_, "signInWithPassword", "a@b.c", "p").error().kind,
            AuthError::Kind::Unreachable);
  // One without an e-mail is.
  identity_->answer_all_with(
      200, R"({"localId":"u","idToken":"i","refreshToken":"r","expiresIn":"-1"})");
  auto tokens = email_password_call(client_, "signInWithPassword", "a@b.c", "p");
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->email, std::nullopt);
  EXPECT_EQ(tokens->expires_in, 0u);
  // The positional form of the record.
  identity_->answer_all_with(200, R"(["u",null,"i","r","7"])");
  tokens = email_password_call(client_, "signInWithPassword", "a@b.c", "p");
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->refresh_token.view(), "r");
  EXPECT_EQ(tokens->expires_in, 7u);
}

TEST_F(Identity, ResetMailBody) {
  ASSERT_TRUE(send_reset_mail(client_, "  pilot@example.com "));
  // The fake records each reset mail it accepted; the address arrives trimmed.
  EXPECT_EQ(identity_->reset_mails(), std::vector<std::string>{"pilot@example.com"});
  EXPECT_EQ(identity_->requests().back().body,
            R"({"email":"pilot@example.com","requestType":"PASSWORD_RESET"})");
  // An unknown address is not told apart.
  EXPECT_TRUE(send_reset_mail(client_, "nobody@example.com"));
  // An empty one goes out; the service answers with its own code.
  EXPECT_EQ(send_reset_mail(client_, " ").error().kind, AuthError::Kind::MissingEmail);
}

TEST_F(Identity, AnotherApiKeyIsRefused) {
  client_.api_key = "wrong";
  auto tokens =
      email_password_call(client_, "signInWithPassword", "pilot@example.com", " pass word ");
  ASSERT_FALSE(tokens);
  // A key refusal has no kind of its own: it is Other, carrying the service's message verbatim.
  EXPECT_EQ(tokens.error(), (AuthError{AuthError::Kind::Other, "API_KEY_INVALID"}));
}

TEST(IdentityOffline, NoServiceIsUnreachable) {
  // Built on a port nothing listens on, so every call below fails at connect.
  std::string base = "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1";
  IdentityClient client{.api_key = "k",
                        .agent = std::make_shared<http::Agent>(auth_agent()),
                        .identity_base = base,
                        .token_base = base};
  EXPECT_EQ(email_password_call(client, "signInWithPassword", "a@b.c", "p").error().kind,
            AuthError::Kind::Unreachable);
  EXPECT_EQ(send_reset_mail(client, "a@b.c").error().kind, AuthError::Kind::Unreachable);
  // An unreachable service maps to Unreachable for the account calls but to Unavailable for
  // refresh.
  EXPECT_EQ(refresh(client, "t").error().kind, RefreshError::Kind::Unavailable);
}

TEST(IdentityDefaults, BuildSettingsAreTheRealServices) {
  // A default-constructed client carries the build's settings. Only scheme and path suffix are
  // checked, so the hosts are not pinned here.
  IdentityClient client;
  EXPECT_TRUE(client.identity_base.starts_with("https://")) << client.identity_base;
  EXPECT_TRUE(client.token_base.starts_with("https://")) << client.token_base;
  EXPECT_TRUE(client.identity_base.ends_with("/v1"));
  EXPECT_TRUE(client.token_base.ends_with("/v1"));
}

}  // namespace
}  // namespace qm_launcher::account
