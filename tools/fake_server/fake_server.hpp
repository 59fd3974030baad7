#pragma once
// A stand-in for the game server, for tests and local runs: serves publish output folders
// at "/download/native/" and "/download/launcher/" (objects with ranges), "/health",
// "feed.json" and its thumbnails. Tests add their own routes through server() before start().

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}  // namespace httplib

namespace qm_tools {

struct FakeServerOptions {
  // A publish output folder served at "/download/native/"; nothing when empty.
  std::filesystem::path native_dir;
  // A publish output folder served at "/download/launcher/"; nothing when empty.
  std::filesystem::path launcher_dir;
  // The build "/health" reports; the health has no build when empty.
  std::string build;
  // Served as "/feed.json" when set.
  std::optional<std::filesystem::path> feed_file;
  // A PNG served as "/thumbs/<name>" for every name. When set, the feed's thumbnail addresses
  // are moved onto this server ("{base_url}/thumbs/" and their last path segment), so that a
  // local run shows its news with pictures without reaching outside the machine.
  std::optional<std::filesystem::path> thumbnail = std::nullopt;
};

// Faults the server can inject into the files it serves from the publish folders.
enum class FaultKind {
  ShortBody,    // a 200 with the first half of the file, announced as that length
  WrongBytes,   // a 200 with the file's length and its first byte changed
  ServerError,  // a 503
  NoAnswer,     // no response head until `delay` has passed (or the server stops)
  Trickle,      // the file in pieces of `piece_bytes`, `delay` apart
};

struct Fault {
  FaultKind kind = FaultKind::ServerError;
  // Hits requests whose path ends with this text; every served file when empty.
  std::string path_suffix;
  // How many requests it hits; a negative count hits every one.
  int times = 1;
  std::chrono::milliseconds delay{50};
  std::size_t piece_bytes = 4096;
};

// One request for a served file, as it arrived.
struct RequestSeen {
  std::string path;
  std::string range;  // the Range header, empty when none
};

class FakeServer {
 public:
  explicit FakeServer(FakeServerOptions options);
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;
  // Stops the server and joins its thread.
  ~FakeServer();

  // Routes of its own; add them before start() (the caller includes <httplib.h>).
  httplib::Server& server();

  // Listens on the host and port (0: any free port) and serves on a thread of its own.
  bool start(const std::string& host = "127.0.0.1", int port = 0);
  void stop();
  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  // Safe to call while serving.
  void add_fault(Fault fault);
  // The requests for served files so far, in order of arrival.
  std::vector<RequestSeen> requests() const;

  struct Faults {
    mutable std::mutex lock;
    std::vector<Fault> faults;
    std::vector<RequestSeen> seen;
    std::atomic<bool> stopping{false};
  };

 private:
  FakeServerOptions options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string host_;
  int port_ = 0;
  std::shared_ptr<Faults> faults_ = std::make_shared<Faults>();
};

}  // namespace qm_tools
