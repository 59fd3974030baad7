#include "base/channel.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using qm::RecvError;

TEST(Channel, ReceiverDrainsThenSeesClose) {
  auto [tx, rx] = qm::channel<int>();
  ASSERT_TRUE(tx.send(1).has_value());
  ASSERT_TRUE(tx.send(2).has_value());
  { auto dropped = std::move(tx); }  // the last sender goes
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
  EXPECT_EQ(rx.recv_for(1s).error(), RecvError::Closed);
}

TEST(Channel, CloseWaitsForEveryClone) {
  auto [tx, rx] = qm::channel<int>();
  auto clone = std::make_unique<qm::Sender<int>>(tx);
  { auto dropped = std::move(tx); }
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  ASSERT_TRUE(clone->send(5).has_value());
  clone.reset();
  EXPECT_EQ(rx.recv(), 5);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, SendAfterReceiverGoneHandsTheMessageBack) {
  auto [tx, rx] = qm::channel<std::unique_ptr<int>>();
  { auto dropped = std::move(rx); }
  auto result = tx.send(std::make_unique<int>(42));
  ASSERT_FALSE(result.has_value());
  ASSERT_NE(result.error(), nullptr);
  EXPECT_EQ(*result.error(), 42);
}

TEST(Channel, DeadlineReceive) {
  auto [tx, rx] = qm::channel<int>();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_until(start + 30ms).error(), RecvError::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

  std::thread late([tx = tx] {
    std::this_thread::sleep_for(20ms);
    (void)tx.send(9);
  });
  EXPECT_EQ(rx.recv_for(10s).value(), 9);  // wakes on arrival, long before the deadline
  late.join();
}

TEST(Channel, BlockingReceiveWakesWhenLastSenderLeaves) {
  auto [tx, rx] = qm::channel<int>();
  std::thread leaver([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    auto gone = std::move(tx);
  });
  EXPECT_EQ(rx.recv(), std::nullopt);
  leaver.join();
}

TEST(Channel, NoMessageLostUnderContention) {
  constexpr int kSenders = 8;
  constexpr int kPerSender = 20000;
  auto [tx, rx] = qm::channel<std::pair<int, int>>();
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([s, tx = tx] {
      for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(tx.send({s, i}).has_value());
    });
  }
  { auto dropped = std::move(tx); }

  // Every message arrives exactly once, and each sender's messages keep their order.
  std::vector<int> next(kSenders, 0);
  int received = 0;
  while (auto message = rx.recv()) {
    auto [s, i] = *message;
    ASSERT_EQ(i, next[s]) << "sender " << s;
    ++next[s];
    ++received;
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(received, kSenders * kPerSender);
}

TEST(Channel, QueuedMessagesAreReleasedWithTheReceiver) {
  auto counter = std::make_shared<int>(0);
  auto [tx, rx] = qm::channel<std::shared_ptr<int>>();
  ASSERT_TRUE(tx.send(counter).has_value());
  EXPECT_EQ(counter.use_count(), 2);
  { auto dropped = std::move(rx); }
  EXPECT_EQ(counter.use_count(), 1);
}

}  // namespace
