// A whole window run with the real jobs against the fake identity service and game server:
// restore, sign in, branch statuses, the home screen's checks, install and play.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "launcher/app/tests/app_support.hpp"
#include "launcher/tests/install_support.hpp"
#include "tools/fake_server/fake_identity.hpp"
#include "ui/ui.hpp"

namespace qm_launcher::testing {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

constexpr std::string_view kKey = "road-key";

// How the sample client records a secret: its length and the first 8 hex digits of its SHA-256.
nlohmann::json fingerprint(std::string_view secret) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), digest);
  return {{"bytes", secret.size()},
          {"sha256", fmt::format("{:02x}", fmt::join(digest, digest + 4, ""))}};
}

class WindowRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clients that inherit our standard input must not find a pipe there that never ends.
    ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
    record_ = scratch_.path() / "client-record.json";
    ::setenv("QM_SAMPLE_CLIENT_RECORD", record_.c_str(), 1);
    write_build(scratch_.path() / "pub", "b1",
                {{"client", read_file(QM_SAMPLE_CLIENT)}, {"cooked/a.bin", "A"}}, "client");
    server_ = std::make_unique<qm_tools::FakeServer>(
        qm_tools::FakeServerOptions{.native_dir = scratch_.path() / "pub",
                                    .launcher_dir = {},
                                    .build = "b1",
                                    .feed_file = std::nullopt});
    identity_ = std::make_unique<qm_tools::FakeIdentity>(server_->server(), std::string(kKey));
    accounts_ = std::make_unique<qm_tools::FakeAccounts>(
        server_->server(), "terms-1",
        [this](std::string_view bearer) { return identity_->user_of_id_token(bearer); });
    ASSERT_TRUE(server_->start());
    user_ = identity_->add_user("pilot@example.com", "hunter22");
    accounts_->set_access(user_, true);
    accounts_->set_record(user_, true, true);
  }

  // Frames until `done` holds (20 s at most), the way the UI pass asks for them.
  bool frames_until(LauncherApp& app, const std::function<bool()>& done) {
    for (int i = 0; i < 4000 && !done(); ++i) {
      ui_.frame(app, qm_ui::Viewport{1280, 720, 1, 1}, now_ += 0.005);
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }

  ScratchDir scratch_;
  fs::path record_;
  std::unique_ptr<qm_tools::FakeServer> server_;
  std::unique_ptr<qm_tools::FakeIdentity> identity_;
  std::unique_ptr<qm_tools::FakeAccounts> accounts_;
  std::string user_;
  qm_ui::Ui ui_{nullptr};
  double now_ = 0;
};

TEST_F(WindowRoad, SignInInstallAndPlay) {
  const std::string base = server_->base_url();
  auto agent = std::make_shared<http::Agent>(account::auth_agent());
  account::AccountContext ctx;
  ctx.home = base;
  ctx.identity = account::IdentityClient{.api_key = std::string(kKey),
                                         .agent = agent,
                                         .identity_base = qm_tools::FakeIdentity::base(base),
                                         .token_base = qm_tools::FakeIdentity::base(base)};
  auto store = std::make_shared<MemoryStore>();
  ctx.store = store;
  ctx.game_agent = agent;
  auto table = branch::table(base, "linux-x64");
  update::UpdateContext dev;
  dev.server = table[1].server->slot;
  dev.native_manifest_url = table[1].server->native_manifest;
  dev.install_dir = scratch_.path() / "install";
  dev.client_options = {"--", "--debug"};
  dev.policy = update::RetryPolicy{.base = 1ms, .workers = 4, .tries = 3};
  write_file(scratch_.path() / "data/branch", "dev");
  std::vector<BranchTarget> entries{{table[0], std::nullopt}, {table[1], std::move(dev)}};
  auto made =
      LauncherApp::create(std::move(ctx), std::move(entries), base, scratch_.path() / "data/branch",
                          "Launcher 0.1.0 · test", base + "/auth/desktop");
  ASSERT_TRUE(made) << made.error().to_string();
  LauncherApp& app = **made;

  // Nothing stored: the restore ends on the empty form.
  EXPECT_EQ(app.sign_in_mode, kRestoring);
  ASSERT_TRUE(frames_until(app, [&] { return app.sign_in_mode == kIdle; }));
  EXPECT_FALSE(app.account);
  EXPECT_FALSE(app.error);

  app.email = "pilot@example.com";
  app.password = "hunter22";
  app.start_sign_in();
  EXPECT_EQ(app.password, "");
  // Signed in; the statuses open Dev, which the remembered branch names, and the home screen
  // checks it: the update check finds b1 not installed, the account check finds it ready.
  ASSERT_TRUE(frames_until(app,
                           [&] {
                             return app.update_branch == std::optional<std::size_t>(1) &&
                                    app.update && !app.update_checking && app.account_state == 2;
                           }))
      << "mode " << int(app.sign_in_mode) << " error " << app.error.value_or("-");
  ASSERT_TRUE(app.account);
  EXPECT_EQ(who_text(*app.account), "id:" + user_ + "/pilot@example.com");
  EXPECT_EQ(statuses_text(app.branch_status), "unconfirmed,open");
  EXPECT_EQ(update_text(app.update),
            "installed=none native=manifest:b1+pending:b1 launcher=none health=build:b1");

  app.act(Action::Install{InstallKind::Game});
  ASSERT_TRUE(app.install);
  ASSERT_TRUE(frames_until(app, [&] { return !app.install && app.update && !app.update_checking; }))
      << (app.install && app.install->error ? *app.install->error : "");
  EXPECT_EQ(update_text(app.update),
            "installed=b1 native=manifest:b1 launcher=none health=build:b1");

  app.act(Action::Play{});
  EXPECT_TRUE(app.playing);
  ASSERT_TRUE(frames_until(app, [&] { return app.wants_close(); })) << app.play_error.value_or("");
  EXPECT_FALSE(app.playing);
  ASSERT_TRUE(wait_for_file(record_));
  auto record = nlohmann::json::parse(read_file(record_));
  const fs::path install = scratch_.path() / "install";
  EXPECT_EQ(record["args"], nlohmann::json({"--cooked", (install / "cooked").string(), "--slot",
                                            base, "--", "--debug"}));
  // The client got the key and the kept token; it records the token only by its fingerprint.
  const nlohmann::json& session = record["session"];
  EXPECT_EQ(session["apiKey"], kKey);
  auto kept = store->read();
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(session["refreshToken"], fingerprint((*kept)->view()));
}

}  // namespace
}  // namespace qm_launcher::testing
