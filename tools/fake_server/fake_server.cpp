#include "tools/fake_server/fake_server.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <string_view>

namespace qm_tools {

namespace {

namespace fs = std::filesystem;

// A request path below a served folder, or none when it would leave the folder.
std::optional<fs::path> inside(const fs::path& root, std::string_view relative) {
  fs::path out = root;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    std::string_view piece = relative.substr(start, end == std::string_view::npos ? end : end - start);
    if (piece.empty() || piece == "." || piece == ".." || piece.find('\\') != std::string_view::npos) {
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
  if (!in || fs::is_directory(path)) {
    return std::nullopt;
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Serves one file. A "Range: bytes=N-" past the end is answered 416 here; the other ranges
// httplib answers itself with 206 and the asked-for part.
void serve_file(const httplib::Request& req, httplib::Response& res, const fs::path& path,
                const char* type) {
  auto body = read_file(path);
  if (!body) {
    res.status = 404;
    res.set_content("not found", "text/plain");
    return;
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

void serve_folder(httplib::Server& server, const std::string& prefix, const fs::path& root) {
  server.Get(prefix + "(.*)", [root](const httplib::Request& req, httplib::Response& res) {
    std::string relative = req.matches[1];
    auto path = inside(root, relative);
    if (!path) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    const char* type = relative.ends_with(".json") ? "application/json" : "application/octet-stream";
    serve_file(req, res, *path, type);
  });
}

}  // namespace

FakeServer::FakeServer(FakeServerOptions options) : options_(std::move(options)) {
  if (!options_.native_dir.empty()) {
    serve_folder(server_, "/download/native/", options_.native_dir);
  }
  if (!options_.launcher_dir.empty()) {
    serve_folder(server_, "/download/launcher/", options_.launcher_dir);
  }
  server_.Get("/health", [this](const httplib::Request&, httplib::Response& res) {
    std::string body = options_.build.empty() ? R"({"ok":true})"
                                              : R"({"ok":true,"build":")" + options_.build + "\"}";
    res.set_content(body, "application/json");
  });
  if (options_.feed_file) {
    server_.Get("/feed.json", [this](const httplib::Request& req, httplib::Response& res) {
      serve_file(req, res, *options_.feed_file, "application/json");
    });
  }
}

FakeServer::~FakeServer() { stop(); }

bool FakeServer::start(const std::string& host, int port) {
  host_ = host;
  if (port == 0) {
    port_ = server_.bind_to_any_port(host);
  } else {
    port_ = server_.bind_to_port(host, port) ? port : -1;
  }
  if (port_ <= 0) {
    return false;
  }
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void FakeServer::stop() {
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

std::string FakeServer::base_url() const { return "http://" + host_ + ":" + std::to_string(port_); }

}  // namespace qm_tools
