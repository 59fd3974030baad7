// What a download refuses to store: a body past the expected size, and a ranged answer that
// does not continue from the byte asked for.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <httplib.h>

#include "launcher/http.hpp"
#include "launcher/tests/test_support.hpp"
#include "tools/fake_server/fake_server.hpp"

namespace qm_launcher::http {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

class DownloadLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.server().Get("/whole", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(5000, 'w'), "application/octet-stream");
    });
    server_.server().Get("/ranged", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("0123456789", "application/octet-stream");
      (void)req;
    });
    ASSERT_TRUE(server_.start());
  }
  qm::Result<std::uint64_t> get(const std::string& route, std::optional<std::uint64_t> max) {
    return download_resumable(agent(), server_.base_url() + route, file(), cancel_, nullptr, max);
  }
  fs::path file() const { return scratch_.path() / "f.part"; }

  ScratchDir scratch_;
  qm_tools::FakeServer server_{qm_tools::FakeServerOptions{}};
  std::atomic<bool> cancel_{false};
};

TEST_F(DownloadLimitsTest, ABodyPastTheLimitIsNotStored) {
  auto got = get("/whole", 100);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(),
            server_.base_url() + "/whole: the body is longer than 100 bytes");
  EXPECT_LE(fs::file_size(file()), 100u);
  // Within the limit, the same body arrives whole.
  fs::remove(file());
  auto whole = get("/whole", 5000);
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_EQ(*whole, 5000u);
}

// Answers one request with a 206 whose range starts at byte 0, whatever was asked, as a
// broken cache might. (The HTTP library under the fake server would mend the range itself.)
class WrongRangeServer {
 public:
  WrongRangeServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buffer[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      std::string reply =
          "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/10\r\nContent-Length: 10\r\n"
          "Connection: close\r\n\r\n0123456789";
      (void)::write(c, reply.data(), reply.size());
      ::close(c);
    });
  }
  ~WrongRangeServer() {
    // Wakes an accept that no request came for, so that a failed test still ends.
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/from-zero"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(DownloadLimitsTest, ARangeMustStartAtTheByteAskedFor) {
  write_file(file(), "01234");
  WrongRangeServer wrong;
  auto got = download_resumable(agent(), wrong.url(), file(), cancel_, nullptr, std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(),
            wrong.url() + ": the server answered a range from another byte (bytes 0-9/10) than 5");
  EXPECT_EQ(read_file(file()), "01234");
  // A correct answer continues the file.
  auto ranged = get("/ranged", 10);
  ASSERT_TRUE(ranged) << ranged.error().to_string();
  EXPECT_EQ(read_file(file()), "0123456789");
}

}  // namespace
}  // namespace qm_launcher::http
