#pragma once
// A TCP listener on the loopback address and the connections it accepts, for a local page to
// post to the launcher. Every wait has a bound, so a caller can watch a cancel flag and its
// deadlines between waits.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/os/file.hpp"
#include "platform/os/secret_text.hpp"

namespace qm_os {

// One accepted connection; closed when dropped.
class LoopbackConnection {
 public:
  enum class Received : std::uint8_t {
    Data,     // bytes were appended
    Nothing,  // none arrived within the wait
    Ended,    // the peer closed its side, or the connection failed
  };

  // Waits at most `wait` for bytes and appends those that came (up to 4 KiB per call).
  Received receive(std::string& into, std::chrono::milliseconds wait);
  // The same into a wiped buffer, for bytes that hold a secret; no other copy stays behind.
  Received receive(SecretText& into, std::chrono::milliseconds wait);
  // Sends every byte; false when the peer went away first.
  bool send(std::string_view bytes);

 private:
  friend class LoopbackListener;
  explicit LoopbackConnection(OwnedFd fd) : fd_(std::move(fd)) {}
  template <class Into>
  Received receive_into(Into& into, std::chrono::milliseconds wait);
  OwnedFd fd_;
};

// Listens on 127.0.0.1 at a port the system picks.
class LoopbackListener {
 public:
  LoopbackListener() = default;  // listens nowhere
  static std::expected<LoopbackListener, std::error_code> open();

  std::uint16_t port() const { return port_; }
  // Waits at most `wait` for a connection: none when nobody connected in that time.
  std::expected<std::optional<LoopbackConnection>, std::error_code> accept(
      std::chrono::milliseconds wait);
  // Waits at most `wait` until a connection is waiting here (unless `accepting` is false: a
  // caller with no room for one would otherwise wake at once for as long as it waits) or one
  // of `connections` has something to read (bytes, or its end), so that one thread can serve
  // several side by side. A signal may end the wait early.
  void wait_for_any(std::span<const LoopbackConnection* const> connections,
                    std::chrono::milliseconds wait, bool accepting = true) const;

 private:
  LoopbackListener(OwnedFd fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}
  OwnedFd fd_;
  std::uint16_t port_ = 0;
};

}  // namespace qm_os
