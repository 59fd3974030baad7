#include "engine/threads.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/panic.hpp"

namespace qm_engine {

namespace {

constexpr const char* kThreadsTarget = "qm_engine::threads";

// How long a caller that has run out of indices stays awake for the helpers still finishing
// theirs: each holds one take at most, and being woken again can take longer than a take on a
// busy or virtual machine (tens of microseconds).
constexpr std::chrono::microseconds kTailSpin{50};

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

Spawner default_spawner() {
  return [](const std::string& name, ThreadBody body) {
    return qm_os::spawn(qm_os::ThreadOptions{.name = name}, std::move(body));
  };
}

std::size_t job_pool_size(std::size_t cores) { return cores > 6 ? cores - 5 : 1; }

std::size_t loop_run_length(std::size_t left, std::size_t takers) {
  return std::max<std::size_t>(1, left / (2 * std::max<std::size_t>(takers, 1)));
}

// ---- job pool ---------------------------------------------------------------------------

// One parallel loop, on its caller's stack. Threads take runs of indices from `next` until they
// run out. Pool threads join it under the pool's mutex while it is listed; the caller unlists
// it and waits until `working` counts no helper, and a helper's decrement of `working` is its
// last touch of the loop, so nothing touches the loop after the call returns.
struct JobPool::Loop {
  // Set in `working` while the caller sleeps on the pool's `left` for the helpers.
  static constexpr std::size_t kCallerAsleep = std::size_t{1} << (sizeof(std::size_t) * 8 - 1);

  std::size_t count = 0;
  std::size_t takers = 1;  // the threads that may take part, the caller among them
  void (*run)(void*, std::size_t) = nullptr;
  void* context = nullptr;
  std::atomic<std::size_t> next{0};
  std::size_t wanted = 0;  // helpers still to join; guarded by the pool's mutex
  // Helpers inside the loop (joined under the pool's mutex), and kCallerAsleep.
  std::atomic<std::size_t> working{0};
  // The first exception a helper threw; whoever sets `failed` first writes `error`.
  std::atomic<bool> failed{false};
  std::exception_ptr error;

  bool has_work() const { return next.load(std::memory_order_relaxed) < count; }

  // The next run of indices, [first, end), or an empty run when none is left. A run is a
  // share of what is left, shrinking as the loop goes: the first runs are long (few shared
  // increments, and neighbouring indices, whose data often shares cache lines, stay on one
  // thread), the last ones single indices, so the threads finish together even when one
  // joined late or runs slower; a fixed run length leaves one thread up to a whole run alone
  // at the end.
  std::pair<std::size_t, std::size_t> take() {
    std::size_t first = next.load(std::memory_order_relaxed);
    std::size_t length = 0;
    do {
      if (first >= count) return {count, count};
      length = loop_run_length(count - first, takers);
    } while (!next.compare_exchange_weak(first, first + length, std::memory_order_relaxed));
    return {first, first + length};
  }

  // Runs indices until none is left; gives the first exception thrown.
  std::exception_ptr work() {
    std::exception_ptr thrown;
    for (auto [first, end] = take(); first < end; std::tie(first, end) = take()) {
      for (std::size_t i = first; i < end; ++i) {
        try {
          run(context, i);
        } catch (...) {
          if (!thrown) thrown = std::current_exception();
        }
      }
    }
    return thrown;
  }
};

// Jobs are coarse (a character merge, a light map), so one shared queue serves the pool.
// Parallel loops are listed apart, ahead of the queue: their callers are waiting.
struct JobPool::State {
  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable left;  // a loop's last helper left while its caller slept
  std::deque<Job> queue;
  std::vector<Loop*> loops;
  bool stopping = false;

  // A listed loop that still wants a helper and has indices left.
  Loop* loop_wanting_help() const {
    for (Loop* loop : loops) {
      if (loop->wanted > 0 && loop->has_work()) return loop;
    }
    return nullptr;
  }
};

JobPool::JobPool() : state_(std::make_shared<State>()) {
  // Nested loops are few; listing one then never allocates.
  state_->loops.reserve(8);
}

std::expected<std::shared_ptr<JobPool>, std::string> JobPool::build(std::size_t threads,
                                                                    const Spawner& spawner) {
  // A pool without threads would queue jobs that never run.
  threads = std::max<std::size_t>(threads, 1);
  std::shared_ptr<JobPool> pool(new JobPool());
  pool->threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    std::string name = fmt::format("job-{}", i);
    auto handle = spawner(name, [state = pool->state_, name]() -> std::monostate {
      std::unique_lock lock(state->mutex);
      while (true) {
        Loop* loop = nullptr;
        state->ready.wait(lock, [&] {
          loop = state->loop_wanting_help();
          return loop != nullptr || state->stopping || !state->queue.empty();
        });
        if (loop) {
          --loop->wanted;
          // Each helper wakes the next, so the caller pays for one wake-up only and no thread
          // is woken once the work is nearly gone.
          const bool more = loop->wanted > 0 && loop->has_work();
          loop->working.fetch_add(1, std::memory_order_relaxed);
          lock.unlock();
          if (more) state->ready.notify_one();
          std::exception_ptr thrown = loop->work();
          if (thrown && !loop->failed.exchange(true, std::memory_order_relaxed)) {
            loop->error = std::move(thrown);
          }
          // Leaving needs no lock, so the caller, which usually spins for the last helper,
          // never waits for one to hand the lock over. Only a sleeping caller is woken: under
          // the lock, which it holds from setting its flag until it sleeps.
          const std::size_t before = loop->working.fetch_sub(1, std::memory_order_acq_rel);
          lock.lock();
          if (before == (Loop::kCallerAsleep | 1)) state->left.notify_all();
          continue;
        }
        if (state->queue.empty()) {
          return {};  // stopping, and nothing left to run
        }
        Job job = std::move(state->queue.front());
        state->queue.pop_front();
        lock.unlock();
        if (auto ran = qm::catch_panic([&] { job(); }); !ran) {
          QM_ERROR(kThreadsTarget, "a task panicked", {"thread", name},
                   {"message", ran.error().message});
        }
        job = nullptr;  // its captures are released outside the lock
        lock.lock();
      }
    });
    if (!handle) {
      // The threads already started leave once told to stop; the destructor joins them.
      return std::unexpected(handle.error().to_string());
    }
    pool->threads_.push_back(std::move(*handle));
  }
  return pool;
}

JobPool::~JobPool() { stop_and_join(); }

void JobPool::spawn(Job job) {
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(job));
  }
  state_->ready.notify_one();
}

void JobPool::run_indexed(std::size_t count, void (*run)(void*, std::size_t), void* context) {
  if (count == 0) return;
  Loop loop;
  loop.count = count;
  loop.run = run;
  loop.context = context;
  const std::size_t helpers = std::min(thread_count(), count - 1);
  loop.takers = helpers + 1;
  if (helpers > 0) {
    {
      std::lock_guard lock(state_->mutex);
      loop.wanted = helpers;
      state_->loops.push_back(&loop);
    }
    state_->ready.notify_one();
  }
  std::exception_ptr thrown = loop.work();
  if (helpers > 0) {
    // Unlisted, the loop gains no helper; those inside finish the takes they hold. A helper
    // that never came (the pool busy, or this a pool thread) is not waited for. The helpers
    // are still working now, so the lock is seldom taken.
    {
      std::lock_guard lock(state_->mutex);
      std::erase(state_->loops, &loop);
    }
    const auto give_up = std::chrono::steady_clock::now() + kTailSpin;
    while (loop.working.load(std::memory_order_acquire) != 0 &&
           std::chrono::steady_clock::now() < give_up) {
      relax();
    }
    if (loop.working.load(std::memory_order_acquire) != 0) {
      std::unique_lock lock(state_->mutex);
      if (loop.working.fetch_or(Loop::kCallerAsleep, std::memory_order_acq_rel) != 0) {
        state_->left.wait(lock, [&] {
          return (loop.working.load(std::memory_order_acquire) & ~Loop::kCallerAsleep) == 0;
        });
      }
    }
    if (!thrown && loop.failed.load(std::memory_order_relaxed)) thrown = std::move(loop.error);
  }
  if (thrown) std::rethrow_exception(thrown);
}

void JobPool::stop_and_join() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->ready.notify_all();
  // When the last handle is dropped inside a job, the joining thread is one of the pool's:
  // joining itself fails at once (EDEADLK) instead of hanging, and the others are joined.
  for (auto& thread : threads_) {
    (void)thread.join();
  }
  threads_.clear();
}

// ---- streaming worker -------------------------------------------------------------------

namespace threads {

void worker_loop(qm::Receiver<std::optional<StreamingJob>> jobs) {
  while (true) {
    std::optional<std::optional<StreamingJob>> entry = jobs.recv();
    if (!entry || !*entry) {
      return;  // closed, or told to stop
    }
    if (auto ran = qm::catch_panic([&] { (**entry)(); }); !ran) {
      QM_ERROR(kThreadsTarget, "a task panicked", {"thread", "streaming"},
               {"message", ran.error().message});
    }
  }
}

}  // namespace threads

// ---- engine threads ---------------------------------------------------------------------

std::expected<EngineThreads, AppError> EngineThreads::start(std::size_t cores,
                                                            std::optional<ThreadTask> network_task,
                                                            std::optional<ThreadTask> audio_task,
                                                            const Spawner& spawner) {
  EngineThreads threads;
  // On any failure below, `threads` is destroyed on return: its destructor closes the
  // channels of what started and joins it, so nothing is left running.
  auto pool = JobPool::build(job_pool_size(cores), spawner);
  if (!pool) {
    return std::unexpected(AppError{AppError::Thread{std::nullopt, std::move(pool.error())}});
  }
  threads.jobs_ = std::move(*pool);

  auto spawn_failed = [](const char* name, const qm_os::SpawnError& e) {
    return std::unexpected(AppError{AppError::Thread{std::string(name), e.to_string()}});
  };

  {
    auto [sender, receiver] = qm::channel<std::optional<StreamingJob>>();
    auto handle = spawner("streaming", [rx = std::move(receiver)]() mutable -> std::monostate {
      threads::worker_loop(std::move(rx));
      return {};
    });
    if (!handle) {
      return spawn_failed("streaming", handle.error());
    }
    threads.streaming_.emplace(NamedThread<std::optional<StreamingJob>>{
        std::move(sender), "streaming", std::move(*handle)});
  }

  auto start_stub =
      [&](const char* name,
          std::optional<ThreadTask> task) -> std::expected<NamedThread<Stop>, AppError> {
    auto [sender, receiver] = qm::channel<Stop>();
    auto handle = spawner(
        name, [rx = std::move(receiver), task = std::move(task)]() mutable -> std::monostate {
          if (task) {
            (*task)(std::move(rx));
          } else {
            (void)rx.recv();  // a stop message or the channel closing
          }
          return {};
        });
    if (!handle) {
      return spawn_failed(name, handle.error());
    }
    return NamedThread<Stop>{std::move(sender), name, std::move(*handle)};
  };

  auto network = start_stub("network", std::move(network_task));
  if (!network) {
    return std::unexpected(std::move(network.error()));
  }
  threads.network_.emplace(std::move(*network));
  auto audio = start_stub("audio", std::move(audio_task));
  if (!audio) {
    return std::unexpected(std::move(audio.error()));
  }
  threads.audio_.emplace(std::move(*audio));

  QM_INFO(kThreadsTarget, "threads started", {"cores", cores},
          {"jobs", threads.jobs_->thread_count()});
  return threads;
}

EngineThreads::~EngineThreads() { shutdown(); }

void EngineThreads::shutdown() {
  if (streaming_) {
    // A worker that already ended hands the stop entry back; the join goes ahead regardless.
    (void)streaming_->sender.send(std::nullopt);
    if (auto joined = streaming_->handle.join(); !joined) {
      QM_ERROR(kThreadsTarget, "worker thread panicked", {"thread", streaming_->name},
               {"message", joined.error().message});
    }
    streaming_.reset();
  }
  for (auto* stub : {&network_, &audio_}) {
    if (*stub) {
      (void)(*stub)->sender.send(Stop{});
      if (auto joined = (*stub)->handle.join(); !joined) {
        QM_ERROR(kThreadsTarget, "stub thread panicked", {"thread", (*stub)->name},
                 {"message", joined.error().message});
      }
      stub->reset();
    }
  }
  jobs_.reset();
}

}  // namespace qm_engine
