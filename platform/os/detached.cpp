/*
 * Runs a callable on a detached POSIX thread. spawn_detached moves the body to the heap and gives
 * its pointer to run, which takes it back into a unique_ptr, calls it, swallows any exception and
 * deletes it on return.
 */
#include "platform/os/detached.hpp"

#include <pthread.h>

#include <memory>

namespace qm_os {
namespace {

void* run(void* raw) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
  try {
    (*body)();
  } catch (...) {
    // Nothing may cross the thread's edge; the body reports its own failures.
  }
  return nullptr;
}

}  // namespace

std::expected<void, SpawnError> spawn_detached(std::size_t stack_bytes,
                                               std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return std::unexpected(SpawnError{.code = rc});
  }
  int rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc == 0 && stack_bytes != 0) {
    rc = pthread_attr_setstacksize(&attr, stack_bytes);
  }
  pthread_t thread;
  if (rc == 0) {
    rc = pthread_create(&thread, &attr, run, owned.get());
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return std::unexpected(SpawnError{.code = rc});
  }
  // Released only after pthread_create succeeded; on every earlier failure `owned` still deletes
  // the body here.
  owned.release();  // the thread owns it now
  return {};
}

}  // namespace qm_os
