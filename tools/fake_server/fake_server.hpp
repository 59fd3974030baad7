#pragma once
// A stand-in for the game server, for tests and local runs: serves publish output folders
// at "/download/native/" and "/download/launcher/" (objects with ranges), "/health" and
// "feed.json". Tests add their own routes through server() before start().

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <httplib.h>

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
};

class FakeServer {
 public:
  explicit FakeServer(FakeServerOptions options);
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;
  // Stops the server and joins its thread.
  ~FakeServer();

  // Routes of its own; add them before start().
  httplib::Server& server() { return server_; }

  // Listens on the host and port (0: any free port) and serves on a thread of its own.
  bool start(const std::string& host = "127.0.0.1", int port = 0);
  void stop();
  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;

 private:
  FakeServerOptions options_;
  httplib::Server server_;
  std::thread thread_;
  std::string host_;
  int port_ = 0;
};

}  // namespace qm_tools
