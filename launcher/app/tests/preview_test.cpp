// The preview states' sample data and members: the sample feed and manifest, and what each
// state changes from its base.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "launcher/app/tests/app_support.hpp"
#include "launcher/command_line.hpp"
#include "launcher/feed.hpp"
#include "launcher/preview/sample.hpp"
#include "launcher/screen/art.hpp"

namespace qm_launcher {
namespace {

using testing::changes;
using testing::JobRecorder;
using testing::members;

std::size_t chars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(SampleFeed, ReadsToTwentyOneEntriesOfTheStatedKindsDatesAndLengths) {
  const std::vector<feed::FeedEntry> entries = feed::parse(preview::sample_feed_json());
  ASSERT_EQ(entries.size(), 21u);
  std::map<std::string_view, int> kinds;
  std::size_t title_min = 1000, title_max = 0, body_min = 1000, body_max = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const feed::FeedEntry& e = entries[i];
    SCOPED_TRACE(e.title);
    ++kinds[feed::kind_text(e.kind)];
    if (i > 0) {
      EXPECT_LE(e.date, entries[i - 1].date);
    }
    title_min = std::min(title_min, chars(e.title));
    title_max = std::max(title_max, chars(e.title));
    body_min = std::min(body_min, chars(e.body));
    body_max = std::max(body_max, chars(e.body));
    ASSERT_TRUE(e.link);
    EXPECT_EQ(e.link->host, "www.cindral.example");
    EXPECT_TRUE(e.link->url.starts_with("https://www.cindral.example/news/"));
    if (e.kind == feed::FeedKind::Maintenance) {
      EXPECT_EQ(e.thumbnail, std::nullopt);
    } else {
      ASSERT_TRUE(e.thumbnail);
      EXPECT_TRUE(e.thumbnail->starts_with("https://www.cindral.example/"));
      EXPECT_TRUE(e.thumbnail->ends_with(".png"));
    }
  }
  EXPECT_EQ(entries.front().date, "2026-10-22");
  EXPECT_EQ(entries.back().date, "2026-10-05");
  EXPECT_EQ(kinds, (std::map<std::string_view, int>{
                       {"announcement", 2}, {"maintenance", 1}, {"news", 1}, {"preview", 17}}));
  EXPECT_EQ(title_min, 23u);
  EXPECT_EQ(title_max, 62u);
  EXPECT_EQ(body_min, 87u);
  EXPECT_EQ(body_max, 229u);
  // Every thumbnail address is its own, so each entry's picture is found by its address alone.
  std::set<std::string> addresses;
  for (const auto& e : entries)
    if (e.thumbnail) addresses.insert(*e.thumbnail);
  EXPECT_EQ(addresses.size(), 20u);
  // The reader's limits hold with room to spare.
  EXPECT_LT(preview::sample_feed_json().size(), feed::kMaxFeedBytes);
}

TEST(SampleManifest, HasTheStatedFields) {
  const update::NativeManifest m = preview::sample_manifest();
  EXPECT_EQ(m.build, "9f2c41d7e0b35a6c8d14f0e2b7a9c3d5e6f70812");
  EXPECT_EQ(m.platform, kPlatform);
  EXPECT_EQ(m.client, "qm-client");
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_EQ(m.files[0], (manifest::File{.path = "qm-client",
                                        .url = "../objects/qm-client",
                                        .size = 41'000'000,
                                        .sha256 = std::string(64, '0')}));
  EXPECT_TRUE(m.validate()) << m.validate().error().to_string();
  EXPECT_EQ(chars(preview::kEmail), 17u);
  EXPECT_EQ(chars(preview::kPassword), 13u);
  EXPECT_EQ(chars(preview::kShortPassword), 3u);
}

// ---------------------------------------------------------------- members of each state

std::unique_ptr<LauncherApp> preview_of(PreviewState state, std::shared_ptr<JobRecorder> jobs) {
  return LauncherApp::preview(state, "Launcher 0.1.0 \u00b7 test", std::move(jobs));
}

// What every sign-in state starts from: the sample e-mail and password, no field to focus.
std::map<std::string, std::string> sign_in_base() {
  auto app =
      LauncherApp::init("Launcher 0.1.0 \u00b7 test", branch::table(preview::kDevServer, kPlatform),
                        "", false, std::make_shared<JobRecorder>());
  app->email = "pilot@example.com";
  app->password = "correct-horse";
  app->focus_given = true;
  return members(*app);
}

TEST(PreviewMembers, EachSignInStateChangesOnlyItsOwnMembers) {
  const std::map<PreviewState::Value, std::vector<std::string>> expected = {
      {PreviewState::SignIn, {"email="}},
      {PreviewState::InvalidCredentials, {"error=That email and password don\u2019t match."}},
      {PreviewState::MissingEmail, {"email=", "error=Enter your email address first."}},
      {PreviewState::TooManyAttempts, {"error=Too many attempts. Wait a moment and try again."}},
      {PreviewState::Unreachable,
       {"error=Couldn\u2019t reach the sign-in service. Check your connection."}},
      {PreviewState::EmailExists,
       {"create_account=true", "error=That email already has an account. Sign in instead."}},
      {PreviewState::WeakPassword,
       {"create_account=true", "error=That password doesn\u2019t meet the requirements.",
        "password=abc"}},
      {PreviewState::ResetSent,
       {"notice=If that email has an account, a reset link is on its way. (tone 1)"}},
      {PreviewState::GoogleWaiting, {"sign_in_mode=3"}},
      {PreviewState::GoogleTimedOut,
       {"error=Google sign-in in your browser timed out. Try again."}},
      {PreviewState::GoogleFailed, {"error=Google sign-in didn\u2019t finish. Try again."}},
      {PreviewState::Offline, {"service_unreachable=true"}},
      {PreviewState::SignedOutLocally,
       {"email=",
        "notice=Signed out on this computer. The server couldn\u2019t be reached, so other "
        "sessions may stay signed in until they expire. (tone 2)"}},
      {PreviewState::Dev, {"email="}},
      {PreviewState::DevInvalid,
       {"dev_name=Pilot!",
        "error=Use 1\u201332 letters, digits, - or _, starting with a letter or digit."}},
  };
  const auto base = sign_in_base();
  for (std::uint8_t v = 0; v < PreviewState::Home; ++v) {
    const PreviewState state(static_cast<PreviewState::Value>(v));
    SCOPED_TRACE(state.name());
    auto jobs = std::make_shared<JobRecorder>();
    auto app = preview_of(state, jobs);
    EXPECT_EQ(changes(base, members(*app)), expected.at(state.value()));
    EXPECT_EQ(app->dev_sign_in, state == PreviewState::Dev || state == PreviewState::DevInvalid);
    EXPECT_EQ(app->account, std::nullopt);
    EXPECT_EQ(app->account_context, nullptr);
    EXPECT_EQ(app->desktop_auth_url, "");
    EXPECT_EQ(app->build_line, "Launcher 0.1.0 \u00b7 test");
    EXPECT_EQ(app->password.capacity(), kPasswordBytes) << "the buffer never moves";
    EXPECT_EQ(jobs->take(), std::vector<std::string>{});
  }
}

TEST(PreviewMembers, TheHomeBase) {
  auto jobs = std::make_shared<JobRecorder>();
  auto app = preview_of(PreviewState::Home, jobs);
  auto m = members(*app);
  EXPECT_EQ(m["account"], "id:uid/pilot@example.com");
  EXPECT_EQ(m["account_state"], "2");
  EXPECT_EQ(m["terms_version"], "2026-09-27");
  EXPECT_EQ(m["region"], "AU");
  EXPECT_EQ(m["branch"], "dev");
  EXPECT_EQ(m["branch_status"], "unconfirmed,open");
  EXPECT_EQ(m["update"],
            "installed=9f2c41d7e0b35a6c8d14f0e2b7a9c3d5e6f70812 "
            "native=manifest:9f2c41d7e0b35a6c8d14f0e2b7a9c3d5e6f70812 launcher=none "
            "health=build:9f2c41d7e0b35a6c8d14f0e2b7a9c3d5e6f70812");
  EXPECT_EQ(m["update_branch"], "1");
  EXPECT_EQ(m["install"], "none");
  EXPECT_EQ(m["sign_in_mode"], "255");
  EXPECT_EQ(app->feed, feed::parse(preview::sample_feed_json()));
  EXPECT_EQ(app->branches.size(), 2u);
  ASSERT_TRUE(app->branches[1].server);
  EXPECT_EQ(app->branches[1].server->slot, "https://dev.cindral.example");
  EXPECT_EQ(app->feed_server, std::nullopt);
  EXPECT_EQ(app->thumbnail_dir, std::nullopt);
  EXPECT_EQ(app->preview_speed, std::nullopt);

  // Counting only entries with a thumbnail address, the 4th, 8th, ... have no picture; the
  // others share the feature art, fitted as every thumbnail is.
  const thumbs::Image art = thumbs::fit(screen::feature_image());
  std::vector<std::size_t> without;
  std::size_t n = 0;
  for (const auto& e : app->feed) {
    if (!e.thumbnail) continue;
    ++n;
    auto it = app->thumbnails.find(*e.thumbnail);
    if (it == app->thumbnails.end()) {
      without.push_back(n);
      continue;
    }
    EXPECT_EQ(it->second.width, art.width);
    EXPECT_EQ(it->second.height, art.height);
    EXPECT_TRUE(it->second.rgba == art.rgba);
  }
  EXPECT_EQ(without, (std::vector<std::size_t>{4, 8, 12, 16, 20}));
  EXPECT_EQ(app->thumbnails.size(), 15u);
  EXPECT_EQ(art.width, 512u);
  EXPECT_EQ(jobs->take(), std::vector<std::string>{});
}

TEST(PreviewMembers, EachHomeStateChangesOnlyItsOwnMembers) {
  const std::string offered_update =
      "update=installed=6ecb6b0417da72015883c3ba03ec00bfdcbd8a30 "
      "native=manifest:9f2c41d7e0b35a6c8d14f0e2b7a9c3d5e6f70812+pending:"
      "9f2c41d7e0b35a6c8d14f0e2b7a9c3d5e6f70812 launcher=none "
      "health=build:9f2c41d7e0b35a6c8d14f0e2b7a9c3d5e6f70812";
  const std::string live_update =
      "update=installed=none native=error:this branch has no server yet launcher=none "
      "health=none";
  const std::map<PreviewState::Value, std::vector<std::string>> expected = {
      {PreviewState::Home, {}},
      {PreviewState::HomeOffline,
       {"feed=",
        "update=installed=9f2c41d7e0b35a6c8d14f0e2b7a9c3d5e6f70812 "
        "native=error:couldn't reach the slot launcher=none health=none"}},
      {PreviewState::UpdateOffered, {offered_update}},
      {PreviewState::UpdateDownloading, {"install=game running cancel=false", offered_update}},
      {PreviewState::UpdateDeclined, {"game_update_dismissed=true", offered_update}},
      {PreviewState::UpdateFailed,
       {"install=game failed:cooked/core/terrain-0804.mesh after 3 tries: HTTP 503 cancel=false",
        offered_update}},
      {PreviewState::LauncherUpdate,
       {"update=installed=6ecb6b0417da72015883c3ba03ec00bfdcbd8a30 "
        "native=manifest:9f2c41d7e0b35a6c8d14f0e2b7a9c3d5e6f70812+pending:"
        "9f2c41d7e0b35a6c8d14f0e2b7a9c3d5e6f70812 "
        "launcher=9f2c41d7e0b35a6c8d14f0e2b7a9c3d5e6f70812 "
        "health=build:9f2c41d7e0b35a6c8d14f0e2b7a9c3d5e6f70812"}},
      {PreviewState::BranchLive,
       {"branch=live", "branch_status=unconfirmed,locked", live_update, "update_branch=0"}},
      {PreviewState::BranchOpen, {}},
      {PreviewState::CodeEntry,
       {"branch=live", "branch_status=unconfirmed,locked",
        "code_entry=text=K7QM-4TRZ error=none redeeming=false", live_update, "update_branch=0"}},
      {PreviewState::CodeRejected,
       {"branch=live", "branch_status=unconfirmed,locked",
        "code_entry=text=K7QM-4TRZ error=That access code has been used up. Ask for a new one. "
        "redeeming=false",
        live_update, "update_branch=0"}},
      {PreviewState::CodeAccepted, {"code_message=Code accepted. Dev is open to you."}},
      {PreviewState::TermsNew, {"account_state=0"}},
      {PreviewState::TermsStale, {"account_state=1", "terms_accepted=true"}},
      {PreviewState::TermsError,
       {"account_error=Couldn\u2019t reach the branch server. Check your connection and try "
        "again.",
        "account_state=255"}},
  };
  const auto base = members(*preview_of(PreviewState::Home, std::make_shared<JobRecorder>()));
  for (std::uint8_t v = PreviewState::Home; v < PreviewState::kCount; ++v) {
    const PreviewState state(static_cast<PreviewState::Value>(v));
    SCOPED_TRACE(state.name());
    auto jobs = std::make_shared<JobRecorder>();
    auto app = preview_of(state, jobs);
    EXPECT_EQ(changes(base, members(*app)), expected.at(state.value()));
    EXPECT_EQ(app->branch_panel_state, state == PreviewState::BranchOpen ? 1 : 0);
    EXPECT_EQ(app->preview_speed, state == PreviewState::UpdateDownloading
                                      ? std::optional<double>(18'600'000.0)
                                      : std::nullopt);
    if (app->install) {
      const update::UpdateProgress& p = *app->install->progress;
      EXPECT_EQ(fmt::format("{} {} {} {} {} {} {}", p.files.load(), p.files_done.load(),
                            p.bytes.load(), p.bytes_done.load(), p.bytes_kept.load(),
                            static_cast<int>(p.phase()), p.cancel.load()),
                "312 87 486400000 173900000 0 1 false");
    }
    if (app->update && app->update->launcher) {
      EXPECT_EQ(*app->update->launcher,
                (update::PendingUpdate{.build = "9f2c41d7e0b35a6c8d14f0e2b7a9c3d5e6f70812",
                                       .files = 1,
                                       .bytes = 9'800'000,
                                       .arrived = 0}));
    }
    if (const auto* native =
            app->update ? std::get_if<update::NativeCheck>(&app->update->native) : nullptr;
        native && native->pending) {
      EXPECT_EQ(*native->pending,
                (update::PendingUpdate{.build = "9f2c41d7e0b35a6c8d14f0e2b7a9c3d5e6f70812",
                                       .files = 312,
                                       .bytes = 486'400'000,
                                       .arrived = 0}));
    }
    if (app->code_entry) {
      EXPECT_TRUE(app->code_entry->focus_given);
    }
    EXPECT_EQ(app->update_branch, app->effective_branch());
    EXPECT_EQ(jobs->take(), std::vector<std::string>{});
  }
}

TEST(PreviewMembers, OnlyTheDownloadAsksForFrames) {
  for (std::uint8_t v = 0; v < PreviewState::kCount; ++v) {
    const PreviewState state(static_cast<PreviewState::Value>(v));
    auto app = preview_of(state, std::make_shared<JobRecorder>());
    EXPECT_EQ(app->needs_frame(), state == PreviewState::UpdateDownloading) << state.name();
    EXPECT_FALSE(app->wants_close()) << state.name();
  }
}

}  // namespace
}  // namespace qm_launcher
