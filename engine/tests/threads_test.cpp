#include "engine/threads.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/tests/fakes.hpp"

namespace qm_engine {
namespace {

using testing::live_threads;
using testing::LogCapture;

std::string current_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(JobPool, SizeFromProcessorCount) {
  const std::pair<std::size_t, std::size_t> rows[] = {
      {0, 1}, {1, 1}, {2, 1}, {5, 1}, {6, 1}, {7, 2}, {8, 3}, {12, 7}, {16, 11},
  };
  for (auto [cores, threads] : rows) {
    EXPECT_EQ(job_pool_size(cores), threads) << cores;
  }
}

TEST(JobPool, ThreadsAreNamedAndRunEveryJob) {
  auto pool = JobPool::build(3);
  ASSERT_TRUE(pool) << pool.error();
  EXPECT_EQ((*pool)->thread_count(), 3u);
  std::mutex mutex;
  std::set<std::string> names;
  std::atomic<int> ran{0};
  auto [tx, rx] = qm::channel<int>();
  for (int i = 0; i < 50; ++i) {
    (*pool)->spawn([&, i, tx] {
      {
        std::lock_guard lock(mutex);
        names.insert(current_thread_name());
      }
      ++ran;
      (void)tx.send(i);
    });
  }
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(rx.recv());
  for (const auto& name : names) {
    EXPECT_TRUE(name == "job-0" || name == "job-1" || name == "job-2") << name;
  }
  EXPECT_EQ(ran.load(), 50);
}

TEST(JobPool, NeverBuiltWithoutThreads) {
  auto pool = JobPool::build(0);
  ASSERT_TRUE(pool);
  EXPECT_EQ((*pool)->thread_count(), 1u);
  std::promise<void> ran;
  (*pool)->spawn([&] { ran.set_value(); });
  ran.get_future().wait();
}

TEST(JobPool, ReleasingThePoolRunsQueuedJobsAndJoins) {
  const int before = live_threads();
  std::atomic<int> ran{0};
  {
    auto pool = JobPool::build(2);
    ASSERT_TRUE(pool);
    for (int i = 0; i < 20; ++i) {
      (*pool)->spawn([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++ran;
      });
    }
  }
  EXPECT_EQ(ran.load(), 20);
  EXPECT_EQ(live_threads(), before);
}

TEST(JobPool, AFailingJobIsLoggedAndThePoolGoesOn) {
  LogCapture log;
  auto pool = JobPool::build(1);
  ASSERT_TRUE(pool);
  std::promise<int> done;
  (*pool)->spawn([] { throw std::runtime_error("merge failed"); });
  (*pool)->spawn([&] { done.set_value(7); });
  EXPECT_EQ(done.get_future().get(), 7);
  pool->reset();
  EXPECT_EQ(log.count("a task panicked"), 1);
  EXPECT_EQ(log.count("thread=job-0"), 1);
}

TEST(JobPool, BuildFailureStopsWhatStarted) {
  const int before = live_threads();
  Spawner spawner = [real = default_spawner()](const std::string& name, ThreadBody body)
      -> std::expected<qm_os::JoinHandle<std::monostate>, qm_os::SpawnError> {
    if (name == "job-2") return std::unexpected(qm_os::SpawnError{EAGAIN});
    return real(name, std::move(body));
  };
  auto pool = JobPool::build(4, spawner);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error(), qm_os::SpawnError{EAGAIN}.to_string());
  EXPECT_EQ(live_threads(), before);
}

TEST(StreamingWorker, AFailingJobIsFollowedByTheNext) {
  LogCapture log;
  auto [tx, rx] = qm::channel<std::optional<StreamingJob>>();
  std::vector<int> order;
  ASSERT_TRUE(tx.send(StreamingJob([&] { order.push_back(1); })));
  ASSERT_TRUE(tx.send(StreamingJob([] { throw std::runtime_error("bad region"); })));
  ASSERT_TRUE(tx.send(StreamingJob([&] { order.push_back(3); })));
  ASSERT_TRUE(tx.send(std::nullopt));
  ASSERT_TRUE(tx.send(StreamingJob([&] { order.push_back(5); })));  // behind the stop
  threads::worker_loop(std::move(rx));
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_EQ(log.count("a task panicked"), 1);
  EXPECT_EQ(log.count("thread=streaming"), 1);
}

TEST(StreamingWorker, EndsWhenEverySenderIsGone) {
  auto [tx, rx] = qm::channel<std::optional<StreamingJob>>();
  int ran = 0;
  ASSERT_TRUE(tx.send(StreamingJob([&] { ++ran; })));
  { auto gone = std::move(tx); }
  threads::worker_loop(std::move(rx));
  EXPECT_EQ(ran, 1);
}

TEST(EngineThreads, StartNamesThreadsAndShutdownRunsQueuedJobs) {
  LogCapture log;
  const int before = live_threads();
  auto threads = EngineThreads::start(8, std::nullopt, std::nullopt);
  ASSERT_TRUE(threads) << threads.error().to_string();
  EXPECT_EQ(live_threads(), before + 3 + 3);  // job-0..2, streaming, network, audio
  EXPECT_EQ((*threads).jobs()->thread_count(), 3u);

  std::vector<std::string> seen;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE((*threads).streaming().send(StreamingJob([&seen] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      seen.push_back(current_thread_name());
    })));
  }
  threads->shutdown();
  EXPECT_EQ(seen, std::vector<std::string>(5, "streaming"));
  EXPECT_EQ(live_threads(), before);
  EXPECT_EQ(log.count("threads started"), 1);
  EXPECT_EQ(log.count("cores=8 jobs=3"), 1);
}

TEST(EngineThreads, TasksRunOnTheirThreadsAndStopOnRequest) {
  std::promise<std::string> network_name;
  std::promise<std::string> audio_stop;
  ThreadTask network = [&](StopReceiver stop) {
    network_name.set_value(current_thread_name());
    (void)stop.recv();
  };
  ThreadTask audio = [&](StopReceiver stop) {
    audio_stop.set_value(stop.recv() ? "stop message" : "closed");
  };
  auto threads = EngineThreads::start(1, std::move(network), std::move(audio));
  ASSERT_TRUE(threads);
  EXPECT_EQ(network_name.get_future().get(), "network");
  threads->shutdown();
  EXPECT_EQ(audio_stop.get_future().get(), "stop message");
}

TEST(EngineThreads, APanickingTaskIsLoggedAtShutdown) {
  LogCapture log;
  auto threads = EngineThreads::start(
      1, ThreadTask([](StopReceiver) { throw std::runtime_error("socket gone"); }), std::nullopt);
  ASSERT_TRUE(threads);
  threads->shutdown();
  EXPECT_EQ(log.count("stub thread panicked"), 1);
  EXPECT_EQ(log.count("thread=network"), 1);
}

struct SpawnFailureRow {
  const char* failing;
  std::string message;
};

TEST(EngineThreads, SpawnFailureLeavesNoThreadBehind) {
  const SpawnFailureRow rows[] = {
      {"job-0", "could not build the job pool: Resource temporarily unavailable"},
      {"streaming", "could not spawn the streaming thread: Resource temporarily unavailable"},
      {"network", "could not spawn the network thread: Resource temporarily unavailable"},
      {"audio", "could not spawn the audio thread: Resource temporarily unavailable"},
  };
  for (const SpawnFailureRow& row : rows) {
    const int before = live_threads();
    std::vector<std::string> started;
    Spawner spawner = [&, real = default_spawner()](const std::string& name, ThreadBody body)
        -> std::expected<qm_os::JoinHandle<std::monostate>, qm_os::SpawnError> {
      if (name == row.failing) return std::unexpected(qm_os::SpawnError{EAGAIN});
      started.push_back(name);
      return real(name, std::move(body));
    };
    bool network_stopped = false;
    auto threads = EngineThreads::start(7, ThreadTask([&](StopReceiver stop) {
                                          (void)stop.recv();
                                          network_stopped = true;
                                        }),
                                        std::nullopt, spawner);
    ASSERT_FALSE(threads) << row.failing;
    EXPECT_EQ(threads.error().to_string(), row.message);
    EXPECT_EQ(live_threads(), before) << row.failing;
    if (std::string(row.failing) == "audio") {
      EXPECT_EQ(started, (std::vector<std::string>{"job-0", "job-1", "streaming", "network"}));
      EXPECT_TRUE(network_stopped);  // told to stop and joined, not left running
    }
  }
}

}  // namespace
}  // namespace qm_engine
