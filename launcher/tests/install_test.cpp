// The install road against the fake game server: plans, downloads with their checks and
// retries, faults, cancel, resuming, the lock, and the install record.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "launcher/http.hpp"
#include "launcher/tests/install_support.hpp"
#include "launcher/update.hpp"

namespace qm_launcher::update {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Short waits: the retry timing itself is not what these tests look at.
constexpr RetryPolicy kFast{.base = std::chrono::milliseconds(1), .workers = 8, .tries = 3};

// Deterministic filler bytes. Since * and % bind tighter than +, byte i is seed + (i*31 % 251).
// For seed 'c', byte 0 is 'c' and byte 1 is 'c'+31. Different seeds give different content and so
// different digests.
std::string big(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 31 % 251);
  return s;
}

// Builds a fault for requests whose path ends with suffix, applied to `times` requests; the tests
// pass -1 where it must last the whole run. delay and piece matter only to the kinds that wait or
// send in pieces (NoAnswer, Trickle).
qm_tools::Fault fault(qm_tools::FaultKind kind, std::string suffix, int times,
                      std::chrono::milliseconds delay = std::chrono::milliseconds(50),
                      std::size_t piece = 4096) {
  qm_tools::Fault f;
  f.kind = kind;
  f.path_suffix = std::move(suffix);
  f.times = times;
  f.delay = delay;
  f.piece_bytes = piece;
  return f;
}

// Agent options with only the response-head time limit changed.
http::AgentOptions head_limit(std::chrono::milliseconds limit) {
  http::AgentOptions options;
  options.head_timeout = limit;
  return options;
}

// Each test gets its own scratch folder. The server serves builds from scratch/pub, and url_ is
// that server's linux-x64 manifest URL.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<qm_tools::FakeServer>(
        qm_tools::FakeServerOptions{.native_dir = scratch_.path() / "pub",
                                    .launcher_dir = scratch_.path() / "publ",
                                    .build = "b1",
                                    .feed_file = std::nullopt});
    ASSERT_TRUE(server_->start());
    url_ = paths::native_manifest_url(server_->base_url(), "linux-x64").manifest;
  }
  // Writes objects and manifest under the server's native_dir, so what is published here is what
  // the server hands out.
  manifest::NativeManifest publish(const std::string& build,
                                   const std::map<std::string, std::string>& content,
                                   const std::string& client = "client") {
    return write_build(scratch_.path() / "pub", build, content, client);
  }
  // A fresh agent is made for every run, so agent options set for one call do not carry into the
  // next.
  qm::Result<Installed> run(const manifest::NativeManifest& m, UpdateProgress& progress,
                            const RetryPolicy& policy = kFast, http::AgentOptions agent = {}) {
    return install(http::Agent(agent), url_, m, dir(), policy, progress);
  }
  // For tests that do not inspect progress.
  qm::Result<Installed> run(const manifest::NativeManifest& m) {
    UpdateProgress progress;
    return run(m, progress);
  }
  fs::path dir() const { return scratch_.path() / "install"; }
  // Counts logged requests whose path ends with the digest, i.e. fetches of that object. The
  // server log grows for the whole test, so callers subtract an earlier count.
  std::size_t requests_for(const std::string& sha) const {
    std::size_t n = 0;
    for (const auto& r : server_->requests()) n += r.path.ends_with(sha) ? 1 : 0;
    return n;
  }

  ScratchDir scratch_;
  std::unique_ptr<qm_tools::FakeServer> server_;
  std::string url_;
};

TEST_F(InstallTest, FreshInstallPlacesEveryFileAndWritesTheRecordLast) {
  auto m = publish("b1", {{"client", "#!/bin/sh\nexit 0\n"},
                          {"cooked/a.bin", "same"},
                          {"cooked/b.bin", "same"},
                          {"cooked/deep/c.bin", big(200000, 'c')}});
  UpdateProgress progress;
  auto done = run(m, progress);
  ASSERT_TRUE(done) << done.error().to_string();
  // Two paths share one content: it is fetched once.
  EXPECT_EQ(done->files, 3u);
  // The client script is 17 bytes ("#!/bin/sh\n" is 10, "exit 0\n" is 7), plus one copy of "same"
  // (4) plus 200000.
  EXPECT_EQ(done->bytes, 17u + 4u + 200000u);
  EXPECT_EQ(progress.files.load(), 3u);
  EXPECT_EQ(progress.files_done.load(), 3u);
  EXPECT_EQ(progress.bytes_done.load(), progress.bytes.load());
  // Once the run returns, the phase is expected back at Starting.
  EXPECT_EQ(progress.phase(), UpdatePhase::Starting);
  EXPECT_EQ(read_file(dir() / "cooked/a.bin"), "same");
  EXPECT_EQ(read_file(dir() / "cooked/b.bin"), "same");
  EXPECT_EQ(read_file(dir() / "cooked/deep/c.bin"), big(200000, 'c'));
  // The install record is the manifest's own JSON, stored in the install folder.
  EXPECT_EQ(read_file(dir() / "manifest.json"), m.to_json());
  EXPECT_TRUE(is_executable(dir() / "client"));
  // Neither the staging folder nor the record's temporary name outlives a successful run.
  EXPECT_FALSE(fs::exists(dir() / ".staging"));
  EXPECT_FALSE(fs::exists(dir() / "manifest.json.next"));
}

TEST_F(InstallTest, UpdateChangesAddsAndRemovesFiles) {
  ASSERT_TRUE(
      run(publish("b1", {{"client", "c1"}, {"keep", "k"}, {"change", "old"}, {"gone/x", "x"}})));
  auto m2 = publish("b2", {{"client", "c1"}, {"keep", "k"}, {"change", "new!"}, {"added/y", "y"}});
  auto done = run(m2);
  ASSERT_TRUE(done) << done.error().to_string();
  // Only "change" (new content) and "added/y" are fetched. "client" and "keep" are kept, and
  // "gone/x" is removed.
  EXPECT_EQ(done->files, 2u);
  EXPECT_EQ(read_file(dir() / "change"), "new!");
  EXPECT_EQ(read_file(dir() / "added/y"), "y");
  EXPECT_FALSE(fs::exists(dir() / "gone/x"));
  EXPECT_EQ(read_record(dir())->build, "b2");
  EXPECT_FALSE(fs::exists(dir() / ".staging"));
  // Up to date now: nothing is fetched, the record is written again.
  auto again = run(m2);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->files, 0u);
  EXPECT_EQ(again->bytes, 0u);
}

TEST_F(InstallTest, PathsThatTurnFromFileToFolderAndBack) {
  // The first build makes "data/x" a file and "tree/a" a folder; the second build swaps both.
  ASSERT_TRUE(run(publish("b1", {{"client", "c"}, {"data/x", "file"}, {"tree/a/b", "leaf"}})));
  // "data/x" becomes a folder, "tree/a" becomes a file.
  auto done =
      run(publish("b2", {{"client", "c"}, {"data/x/inner", "in"}, {"tree/a", "now a file"}}));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(read_file(dir() / "data/x/inner"), "in");
  EXPECT_EQ(read_file(dir() / "tree/a"), "now a file");
}

TEST_F(InstallTest, AFolderWithForeignContentIsNeverDeleted) {
  ASSERT_TRUE(run(publish("b1", {{"client", "c"}, {"tree/a/b", "leaf"}})));
  // A file the manifest never listed, inside a folder the next build turns into a file.
  write_file(dir() / "tree/a/mine.txt", "player's own");
  auto done = run(publish("b2", {{"client", "c"}, {"tree/a", "file"}}));
  // The install must fail rather than remove the folder. The error names the move it could not
  // make, and the player's file survives.
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().to_string().find("moving "), std::string::npos)
      << done.error().to_string();
  EXPECT_EQ(read_file(dir() / "tree/a/mine.txt"), "player's own");
}

TEST_F(InstallTest, APartialDownloadIsResumedWithARange) {
  std::string content = big(100000, 'r');
  auto m = publish("b1", {{"client", "c"}, {"cooked/big", content}});
  // Entries follow the map's byte order, and "client" sorts before "cooked/big" ('l' < 'o'), so
  // this is the big file.
  const auto& entry = m.files[1];
  // A partial object is named by its digest plus ".part" in the install folder's staging.
  write_file(dir() / ".staging" / (entry.sha256 + ".part"), content.substr(0, 40000));
  UpdateProgress progress;
  auto done = run(m, progress);
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(read_file(dir() / "cooked/big"), content);
  EXPECT_EQ(progress.bytes_kept.load(), 40000u);
  // Only the client's 1 byte and the missing 100000 - 40000 = 60000 bytes are downloaded.
  EXPECT_EQ(done->bytes, 1u + 60000u);
  bool ranged = false;
  for (const auto& r : server_->requests())
    ranged |= r.path.ends_with(entry.sha256) && r.range == "bytes=40000-";
  EXPECT_TRUE(ranged);
}

TEST_F(InstallTest, ACompleteStagedObjectIsTakenWithoutDownloading) {
  auto m = publish("b1", {{"client", "c"}, {"x", "staged already"}});
  // A staged file named by the digest alone, without ".part", counts as complete.
  write_file(dir() / ".staging" / m.files[1].sha256, "staged already");
  UpdateProgress progress;
  auto done = run(m, progress);
  ASSERT_TRUE(done);
  EXPECT_EQ(requests_for(m.files[1].sha256), 0u);
  // "staged already" is 14 bytes, all kept; only the 1-byte client is downloaded.
  EXPECT_EQ(progress.bytes_kept.load(), 14u);
  EXPECT_EQ(done->bytes, 1u);
}

TEST_F(InstallTest, FaultsThatHealWithinTheTries) {
  struct Case {
    qm_tools::FaultKind kind;
    int times;
  };
  for (Case c :
       {Case{qm_tools::FaultKind::WrongBytes, 1}, Case{qm_tools::FaultKind::ServerError, 2},
        Case{qm_tools::FaultKind::ShortBody, 1}}) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // The install folder is cleared between cases so nothing staged or recorded carries over.
    fs::remove_all(dir());
    // The seed differs per kind, giving each case its own digest, so one case's faults never meet
    // another's object.
    std::string content = big(5000, static_cast<char>('a' + static_cast<int>(c.kind)));
    auto m = publish("b1", {{"client", "c"}, {"obj", content}});
    std::size_t before = requests_for(m.files[1].sha256);
    server_->add_fault(fault(c.kind, m.files[1].sha256, c.times));
    auto done = run(m);
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(read_file(dir() / "obj"), content);
    // Each faulty request costs one try, plus the one clean request that succeeds.
    EXPECT_EQ(requests_for(m.files[1].sha256) - before, static_cast<std::size_t>(c.times) + 1);
  }
}

TEST_F(InstallTest, FaultsThatLastGiveTheLastTrysError) {
  std::string content(100, 'z');
  auto m = publish("b1", {{"client", "c"}, {"obj", content}});
  const std::string& sha = m.files[1].sha256;
  std::string object_url = server_->base_url() + "/download/native/linux-x64/../objects/" + sha;
  struct Case {
    qm_tools::FaultKind kind;
    std::string expected;
  };
  // Three faults use up all three tries, so the error is the last try's, under an "obj after 3
  // tries" prefix.
  const Case cases[] = {
      {qm_tools::FaultKind::ShortBody, "obj after 3 tries: obj: 50 of 100 bytes arrived"},
      {qm_tools::FaultKind::WrongBytes,
       "obj after 3 tries: obj: expected 100 bytes with sha256 " + sha + ", got 100 with "},
      {qm_tools::FaultKind::ServerError, "obj after 3 tries: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    fs::remove_all(dir());
    server_->add_fault(fault(c.kind, sha, 3));
    auto done = run(m);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().to_string().starts_with(c.expected)) << done.error().to_string();
    // A failed install writes no record.
    EXPECT_FALSE(read_record(dir()));
  }
}

TEST_F(InstallTest, AServerThatNeverAnswersFailsOnTheHeadLimit) {
  auto m = publish("b1", {{"client", "c"}});
  // An empty suffix with -1 makes every request hang for 20 s.
  server_->add_fault(fault(qm_tools::FaultKind::NoAnswer, "", -1, std::chrono::seconds(20)));
  UpdateProgress progress;
  // One try and a 300 ms head limit, so the run fails on that limit long before the 20 s delay
  // ends.
  auto done =
      run(m, progress, RetryPolicy{.base = std::chrono::milliseconds(1), .workers = 8, .tries = 1},
          head_limit(std::chrono::milliseconds(300)));
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().to_string().find("no response head within the time limit"),
            std::string::npos)
      << done.error().to_string();
}

TEST_F(InstallTest, ASlowTrickleStillCompletes) {
  std::string content = big(64 * 1024, 't');
  auto m = publish("b1", {{"client", "c"}, {"slow", content}});
  // 64 KiB in 2048-byte pieces every 15 ms is 32 pieces, about half a second. A slow but steady
  // body must not be cut off.
  server_->add_fault(fault(qm_tools::FaultKind::Trickle, m.files[1].sha256, 1,
                           std::chrono::milliseconds(15), 2048));
  auto done = run(m);
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(read_file(dir() / "slow"), content);
}

TEST_F(InstallTest, CancelStopsTheDownloadAndKeepsWhatArrived) {
  std::string content = big(256 * 1024, 'k');
  auto m = publish("b1", {{"client", "c"}, {"slow", content}});
  // 256 KiB in 4 KiB pieces every 20 ms is 64 pieces, over a second, leaving time to cancel after
  // 2 pieces (8192 bytes).
  server_->add_fault(fault(qm_tools::FaultKind::Trickle, m.files[1].sha256, -1,
                           std::chrono::milliseconds(20), 4096));
  UpdateProgress progress;
  std::atomic<bool> finished{false};
  std::thread canceller([&] {
    // A run that fails before 8 KiB arrived must not leave this thread waiting for ever.
    while (progress.bytes_done.load() < 8192 && !finished.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    progress.cancel.store(true);
  });
  auto done = run(m, progress);
  finished.store(true);
  // The thread is joined before the asserts: an ASSERT returns early, and a still-joinable
  // std::thread would call std::terminate when destroyed.
  canceller.join();
  ASSERT_FALSE(done);
  EXPECT_TRUE(is_cancelled(done.error())) << done.error().to_string();
  auto part = dir() / ".staging" / (m.files[1].sha256 + ".part");
  ASSERT_TRUE(fs::exists(part));
  // What arrived before the cancel is kept as the .part, ready for a later resume.
  EXPECT_GE(fs::file_size(part), 8192u);
  EXPECT_FALSE(fs::exists(dir() / "slow"));
  EXPECT_FALSE(read_record(dir()));
}

TEST_F(InstallTest, CancelBeforeTheDownloadsPlacesNothing) {
  auto m = publish("b1", {{"client", "c"}});
  UpdateProgress progress;
  // Cancel is already set when the run starts, so it stops with exactly "cancelled" before placing
  // any file.
  progress.cancel.store(true);
  auto done = run(m, progress);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_string(), "cancelled");
  EXPECT_FALSE(fs::exists(dir() / "client"));
}

TEST_F(InstallTest, ABodyLongerThanTheManifestSaysIsCutOff) {
  auto m = publish("b1", {{"client", "c"}, {"obj", std::string(1000, 'L')}});
  // The manifest claims fewer bytes than the server sends.
  m.files[1].size = 100;
  // The served manifest is rewritten to match the altered one, while the object on disk stays 1000
  // bytes.
  write_file(scratch_.path() / "pub/linux-x64/manifest.json", m.to_json());
  auto done = run(m);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().to_string().find("the body is longer than 100 bytes"), std::string::npos)
      << done.error().to_string();
  auto part = dir() / ".staging" / (m.files[1].sha256 + ".part");
  // At most 100 bytes may ever be staged, so the extra body is never written.
  EXPECT_FALSE(fs::exists(part) && fs::file_size(part) > 100);
}

TEST_F(InstallTest, TwoInstallsAtOnceOneIsRefused) {
  auto m = publish("b1", {{"client", "c"}});
  // The folder is created first so the lock can be taken on it before any install has run.
  fs::create_directories(dir());
  {
    auto held = FolderLock::take(dir());
    ASSERT_TRUE(held);
    auto done = run(m);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().to_string(),
              dir().string() + " is being updated by another launcher run");
  }
  EXPECT_TRUE(run(m));
}

TEST_F(InstallTest, TwoConcurrentRunsNeverShareTheStaging) {
  std::string content = big(64 * 1024, 'q');
  auto m = publish("b1", {{"client", "c"}, {"slow", content}});
  // A trickle keeps the first run downloading for about 8 pieces times 10 ms while the second
  // starts.
  server_->add_fault(fault(qm_tools::FaultKind::Trickle, m.files[1].sha256, -1,
                           std::chrono::milliseconds(10), 8192));
  UpdateProgress p1;
  UpdateProgress p2;
  // Result has no empty state, so it is seeded with a failure that the thread overwrites.
  qm::Result<Installed> r1 = qm::fail("not run");
  std::thread first([&] { r1 = run(m, p1); });
  // By Downloading the first run already holds the lock, so the second must be refused instead of
  // sharing its staging.
  while (p1.phase() != UpdatePhase::Downloading)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto r2 = run(m, p2);
  first.join();
  ASSERT_TRUE(r1) << r1.error().to_string();
  ASSERT_FALSE(r2);
  EXPECT_NE(r2.error().to_string().find("is being updated by another launcher run"),
            std::string::npos);
  EXPECT_EQ(read_file(dir() / "slow"), content);
}

// Every way the road fails carries its kind and the context the kind needs, under whatever
// context phrases the road wrapped it in.
TEST_F(InstallTest, EachFailureCarriesItsKind) {
  using Kind = ServiceError::Kind;
  const std::string content(100, 'k');
  const auto m = publish("b1", {{"client", "c"}, {"obj", content}});
  const std::string& sha = m.files[1].sha256;
  // The manifest lives at /download/native/linux-x64/, so the entry's "../objects/<sha>" resolves
  // to this URL. That is the subject of an HTTP status error.
  const std::string object_url = server_->base_url() + "/download/native/objects/" + sha;
  struct Case {
    const char* name;
    std::function<qm::Result<Installed>()> run;
    Kind kind;
    std::string subject;
    std::uint16_t status = 0;
    std::error_code code = {};
  };
  // The lambdas capture m and sha by reference; they run inside the loop, while both are still
  // alive.
  const auto with_fault = [&](qm_tools::FaultKind kind) {
    return [this, kind, &m, &sha] {
      server_->add_fault(fault(kind, sha, 3));
      return run(m);
    };
  };
  const Case cases[] = {
      {"cancelled",
       [&] {
         UpdateProgress progress;
         progress.cancel.store(true);
         return run(m, progress);
       },
       Kind::Cancelled, ""},
      {"server error", with_fault(qm_tools::FaultKind::ServerError), Kind::HttpStatus, object_url,
       503},
      {"short body", with_fault(qm_tools::FaultKind::ShortBody), Kind::Integrity, "obj"},
      {"wrong bytes", with_fault(qm_tools::FaultKind::WrongBytes), Kind::Integrity, "obj"},
      {"no server",
       [&] {
         UpdateProgress progress;
         // Port 1 on loopback is expected to have no listener, so this fails as Transport.
         return install(http::agent(), "http://127.0.0.1:1/download/native/linux-x64/manifest.json",
                        m, dir(), kFast, progress);
       },
       Kind::Transport, ""},
      {"held folder",
       [&] {
         fs::create_directories(dir());
         // The lock is held until the lambda returns, so the run inside it meets Busy with the
         // folder as subject.
         auto held = FolderLock::take(dir());
         return run(m);
       },
       Kind::Busy, dir().string()},
      {"a file where the folder must go",
       [&] {
         // A regular file named .staging stands where the staging folder must be created, giving
         // not_a_directory.
         write_file(dir() / ".staging", "in the way");
         return run(m);
       },
       Kind::Io, "", 0, std::make_error_code(std::errc::not_a_directory)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    const auto done = c.run();
    ASSERT_FALSE(done);
    // service_error digs the ServiceError out from under the wrapping context and returns null if
    // there is none.
    const ServiceError* e = service_error(done.error());
    ASSERT_NE(e, nullptr) << done.error().to_string();
    EXPECT_EQ(e->kind, c.kind) << done.error().to_string();
    EXPECT_EQ(e->subject, c.subject);
    EXPECT_EQ(e->status, c.status);
    EXPECT_EQ(e->code, c.code);
    // Only the Cancelled case may count as cancelled.
    EXPECT_EQ(is_cancelled(done.error()), c.kind == Kind::Cancelled);
    // The kind's own text ends the line the user sees.
    EXPECT_TRUE(done.error().to_string().ends_with(e->to_string())) << done.error().to_string();
  }
}

TEST_F(InstallTest, PlanHashesOnlyWhatTheRecordDoesNotVouchFor) {
  auto m = publish("b1", {{"client", "c"}, {"a", "aaa"}});
  ASSERT_TRUE(run(m));
  // Same length, other content, record agrees with the manifest: not read, so not noticed.
  write_file(dir() / "a", "xyz");
  auto p = plan(dir(), m);
  ASSERT_TRUE(p);
  // With a record matching the manifest and sizes equal, plan does not read the file, so the
  // change goes unseen.
  EXPECT_TRUE(p->place.empty());
  // Without a record the file is hashed and found different.
  fs::remove(dir() / "manifest.json");
  p = plan(dir(), m);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->place.size(), 1u);
  EXPECT_EQ(p->place[0].path, "a");
}

TEST_F(InstallTest, PendingAndArrived) {
  auto m =
      publish("b1", {{"client", "c"}, {"a", std::string(100, 'a')}, {"b", std::string(60, 'b')}});
  auto before = pending(dir(), m);
  ASSERT_TRUE(before);
  ASSERT_TRUE(*before);
  // 161 is 1 (client) + 100 + 60 bytes still to fetch.
  EXPECT_EQ(**before, (PendingUpdate{.build = "b1", .files = 3, .bytes = 161, .arrived = 0}));
  // Files in byte order: "a", "b", "client".
  write_file(dir() / ".staging" / m.files[0].sha256, std::string(100, 'a'));
  write_file(dir() / ".staging" / (m.files[1].sha256 + ".part"), std::string(40, 'b'));
  // A complete object (100) and a partial one (40) both count as arrived: 140.
  EXPECT_EQ((*pending(dir(), m))->arrived, 140u);
  ASSERT_TRUE(run(m));
  // Once installed, pending yields an empty optional inside the success.
  EXPECT_FALSE(*pending(dir(), m));
  // Every file in place but another build in the record: only the record would change.
  auto other = m;
  other.build = "b0";
  write_file(dir() / "manifest.json", other.to_json());
  // Every file matches, so nothing is fetched, yet a pending update is still reported because the
  // record names another build.
  EXPECT_EQ(**pending(dir(), m),
            (PendingUpdate{.build = "b1", .files = 0, .bytes = 0, .arrived = 0}));
}

TEST(HealthTest, Table) {
  struct Case {
    std::optional<std::string> body;
    // The outer empty optional means no healthy answer; an inner empty one means healthy without a
    // build name.
    std::optional<std::optional<std::string>> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {R"({"ok":true,"build":"b9"})", std::optional<std::string>("b9")},
      {R"({"ok":true,"build":""})", std::optional<std::string>()},
      {R"({"ok":true,"build":null})", std::optional<std::string>()},
      {R"({"ok":true})", std::optional<std::string>()},
      {R"({"ok":false,"build":"b9"})", std::nullopt},
      {R"({"build":"b9"})", std::nullopt},
      {R"({"ok":true,"ok":true})", std::nullopt},
      {R"([true,"b2"])", std::optional<std::string>("b2")},
      {R"({"ok":true} x)", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_health(c.body), c.expected) << c.body.value_or("<none>");
  }
}

TEST_F(InstallTest, CheckReportsHealthInstalledAndPending) {
  auto m = publish("b1", {{"client", "c"}, {"a", "aaa"}});
  UpdateContext context;
  // The server URL ends in extra slashes, and health is still found.
  context.server = server_->base_url() + "//";
  context.native_manifest_url = url_;
  context.install_dir = dir();
  auto found = check(context);
  ASSERT_TRUE(found.health);
  EXPECT_EQ(*found.health, std::optional<std::string>("b1"));
  EXPECT_FALSE(found.installed);
  ASSERT_TRUE(std::holds_alternative<NativeCheck>(found.native));
  // Before any install both files are pending.
  EXPECT_EQ(std::get<NativeCheck>(found.native).pending->files, 2u);
  ASSERT_TRUE(run(m));
  found = check(context);
  EXPECT_EQ(found.installed, std::optional<std::string>("b1"));
  EXPECT_FALSE(std::get<NativeCheck>(found.native).pending);
  context.native_manifest_url = server_->base_url() + "/download/native/nowhere/manifest.json";
  found = check(context);
  ASSERT_TRUE(std::holds_alternative<std::string>(found.native));
  // When the manifest cannot be fetched, native holds a message instead of a check: the URL
  // followed by ": HTTP 404".
  EXPECT_EQ(std::get<std::string>(found.native), context.native_manifest_url + ": HTTP 404");
}

}  // namespace
}  // namespace qm_launcher::update
