/*
 * Tests the launcher's HTTP transport against local servers. It covers the agents' get and post,
 * form encoding, body caps and UTF-8 checks, get_bytes, and fetch with its redirect rules, error
 * texts and head limit. It also covers proxy choice from environment variables and resumable
 * downloads into partial files. The Http fixture starts a fake game server over a scratch publish
 * folder and adds one route per case, with /echo copying the last request into seen_ so a test can
 * read what the client sent. Three raw-socket helpers do what httplib would not: a listener that
 * never answers, a proxy that answers CONNECT with a fixed head, and a server that ignores ranges.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "launcher/http.hpp"
#include "launcher/tests/test_support.hpp"
#include "tools/fake_server/fake_server.hpp"

namespace qm_launcher::http {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

// The fake game server over a scratch publish folder, with routes for the transport's cases.
class Http : public testing::Test {
 protected:
  // Proxy variables are cleared and both files written before the server starts; every route is
  // registered before start(), since the server takes no requests until then.
  void SetUp() override {
    // Proxy tests below set these with setenv and leave them set, so clearing them here keeps one
    // test's proxy from reaching the next and keeps the run's own proxy settings off loopback
    // requests.
    for (const char* name : {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                             "https_proxy", "NO_PROXY", "no_proxy"}) {
      ::unsetenv(name);
    }
    // A 100000-byte object whose byte i is 'a' + i % 26, so the pattern repeats every 26 bytes
    // (byte 27 is 'b'); a resumed download appended at the wrong offset would break the repeat and
    // fail the comparison with object_.
    object_ = std::string(100'000, '\0');
    for (std::size_t i = 0; i < object_.size(); ++i) {
      object_[i] = static_cast<char>('a' + i % 26);
    }
    // The fake server serves these under /download/native/..., which object_url() and the manifest
    // URLs below point at.
    write_file(dir_.path() / "native" / "objects" / "obj", object_);
    write_file(dir_.path() / "native" / "linux-x64" / "manifest.json", "{\"m\":1}");
    server_ = std::make_unique<qm_tools::FakeServer>(qm_tools::FakeServerOptions{
        .native_dir = dir_.path() / "native", .launcher_dir = {}, .build = "b1", .feed_file = {}});
    auto& s = server_->server();
    // Answers with the status from the path and a body naming it, e.g. /status/404 gives 404 with
    // "<html>page 404</html>", so tests can check that a body comes back whatever the status.
    s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("<html>page " + std::string(req.matches[1]) + "</html>", "text/html");
    });
    // Copies the whole request into seen_ on the server's thread; each test reads seen_ only after
    // its own call has returned.
    s.Get("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      seen_ = req;
      res.status = 200;  // whatever range was asked for
      res.set_content("ok", "text/plain");
    });
    s.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      seen_ = req;
      res.set_content(req.body, "application/json");
    });
    // Serves n bytes of 'x' labelled JSON, to probe a cap from both sides: /size/10485760 passes
    // and /size/10485761 is refused.
    s.Get(R"(/size/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "application/json");
    });
    // One invalid byte between two letters: labelled JSON the agent is expected to refuse it,
    // labelled text it is expected to replace it.
    s.Get("/bad-utf8/json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "a\xFF"
          "b",
          "application/json");
    });
    s.Get("/bad-utf8/text", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "a\xFF"
          "b",
          "text/plain; charset=utf-8");
    });
    s.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/download/native/linux-x64/manifest.json");
    });
    // A Location whose host and path hold control and escape bytes, for the test that checks none
    // of this text reaches a message.
    s.Get("/redirect-control", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location",
                     "http://ex\x01"
                     "ample.com/\x1b[2Jhome\x07\x7f");
    });
    s.Get("/redirect-ftp", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("ftp://127.0.0.1/file");
    });
    // Each hop redirects to one fewer until zero, so /hops/10 takes ten redirects and /hops/11
    // eleven.
    s.Get(R"(/hops/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int left = std::stoi(req.matches[1]);
      if (left == 0) {
        res.set_content("arrived", "text/plain");
      } else {
        res.set_redirect("/hops/" + std::to_string(left - 1));
      }
    });
    // A 206 although no range was asked for, which a fresh download must treat as an error.
    s.Get("/range-without-asking", [](const httplib::Request&, httplib::Response& res) {
      res.status = 206;
      res.set_content("part", "application/octet-stream");
    });
    s.Get("/empty", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("", "application/octet-stream");
    });
    // Declares 1000 bytes but sends 100: the first call writes at offset 0, the next call at
    // offset 100 returns false and httplib drops the connection, so the client gets a short body.
    s.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "application/octet-stream",
                               [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset > 0) {
                                   return false;  // breaks the connection mid-body
                                 }
                                 sink.write(std::string(100, 'x').data(), 100);
                                 return true;
                               });
    });
    // An ASSERT in SetUp stops the test before its body runs if the server could not start.
    ASSERT_TRUE(server_->start());
    base_ = server_->base_url();
  }

  // base_ has no trailing slash, so every path passed here starts with '/'.
  std::string url(std::string_view path) const { return base_ + std::string(path); }
  std::string object_url() const { return url("/download/native/objects/obj"); }

  ScratchDir dir_;
  std::string object_;
  std::unique_ptr<qm_tools::FakeServer> server_;
  std::string base_;
  httplib::Request seen_;
};

// Renders a Result as its value or as "error: " plus its text, so one EXPECT_EQ checks either
// outcome.
std::string shown(const qm::Result<std::string>& r) {
  return r ? *r : "error: " + r.error().to_string();
}

// ---- The transport -------------------------------------------------------------------------

TEST_F(Http, GetSendsTheBearerAndGivesAnyStatus) {
  Agent a = agent();
  auto reply = a.get(url("/echo"), "tok");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body.view(), "ok");
  EXPECT_EQ(seen_.get_header_value("Authorization"), "Bearer tok");
  EXPECT_EQ(seen_.get_header_value("Cache-Control"), "no-cache");
  EXPECT_EQ(seen_.get_header_value("User-Agent"), "qm-launcher/0.1.0");

  // A 404 is still a reply, not an error: get hands every status back to its caller.
  auto missing = a.get(url("/status/404"), "tok");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body.view(), "<html>page 404</html>");
}

TEST_F(Http, PostBodiesAreSentInTheirForms) {
  // The JSON body is expected with its keys sorted and the inner quotes escaped, and with no
  // Authorization header when the token is nullopt.
  Agent a = account::auth_agent();
  nlohmann::json value = nlohmann::json::object();
  value["returnSecureToken"] = true;
  value["email"] = "e@x";
  value["password"] = "p\xC3\xA9 \"q\"";
  auto json = a.post(url("/echo"), PostBody{PostBody::Json{value}}, std::nullopt);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(seen_.body,
            "{\"email\":\"e@x\",\"password\":\"p\xC3\xA9 \\\"q\\\"\",\"returnSecureToken\":true}");
  EXPECT_EQ(seen_.get_header_value("Content-Type"), "application/json");
  EXPECT_FALSE(seen_.has_header("Authorization"));

  auto form =
      a.post(url("/echo"),
             PostBody{PostBody::Form{{{"grant_type", "refresh_token"}, {"v", "a b&c"}}}}, "t");
  ASSERT_TRUE(form.has_value());
  // Form encoding turns the space into '+' and '&' into %26, while '&' between pairs stays
  // literal.
  EXPECT_EQ(seen_.body, "grant_type=refresh_token&v=a+b%26c");
  EXPECT_EQ(seen_.get_header_value("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen_.get_header_value("Authorization"), "Bearer t");

  // An empty PostBody is expected to send no Content-Type and no Expect header.
  auto empty = a.post(url("/echo"), PostBody{}, "t");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(seen_.body, "");
  EXPECT_FALSE(seen_.has_header("Content-Type"));
  EXPECT_FALSE(seen_.has_header("Expect"));
}

TEST(FormEncode, PercentEncodesAllButTheUnreservedSet) {
  EXPECT_EQ(form_encode({{"k", "AZaz09!()*-._~"}}), "k=AZaz09!()*-._~");
  // Keys are encoded too, '=' as %3D; each byte of a multi-byte character is encoded on its own;
  // an empty pair still gives "=" after its '&'.
  EXPECT_EQ(form_encode({{"a=b", "/?+%\xC3\xA9 "}, {"", ""}}), "a%3Db=%2F%3F%2B%25%C3%A9+&=");
}

TEST_F(Http, ReplyBodiesAreCappedAndChecked) {
  Agent a = agent();
  // 10485760 bytes is exactly the reply cap and passes; one byte more is refused.
  auto whole = a.get(url("/size/10485760"), "t");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->body.size(), 10485760u);
  EXPECT_FALSE(a.get(url("/size/10485761"), "t").has_value());
  EXPECT_FALSE(a.get(url("/bad-utf8/json"), "t").has_value());
  auto text = a.get(url("/bad-utf8/text"), "t");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->body.view(),
            "a\xEF\xBF\xBD"
            "b");
}

// ---- get_bytes and fetch -------------------------------------------------------------------

TEST_F(Http, GetBytesGivesNothingOnAnyFailure) {
  Agent a = agent();
  // get_bytes takes its own cap: exactly 262144 bytes pass, one more gives nullopt.
  EXPECT_EQ(get_bytes(a, url("/size/262144"), 262144)->size(), 262144u);
  EXPECT_FALSE(get_bytes(a, url("/size/262145"), 262144));
  // Only a 200 counts; 204 and 206 give nullopt just as 404 and 500 do.
  for (int status : {204, 206, 404, 500}) {
    EXPECT_FALSE(get_bytes(a, url("/status/" + std::to_string(status)), 262144)) << status;
  }
  // Nothing is expected to listen on loopback port 1, so the connection is refused.
  EXPECT_FALSE(get_bytes(a, "http://127.0.0.1:1/x", 10));
  // get_bytes does no UTF-8 check: the invalid byte comes back unchanged.
  EXPECT_EQ(*get_bytes(a, url("/bad-utf8/json"), 10),
            "a\xFF"
            "b");
}

TEST_F(Http, FetchFollowsRedirectsWithinHttp) {
  Agent a = agent();
  EXPECT_EQ(shown(fetch(a, url("/download/native/linux-x64/manifest.json"))), "{\"m\":1}");
  EXPECT_EQ(seen_.path, "");  // the manifest route is the fake server's own
  EXPECT_EQ(shown(fetch(a, url("/redirect"))), "{\"m\":1}");
  EXPECT_EQ(shown(fetch(a, url("/hops/10"))), "arrived");
  // Eleven hops is one past what fetch is expected to allow; the error names the starting URL.
  std::string eleven = shown(fetch(a, url("/hops/11")));
  EXPECT_TRUE(eleven.starts_with("error: fetching " + url("/hops/11") + ": ")) << eleven;
}

// An https URL, in any letter case, keeps redirects on https; an http URL may go to either. The
// last case has https only in its path, which must not count.
TEST(RedirectProtocols, ADownloadThatStartedOverTlsStaysOnTls) {
  struct Case {
    const char* url;
    std::string_view schemes;
  };
  const Case cases[] = {
      {"https://cdn.example.com/objects/a", "https"},
      {"HTTPS://cdn.example.com/objects/a", "https"},
      {"http://cdn.example.com/objects/a", "http,https"},
      {"http://127.0.0.1:8080/https://x", "http,https"},
  };
  for (const Case& c : cases) EXPECT_EQ(redirect_protocols(c.url), c.schemes) << c.url;
}

TEST_F(Http, AccountCallsFollowNoRedirect) {
  Agent a = agent();
  // get follows no redirect; the error keeps the status and the target's host:port, here the fake
  // server's own.
  auto got = a.get(url("/redirect"), "token");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().redirect_status, 302);
  const std::string host = base_.substr(std::string_view("http://").size());
  EXPECT_EQ(got.error().redirect_host, host);
  EXPECT_EQ(got.error().to_string(), "a redirect (302) to " + host);
  // Downloads still follow it.
  EXPECT_EQ(shown(fetch(a, url("/redirect"))), "{\"m\":1}");
}

// A server's Location goes into the refusal the window shows: only a host that libcurl reads
// from it, never the text itself, whose control characters the window would draw as blanks.
TEST_F(Http, ARedirectToAnUnreadableAddressShowsNoneOfItsText) {
  auto got = agent().get(url("/redirect-control"), "token");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().redirect_status, 302);
  EXPECT_EQ(got.error().redirect_host, "an address it could not read");
  EXPECT_EQ(got.error().to_string(), "a redirect (302) to an address it could not read");
}

TEST(RedirectHost, WhatAMessageShowsOfATarget) {
  // A host past the limit is cut to 96 characters and an ellipsis; 120 'a's plus the domain is cut
  // inside the run of 'a's.
  const std::string long_host = std::string(120, 'a') + ".example.com";
  struct Case {
    std::string url;
    std::string shown;
  };
  const Case cases[] = {
      {"https://id.example.com/v1/token?key=secret", "id.example.com"},
      {"http://127.0.0.1:8080/x", "127.0.0.1:8080"},
      {"HTTPS://Example.COM:443/", "Example.COM:443"},
      {"http://ex\x01"
       "ample.com/",
       "an address it could not read"},
      {"http://example.com/\x1b[2J", "an address it could not read"},
      {"/relative/path", "an address it could not read"},
      {"", "an address it could not read"},
      {"file:///etc/passwd", "an address it could not read"},
      {"http://" + long_host + "/", std::string(96, 'a') + "\u2026"},
  };
  for (const Case& c : cases) EXPECT_EQ(host_of(c.url), c.shown) << c.url;
}

TEST_F(Http, ARedirectToAnotherSchemeIsRefused) {
  std::string r = shown(fetch(agent(), url("/redirect-ftp")));
  EXPECT_TRUE(r.starts_with("error: fetching " + url("/redirect-ftp") + ": ")) << r;
  // The refusal is expected to name the ftp scheme somewhere in its text.
  EXPECT_NE(r.find("ftp"), std::string::npos) << r;
}

TEST_F(Http, FetchErrorsNameTheUrl) {
  Agent a = agent();
  // For fetch any status but 200 is an error, even 201 and 304.
  for (int status : {201, 304, 404}) {
    std::string u = url("/status/" + std::to_string(status));
    EXPECT_EQ(shown(fetch(a, u)), "error: " + u + ": HTTP " + std::to_string(status));
  }
  EXPECT_EQ(shown(fetch(a, url("/size/10485761"))),
            "error: reading " + url("/size/10485761") + ": the body is longer than 10485760 bytes");
  EXPECT_EQ(shown(fetch(a, url("/bad-utf8/json"))),
            "error: reading " + url("/bad-utf8/json") + ": the body is not UTF-8");
  std::string refused = shown(fetch(a, "http://127.0.0.1:1/x"));
  EXPECT_TRUE(refused.starts_with("error: fetching http://127.0.0.1:1/x: ")) << refused;
  std::string scheme = shown(fetch(a, "file:///etc/passwd"));
  EXPECT_TRUE(scheme.starts_with("error: fetching file:///etc/passwd: ")) << scheme;
  // A body cut off part way fails while reading, not while fetching.
  std::string broken = shown(fetch(a, url("/broken")));
  EXPECT_TRUE(broken.starts_with("error: reading " + url("/broken") + ": ")) << broken;
}

// A listener that takes connections into its backlog and never answers.
class SilentServer {
 public:
  // Binds port 0 on loopback so the kernel picks a free port, then reads it back with getsockname;
  // accept is never called, so connections finish in the backlog and the client waits for a head
  // that never comes.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(HttpHead, AServerThatNeverAnswersHitsTheHeadLimit) {
  SilentServer silent;
  AgentOptions options;
  // A 1500 ms head limit keeps the test short; took must reach it, showing the call waited instead
  // of failing early.
  options.head_timeout = std::chrono::milliseconds(1500);
  Agent a(options);
  auto start = std::chrono::steady_clock::now();
  std::string r = shown(fetch(a, silent.url()));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r, "error: fetching " + silent.url() + ": no response head within the time limit");
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_FALSE(a.get(silent.url(), "t").has_value());
}

TEST(HttpAgents, CarryTheirLimits) {
  AgentOptions d = agent().options();
  EXPECT_EQ(d.connect_timeout, std::chrono::seconds(15));
  EXPECT_EQ(d.head_timeout, std::chrono::seconds(30));
  EXPECT_FALSE(d.call_timeout);
  AgentOptions auth = account::auth_agent().options();
  EXPECT_FALSE(auth.connect_timeout);
  EXPECT_FALSE(auth.head_timeout);
  EXPECT_EQ(auth.call_timeout, std::chrono::seconds(20));
}

// ---- Proxies -------------------------------------------------------------------------------

TEST_F(Http, UpperCaseHttpProxyIsUsedAndNoProxyHonoured) {
  // A plain httplib server used as an HTTP proxy: a client sending through a proxy puts the
  // absolute URL in the request target, which the handler keeps in target.
  httplib::Server proxy;
  std::string target;
  proxy.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    target = req.target;
    res.set_content("via proxy", "text/plain");
  });
  // The loop waits until listen has started, so the first fetch cannot reach the port before it is
  // served.
  int port = proxy.bind_to_any_port("127.0.0.1");
  std::thread t([&] { proxy.listen_after_bind(); });
  while (!proxy.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  // game.invalid is reachable only through the proxy, so "via proxy" and the absolute target show
  // the upper-case HTTP_PROXY was used.
  EXPECT_EQ(shown(fetch(agent(), "http://game.invalid/feed.json")), "via proxy");
  EXPECT_EQ(target, "http://game.invalid/feed.json");
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  // With NO_PROXY naming loopback, the fake server's own reply shows the proxy was bypassed.
  EXPECT_EQ(shown(fetch(agent(), url("/download/native/linux-x64/manifest.json"))), "{\"m\":1}");
  proxy.stop();
  t.join();
}

TEST_F(Http, ASocksProxyIsRefused) {
  ::setenv("ALL_PROXY", "socks5h://127.0.0.1:1080", 1);
  EXPECT_EQ(shown(fetch(agent(), url("/health"))),
            "error: fetching " + url("/health") + ": a SOCKS proxy is not supported");
  EXPECT_FALSE(agent().get(url("/health"), "t").has_value());
}

// A proxy that answers every request (a CONNECT, for an https URL) with one fixed head and
// closes, keeping the request lines it saw.
class TunnelProxy {
 public:
  explicit TunnelProxy(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listening socket makes the blocked accept4 fail, which ends serve() so join can
  // return.
  ~TunnelProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> request_lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  // Reads until the blank line ending a head or until the peer closes, keeps only the request
  // line, sends the fixed answer, half-closes its write side, then drains input until the client
  // closes, so the client reads the whole answer before the connection ends.
  void serve() {
    for (;;) {
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        return;
      }
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) {
          break;
        }
        head.append(buffer, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(head.substr(0, head.find("\r\n")));
      }
      ::send(client, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::shutdown(client, SHUT_WR);
      while (::read(client, buffer, sizeof buffer) > 0) {
      }
      ::close(client);
    }
  }

  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct TunnelRow {
  const char* name;
  const char* answer;  // the proxy's answer to CONNECT
  const char* error;   // what fetch and download_resumable report after "fetching {url}: "
};

// Only a head that follows the tunnel is the server's: a proxy's refusal, or a tunnel that
// breaks before the server answers, is a transport failure, and a partial file stays as it was.
TEST_F(Http, AProxyRefusingTheTunnelIsATransportFailure) {
  const TunnelRow rows[] = {
      {"forbidden", "HTTP/1.1 403 Forbidden\r\nContent-Length: 6\r\n\r\ndenied",
       "CONNECT tunnel failed, response 403"},
      {"credentials",
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
       "realm=\"corp\"\r\nContent-Length: 0\r\n\r\n",
       "CONNECT tunnel failed, response 407"},
      {"tunnel then nothing", "HTTP/1.1 200 Connection established\r\n\r\n",
       "OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to game.invalid:443 "},
  };
  const std::string u = "https://game.invalid/manifest.json";
  for (const TunnelRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh proxy for each row, so request_lines holds only this row's calls.
    TunnelProxy proxy(row.answer);
    ::setenv("HTTPS_PROXY", proxy.address().c_str(), 1);
    const std::string failure = "error: fetching " + u + ": " + row.error;
    EXPECT_EQ(shown(fetch(agent(), u)), failure);
    EXPECT_FALSE(agent().get(u, "t").has_value());
    EXPECT_FALSE(account::auth_agent().post(u, PostBody{}, std::nullopt).has_value());
    EXPECT_EQ(get_bytes(agent(), u, 100), std::nullopt);
    // The partial file must stay as it was, since no server answer arrived through the tunnel.
    fs::path file = dir_.path() / "partial.part";
    write_file(file, "partial");
    std::atomic<bool> cancel{false};
    auto downloaded = download_resumable(agent(), u, file, cancel, [](std::uint64_t) {});
    EXPECT_EQ(downloaded ? std::to_string(*downloaded) : "error: " + downloaded.error().to_string(),
              failure);
    EXPECT_EQ(read_file(file), "partial");
    for (const std::string& line : proxy.request_lines()) {
      EXPECT_EQ(line, "CONNECT game.invalid:443 HTTP/1.1");
    }
    // Five calls (fetch, get, post, get_bytes, download_resumable), one CONNECT each.
    EXPECT_EQ(proxy.request_lines().size(), 5u);
  }
}

// Answers every connection with one fixed response, whatever was asked (httplib would honour
// a range on its own), and keeps the request heads it saw.
class FixedServer {
 public:
  explicit FixedServer(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FixedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/fixed"; }
  std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  // Sends a 200 with the whole body and Connection: close whatever was asked, looping on send
  // because one call may write only part of a 100000-byte response.
  void serve() {
    for (;;) {
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        return;
      }
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) {
          break;
        }
        head.append(buffer, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        heads_.push_back(head);
      }
      std::string response =
          "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
          std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      std::size_t sent = 0;
      while (sent < response.size()) {
        ssize_t n = ::send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
          break;
        }
        sent += static_cast<std::size_t>(n);
      }
      ::close(client);
    }
  }

  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> heads_;
};

// ---- Resumable downloads -------------------------------------------------------------------

struct Download {
  // progressed sums the counts passed to the progress callback; calls counts how often it ran.
  qm::Result<std::uint64_t> result;
  std::uint64_t progressed = 0;
  int calls = 0;
};

// Runs one download with a fresh cancel flag, which may start set; d is captured by reference in
// the callback, so it must exist before the call.
Download download(const std::string& u, const fs::path& file, bool cancelled = false) {
  std::atomic<bool> cancel{cancelled};
  Download d{.result = 0};
  d.result = download_resumable(agent(), u, file, cancel, [&](std::uint64_t n) {
    d.progressed += n;
    ++d.calls;
  });
  return d;
}

std::string shown(const qm::Result<std::uint64_t>& r) {
  return r ? std::to_string(*r) : "error: " + r.error().to_string();
}

TEST_F(Http, DownloadStartsWithoutRangeAndContinuesWithOne) {
  fs::path file = dir_.path() / "obj.part";
  // With no partial file all 100000 bytes arrive; with 1000 bytes already there the result counts
  // only the 99000 appended.
  auto whole = download(object_url(), file);
  EXPECT_EQ(shown(whole.result), "100000");
  EXPECT_EQ(whole.progressed, 100000u);
  EXPECT_TRUE(read_file(file) == object_);

  // A 1000-byte partial file continues with a range and is appended to.
  write_file(file, object_.substr(0, 1000));
  auto rest = download(object_url(), file);
  EXPECT_EQ(shown(rest.result), "99000");
  EXPECT_TRUE(read_file(file) == object_);

  // A zero-byte partial file counts as none.
  write_file(file, "");
  EXPECT_EQ(shown(download(object_url(), file).result), "100000");
}

TEST_F(Http, DownloadSendsRangeOnlyWithAPartialFile) {
  FixedServer fixed("ok");
  fs::path file = dir_.path() / "echo.part";
  ASSERT_TRUE(download(fixed.url(), file).result.has_value());
  // The server ignores the range: the file starts again from zero length.
  write_file(file, std::string(1000, 'z'));
  auto r = download(fixed.url(), file);
  // The 200 replaces the 1000 'z' bytes, so the result is the 2 bytes of the body.
  EXPECT_EQ(shown(r.result), "2");
  EXPECT_EQ(read_file(file), "ok");
  auto heads = fixed.heads();
  ASSERT_EQ(heads.size(), 2u);
  // With no partial file the first head carries neither Range nor Cache-Control.
  EXPECT_EQ(heads[0].find("Range:"), std::string::npos) << heads[0];
  EXPECT_EQ(heads[0].find("Cache-Control"), std::string::npos) << heads[0];
  // The range starts at the partial file's size, 1000.
  EXPECT_NE(heads[1].find("\r\nRange: bytes=1000-\r\n"), std::string::npos) << heads[1];
}

TEST_F(Http, AServerIgnoringTheRangeRestartsTheFile) {
  FixedServer fixed(object_);
  fs::path file = dir_.path() / "f.part";
  write_file(file, "stale partial content");
  EXPECT_EQ(shown(download(fixed.url(), file).result), "100000");
  EXPECT_TRUE(read_file(file) == object_);
}

TEST_F(Http, A416DeletesThePartialFile) {
  fs::path file = dir_.path() / "f.part";
  // object_ plus five bytes is longer than the object, so the range cannot be met; the partial
  // file is deleted and the next try starts from zero.
  write_file(file, object_ + "extra");
  EXPECT_EQ(shown(download(object_url(), file).result),
            "error: " + object_url() + ": the partial download no longer fits; starting again");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(shown(download(object_url(), file).result), "100000");
}

TEST_F(Http, DownloadStatusErrors) {
  fs::path file = dir_.path() / "f.part";
  // An unasked 206 is an error and leaves no file; a 404 or a refused connection leaves an
  // existing partial file untouched.
  EXPECT_EQ(shown(download(url("/range-without-asking"), file).result),
            "error: " + url("/range-without-asking") + ": HTTP 206");
  EXPECT_FALSE(fs::exists(file));
  write_file(file, "keep");
  EXPECT_EQ(shown(download(url("/status/404"), file).result),
            "error: " + url("/status/404") + ": HTTP 404");
  EXPECT_EQ(read_file(file), "keep");
  std::string none = shown(download("http://127.0.0.1:1/x", file).result);
  EXPECT_TRUE(none.starts_with("error: fetching http://127.0.0.1:1/x: ")) << none;
  EXPECT_EQ(read_file(file), "keep");
}

TEST_F(Http, ABrokenBodyKeepsWhatArrived) {
  fs::path file = dir_.path() / "f.part";
  // The 100 bytes that arrived stay in the file, and the error begins with "downloading".
  auto r = download(url("/broken"), file);
  ASSERT_FALSE(r.result.has_value());
  EXPECT_TRUE(r.result.error().to_string().starts_with("downloading " + url("/broken") + ": "))
      << r.result.error().to_string();
  EXPECT_EQ(read_file(file), std::string(100, 'x'));
}

TEST_F(Http, CancelledBeforeTheBody) {
  fs::path file = dir_.path() / "f.part";
  // After a 200 the file was opened (and emptied) before the flag was seen.
  FixedServer fixed(object_);
  write_file(file, "old");
  auto fresh = download(fixed.url(), file, true);
  EXPECT_EQ(shown(fresh.result), "error: cancelled");
  EXPECT_EQ(read_file(file), "");
  EXPECT_EQ(fresh.calls, 0);
  // After a 206 the partial file is unchanged.
  write_file(file, object_.substr(0, 500));
  EXPECT_EQ(shown(download(object_url(), file, true).result), "error: cancelled");
  EXPECT_EQ(read_file(file), object_.substr(0, 500));
}

TEST_F(Http, AnEmptyBodyLeavesAnEmptyFile) {
  fs::path file = dir_.path() / "f.part";
  // An empty body still creates the file, and no progress is reported.
  auto r = download(url("/empty"), file);
  EXPECT_EQ(shown(r.result), "0");
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::file_size(file), 0u);
  EXPECT_EQ(r.calls, 0);
}

TEST_F(Http, AFileThatCannotBeOpenedIsTheSystemError) {
  // The folder is never created; the message is the system's text for the failed open.
  auto r = download(object_url(), dir_.path() / "missing-folder" / "f.part");
  EXPECT_EQ(shown(r.result), "error: No such file or directory");
}

// ---- The fake server's own routes ----------------------------------------------------------

TEST_F(Http, FakeServerServesHealthAndRefusesClimbing) {
  EXPECT_EQ(shown(fetch(agent(), url("/health"))), R"({"ok":true,"build":"b1"})");
  // curl removes dot segments itself; a raw client sends them as written.
  httplib::Client raw("127.0.0.1", server_->port());
  auto climbing = raw.Get("/download/native/../native/objects/obj");
  ASSERT_TRUE(climbing);
  EXPECT_EQ(climbing->status, 404);
  // No feed_file was given, so /feed.json is a 404.
  EXPECT_EQ(shown(fetch(agent(), url("/feed.json"))), "error: " + url("/feed.json") + ": HTTP 404");
}

}  // namespace
}  // namespace qm_launcher::http
