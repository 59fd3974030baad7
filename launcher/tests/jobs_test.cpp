#include <gtest/gtest.h>
#include <png.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "launcher/jobs.hpp"
#include "tools/fake_server/fake_server.hpp"

namespace qm_launcher::jobs {
namespace {

using namespace std::chrono_literals;

// Waits until the inbox holds `count` results (or 20 s pass) and takes them.
std::vector<JobResult> wait_for(Inbox& inbox, std::size_t count) {
  std::vector<JobResult> got;
  auto until = std::chrono::steady_clock::now() + 20s;
  while (got.size() < count && std::chrono::steady_clock::now() < until) {
    for (auto& r : inbox.drain()) {
      got.push_back(std::move(r));
    }
    std::this_thread::sleep_for(5ms);
  }
  return got;
}

// A keychain that fails in the worst way: by throwing.
class ThrowingStore final : public CredentialStore {
 public:
  qm::Result<std::optional<SecretText>> read() override { throw std::runtime_error("store broke"); }
  qm::Result<void> write(std::string_view) override { throw std::runtime_error("store broke"); }
  qm::Result<void> remove() override { throw std::runtime_error("store broke"); }
};

Context throwing_context() {
  auto ctx = std::make_shared<account::AccountContext>();
  ctx->home = "http://127.0.0.1:9";
  ctx->store = std::make_shared<ThrowingStore>();
  ctx->dev_store = std::make_shared<ThrowingStore>();
  ctx->game_agent = std::make_shared<http::Agent>(http::agent());
  return ctx;
}

std::string failure_text(const account::RestoreFailure& failure) {
  const auto* text = std::get_if<std::string>(&failure.why);
  return text ? *text : "";
}

TEST(Inbox, KeepsPostingOrderAndDrainsWhole) {
  Inbox inbox;
  EXPECT_TRUE(inbox.empty());
  inbox.post(SignedOut{true});
  inbox.post(ResetSent{});
  EXPECT_FALSE(inbox.empty());
  auto got = inbox.drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(std::get<SignedOut>(got[0]).everywhere);
  EXPECT_TRUE(std::holds_alternative<ResetSent>(got[1]));
  EXPECT_TRUE(inbox.empty());
  EXPECT_TRUE(inbox.drain().empty());
}

TEST(JobRun, ABodyThatThrowsPostsItsFailureResult) {
  Inbox inbox;
  run(
      inbox, [](Inbox&) { throw std::runtime_error("boom"); }, [] { return SignedOut{false}; });
  run(
      inbox, [](Inbox&) { throw 42; }, [] { return Feed{}; });
  run(
      inbox, [](Inbox& in) { in.post(ResetSent{}); }, [] { return SignedOut{false}; });
  auto got = inbox.drain();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<SignedOut>(got[0]));
  EXPECT_TRUE(std::holds_alternative<Feed>(got[1]));
  EXPECT_TRUE(std::holds_alternative<ResetSent>(got[2]));
}

TEST(Jobs, AnUnreachableFeedServerGivesAnEmptyFeed) {
  auto inbox = std::make_shared<Inbox>();
  feed(inbox, "http://127.0.0.1:9");
  auto got = wait_for(*inbox, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::get<Feed>(got[0]).entries.empty());
}

TEST(Jobs, AJobKeepsTheInboxAliveAfterTheWindowDropsItAndThenReleasesIt) {
  auto inbox = std::make_shared<Inbox>();
  std::weak_ptr<Inbox> weak = inbox;
  feed(inbox, "http://127.0.0.1:9");
  inbox.reset();
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!weak.expired() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(weak.expired());
}

TEST(Jobs, FailingOperationsPostTheirFailureResults) {
  auto inbox = std::make_shared<Inbox>();
  auto ctx = throwing_context();
  account::SignedInAccount dev{account::SignedInAccount::Dev{.name = "alice"}};
  std::vector<branch::Branch> table = branch::table("http://127.0.0.1:9", "linux");

  dev_sign_in(inbox, ctx, "alice");
  auto r = wait_for(*inbox, 1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(failure_text(std::get<SignInFailed>(r[0]).failure), kJobFailed);

  sign_out(inbox, ctx);
  r = wait_for(*inbox, 1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_FALSE(std::get<SignedOut>(r[0]).everywhere);

  restore(inbox, ctx);
  r = wait_for(*inbox, 1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<SignInFailed>(r[0]));
}

TEST(Jobs, PlayWithoutAStoredSessionPostsThatMessage) {
  auto inbox = std::make_shared<Inbox>();
  auto ctx = throwing_context();
  account::SignedInAccount who{
      account::SignedInAccount::Identity{.user_id = "u", .email = std::nullopt}};
  play(inbox, ctx, who, std::make_shared<update::UpdateContext>(), update::NativeManifest{});
  auto r = wait_for(*inbox, 1);
  ASSERT_EQ(r.size(), 1u);
  const auto& played = std::get<Played>(r[0]);
  ASSERT_FALSE(played.outcome);
  EXPECT_EQ(played.outcome.error(), account::kNoSignInService);
}

TEST(Jobs, TwoUpdateChecksEachCarryTheirBranch) {
  auto inbox = std::make_shared<Inbox>();
  auto context = std::make_shared<update::UpdateContext>();
  context->server = "http://127.0.0.1:9";
  context->native_manifest_url = "http://127.0.0.1:9/download/native/manifest.json";
  context->install_dir = std::filesystem::temp_directory_path() / "qm-jobs-no-install";
  update_check(inbox, context, 0);
  update_check(inbox, context, 1);
  auto r = wait_for(*inbox, 2);
  ASSERT_EQ(r.size(), 2u);
  std::vector<std::size_t> branches;
  for (const auto& result : r) {
    const auto& checked = std::get<UpdateChecked>(result);
    ASSERT_TRUE(checked.check);
    branches.push_back(checked.branch);
  }
  std::sort(branches.begin(), branches.end());
  EXPECT_EQ(branches, (std::vector<std::size_t>{0, 1}));
}

TEST(Jobs, ThumbnailsPostOneResultPerAddressInOrder) {
  qm_tools::FakeServer server{qm_tools::FakeServerOptions()};
  // A 1 x 1 RGB PNG.
  static const unsigned char kPng[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
      0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00,
      0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00, 0x0c, 0x49, 0x44, 0x41, 0x54, 0x08,
      0xd7, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0x18, 0xdd, 0x8d,
      0xb0, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  server.server().Get("/ok.png", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(reinterpret_cast<const char*>(kPng), sizeof kPng), "image/png");
  });
  ASSERT_TRUE(server.start());
  std::vector<std::string> urls = {server.base_url() + "/ok.png",
                                   server.base_url() + "/missing.png",
                                   server.base_url() + "/ok.png?again"};
  auto inbox = std::make_shared<Inbox>();
  thumbnails(inbox, urls, std::nullopt);
  auto r = wait_for(*inbox, 3);
  ASSERT_EQ(r.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& thumb = std::get<Thumbnail>(r[i]);
    EXPECT_EQ(thumb.url, urls[i]);
    EXPECT_EQ(thumb.image.has_value(), i != 1) << i;
  }
  ASSERT_TRUE(std::get<Thumbnail>(r[0]).image);
  EXPECT_EQ(std::get<Thumbnail>(r[0]).image->width, 1u);
}

TEST(Jobs, FeedPostsTheServersEntries) {
  auto dir =
      std::filesystem::temp_directory_path() / ("qm-jobs-feed-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "feed.json")
      << R"({"entries":[{"kind":"news","date":"2026-01-02","title":"Hello","body":""}]})";
  qm_tools::FakeServerOptions options;
  options.feed_file = dir / "feed.json";
  {
    qm_tools::FakeServer server(options);
    ASSERT_TRUE(server.start());
    auto inbox = std::make_shared<Inbox>();
    feed(inbox, server.base_url() + "/");
    auto r = wait_for(*inbox, 1);
    ASSERT_EQ(r.size(), 1u);
    const auto& entries = std::get<Feed>(r[0]).entries;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].title, "Hello");
  }
  std::filesystem::remove_all(dir);
}

TEST(Jobs, ThumbnailsOverTheFitSideArePostedFitted) {
  // A 1024 x 8 RGB picture whose left half is black and right half white.
  std::vector<std::uint8_t> pixels(1024 * 8 * 3, 0);
  for (std::size_t y = 0; y < 8; ++y)
    std::fill_n(pixels.begin() + static_cast<std::ptrdiff_t>((y * 1024 + 512) * 3), 512 * 3, 255);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 1024;
  image.height = 8;
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  ASSERT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
  std::string png(size, '\0');
  ASSERT_TRUE(png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr));
  png.resize(size);

  qm_tools::FakeServer server{qm_tools::FakeServerOptions()};
  server.server().Get("/wide.png", [png](const httplib::Request&, httplib::Response& res) {
    res.set_content(png, "image/png");
  });
  ASSERT_TRUE(server.start());
  auto inbox = std::make_shared<Inbox>();
  thumbnails(inbox, {server.base_url() + "/wide.png"}, std::nullopt);
  auto r = wait_for(*inbox, 1);
  ASSERT_EQ(r.size(), 1u);
  const auto& posted = std::get<Thumbnail>(r[0]).image;
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->width, 512u);
  EXPECT_EQ(posted->height, 4u);
  ASSERT_EQ(posted->rgba.size(), 512u * 4 * 4);
  EXPECT_EQ(posted->rgba[0], 0);
  EXPECT_EQ(posted->rgba[511 * 4], 255);
  EXPECT_EQ(posted->rgba[511 * 4 + 3], 255);
}

}  // namespace
}  // namespace qm_launcher::jobs
