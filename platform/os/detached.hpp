#pragma once
// Fire-and-forget threads: started with a chosen stack and never joined. The body must own,
// or share ownership of, everything it touches, since it may outlive its starter.

#include <cstddef>
#include <expected>
#include <functional>

#include "platform/os/thread.hpp"

namespace qm_os {

// Starts `body` on a detached thread. An exception escaping the body ends that thread only.
std::expected<void, SpawnError> spawn_detached(std::size_t stack_bytes, std::function<void()> body);

}  // namespace qm_os
