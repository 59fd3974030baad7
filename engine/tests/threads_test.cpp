/*
 * Tests the engine's thread layer: the job pool's size and run-length arithmetic, its named
 * threads, queue, shutdown and failure paths, its parallel chunk loop (sharing with the caller,
 * exceptions, nesting, concurrent callers), the streaming worker loop, and EngineThreads start and
 * shutdown. Leftover threads are detected by comparing `live_threads()` before and after. An
 * injected Spawner fails on a chosen thread name with EAGAIN to drive the failure paths.
 * `LogCapture` counts logged messages and fields.
 */
#include "engine/threads.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/tests/fakes.hpp"

namespace qm_engine {
namespace {

using testing::live_threads;
using testing::LogCapture;

// The buffer starts zeroed, so a failed lookup gives an empty name.
std::string current_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Up to six cores give one thread; above that the pool gets five fewer than the cores, so 8 cores
// give 3 and 16 give 11.
TEST(JobPool, SizeFromProcessorCount) {
  const std::pair<std::size_t, std::size_t> rows[] = {
      {0, 1}, {1, 1}, {2, 1}, {5, 1}, {6, 1}, {7, 2}, {8, 3}, {12, 7}, {16, 11},
  };
  for (auto [cores, threads] : rows) {
    EXPECT_EQ(job_pool_size(cores), threads) << cores;
  }
}

// A take runs half a fair share of what is left, at least one index: long runs first, single
// indices at the end, so that the threads of a loop finish together.
TEST(JobPool, LoopRunsShrinkToSingleIndices) {
  struct Row {
    std::size_t left, takers, length;
  };
  // Length is left / (2 × takers), at least 1: 32 left over 2 takers gives 32/4 = 8, 1000 over 4
  // gives 125, 7 over 2 gives 1. Zero takers count as one, so 10 over 0 gives 5.
  const Row rows[] = {{32, 2, 8},     {24, 2, 6}, {7, 2, 1},  {4, 2, 1}, {3, 2, 1}, {1, 2, 1},
                      {1000, 4, 125}, {9, 4, 1},  {10, 1, 5}, {2, 1, 1}, {10, 0, 5}};
  for (const Row& row : rows) {
    EXPECT_EQ(loop_run_length(row.left, row.takers), row.length) << row.left << "/" << row.takers;
  }
}

TEST(JobPool, ThreadsAreNamedAndRunEveryJob) {
  // Three threads take 50 jobs from one shared queue, so not every thread need run a job; the
  // check below only requires that each name seen is a pool thread's.
  auto pool = JobPool::build(3);
  ASSERT_TRUE(pool) << pool.error();
  EXPECT_EQ((*pool)->thread_count(), 3u);
  std::mutex mutex;
  std::set<std::string> names;
  std::atomic<int> ran{0};
  // Each job holds its own copy of the sender, and receiving 50 values proves every job finished
  // before the checks.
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
  // `build` raises a request for zero threads to one, so a spawned job still runs.
  auto pool = JobPool::build(0);
  ASSERT_TRUE(pool);
  EXPECT_EQ((*pool)->thread_count(), 1u);
  std::promise<void> ran;
  (*pool)->spawn([&] { ran.set_value(); });
  ran.get_future().wait();
}

// The inner scope ends with the pool's destruction: stopping is set, but a pool thread returns
// only once the queue is empty, so all 20 sleeping jobs run before the join.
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
  // The join left no pool thread behind.
  EXPECT_EQ(live_threads(), before);
}

// With one thread the jobs run in order, so the throw is caught and logged with the thread's name
// before the second job sets the promise.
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

// The spawner refuses "job-2" after job-0 and job-1 have started; the failed build drops the pool,
// whose destructor stops and joins those two, so the thread count returns to where it began.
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

// The loop's cases: (elements, chunk size, pool threads) -> every chunk once, with the
// elements of its run, the last one shorter.
TEST(JobPool, ForEachChunkRunsEveryChunkOnce) {
  struct Case {
    std::size_t elements, chunk, threads;
  };
  // 0 elements give no chunks and no calls; 1000 elements in chunks of 7 give 143 chunks, the last
  // 1000 − 142·7 = 6 long; 5 elements in chunks of 100 give one short chunk.
  const Case cases[] = {{0, 4, 2}, {1, 4, 2}, {8, 4, 2}, {1000, 7, 3}, {5, 100, 1}, {64, 1, 2}};
  for (const Case& c : cases) {
    auto pool = JobPool::build(c.threads);
    ASSERT_TRUE(pool);
    std::vector<int> items(c.elements);
    std::iota(items.begin(), items.end(), 0);
    // Ceiling division: 8 elements in chunks of 4 give 2 chunks, 1 element gives 1.
    const std::size_t chunks = (c.elements + c.chunk - 1) / c.chunk;
    // Atomic, since chunks run on pool threads and the caller at once.
    std::vector<std::atomic<int>> runs(chunks);
    (*pool)->for_each_chunk(std::span(items), c.chunk, [&](std::size_t i, std::span<int> run) {
      ++runs[i];
      // Full chunks have `chunk` elements; only the last holds the remainder.
      ASSERT_EQ(run.size(), std::min(c.chunk, c.elements - i * c.chunk));
      for (int& value : run) {
        // Each item starts as its own index, so the index divided by the chunk size names the
        // chunk it belongs to.
        EXPECT_EQ(static_cast<std::size_t>(value) / c.chunk, i);
        value = -value - 1;  // each element written by its chunk alone
      }
    });
    for (std::size_t i = 0; i < chunks; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    for (std::size_t i = 0; i < c.elements; ++i) {
      // Writing −i−1 rather than −i lets element 0 differ from an untouched zero.
      EXPECT_EQ(items[i], -static_cast<int>(i) - 1) << c.elements << "/" << c.chunk;
    }
  }
}

// Each of two chunks waits until the other has started, so the loop only ends when a pool
// thread and the caller run them side by side.
TEST(JobPool, ForEachChunkRunsOnThePoolAndTheCaller) {
  // One pool thread and two single-element chunks: one helper is listed, and with 2 left over 2
  // takers each take is one index, so the caller and the helper can each hold one chunk.
  auto pool = JobPool::build(1);
  ASSERT_TRUE(pool);
  std::vector<int> items(2);
  std::latch both(2);
  std::mutex mutex;
  std::set<std::string> names;
  const std::string caller = current_thread_name();
  (*pool)->for_each_chunk(std::span(items), 1, [&](std::size_t, std::span<int>) {
    {
      std::lock_guard lock(mutex);
      names.insert(current_thread_name());
    }
    both.count_down();
    // The deadline turns a loop that never runs both chunks together into a failed check rather
    // than a hung test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!both.try_wait() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_TRUE(both.try_wait()) << "the two chunks never ran at once";
  EXPECT_EQ(names, (std::set<std::string>{caller, "job-0"}));
}

// A throw from one index is caught inside the loop's work, and the remaining indices still run on
// every thread before the first exception is rethrown to the caller.
TEST(JobPool, ForEachChunkRethrowsAfterEveryChunkEnds) {
  auto pool = JobPool::build(2);
  ASSERT_TRUE(pool);
  std::vector<int> items(12);
  std::atomic<int> ended{0};
  try {
    (*pool)->for_each_chunk(std::span(items), 1, [&](std::size_t i, std::span<int>) {
      if (i == 0) throw std::runtime_error("chunk 0 failed");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ++ended;
    });
    ADD_FAILURE() << "nothing was thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "chunk 0 failed");
    EXPECT_EQ(ended.load(), 11);  // the others had all ended before the throw reached us
  }
  // The pool goes on.
  (*pool)->for_each_chunk(std::span(items), 4, [&](std::size_t, std::span<int>) { ++ended; });
  // Twelve items in chunks of 4 make 3 more calls: 11 + 3 = 14.
  EXPECT_EQ(ended.load(), 14);
}

// A loop started from the pool's only thread: its helpers queue behind it, so the caller runs
// every chunk itself instead of waiting for them.
TEST(JobPool, ForEachChunkFromAPoolThreadFinishes) {
  auto pool = JobPool::build(1);
  ASSERT_TRUE(pool);
  auto [tx, rx] = qm::channel<int>();
  (*pool)->spawn([jobs = pool->get(), tx] {
    std::vector<int> items(40, 1);
    jobs->for_each_chunk(std::span(items), 3, [](std::size_t, std::span<int> run) {
      for (int& value : run) value *= 2;
    });
    (void)tx.send(std::accumulate(items.begin(), items.end(), 0));
  });
  // The ten-second bound turns a loop stuck waiting for its queued helper into a failure rather
  // than a hang.
  auto sum = rx.recv_for(std::chrono::seconds(10));
  ASSERT_TRUE(sum) << "the loop never finished";
  // Forty ones, each doubled, sum to 80.
  EXPECT_EQ(*sum, 80);
}

// A loop's helpers join while it lasts and the caller waits only for those that joined: with
// the pool's only thread held by a job, the caller runs every chunk itself and returns at once,
// and the thread, once free, takes the queued job after it, not the finished loop.
TEST(JobPool, ForEachChunkNeverWaitsForAThreadThatDidNotJoin) {
  // The first job holds the only pool thread until `release` is set.
  auto pool = JobPool::build(1);
  ASSERT_TRUE(pool);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  (*pool)->spawn([&holding, released] {
    holding.set_value();
    released.wait();
  });
  // Waiting here makes sure the thread is busy before the loop is listed, so it cannot join the
  // loop.
  holding.get_future().wait();
  const std::string caller = current_thread_name();
  std::vector<int> items(12);
  std::set<std::string> names;
  (*pool)->for_each_chunk(std::span(items), 1, [&](std::size_t, std::span<int>) {
    names.insert(current_thread_name());  // one thread only: no lock
  });
  // Only the caller ran chunks, and the call returned while the thread was still held.
  EXPECT_EQ(names, (std::set<std::string>{caller}));
  std::promise<std::string> after;
  (*pool)->spawn([&after] { after.set_value(current_thread_name()); });
  release.set_value();
  EXPECT_EQ(after.get_future().get(), "job-0");
}

// Loops from several threads at once, some started from pool threads, on a shared pool: every
// chunk of every loop runs once, and each loop has ended when its call returns (the loop's
// state lives on the caller's stack; the sanitizer tree checks nothing touches it after).
TEST(JobPool, ConcurrentAndNestedLoopsEachRunEveryChunkOnce) {
  // Four outside threads plus one pool thread run loops on a pool of three, so loops compete for
  // helpers and some callers are themselves pool threads.
  auto pool = JobPool::build(3);
  ASSERT_TRUE(pool);
  JobPool& jobs = **pool;
  constexpr int kCallers = 4;
  constexpr int kLoops = 150;
  std::atomic<int> wrong{0};
  const auto run_loops = [&](int seed) {
    for (int round = 0; round < kLoops; ++round) {
      // Sizes fall in 0..96 and change each round, so empty loops and loops shorter than the pool
      // also occur.
      const std::size_t size = static_cast<std::size_t>((seed * 31 + round * 7) % 97);
      const std::size_t chunk = 1 + static_cast<std::size_t>(round % 5);
      std::vector<int> items(size, 0);
      jobs.for_each_chunk(std::span(items), chunk, [&](std::size_t, std::span<int> run) {
        for (int& value : run) ++value;
        // The nested loop has 5 elements in chunks of 2, so 3 chunks, started from whichever
        // thread runs this chunk.
        if (round % 10 == 0) {  // a nested loop from inside a chunk
          std::vector<int> inner(5, 0);
          jobs.for_each_chunk(std::span(inner), 2, [](std::size_t, std::span<int> r) {
            for (int& v : r) ++v;
          });
          if (std::count(inner.begin(), inner.end(), 1) != 5) ++wrong;
        }
      });
      // Every element incremented exactly once means no chunk was skipped or run twice.
      if (std::count(items.begin(), items.end(), 1) != static_cast<std::ptrdiff_t>(size)) ++wrong;
    }
  };
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) callers.emplace_back(run_loops, i);
  auto [tx, rx] = qm::channel<int>();
  jobs.spawn([&run_loops, tx] {
    run_loops(kCallers);
    (void)tx.send(1);
  });
  for (auto& t : callers) t.join();
  // A sixty-second bound turns a loop on a pool thread that never ends into a failure.
  ASSERT_TRUE(rx.recv_for(std::chrono::seconds(60))) << "the loops from a pool thread never ended";
  EXPECT_EQ(wrong.load(), 0);
}

TEST(JobPoolDeathTest, ForEachChunkOfZeroElementsStops) {
  auto pool = JobPool::build(1);
  ASSERT_TRUE(pool);
  std::vector<int> items(3);
  EXPECT_DEATH((*pool)->for_each_chunk(std::span(items), 0, [](std::size_t, std::span<int>) {}),
               "internal error: a parallel loop over chunks of 0 elements");
}

// `worker_loop` runs entries in order until an empty entry: the throw is logged and the next job
// still runs, and job 5, queued behind the stop, never does.
TEST(StreamingWorker, AFailingJobIsFollowedByTheNext) {
  LogCapture log;
  auto [tx, rx] = qm::channel<std::optional<StreamingJob>>();
  std::vector<int> order;
  ASSERT_TRUE(tx.send(StreamingJob([&] { order.push_back(1); })));
  ASSERT_TRUE(tx.send(StreamingJob([] { throw std::runtime_error("bad region"); })));
  ASSERT_TRUE(tx.send(StreamingJob([&] { order.push_back(3); })));
  ASSERT_TRUE(tx.send(std::nullopt));
  ASSERT_TRUE(tx.send(StreamingJob([&] { order.push_back(5); })));  // behind the stop
  // The loop runs on the test's thread here, so "thread=streaming" is a fixed log field, not the
  // thread's real name.
  threads::worker_loop(std::move(rx));
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_EQ(log.count("a task panicked"), 1);
  EXPECT_EQ(log.count("thread=streaming"), 1);
}

// Dropping the only sender closes the channel; the job already queued still runs before the loop
// ends.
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
  // Eight cores give three job threads, and the absent tasks leave the network and audio threads
  // waiting for a stop message.
  auto threads = EngineThreads::start(8, std::nullopt, std::nullopt);
  ASSERT_TRUE(threads) << threads.error().to_string();
  EXPECT_EQ(live_threads(), before + 3 + 3);  // job-0..2, streaming, network, audio
  EXPECT_EQ((*threads).jobs()->thread_count(), 3u);

  std::vector<std::string> seen;
  for (int i = 0; i < 5; ++i) {
    // Each job sleeps, so several are likely still queued when shutdown sends its stop entry; the
    // stop queues behind them, so all five run first.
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

// The network task reports its thread's name and waits for a stop; the audio task reports whether
// `recv` gave a stop message or found the channel closed.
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
  // `shutdown` sends a stop message before joining, so the audio task sees "stop message", not a
  // closed channel.
  EXPECT_EQ(audio_stop.get_future().get(), "stop message");
}

// The network task's throw is reported by joining its thread in `shutdown`, logged with the
// thread's name.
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

// Seven cores give two job threads, so the start order is job-0, job-1, streaming, network, audio;
// each row makes one of these fail with EAGAIN, whose text ends each expected message.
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
    // The network task only ends on a stop message, so `network_stopped` proves shutdown reached
    // it.
    auto threads = EngineThreads::start(7, ThreadTask([&](StopReceiver stop) {
                                          (void)stop.recv();
                                          network_stopped = true;
                                        }),
                                        std::nullopt, spawner);
    ASSERT_FALSE(threads) << row.failing;
    EXPECT_EQ(threads.error().to_string(), row.message);
    EXPECT_EQ(live_threads(), before) << row.failing;
    if (std::string(row.failing) == "audio") {
      // When audio fails, four threads had started; the returned error drops the half-built
      // threads, whose destructor stops and joins them all.
      EXPECT_EQ(started, (std::vector<std::string>{"job-0", "job-1", "streaming", "network"}));
      EXPECT_TRUE(network_stopped);  // told to stop and joined, not left running
    }
  }
}

}  // namespace
}  // namespace qm_engine
