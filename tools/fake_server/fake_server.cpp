/*
 * Serves publish folders, "/health", the feed and its thumbnails through httplib routes that the
 * constructor registers, then listens on a thread of its own once start() binds. The folder routes
 * share one Faults object with the server through a shared_ptr, so handlers running on httplib's
 * threads can record each file request, take up an injected fault and see that stop() has begun.
 * Routes must be added before start(), and base_url() holds a real port only after it.
 */
#include "tools/fake_server/fake_server.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string_view>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace qm_tools {

namespace {

namespace fs = std::filesystem;

// A request path below a served folder, or none when it would leave the folder.
std::optional<fs::path> inside(const fs::path& root, std::string_view relative) {
  // Builds the path one '/'-separated piece at a time, e.g. "v1/app.bin" gives root/v1/app.bin,
  // while "v1/../x", "a//b", "a/" or an empty path give nothing because of an empty, dot or
  // backslash piece.
  fs::path out = root;
  std::size_t start = 0;
  // Using "<=" lets a trailing '/' produce a final empty piece, which is then refused.
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    std::string_view piece =
        relative.substr(start, end == std::string_view::npos ? end : end - start);
    if (piece.empty() || piece == "." || piece == ".." ||
        piece.find('\\') != std::string_view::npos) {
      return std::nullopt;
    }
    out /= std::string(piece);
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  return out;
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A folder is refused like a missing file, so the caller answers 404.
  if (!in || fs::is_directory(path)) {
    return std::nullopt;
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The first fault that hits this request, used up by one.
std::optional<Fault> take_fault(FakeServer::Faults& state, const httplib::Request& req) {
  std::lock_guard lock(state.lock);
  // Only requests for files that exist get here, so missing files never appear in requests().
  state.seen.push_back({req.path, req.get_header_value("Range")});
  for (Fault& f : state.faults) {
    // The first matching fault in the order added wins; a count of 0 leaves it in the list but
    // skipped, and a negative count is never lowered, so it hits every request.
    if (f.times != 0 && req.path.ends_with(f.path_suffix)) {
      if (f.times > 0) --f.times;
      return f;
    }
  }
  return std::nullopt;
}

void wait_unless_stopping(const FakeServer::Faults& state, std::chrono::milliseconds delay) {
  auto until = std::chrono::steady_clock::now() + delay;
  // Polls every 5 ms, so stop() cuts a long delay short within about that much.
  while (!state.stopping.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Serves one file. A "Range: bytes=N-" past the end is answered 416 here; the other ranges
// httplib answers itself with 206 and the asked-for part.
void serve_file(const httplib::Request& req, httplib::Response& res, const fs::path& path,
                const char* type, const std::shared_ptr<FakeServer::Faults>& state = nullptr) {
  auto body = read_file(path);
  if (!body) {
    res.status = 404;
    res.set_content("not found", "text/plain");
    return;
  }
  if (auto fault = state ? take_fault(*state, req) : std::nullopt) {
    switch (fault->kind) {
      // A 10-byte file goes out as its first 5 bytes, with a length of 5.
      case FaultKind::ShortBody: res.set_content(body->substr(0, body->size() / 2), type); return;
      case FaultKind::WrongBytes:
        // Only the first byte is flipped, so the length still matches; an empty file goes out
        // unchanged.
        if (!body->empty()) (*body)[0] = static_cast<char>((*body)[0] ^ 0x5a);
        res.set_content(std::move(*body), type);
        return;
      case FaultKind::ServerError:
        res.status = 503;
        res.set_content("unavailable", "text/plain");
        return;
      case FaultKind::NoAnswer:
        // Holds this handler thread for the delay, then sends a 503 with no body.
        wait_unless_stopping(*state, fault->delay);
        res.status = 503;
        return;
      case FaultKind::Trickle: {
        // The provider runs after this handler returns, so the body and the fault state are kept
        // alive by shared pointers.
        auto shared = std::make_shared<std::string>(std::move(*body));
        // A piece size of 0 becomes 1, so the transfer still moves forward.
        std::size_t piece = std::max<std::size_t>(fault->piece_bytes, 1);
        auto delay = fault->delay;
        res.set_content_provider(
            shared->size(), type,
            [shared, piece, delay, state](std::size_t offset, std::size_t length,
                                          httplib::DataSink& sink) {
              // Each call sends at most one piece after one delay; returning false when stopping
              // aborts the transfer.
              wait_unless_stopping(*state, delay);
              if (state->stopping.load()) return false;
              return sink.write(shared->data() + offset, std::min(piece, length));
            });
        return;
      }
    }
  }
  std::string range = req.get_header_value("Range");
  if (range.starts_with("bytes=") && range.ends_with("-")) {
    std::size_t from = std::stoull(range.substr(6, range.size() - 7));
    if (from >= body->size()) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(body->size()));
      return;
    }
  }
  res.set_content(std::move(*body), type);
}

// The feed with each entry's "thumbnail" moved to "{base}/thumbs/{its last path segment}".
// A document that is not a feed is served as it is.
std::string with_local_thumbnails(const std::string& text, const std::string& base) {
  // Parsing does not throw, and invalid text fails is_object, so it is returned as it came.
  auto feed = nlohmann::json::parse(text, nullptr, false);
  if (!feed.is_object() || !feed.contains("entries") || !feed["entries"].is_array()) return text;
  for (auto& entry : feed["entries"]) {
    if (!entry.is_object() || !entry.contains("thumbnail") || !entry["thumbnail"].is_string())
      continue;
    const std::string url = entry["thumbnail"];
    const std::string name = url.substr(url.rfind('/') + 1);
    entry["thumbnail"] = base + "/thumbs/" + name;
  }
  // Bytes that are not UTF-8 are replaced instead of making dump throw.
  return feed.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

void serve_folder(httplib::Server& server, const std::string& prefix, const fs::path& root,
                  const std::shared_ptr<FakeServer::Faults>& state) {
  server.Get(prefix + "(.*)", [root, state](const httplib::Request& req, httplib::Response& res) {
    std::string relative = req.matches[1];
    auto path = inside(root, relative);
    if (!path) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    const char* type =
        relative.ends_with(".json") ? "application/json" : "application/octet-stream";
    serve_file(req, res, *path, type, state);
  });
}

}  // namespace

FakeServer::FakeServer(FakeServerOptions options)
    : options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
  if (!options_.native_dir.empty()) {
    // Both folders share faults_, so one fault can hit either; the feed and thumbnail routes are
    // served without it, so they get no faults and are not recorded.
    serve_folder(*server_, "/download/native/", options_.native_dir, faults_);
  }
  if (!options_.launcher_dir.empty()) {
    serve_folder(*server_, "/download/launcher/", options_.launcher_dir, faults_);
  }
  server_->Get("/health", [this](const httplib::Request&, httplib::Response& res) {
    std::string body = options_.build.empty() ? R"({"ok":true})"
                                              : R"({"ok":true,"build":")" + options_.build + "\"}";
    res.set_content(body, "application/json");
  });
  if (options_.feed_file) {
    server_->Get("/feed.json", [this](const httplib::Request& req, httplib::Response& res) {
      // The rewrite reads base_url() on every request, so it reflects the host and port that
      // start() set.
      if (!options_.thumbnail) {
        serve_file(req, res, *options_.feed_file, "application/json");
        return;
      }
      auto text = read_file(*options_.feed_file);
      if (!text) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      }
      res.set_content(with_local_thumbnails(*text, base_url()), "application/json");
    });
  }
  if (options_.thumbnail) {
    // Every name that matches the pattern gets the same PNG.
    server_->Get("/thumbs/([A-Za-z0-9._-]+)",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   serve_file(req, res, *options_.thumbnail, "image/png");
                 });
  }
}

FakeServer::~FakeServer() { stop(); }

httplib::Server& FakeServer::server() { return *server_; }

bool FakeServer::start(const std::string& host, int port) {
  host_ = host;
  // httplib's default also sets SO_REUSEPORT, with which a second server binds a port that
  // another of the same user already listens on and takes half its connections: a port that
  // is taken must refuse the bind. SO_REUSEADDR alone only lets a restart reuse a port whose
  // old connections linger.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // With port 0, httplib picks a free port and returns it; otherwise a failed bind is marked as
  // -1.
  if (port == 0) {
    port_ = server_->bind_to_any_port(host);
  } else {
    port_ = server_->bind_to_port(host, port) ? port : -1;
  }
  if (port_ <= 0) {
    return false;
  }
  // Waits for is_running so that start() returns only once the thread is serving.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void FakeServer::add_fault(Fault fault) {
  // Handlers read the list on server threads, so changes take the lock.
  std::lock_guard lock(faults_->lock);
  faults_->faults.push_back(std::move(fault));
}

std::vector<RequestSeen> FakeServer::requests() const {
  std::lock_guard lock(faults_->lock);
  return faults_->seen;
}

void FakeServer::stop() {
  // The flag is set first, so handlers waiting on a delay return early and the join does not wait
  // out their delays. Without a thread, for example before start() or on a second call, only the
  // flag is set.
  faults_->stopping.store(true);
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

// Before start() this gives an empty host and port 0.
std::string FakeServer::base_url() const { return "http://" + host_ + ":" + std::to_string(port_); }

}  // namespace qm_tools
