// The account operations against the fake identity service and game server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

#include "launcher/account.hpp"
#include "tools/fake_server/fake_identity.hpp"
#include "tools/fake_server/fake_server.hpp"

namespace qm_launcher::account {
namespace {

constexpr std::string_view kKey = "test-api-key";

// A memory store whose operations can be made to fail, with a hook just before a removal.
class TestStore : public CredentialStore {
 public:
  qm::Result<std::optional<SecretText>> read() override {
    ++reads;
    if (fail_read) return qm::fail("reading failed on purpose");
    return inner_.read();
  }
  qm::Result<void> write(std::string_view text) override {
    if (fail_write) return qm::fail("writing failed on purpose");
    return inner_.write(text);
  }
  qm::Result<void> remove() override {
    ++removes;
    if (fail_remove) return qm::fail("removing failed on purpose");
    return inner_.remove();
  }
  std::optional<std::string> held() {
    auto text = inner_.read().value();
    return text ? std::optional<std::string>(std::string(text->view())) : std::nullopt;
  }

  bool fail_read = false;
  bool fail_write = false;
  bool fail_remove = false;
  int reads = 0;
  int removes = 0;

 private:
  MemoryStore inner_;
};

class Accounts : public testing::Test {
 protected:
  void SetUp() override {
    identity_ = std::make_unique<qm_tools::FakeIdentity>(server_.server(), std::string(kKey));
    accounts_ = std::make_unique<qm_tools::FakeAccounts>(
        server_.server(), "terms-2", [this](std::string_view bearer) -> std::optional<std::string> {
          if (auto user = identity_->user_of_id_token(bearer)) return user;
          if (bearer.starts_with("dev")) return std::string(bearer);
          return std::nullopt;
        });
    ASSERT_TRUE(server_.start());
    user_id_ = identity_->add_user("pilot@example.com", "hunter22");
    auto agent = std::make_shared<http::Agent>(auth_agent());
    ctx_.home = server_.base_url();
    ctx_.identity =
        IdentityClient{.api_key = std::string(kKey),
                       .agent = agent,
                       .identity_base = qm_tools::FakeIdentity::base(server_.base_url()),
                       .token_base = qm_tools::FakeIdentity::base(server_.base_url())};
    ctx_.store = store_;
    ctx_.game_agent = agent;
  }

  // The test user signed in, or none after reporting why (callers ASSERT on it).
  std::optional<SignedInAccount> signed_in() {
    auto account = sign_in(ctx_, "pilot@example.com", SecretText("hunter22"));
    EXPECT_TRUE(account) << account.error();
    if (!account) return std::nullopt;
    return *account;
  }

  qm_tools::FakeServer server_{qm_tools::FakeServerOptions{}};
  std::unique_ptr<qm_tools::FakeIdentity> identity_;
  std::unique_ptr<qm_tools::FakeAccounts> accounts_;
  std::shared_ptr<TestStore> store_ = std::make_shared<TestStore>();
  AccountContext ctx_;
  std::string user_id_;
};

const SignedInAccount kDev{SignedInAccount::Dev{"dev-pilot"}};

TEST_F(Accounts, SignInKeepsTheRefreshToken) {
  auto account = sign_in(ctx_, " pilot@example.com ", SecretText("hunter22"));
  ASSERT_TRUE(account);
  EXPECT_EQ(*account, (SignedInAccount{SignedInAccount::Identity{user_id_, "pilot@example.com"}}));
  auto held = store_->held();
  ASSERT_TRUE(held);
  EXPECT_TRUE(refresh(*ctx_.identity, *held)) << "the stored token is a live refresh token";
}

TEST_F(Accounts, SignInFailures) {
  EXPECT_EQ(sign_in(ctx_, "pilot@example.com", SecretText("wrong")).error(),
            "That email and password don\u2019t match.");
  EXPECT_FALSE(store_->held());
  store_->fail_write = true;
  EXPECT_EQ(sign_in(ctx_, "pilot@example.com", SecretText("hunter22")).error(), kSaveFailed);
  ctx_.identity.reset();
  std::size_t before = identity_->requests().size();
  EXPECT_EQ(sign_in(ctx_, "pilot@example.com", SecretText("hunter22")).error(), kNoSignInService);
  EXPECT_EQ(identity_->requests().size(), before);
}

TEST_F(Accounts, SignUp) {
  auto account = sign_up(ctx_, "new@example.com", SecretText("longenough"));
  ASSERT_TRUE(account);
  EXPECT_EQ(std::get<SignedInAccount::Identity>(account->who).email, "new@example.com");
  EXPECT_TRUE(store_->held());
  EXPECT_EQ(sign_up(ctx_, "new@example.com", SecretText("longenough")).error(),
            "That email already has an account. Sign in instead.");
}

TEST_F(Accounts, PasswordReset) {
  EXPECT_TRUE(send_password_reset(ctx_, " pilot@example.com"));
  EXPECT_EQ(identity_->reset_mails(), std::vector<std::string>{"pilot@example.com"});
  ctx_.identity.reset();
  EXPECT_EQ(send_password_reset(ctx_, " \t ").error(), kEnterEmail);
  EXPECT_EQ(send_password_reset(ctx_, "pilot@example.com").error(), kNoSignInService);
}

TEST_F(Accounts, UnreachableService) {
  server_.stop();
  EXPECT_EQ(sign_in(ctx_, "pilot@example.com", SecretText("hunter22")).error(),
            kServiceUnreachable);
  EXPECT_EQ(send_password_reset(ctx_, "pilot@example.com").error(), kServiceUnreachable);
}

TEST_F(Accounts, DevSignIn) {
  auto dev_store = std::make_shared<TestStore>();
  ctx_.dev_store = dev_store;
  auto account = dev_sign_in(ctx_, "  Pilot_7 ");
  ASSERT_TRUE(account);
  EXPECT_EQ(*account, (SignedInAccount{SignedInAccount::Dev{"pilot_7"}}));
  EXPECT_EQ(dev_store->held(), "pilot_7");
  for (std::string_view bad :
       {"", "   ", "-pilot", "_pilot", "abcdefghijklmnopqrstuvwxyz0123456", "pil\u00f6t"}) {
    EXPECT_EQ(dev_sign_in(ctx_, bad).error(), kBadDevName) << bad;
  }
  dev_store->fail_write = true;
  EXPECT_TRUE(dev_sign_in(ctx_, "other"));
  EXPECT_TRUE(identity_->requests().empty());
}

TEST_F(Accounts, RestoreDevelopmentAccount) {
  auto dev_store = std::make_shared<TestStore>();
  ctx_.dev_store = dev_store;
  EXPECT_EQ(restore(ctx_).error(), RestoreFailure{RestoreFailure::NotSignedIn{}});
  ASSERT_TRUE(dev_store->write("Pilot"));
  EXPECT_EQ(restore(ctx_).error(), RestoreFailure{RestoreFailure::NotSignedIn{}});
  ASSERT_TRUE(dev_store->write("pilot"));
  EXPECT_EQ(restore(ctx_).value(), (SignedInAccount{SignedInAccount::Dev{"pilot"}}));
  EXPECT_EQ(store_->reads, 0);
}

TEST_F(Accounts, RestoreRefreshesAndKeepsTheNewToken) {
  std::string token = identity_->refresh_token_for("pilot@example.com");
  ASSERT_TRUE(store_->write(token));
  auto account = restore(ctx_);
  ASSERT_TRUE(account);
  EXPECT_EQ(*account, (SignedInAccount{SignedInAccount::Identity{user_id_, "pilot@example.com"}}));
  EXPECT_NE(store_->held(), token);
}

// Calls that carry a password or a token follow no redirect: the identity service's 302 or
// 307 to another server is refused with its own message, and that server hears nothing.
TEST_F(Accounts, CredentialsAreNeverSentWhereARedirectPoints) {
  std::atomic<int> heard{0};
  httplib::Server elsewhere;
  elsewhere.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++heard;
    res.set_content("{}", "application/json");
  });
  const int port = elsewhere.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { elsewhere.listen_after_bind(); });
  while (!elsewhere.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string refusal =
      "the identity service answered with a redirect to 127.0.0.1:" + std::to_string(port) +
      "; refusing to send credentials there";
  const std::string token = identity_->refresh_token_for("pilot@example.com");
  for (int status : {302, 307}) {
    SCOPED_TRACE(status);
    identity_->redirect_all_to(status,
                               "http://127.0.0.1:" + std::to_string(port) + "/v1/token?key=x");
    // Signing in sends the password; restoring and checking send the refresh token.
    EXPECT_EQ(sign_in(ctx_, "pilot@example.com", SecretText("hunter22")).error(), refusal);
    ASSERT_TRUE(store_->write(token));
    EXPECT_EQ(restore(ctx_).error(), RestoreFailure{refusal});
    EXPECT_EQ(
        check(ctx_, SignedInAccount{SignedInAccount::Identity{user_id_, std::nullopt}}).error(),
        CheckFailure(refusal));
    // The token stays: a redirect says nothing about it.
    EXPECT_EQ(store_->held(), token);
  }
  EXPECT_EQ(heard.load(), 0);
  elsewhere.stop();
  serving.join();
}

TEST_F(Accounts, RestoreWithoutAnswerIsOfflineAndKeepsTheToken) {
  ASSERT_TRUE(store_->write("rt-kept"));
  identity_->answer_all_with(503, "");
  EXPECT_EQ(restore(ctx_).error(), RestoreFailure{RestoreFailure::Offline{}});
  EXPECT_EQ(store_->held(), "rt-kept");
}

TEST_F(Accounts, RestoreForgetsARefusedToken) {
  std::string token = identity_->refresh_token_for("pilot@example.com");
  identity_->expire(token);
  ASSERT_TRUE(store_->write(token));
  EXPECT_EQ(restore(ctx_).error(), RestoreFailure{RestoreFailure::NotSignedIn{}});
  EXPECT_FALSE(store_->held());
}

// Another job stores a newer token between the refusal and the re-read before the removal.
struct SwappingStore : CredentialStore {
  std::shared_ptr<TestStore> inner = std::make_shared<TestStore>();
  int reads = 0;
  qm::Result<std::optional<SecretText>> read() override {
    if (reads++ == 1) {
      EXPECT_TRUE(inner->write("rt-new"));
    }
    return inner->read();
  }
  qm::Result<void> write(std::string_view text) override { return inner->write(text); }
  qm::Result<void> remove() override { return inner->remove(); }
};

TEST_F(Accounts, RestoreLeavesATokenStoredMeanwhile) {
  auto swapping = std::make_shared<SwappingStore>();
  ASSERT_TRUE(swapping->inner->write("rt-old"));
  ctx_.store = swapping;
  identity_->answer_all_with(400, R"({"error":{"message":"TOKEN_EXPIRED"}})");
  EXPECT_EQ(restore(ctx_).error(), RestoreFailure{RestoreFailure::NotSignedIn{}});
  EXPECT_EQ(swapping->inner->held(), "rt-new");
  EXPECT_EQ(swapping->inner->removes, 0);
}

TEST_F(Accounts, RestoreFailures) {
  EXPECT_EQ(restore(ctx_).error(), RestoreFailure{RestoreFailure::NotSignedIn{}});
  store_->fail_read = true;
  EXPECT_EQ(restore(ctx_).error(), RestoreFailure{RestoreFailure::NotSignedIn{}});
  store_->fail_read = false;
  ASSERT_TRUE(store_->write("rt-refused"));
  identity_->answer_all_with(400, R"({"error":{"message":"USER_NOT_FOUND"}})");
  store_->fail_remove = true;
  EXPECT_EQ(restore(ctx_).error(), RestoreFailure{RestoreFailure::Offline{}});
  EXPECT_EQ(store_->held(), "rt-refused");
  ctx_.identity.reset();
  EXPECT_EQ(restore(ctx_).error(), RestoreFailure{std::string(kNoSignInService)});
}

TEST_F(Accounts, CheckGivesAFreshIdTokenOrFails) {
  EXPECT_EQ(check(ctx_, kDev).value().view(), "dev-pilot");
  EXPECT_EQ(store_->reads, 0);
  auto got = signed_in();
  ASSERT_TRUE(got);
  const SignedInAccount account = *got;
  auto bearer = check(ctx_, account);
  ASSERT_TRUE(bearer);
  EXPECT_EQ(identity_->user_of_id_token(bearer->view()), user_id_);

  std::string stored = *store_->held();
  identity_->expire(stored);
  EXPECT_EQ(check(ctx_, account).error(), CheckFailure());
  EXPECT_EQ(store_->held(), stored);
  EXPECT_EQ(check_account(ctx_, account, ctx_.home).error(), kServiceUnreachable);

  store_->fail_read = true;
  EXPECT_EQ(check(ctx_, account).error(), CheckFailure(std::string(kReadFailed)));
  store_->fail_read = false;
  ASSERT_TRUE(store_->remove());
  EXPECT_EQ(check(ctx_, account).error(), CheckFailure(std::string(kSignInGone)));
  ASSERT_TRUE(store_->write(stored));
  ctx_.identity.reset();
  EXPECT_EQ(check(ctx_, account).error(), CheckFailure(std::string(kNoSignInService)));
}

TEST_F(Accounts, StoredSession) {
  EXPECT_EQ(stored_session(ctx_, kDev)->to_json().view(), R"({"dev":"dev-pilot"})");
  auto got = signed_in();
  ASSERT_TRUE(got);
  const SignedInAccount account = *got;
  std::string token = *store_->held();
  EXPECT_EQ(stored_session(ctx_, account)->to_json().view(),
            R"({"apiKey":"test-api-key","refreshToken":")" + token + "\"}");
  ASSERT_TRUE(store_->remove());
  EXPECT_EQ(stored_session(ctx_, account).error(), kSignInGone);
  store_->fail_read = true;
  EXPECT_EQ(stored_session(ctx_, account).error(), kReadFailed);
  ctx_.identity.reset();
  EXPECT_EQ(stored_session(ctx_, account).error(), kNoSignInService);
}

TEST_F(Accounts, SignOutRevokesEverywhere) {
  ASSERT_TRUE(signed_in());
  EXPECT_TRUE(sign_out(ctx_));
  EXPECT_FALSE(store_->held());
  auto calls = accounts_->requests();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/api/session/revoke");
  EXPECT_EQ(identity_->user_of_id_token(calls[0].bearer), user_id_);
}

TEST_F(Accounts, SignOutOnThisComputerOnly) {
  // Nothing stored.
  EXPECT_FALSE(sign_out(ctx_));
  EXPECT_EQ(store_->removes, 1);
  // The server does not confirm.
  ASSERT_TRUE(signed_in());
  accounts_->answer_with("/api/session/revoke", 200, "");
  EXPECT_FALSE(sign_out(ctx_));
  EXPECT_FALSE(store_->held());
  // No sign-in service.
  ASSERT_TRUE(signed_in());
  ctx_.identity.reset();
  EXPECT_FALSE(sign_out(ctx_));
  EXPECT_FALSE(store_->held());
  // A failing removal changes nothing in the answer.
  store_->fail_remove = true;
  EXPECT_FALSE(sign_out(ctx_));
}

TEST_F(Accounts, SignOutOfADevelopmentAccount) {
  auto dev_store = std::make_shared<TestStore>();
  ctx_.dev_store = dev_store;
  ASSERT_TRUE(dev_store->write("pilot"));
  EXPECT_TRUE(sign_out(ctx_));
  EXPECT_FALSE(dev_store->held());
  dev_store->fail_remove = true;
  EXPECT_TRUE(sign_out(ctx_));
  EXPECT_TRUE(accounts_->requests().empty());
}

TEST_F(Accounts, AccountCheckSetUpAndTerms) {
  auto got = signed_in();
  ASSERT_TRUE(got);
  const SignedInAccount account = *got;
  EXPECT_EQ(check_account(ctx_, account, ctx_.home).value(),
            (AccountStatus{"terms-2", false, AccountState::NoRecord}));
  SetupRequest setup{SetupRequest::SetUp{.country = "GB", .invite_code = std::nullopt}};
  EXPECT_EQ(finish_setup(ctx_, account, ctx_.home, setup, "terms-1").error(),
            (SetupError{"The terms have changed. The new ones are shown below.", true}));
  ASSERT_TRUE(finish_setup(ctx_, account, ctx_.home, setup, "terms-2"));
  EXPECT_EQ(check_account(ctx_, account, ctx_.home).value().state, AccountState::Ready);
  EXPECT_EQ(finish_setup(ctx_, account, ctx_.home, setup, "terms-2").error(),
            (SetupError{"Your account was already set up. Checking it again.", true}));
  accounts_->set_record(user_id_, true, false);
  EXPECT_EQ(check_account(ctx_, account, ctx_.home).value().state, AccountState::TermsChanged);
  ASSERT_TRUE(
      finish_setup(ctx_, account, ctx_.home, SetupRequest{SetupRequest::AcceptTerms{}}, "terms-2"));
  EXPECT_EQ(check_account(ctx_, account, ctx_.home).value().state, AccountState::Ready);

  identity_->answer_all_with(503, "");
  EXPECT_EQ(finish_setup(ctx_, account, ctx_.home, setup, "terms-2").error(),
            (SetupError{std::string(kServiceUnreachable), false}));
}

TEST_F(Accounts, BranchStatusesAndRedeem) {
  auto table = branch::table(server_.base_url(), "linux-x64");
  using branch::BranchStatus;
  auto got = signed_in();
  ASSERT_TRUE(got);
  const SignedInAccount account = *got;
  EXPECT_EQ(branch::check_all(ctx_, account, table),
            (std::vector<BranchStatus>{BranchStatus::Unconfirmed, BranchStatus::Locked}));
  accounts_->add_code("ABCD-EFGH", "");
  auto redeemed =
      redeem(ctx_, account, table, branch::check_all(ctx_, account, table), "abcd efgh");
  EXPECT_EQ(redeemed.outcome.kind, branch::RedeemOutcome::Kind::Accepted);
  EXPECT_EQ(redeemed.outcome.accepted, std::vector<std::size_t>{1});
  EXPECT_EQ(redeemed.statuses,
            (std::vector<BranchStatus>{BranchStatus::Unconfirmed, BranchStatus::Open}));
  EXPECT_EQ(branch::outcome_message(redeemed.outcome, table), "Code accepted. Dev is open to you.");

  // A failing sign-in check: every branch unconfirmed, and a redeem sends nothing.
  identity_->answer_all_with(503, "");
  EXPECT_EQ(branch::check_all(ctx_, account, table),
            (std::vector<BranchStatus>{BranchStatus::Unconfirmed, BranchStatus::Unconfirmed}));
  std::vector<BranchStatus> given = {BranchStatus::Open, BranchStatus::Locked};
  std::size_t before = accounts_->requests().size();
  auto refused = redeem(ctx_, account, table, given, "ABCD-EFGH");
  EXPECT_EQ(refused.outcome.kind, branch::RedeemOutcome::Kind::Unreachable);
  EXPECT_EQ(refused.statuses, given);
  EXPECT_EQ(accounts_->requests().size(), before);
}

TEST_F(Accounts, DevelopmentAccountUsesItsNameAsBearer) {
  auto table = branch::table(server_.base_url(), "linux-x64");
  accounts_->set_access("dev-pilot", true);
  EXPECT_EQ(branch::check_all(ctx_, kDev, table)[1], branch::BranchStatus::Open);
  ASSERT_FALSE(accounts_->requests().empty());
  EXPECT_EQ(accounts_->requests().back().bearer, "dev-pilot");
  EXPECT_TRUE(identity_->requests().empty());
}

}  // namespace
}  // namespace qm_launcher::account
