#include "platform/os/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;
using Received = qm_os::LoopbackConnection::Received;

// A client socket connected to 127.0.0.1:port.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

TEST(Loopback, AcceptsReceivesAndSendsWithBoundedWaits) {
  auto listener = qm_os::LoopbackListener::open();
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  ASSERT_NE(listener->port(), 0);

  // Nobody has connected: the wait ends with no connection.
  auto none = listener->accept(10ms);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  const int client = connect_to(listener->port());
  auto accepted = listener->accept(5000ms);
  ASSERT_TRUE(accepted.has_value());
  ASSERT_TRUE(accepted->has_value());
  qm_os::LoopbackConnection& connection = **accepted;

  std::string got = "kept:";
  EXPECT_EQ(connection.receive(got, 10ms), Received::Nothing);
  ASSERT_EQ(::send(client, "hello", 5, 0), 5);
  EXPECT_EQ(connection.receive(got, 5000ms), Received::Data);
  EXPECT_EQ(got, "kept:hello");

  EXPECT_TRUE(connection.send("reply"));
  char buffer[16]{};
  EXPECT_EQ(::recv(client, buffer, sizeof buffer, 0), 5);
  EXPECT_EQ(std::string(buffer), "reply");

  // The peer's close ends the connection.
  ::close(client);
  EXPECT_EQ(connection.receive(got, 5000ms), Received::Ended);
  EXPECT_EQ(got, "kept:hello");
}

TEST(Loopback, SendingToAPeerThatWentAwayFailsWithoutEndingTheProcess) {
  auto listener = qm_os::LoopbackListener::open();
  ASSERT_TRUE(listener.has_value());
  const int client = connect_to(listener->port());
  auto accepted = listener->accept(5000ms);
  ASSERT_TRUE(accepted.has_value() && accepted->has_value());
  ::close(client);
  // The first send may still be taken by the kernel; a later one sees the reset. SIGPIPE
  // would have ended the test program here.
  const std::string big(1 << 20, 'x');
  bool failed = false;
  for (int i = 0; i < 8 && !failed; ++i) failed = !(*accepted)->send(big);
  EXPECT_TRUE(failed);
}

TEST(Loopback, EachListenerGetsItsOwnPortAndDroppingItClosesIt) {
  std::uint16_t port = 0;
  {
    auto a = qm_os::LoopbackListener::open();
    auto b = qm_os::LoopbackListener::open();
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_NE(a->port(), b->port());
    port = a->port();
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  ::close(fd);
}

}  // namespace

namespace {

// A caller with no room for another connection waits out its time although one is waiting to
// be accepted (rather than waking at once, again and again), and still wakes for bytes on a
// connection it serves; a caller with room wakes for the newcomer.
TEST(Loopback, AWaitThatIsNotAcceptingSleepsThroughANewcomer) {
  auto listener = qm_os::LoopbackListener::open();
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  const int served = connect_to(listener->port());
  auto accepted = listener->accept(5000ms);
  ASSERT_TRUE(accepted.has_value() && accepted->has_value());
  const qm_os::LoopbackConnection* watched[] = {&**accepted};
  const int newcomer = connect_to(listener->port());

  auto waited = [&](bool accepting) {
    const auto start = std::chrono::steady_clock::now();
    listener->wait_for_any(watched, 300ms, accepting);
    return std::chrono::steady_clock::now() - start;
  };
  EXPECT_GE(waited(false), 250ms);
  EXPECT_LT(waited(true), 250ms);
  ASSERT_EQ(::send(served, "x", 1, 0), 1);
  EXPECT_LT(waited(false), 250ms);
  ::close(newcomer);
  ::close(served);
}

}  // namespace
