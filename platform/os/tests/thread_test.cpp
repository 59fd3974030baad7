#include "platform/os/thread.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

std::string current_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

TEST(Thread, RunsNamedAndReturnsItsResult) {
  auto handle = qm_os::spawn({.name = "streaming"}, [] { return current_name(); });
  ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
  auto result = handle->join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "streaming");
}

TEST(Thread, LongNamesAreCutToTheSystemLimit) {
  auto handle = qm_os::spawn({.name = "a-very-long-thread-name"}, [] { return current_name(); });
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(handle->join().value(), "a-very-long-thr");
}

struct FailureCase {
  const char* what;
  std::function<void()> body;
  std::string expected;
};

TEST(Thread, FailureReachesTheJoiner) {
  struct Silent : std::exception {
    const char* what() const noexcept override { return ""; }
  };
  const FailureCase cases[] = {
      {"runtime_error", [] { throw std::runtime_error("device lost"); }, "device lost"},
      {"string", [] { throw std::string("bad cooked file"); }, "bad cooked file"},
      {"c string", [] { throw "out of range"; }, "out of range"},
      {"int", [] { throw 42; }, "no message"},
      {"empty what", [] { throw Silent(); }, "no message"},
  };
  for (const auto& c : cases) {
    auto handle = qm_os::spawn({.name = "render"}, c.body);
    ASSERT_TRUE(handle.has_value());
    auto result = handle->join();
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error().message, c.expected) << c.what;
  }
}

TEST(Thread, MoveOnlyBodyAndStackSize) {
  constexpr std::size_t kStack = 2 * 1024 * 1024;
  auto owned = std::make_unique<int>(7);
  auto handle = qm_os::spawn({.name = "job", .stack_bytes = kStack}, [owned = std::move(owned)] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    std::size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return std::pair{*owned, size};
  });
  ASSERT_TRUE(handle.has_value());
  auto [value, size] = handle->join().value();
  EXPECT_EQ(value, 7);
  EXPECT_GE(size, kStack);
}

TEST(Thread, DroppingAHandleJoins) {
  std::atomic<bool> finished{false};
  {
    auto handle = qm_os::spawn({.name = "late"}, [&] {
      std::this_thread::sleep_for(30ms);
      finished = true;
    });
    ASSERT_TRUE(handle.has_value());
  }
  EXPECT_TRUE(finished.load());
}

TEST(Thread, ImpossibleStackIsASpawnError) {
  // A stack larger than the address space cannot be reserved.
  auto handle = qm_os::spawn({.name = "huge", .stack_bytes = SIZE_MAX / 2}, [] {});
  ASSERT_FALSE(handle.has_value());
  EXPECT_FALSE(handle.error().to_string().empty());
}

TEST(Thread, AvailableParallelism) { EXPECT_GE(qm_os::available_parallelism(), 1u); }

}  // namespace
