#include "platform/os/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "platform/os/last_error.hpp"

namespace qm_os {

namespace {

// Whether `fd` became readable within `wait`; an interrupted wait counts as not yet.
std::expected<bool, std::error_code> readable(int fd, std::chrono::milliseconds wait) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (ready < 0) {
    if (errno == EINTR) return false;
    return std::unexpected(last_error());
  }
  return ready > 0;
}

}  // namespace

template <class Into>
LoopbackConnection::Received LoopbackConnection::receive_into(Into& into,
                                                              std::chrono::milliseconds wait) {
  const auto ready = readable(fd_.get(), wait);
  if (!ready) return Received::Ended;
  if (!*ready) return Received::Nothing;
  char chunk[4096];
  const ssize_t got = ::recv(fd_.get(), chunk, sizeof chunk, 0);
  if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
    return Received::Nothing;
  if (got <= 0) return Received::Ended;
  into.append(std::string_view(chunk, static_cast<std::size_t>(got)));
  cleanse(chunk, static_cast<std::size_t>(got));
  return Received::Data;
}

LoopbackConnection::Received LoopbackConnection::receive(std::string& into,
                                                         std::chrono::milliseconds wait) {
  return receive_into(into, wait);
}

LoopbackConnection::Received LoopbackConnection::receive(SecretText& into,
                                                         std::chrono::milliseconds wait) {
  return receive_into(into, wait);
}

bool LoopbackConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer that has gone must not end the process with SIGPIPE.
    const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::expected<LoopbackListener, std::error_code> LoopbackListener::open() {
  OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(last_error());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      // The system's longest queue: a short one, once full, drops a browser's connect among
      // many local ones, and its retries (one, three, seven seconds on) seldom find room.
      ::listen(fd.get(), SOMAXCONN) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return std::unexpected(last_error());
  }
  return LoopbackListener(std::move(fd), ntohs(address.sin_port));
}

std::expected<std::optional<LoopbackConnection>, std::error_code> LoopbackListener::accept(
    std::chrono::milliseconds wait) {
  const auto ready = readable(fd_.get(), wait);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) return std::optional<LoopbackConnection>{};
  OwnedFd fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!fd) {
    // The connection may have gone again between the wake-up and the accept.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
      return std::optional<LoopbackConnection>{};
    return std::unexpected(last_error());
  }
  return std::optional<LoopbackConnection>(LoopbackConnection(std::move(fd)));
}

void LoopbackListener::wait_for_any(std::span<const LoopbackConnection* const> connections,
                                    std::chrono::milliseconds wait, bool accepting) const {
  std::vector<pollfd> waiting;
  waiting.reserve(connections.size() + 1);
  if (accepting) waiting.push_back(pollfd{.fd = fd_.get(), .events = POLLIN, .revents = 0});
  for (const LoopbackConnection* c : connections)
    waiting.push_back(pollfd{.fd = c->fd_.get(), .events = POLLIN, .revents = 0});
  // What woke the wait is found by the accept and receive calls that follow; an error here
  // (EINTR, say) only ends the wait early.
  (void)::poll(waiting.data(), waiting.size(), static_cast<int>(wait.count()));
}

}  // namespace qm_os
