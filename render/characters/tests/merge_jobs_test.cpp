#include "render/characters/merge_jobs.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/tests/fakes.hpp"
#include "engine/threads.hpp"
#include "tools/cooked/characters.hpp"

namespace qm_render::characters {
namespace {

std::shared_ptr<const qm_assets::CookedContainer> container_of(const qm_cooked::Bytes& file) {
  return std::make_shared<const qm_assets::CookedContainer>(qm_cooked::parse(file));
}

MergeKey model(std::uint32_t set, std::uint64_t level) {
  return MergeKey{MergeKey::Model{.set = set, .level = level}};
}

MergeKey dressed(std::uint64_t level) {
  return MergeKey{MergeKey::Dressed{Outfit{.body = "masculine",
                                           .skin = {200, 150, 120},
                                           .hair_fade = "low",
                                           .stubble = "none",
                                           .level = level}}};
}

TEST(MergeKey, LevelsSetsAndDebugForms) {
  MergeKey m = model(3, 1);
  EXPECT_EQ(m.level(), 1u);
  EXPECT_EQ(m.set(), 3u);
  m.set_level(2);
  EXPECT_EQ(to_string(m), "Model { set: 3, level: 2 }");

  MergeKey d = dressed(0);
  EXPECT_EQ(d.set(), 0u) << "a dressed body comes from the body set";
  d.set_level(2);
  EXPECT_EQ(d.level(), 2u);
  EXPECT_EQ(to_string(d).rfind("Dressed(Outfit(body: \"masculine\"", 0), 0u) << to_string(d);
  EXPECT_TRUE(to_string(d).ends_with("level: 2, portrait: false))")) << to_string(d);
}

TEST(MergeKey, EqualKeysHashEquallyUnderOneSeed) {
  EXPECT_EQ(MergeKeyHash::process_seed(), MergeKeyHash::process_seed());
  const MergeKeyHash a{.seed = 1}, b{.seed = 2};
  for (const MergeKey& key : {model(0, 0), model(5, 2), dressed(0), dressed(1)}) {
    MergeKey copy = key;
    EXPECT_EQ(a(key), a(copy)) << to_string(key);
    EXPECT_NE(a(key), b(key)) << "the seed enters the hash: " << to_string(key);
  }
  EXPECT_NE(a(model(0, 1)), a(model(1, 0)));
  EXPECT_NE(a(dressed(0)), a(dressed(1)));
}

// Each job sends exactly one message for its key.
struct Sent {
  MergeSender sender;
  MergeReceiver receiver;
  std::vector<MergeMessage> take() {
    std::deque<MergeMessage> queue;
    take_finished(receiver, queue);
    return {std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end())};
  }
};
Sent channel() {
  auto [tx, rx] = qm::channel<MergeMessage>();
  return Sent{std::move(tx), std::move(rx)};
}

TEST(MergeJob, SendsTheMergeOfItsKey) {
  auto sent = channel();
  const auto body = container_of(qm_cooked::character_file(qm_cooked::dressable_character(2)));
  const auto set = qm_assets::CharacterAsset::parse(*body);
  ASSERT_TRUE(set);
  struct Case {
    MergeKey key;
    std::expected<merge::MergedMesh, std::string> expected;
  };
  const Case cases[] = {
      {model(0, 1), merge::model(*set, 1)},
      {dressed(2), merge::outfit(*set, std::get<MergeKey::Dressed>(dressed(2).value).outfit)},
      {model(0, 3), std::unexpected("no view level 3")},
  };
  for (const Case& c : cases) {
    merge_job(MergeJob{.sender = sent.sender, .key = c.key, .container = body});
    auto messages = sent.take();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].key, c.key);
    EXPECT_EQ(messages[0].result, c.expected) << to_string(c.key);
  }
  ASSERT_TRUE(cases[0].expected && !cases[0].expected->vertices.empty());
}

TEST(MergeJob, ASetThatDoesNotParseSendsItsError) {
  auto sent = channel();
  const auto catalogue = container_of(qm_cooked::catalogue_file(qm_cooked::dressable_catalogue()));
  merge_job(MergeJob{.sender = sent.sender, .key = model(1, 0), .container = catalogue});
  auto messages = sent.take();
  ASSERT_EQ(messages.size(), 1u);
  ASSERT_FALSE(messages[0].result);
  EXPECT_EQ(messages[0].result.error(),
            qm_assets::CharacterAsset::parse(*catalogue).error().to_string());
}

// A merge that throws still answers for its key, and the pool logs the throw.
TEST(MergeJob, AThrowingMergeSendsAFailureAndReachesThePoolsLog) {
  qm_engine::testing::LogCapture log;
  auto sent = channel();
  const auto body = container_of(qm_cooked::character_file(qm_cooked::sample_character()));
  auto throwing = [](const qm_assets::CharacterAsset&,
                     const MergeKey&) -> std::expected<merge::MergedMesh, std::string> {
    throw std::runtime_error("out of parts");
  };
  EXPECT_THROW(
      merge_job(MergeJob{
          .sender = sent.sender, .key = model(0, 0), .container = body, .merge = throwing}),
      std::runtime_error);
  auto messages = sent.take();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].result, std::unexpected("the merge job stopped: out of parts"));

  auto pool = qm_engine::JobPool::build(1);
  ASSERT_TRUE(pool);
  (*pool)->spawn([job = MergeJob{.sender = sent.sender,
                                 .key = model(0, 1),
                                 .container = body,
                                 .merge = throwing}]() mutable { merge_job(std::move(job)); });
  auto message = sent.receiver.recv_for(std::chrono::seconds(10));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->key, model(0, 1));
  EXPECT_FALSE(message->result);
  pool->reset();  // joins: the log line is written
  EXPECT_EQ(log.count("a task panicked"), 1);
  EXPECT_EQ(log.count("out of parts"), 1);
}

TEST(MergeJob, AResultNobodyWaitsForIsDropped) {
  auto sent = channel();
  const auto body = container_of(qm_cooked::character_file(qm_cooked::sample_character()));
  MergeSender sender = sent.sender;
  { auto gone = std::move(sent); }
  merge_job(MergeJob{.sender = sender, .key = model(0, 0), .container = body});
}

// Messages land front first until four have landed; those that land nothing do not count.
TEST(MergeJob, LandingStopsAfterTheBudget) {
  struct Case {
    std::string results;  // per queued message: L lands, F does not
    std::uint32_t landed;
    std::size_t left;
  };
  const Case cases[] = {
      {"LLLLLL", 4, 2}, {"LLFLLLL", 4, 2}, {"FFF", 0, 0}, {"LL", 2, 0}, {"", 0, 0}, {"LLLLF", 4, 1},
  };
  for (const Case& c : cases) {
    std::deque<MergeMessage> queue;
    for (std::size_t i = 0; i < c.results.size(); ++i) {
      queue.push_back(MergeMessage{model(static_cast<std::uint32_t>(i), 0),
                                   std::unexpected(std::string(1, c.results[i]))});
    }
    std::vector<std::uint32_t> order;
    const std::uint32_t landed = land_queued(queue, 4, [&](MergeMessage&& m) {
      order.push_back(m.key.set());
      return m.result.error() == "L";
    });
    EXPECT_EQ(landed, c.landed) << c.results;
    ASSERT_EQ(queue.size(), c.left) << c.results;
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i) << "in arrival order";
    if (!queue.empty()) {
      EXPECT_EQ(queue.front().key.set(), order.size()) << "the rest wait";
    }
  }
}

}  // namespace
}  // namespace qm_render::characters
