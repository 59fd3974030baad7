#pragma once
// The engine's service threads ("streaming", "network", "audio") and its job pool, started
// together when the window first appears and stopped together after the render thread ends.

#include <algorithm>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/assert.hpp"
#include "base/channel.hpp"
#include "engine/error.hpp"
#include "platform/os/thread.hpp"

namespace qm_engine {

// A run-once task for the "streaming" thread.
using StreamingJob = std::move_only_function<void()>;
// Sends work to "streaming"; an empty entry tells the worker to stop.
using StreamingSender = qm::Sender<std::optional<StreamingJob>>;

// A stop request for "network" or "audio".
struct Stop {};
// A message on it, or its closing, means stop.
using StopReceiver = qm::Receiver<Stop>;
// What "network" or "audio" runs; it must return once its StopReceiver says stop, or
// shutdown waits for it forever.
using ThreadTask = std::move_only_function<void(StopReceiver)>;

// Starts a named thread; the default is qm_os::spawn. Replaceable so that start failures can
// be exercised.
using ThreadBody = std::move_only_function<std::monostate()>;
using Spawner = std::function<std::expected<qm_os::JoinHandle<std::monostate>, qm_os::SpawnError>(
    const std::string& name, ThreadBody body)>;
Spawner default_spawner();

// The job pool's thread count for a processor count: cores − 5, at least 1.
std::size_t job_pool_size(std::size_t cores);

// How many of the `left` indices of a parallel loop one take runs when `takers` threads share
// it: half a fair share, at least one.
std::size_t loop_run_length(std::size_t left, std::size_t takers);

// A pool of job threads named job-0, job-1, ... Jobs are run-once and return their results
// over channels of their own. Shared by handle; when the last handle goes, the queued jobs
// still run and then every pool thread is joined.
class JobPool {
 public:
  using Job = std::move_only_function<void()>;

  // At least one thread is started, whatever `threads` says. Fails with the spawn error's
  // text, after joining the threads it had started.
  static std::expected<std::shared_ptr<JobPool>, std::string> build(
      std::size_t threads, const Spawner& spawner = default_spawner());
  ~JobPool();
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;

  // Queues a job. One that throws is logged as "a task panicked" and the pool goes on.
  void spawn(Job job);
  std::size_t thread_count() const { return threads_.size(); }

  // Runs body(i, chunk) for chunk i of `items` cut into runs of `chunk_size` (the last may be
  // shorter), on the pool's threads and the calling thread alike, and returns once every
  // chunk is done. The first exception a chunk throws is rethrown here after all chunks have
  // ended. The caller takes whatever chunk no pool thread has taken yet, so a loop never
  // waits behind the pool's queue and may be started from a pool thread. A chunk size of 0
  // is a programming error.
  template <class T, class Body>
  void for_each_chunk(std::span<T> items, std::size_t chunk_size, Body&& body) {
    QM_ASSERT(chunk_size > 0, "a parallel loop over chunks of 0 elements");
    const std::size_t count = items.size() / chunk_size + (items.size() % chunk_size != 0);
    auto run = [&](std::size_t i) {
      const std::size_t first = i * chunk_size;
      body(i, items.subspan(first, std::min(chunk_size, items.size() - first)));
    };
    run_indexed(
        count, [](void* context, std::size_t i) { (*static_cast<decltype(run)*>(context))(i); },
        &run);
  }

 private:
  struct State;
  struct Loop;
  JobPool();
  void stop_and_join();
  // Runs run(context, i) for every i below `count` as for_each_chunk describes.
  void run_indexed(std::size_t count, void (*run)(void*, std::size_t), void* context);

  std::shared_ptr<State> state_;
  std::vector<qm_os::JoinHandle<std::monostate>> threads_;
};

namespace threads {

// The body of "streaming": runs jobs one at a time in arrival order until an empty entry
// arrives or every sender is gone. A job that throws is logged and skipped.
void worker_loop(qm::Receiver<std::optional<StreamingJob>> jobs);

}  // namespace threads

class EngineThreads {
 public:
  // Starts the pool, then "streaming", "network" and "audio". On failure everything started
  // so far is stopped and joined before the error is returned.
  static std::expected<EngineThreads, AppError> start(std::size_t cores,
                                                      std::optional<ThreadTask> network_task,
                                                      std::optional<ThreadTask> audio_task,
                                                      const Spawner& spawner = default_spawner());

  EngineThreads(EngineThreads&& other) noexcept
      : streaming_(std::exchange(other.streaming_, std::nullopt)),
        network_(std::exchange(other.network_, std::nullopt)),
        audio_(std::exchange(other.audio_, std::nullopt)),
        jobs_(std::move(other.jobs_)) {}
  EngineThreads& operator=(EngineThreads&&) noexcept = delete;
  // Shuts down if shutdown() was not called: no thread outlives this record.
  ~EngineThreads();

  // Valid until shutdown().
  const StreamingSender& streaming() const { return streaming_->sender; }
  const std::shared_ptr<JobPool>& jobs() const { return jobs_; }

  // Stops "streaming" (after the jobs queued before the stop), then "network", then "audio",
  // joining each, then releases the job pool handle. Call once, after the render thread has
  // been joined.
  void shutdown();

 private:
  template <class Message>
  struct NamedThread {
    qm::Sender<Message> sender;
    const char* name;
    qm_os::JoinHandle<std::monostate> handle;
  };

  EngineThreads() = default;

  std::optional<NamedThread<std::optional<StreamingJob>>> streaming_;
  std::optional<NamedThread<Stop>> network_;
  std::optional<NamedThread<Stop>> audio_;
  std::shared_ptr<JobPool> jobs_;
};

}  // namespace qm_engine
