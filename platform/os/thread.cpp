#include "platform/os/thread.hpp"

#include <pthread.h>
#include <sched.h>

#include <cstring>
#include <thread>

namespace qm_os {

namespace {

constexpr std::size_t kMaxNameBytes = 15;  // pthread_setname_np's limit, without the NUL

struct StartBlock {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* arg) {
  std::unique_ptr<StartBlock> block(static_cast<StartBlock*>(arg));
  set_current_thread_name(block->name);
  // The body catches its own failures; this is the last line of defence for one that
  // escapes anyway (a throwing destructor of the body's captures, say).
  try {
    block->body();
  } catch (...) {
  }
  return nullptr;
}

}  // namespace

std::string SpawnError::to_string() const { return std::strerror(code); }

namespace detail {

NativeThread& NativeThread::operator=(NativeThread&& other) noexcept {
  if (this != &other) {
    join();
    handle_ = std::exchange(other.handle_, std::nullopt);
  }
  return *this;
}

std::expected<NativeThread, SpawnError> NativeThread::start(const ThreadOptions& options,
                                                            std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return std::unexpected(SpawnError{rc});
  }
  if (options.stack_bytes != 0) {
    if (int rc = pthread_attr_setstacksize(&attr, options.stack_bytes); rc != 0) {
      pthread_attr_destroy(&attr);
      return std::unexpected(SpawnError{rc});
    }
  }
  auto block = std::make_unique<StartBlock>(StartBlock{options.name, std::move(body)});
  pthread_t handle{};
  const int rc = pthread_create(&handle, &attr, thread_main, block.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return std::unexpected(SpawnError{rc});
  }
  block.release();  // owned by the thread now
  // Named from this side too, so the name is visible as soon as spawn returns; the thread
  // names itself as well, so its own first look at the name is right either way.
  const std::string cut = options.name.substr(0, kMaxNameBytes);
  pthread_setname_np(handle, cut.c_str());
  NativeThread thread;
  thread.handle_ = static_cast<unsigned long>(handle);
  return thread;
}

void NativeThread::join() {
  if (handle_) {
    pthread_join(static_cast<pthread_t>(*handle_), nullptr);
    handle_.reset();
  }
}

}  // namespace detail

void set_current_thread_name(std::string_view name) {
  std::string cut(name.substr(0, kMaxNameBytes));
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::size_t available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

}  // namespace qm_os
