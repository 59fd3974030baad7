#pragma once
// Named threads whose abrupt failure reaches whoever joins them.
//
// The body runs inside a catch-all: an escaping exception ends the thread quietly and join()
// reports it as a Panic with the failure's text ("no message" when it has none). Nothing
// escapes a thread's edge, so the process never terminates from a worker.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/panic.hpp"

namespace qm_os {

struct ThreadOptions {
  // The name the operating system shows (cut to 15 bytes, the Linux limit).
  std::string name;
  // Stack size; 0 keeps the system default.
  std::size_t stack_bytes = 0;
};

// Why a thread could not be started: the system's error text.
struct SpawnError {
  int code = 0;
  std::string to_string() const;
};

namespace detail {

// A started thread with nothing but an identity; joins exactly once.
class NativeThread {
 public:
  NativeThread() = default;
  NativeThread(NativeThread&& other) noexcept
      : handle_(std::exchange(other.handle_, std::nullopt)) {}
  NativeThread& operator=(NativeThread&& other) noexcept;
  NativeThread(const NativeThread&) = delete;
  NativeThread& operator=(const NativeThread&) = delete;
  ~NativeThread() { join(); }

  static std::expected<NativeThread, SpawnError> start(const ThreadOptions& options,
                                                       std::function<void()> body);
  bool joinable() const { return handle_.has_value(); }
  void join();

 private:
  std::optional<unsigned long> handle_;  // pthread_t
};

}  // namespace detail

// The joining end of a named thread whose body returns T.
//
// Dropping a handle that was not joined joins it (like std::jthread): a thread is never left
// running past the objects it may use.
template <class T>
class JoinHandle {
 public:
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;

  bool joinable() const { return thread_.joinable(); }

  // Waits for the thread; its result, or the Panic that ended it. Call once.
  std::expected<T, qm::Panic> join() {
    thread_.join();
    return std::move(**slot_);
  }

 private:
  template <class F>
  friend auto spawn(ThreadOptions options, F&& body)
      -> std::expected<JoinHandle<std::invoke_result_t<std::decay_t<F>&>>, SpawnError>;

  using Slot = std::optional<std::expected<T, qm::Panic>>;
  JoinHandle(detail::NativeThread thread, std::shared_ptr<Slot> slot)
      : thread_(std::move(thread)), slot_(std::move(slot)) {}

  detail::NativeThread thread_;
  std::shared_ptr<Slot> slot_;
};

// Starts a thread named options.name running `body`.
template <class F>
auto spawn(ThreadOptions options, F&& body)
    -> std::expected<JoinHandle<std::invoke_result_t<std::decay_t<F>&>>, SpawnError> {
  using T = std::invoke_result_t<std::decay_t<F>&>;
  using Slot = typename JoinHandle<T>::Slot;
  auto slot = std::make_shared<Slot>();
  // std::function needs a copyable target; the body may own move-only state.
  auto shared_body = std::make_shared<std::decay_t<F>>(std::forward<F>(body));
  auto thread = detail::NativeThread::start(options, [slot, shared_body] {
    slot->emplace(qm::catch_panic([&]() -> T { return (*shared_body)(); }));
  });
  if (!thread) {
    return std::unexpected(thread.error());
  }
  return JoinHandle<T>(std::move(*thread), std::move(slot));
}

// Names the calling thread (cut to 15 bytes).
void set_current_thread_name(std::string_view name);

// Processors this process may run on (its affinity mask), at least 1.
std::size_t available_parallelism();

}  // namespace qm_os
