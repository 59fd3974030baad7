#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "launcher/google.hpp"
#include "platform/os/browser.hpp"

namespace qm_launcher::google {
namespace {

const std::string kState = "Jq3x-wN0e_8m2Vb1Yc5ZpLk7TgRdHs4UaFo9Ei6XjQA";

std::array<std::uint8_t, 32> launcher_secret() {
  std::array<std::uint8_t, 32> s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return s;
}

// x·G on P-256 in the uncompressed SEC1 form.
std::string public_point(const std::string& scalar) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  BIGNUM* k = BN_bin2bn(reinterpret_cast<const unsigned char*>(scalar.data()),
                        static_cast<int>(scalar.size()), nullptr);
  EC_POINT* p = EC_POINT_new(group);
  EC_POINT_mul(group, p, k, nullptr, nullptr, nullptr);
  unsigned char out[65];
  EC_POINT_point2oct(group, p, POINT_CONVERSION_UNCOMPRESSED, out, sizeof out, nullptr);
  EC_POINT_free(p);
  BN_free(k);
  EC_GROUP_free(group);
  return std::string(reinterpret_cast<char*>(out), 65);
}

// scalar × point, X only.
std::string shared(const std::string& scalar, const std::string& point) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  BIGNUM* k = BN_bin2bn(reinterpret_cast<const unsigned char*>(scalar.data()),
                        static_cast<int>(scalar.size()), nullptr);
  EC_POINT* p = EC_POINT_new(group);
  EC_POINT_oct2point(group, p, reinterpret_cast<const unsigned char*>(point.data()), point.size(),
                     nullptr);
  EC_POINT* r = EC_POINT_new(group);
  EC_POINT_mul(group, r, nullptr, p, k, nullptr);
  BIGNUM* x = BN_new();
  EC_POINT_get_affine_coordinates(group, r, x, nullptr, nullptr);
  unsigned char out[32];
  BN_bn2binpad(x, out, 32);
  BN_free(x);
  EC_POINT_free(r);
  EC_POINT_free(p);
  BN_free(k);
  EC_GROUP_free(group);
  return std::string(reinterpret_cast<char*>(out), 32);
}

struct Sealed {
  std::string epk, iv, ct;
};

// What the sign-in page does: an ephemeral key, ECDH with the launcher's key, HKDF, AES-GCM.
Sealed seal(const std::string& token, const std::string& state, bool compact) {
  std::string eph(32, '\0');
  for (std::size_t i = 0; i < eph.size(); ++i) eph[i] = static_cast<char>(0x40 + i);
  auto secret = launcher_secret();
  std::string launcher_pub = public_point(std::string(secret.begin(), secret.end()));
  std::string z = shared(eph, launcher_pub);
  unsigned char key[32];
  std::size_t key_len = sizeof key;
  EVP_PKEY_CTX* h = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  EVP_PKEY_derive_init(h);
  EVP_PKEY_CTX_set_hkdf_md(h, EVP_sha256());
  EVP_PKEY_CTX_set1_hkdf_salt(h, reinterpret_cast<const unsigned char*>(state.data()),
                              static_cast<int>(state.size()));
  EVP_PKEY_CTX_set1_hkdf_key(h, reinterpret_cast<const unsigned char*>(z.data()), 32);
  EVP_PKEY_CTX_add1_hkdf_info(h, reinterpret_cast<const unsigned char*>(kHandoffLabel.data()),
                              static_cast<int>(kHandoffLabel.size()));
  EVP_PKEY_derive(h, key, &key_len);
  EVP_PKEY_CTX_free(h);
  std::string iv = "0123456789ab";
  std::string ct(token.size() + 16, '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key,
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_EncryptUpdate(c, nullptr, &n, reinterpret_cast<const unsigned char*>(state.data()),
                    static_cast<int>(state.size()));
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(ct.data()), &n,
                    reinterpret_cast<const unsigned char*>(token.data()),
                    static_cast<int>(token.size()));
  EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(ct.data()) + n, &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, ct.data() + token.size());
  EVP_CIPHER_CTX_free(c);
  std::string epk = public_point(eph);
  if (compact) {
    epk = "\x05" + epk.substr(1, 32);
  }
  return Sealed{base64url(epk), base64url(iv), base64url(ct)};
}

TEST(OpenHandoff, OpensWhatThePageSealsWithEitherKeyForm) {
  for (bool compact : {false, true}) {
    auto s = seal("refresh-token-\u00e9", kState, compact);
    auto token = open_handoff(launcher_secret(), kState, s.epk, s.iv, s.ct);
    ASSERT_TRUE(token) << compact;
    EXPECT_EQ(token->view(), "refresh-token-\u00e9");
  }
}

TEST(OpenHandoff, RefusesAnythingAltered) {
  auto s = seal("tok", kState, false);
  std::string bad_ct = *base64url_decode(s.ct);
  bad_ct[0] ^= 1;
  std::string bad_epk = *base64url_decode(s.epk);
  bad_epk[40] ^= 1;  // off the curve
  const std::vector<std::pair<const char*, Sealed>> cases = {
      {"other state", s},
      {"changed ciphertext", {s.epk, s.iv, base64url(bad_ct)}},
      {"iv of 16 bytes", {s.epk, base64url("0123456789abcdef"), s.ct}},
      {"short ct", {s.epk, s.iv, base64url("short")}},
      {"point off the curve", {base64url(bad_epk), s.iv, s.ct}},
      {"point at infinity", {base64url(std::string(1, '\0')), s.iv, s.ct}},
      {"padding", {s.epk + "=", s.iv, s.ct}},
      {"wrong length for prefix", {base64url("\x04" + std::string(32, 'a')), s.iv, s.ct}},
  };
  for (const auto& [name, c] : cases) {
    std::string state = std::string(name) == "other state" ? kState + "x" : kState;
    EXPECT_FALSE(open_handoff(launcher_secret(), state, c.epk, c.iv, c.ct)) << name;
  }
}

TEST(Base64url, RoundTripAndStrictness) {
  for (std::string bytes : {"", "f", "fo", "foo", "foob", "\xff\xfe\x00"}) {
    EXPECT_EQ(base64url_decode(base64url(bytes)), bytes);
  }
  EXPECT_EQ(base64url("\xfb\xff"), "-_8");
  EXPECT_FALSE(base64url_decode("Zm9=")) << "padding";
  EXPECT_FALSE(base64url_decode("Zh")) << "non-zero trailing bits";
  EXPECT_FALSE(base64url_decode("Z+8")) << "outside the alphabet";
  EXPECT_FALSE(base64url_decode("Z"));
}

TEST(HandoffForm, PercentDecodingTable) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"%41", "A"},          {"a+b", "a b"},       {"%2b", "+"},        {"%+9", "\t"},
      {"%C3%A9", "\u00e9"},  {"%4", std::nullopt}, {"%", std::nullopt}, {"%zz", std::nullopt},
      {"%C3", std::nullopt}, {"plain", "plain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
  }
}

TEST(HandoffForm, PairsDropMalformedPiecesAndTheFirstCounts) {
  auto pairs = parse_form("state=one&noequals&state=two&bad=%4&e%72ror=cancelled&=");
  EXPECT_EQ(form_value(pairs, "state"), "one");
  EXPECT_EQ(form_value(pairs, "error"), "cancelled");
  EXPECT_EQ(form_value(pairs, ""), "");
  EXPECT_FALSE(form_value(pairs, "bad"));
  EXPECT_FALSE(form_value(pairs, "State"));
  EXPECT_TRUE(parse_form(std::string("state=\xff")).empty());
}

TEST(HandoffForm, StateComparison) {
  EXPECT_TRUE(same_secret(kState, kState));
  EXPECT_FALSE(same_secret(kState, kState.substr(1)));
  EXPECT_FALSE(same_secret(kState, std::string("x").append(kState, 1)));
}

// ---- The listener against hostile and honest requests ----------------------------------------

using namespace std::chrono_literals;

// A connection to the port, or -1 when nothing listens there.
int try_connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  ::close(fd);
  return -1;
}

int connect_to(std::uint16_t port) {
  const int fd = try_connect(port);
  EXPECT_NE(fd, -1) << "could not connect to port " << port;
  return fd;
}

// Whether the peer has sent something (or closed) by now.
bool readable(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) > 0;
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Sends the bytes and gives the reply's status line.
std::string send_request(std::uint16_t port, const std::string& bytes) {
  int fd = connect_to(port);
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string reply = read_all(fd);
  ::close(fd);
  return reply.substr(0, reply.find("\r\n"));
}

std::string post(std::uint16_t port, const std::string& body, const std::string& host = "",
                 const std::string& target = "/callback") {
  std::string h = host.empty() ? "127.0.0.1:" + std::to_string(port) : host;
  return "POST " + target + " HTTP/1.1\r\nHost: " + h +
         "\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string form(const std::string& state, const Sealed& s) {
  return "state=" + state + "&epk=" + s.epk + "&iv=" + s.iv + "&ct=" + s.ct;
}

struct Running {
  std::uint16_t port = 0;
  std::string state;
  std::future<HandoffOutcome> outcome;
};

// Callers ASSERT that the port is not 0: a listener that could not open serves nothing.
Running start_listener(const std::atomic<bool>& cancel, ServeLimits limits = {}) {
  auto listener = listen();
  EXPECT_TRUE(listener) << listener.error();
  if (!listener) return {};
  listener->secret = launcher_secret();
  Running r{listener->port, listener->state, {}};
  r.outcome = std::async(std::launch::async, [l = std::move(*listener), &cancel, limits]() mutable {
    return serve_handoff(std::move(l), cancel, limits);
  });
  return r;
}

TEST(HandoffListener, RefusesHostileRequestsAndStillTakesTheHandOff) {
  for (bool compact : {false, true}) {
    std::atomic<bool> cancel{false};
    auto r = start_listener(cancel);
    ASSERT_NE(r.port, 0);
    auto p = r.port;
    auto sealed = seal("the-refresh-token", r.state, compact);
    const std::vector<std::tuple<const char*, std::string, const char*>> hostile = {
        {"get of the root", "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p) + "\r\n\r\n",
         "404"},
        {"other target", post(p, form(r.state, sealed), "", "/other"), "404"},
        {"target with a query", post(p, form(r.state, sealed), "", "/callback?state=" + r.state),
         "404"},
        {"host by name", post(p, form(r.state, sealed), "localhost:" + std::to_string(p)), "400"},
        {"no host", "POST /callback HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "400"},
        {"wrong state", post(p, form(r.state.substr(1) + "A", sealed)), "400"},
        {"other error and no key", post(p, "state=" + r.state + "&error=denied"), "400"},
        {"oversize body",
         "POST /callback HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p) +
             "\r\nContent-Length: 16385\r\n\r\n",
         "404"},
        {"length with a letter",
         "POST /callback HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p) +
             "\r\nContent-Length: 1a\r\n\r\n",
         "404"},
        {"endless head", "POST /callback HTTP/1.1\r\nX: " + std::string(9000, 'a'), "404"},
        {"iv of 16 bytes",
         post(p, "state=" + r.state + "&epk=" + sealed.epk +
                     "&iv=" + base64url("0123456789abcdef") + "&ct=" + sealed.ct),
         "400"},
    };
    for (const auto& [name, bytes, status] : hostile) {
      EXPECT_EQ(send_request(p, bytes),
                std::string("HTTP/1.1 ") + status +
                    (status == std::string("404") ? " Not Found" : " Bad Request"))
          << name;
    }
    EXPECT_EQ(send_request(p, post(p, form(r.state, sealed))), "HTTP/1.1 200 OK");
    auto outcome = r.outcome.get();
    ASSERT_EQ(outcome.kind, HandoffOutcome::Kind::Token);
    EXPECT_EQ(outcome.token.view(), "the-refresh-token");
  }
}

TEST(HandoffListener, ReplyIsTheFixedPage) {
  std::atomic<bool> cancel{false};
  auto r = start_listener(cancel);
  ASSERT_NE(r.port, 0);
  int fd = connect_to(r.port);
  std::string bytes = post(r.port, "state=" + r.state + "&error=cancelled");
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string reply = read_all(fd);
  ::close(fd);
  EXPECT_EQ(r.outcome.get().kind, HandoffOutcome::Kind::CancelledInBrowser);
  std::string page =
      "<!doctype html><meta charset=\"utf-8\"><title>Cindral Space</title><body "
      "style=\"background:#070b14;"
      "color:#eaf4ff;font:18px system-ui;padding:3em\"><p>Sign-in cancelled. Return to the Cindral "
      "Space "
      "launcher; you can close this tab.</p></body>";
  EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                       std::to_string(page.size()) +
                       "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: "
                       "close\r\n\r\n" +
                       page);
}

TEST(HandoffListener, ASlowSenderIsCutOffAndTheListenerGoesOn) {
  std::atomic<bool> cancel{false};
  auto r = start_listener(cancel, ServeLimits{.total = 60s, .per_connection = 400ms, .poll = 20ms});
  ASSERT_NE(r.port, 0);
  int slow = connect_to(r.port);
  std::string head = post(r.port, form(r.state, seal("t", r.state, false)));
  // One byte every 50 ms: each read succeeds, and the whole request would take seconds. The
  // limit holds for the whole request, so the refusal comes while bytes still trickle in; a
  // limit that restarted with every byte would let the request complete and be accepted.
  std::size_t sent = 0;
  while (sent < head.size() && !readable(slow)) {
    if (::send(slow, head.data() + sent, 1, MSG_NOSIGNAL) != 1) break;
    ++sent;
    std::this_thread::sleep_for(50ms);
  }
  std::string reply = read_all(slow);
  ::close(slow);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 404")) << reply;
  EXPECT_LT(sent, head.size());
  EXPECT_EQ(send_request(r.port, post(r.port, form(r.state, seal("t", r.state, false)))),
            "HTTP/1.1 200 OK");
  EXPECT_EQ(r.outcome.get().kind, HandoffOutcome::Kind::Token);
}

// Twenty local processes send requests a byte at a time and connect again whenever they are
// cut off, as a slowloris does. The browser's post, arriving meanwhile, is answered within a
// second of its last byte: connections are served side by side, each against its own deadline.
// A browser may be a moment slow to speak after its connect (a busy machine, a connection opened
// ahead of time): a connection that has sent nothing yet keeps its slot for its fair moment to
// send, however many newcomers cut the senders meanwhile. It may also send the post's head and
// its body apart; a connection whose head has come is never the one a full table gives up
// before its body is overdue (a gap of 300 ms lets about thirty newcomers in here).
struct BrowserPace {
  std::chrono::milliseconds before_head;  // from the connect to the head
  std::chrono::milliseconds before_body;  // from the head to the body
};

void PrintTo(const BrowserPace& pace, std::ostream* out) {
  *out << "head " << pace.before_head.count() << " ms after the connect, body "
       << pace.before_body.count() << " ms after the head";
}

class HandoffUnderLoad : public ::testing::TestWithParam<BrowserPace> {};

TEST_P(HandoffUnderLoad, TwentySlowSendersDoNotHoldUpTheBrowsersPost) {
  const auto [wait, gap] = GetParam();
  std::atomic<bool> cancel{false};
  auto r = start_listener(cancel);  // the real limits: 5 s for each connection
  ASSERT_NE(r.port, 0);
  const std::string trickled = post(r.port, "state=" + std::string(43, 'A'));
  std::atomic<bool> stop{false};
  std::atomic<bool> post_whole{false};  // from then on the listener may finish and close
  std::atomic<int> reconnects{0};
  std::thread senders([&] {
    struct Sender {
      int fd = -1;
      std::size_t sent = 0;
    };
    std::vector<Sender> all(20);
    for (Sender& s : all) s.fd = connect_to(r.port);
    while (!stop) {
      for (Sender& s : all) {
        if (readable(s.fd)) {  // answered or cut off: again
          ::close(s.fd);
          const bool finishing = post_whole;
          s = Sender{try_connect(r.port), 0};
          // Until the browser's post is whole the listener must take every newcomer.
          EXPECT_TRUE(s.fd != -1 || finishing) << "the listener closed before the post";
          ++reconnects;
        }
        if (s.sent < trickled.size() &&
            ::send(s.fd, trickled.data() + s.sent, 1, MSG_NOSIGNAL) == 1)
          ++s.sent;
      }
      std::this_thread::sleep_for(100ms);
    }
    for (Sender& s : all)
      if (s.fd != -1) ::close(s.fd);
  });
  std::this_thread::sleep_for(1500ms);  // every slot is held by now, and more wait

  const std::string bytes = post(r.port, form(r.state, seal("the-refresh-token", r.state, false)));
  const std::size_t head = bytes.find("\r\n\r\n") + 4;
  int browser = connect_to(r.port);
  const timeval limit{.tv_sec = 20, .tv_usec = 0};  // so that a stalled listener ends the test
  ::setsockopt(browser, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::this_thread::sleep_for(wait);
  const int reconnects_before = reconnects.load();
  ::send(browser, bytes.data(), head, MSG_NOSIGNAL);
  std::this_thread::sleep_for(gap);
  const int reconnects_in_gap = reconnects.load() - reconnects_before;
  const auto start = std::chrono::steady_clock::now();
  post_whole = true;
  ::send(browser, bytes.data() + head, bytes.size() - head, MSG_NOSIGNAL);
  const std::string reply = read_all(browser);
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(browser);
  stop = true;
  senders.join();

  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms";
  EXPECT_GT(reconnects.load(), 0);  // the senders were cut off and came back meanwhile
  // Newcomers cut others while the browser's head waited for its body.
  if (gap > 0ms) {
    EXPECT_GT(reconnects_in_gap, 0);
  }
  const bool ended = r.outcome.wait_for(5s) == std::future_status::ready;
  cancel = true;  // a listener still serving ends now, not at its two minutes
  ASSERT_TRUE(ended);
  auto outcome = r.outcome.get();
  ASSERT_EQ(outcome.kind, HandoffOutcome::Kind::Token);
  EXPECT_EQ(outcome.token.view(), "the-refresh-token");
}

INSTANTIATE_TEST_SUITE_P(HandoffListener, HandoffUnderLoad,
                         ::testing::Values(BrowserPace{0ms, 0ms}, BrowserPace{0ms, 300ms},
                                           BrowserPace{20ms, 0ms}, BrowserPace{300ms, 0ms}),
                         [](const ::testing::TestParamInfo<BrowserPace>& row) {
                           const BrowserPace& pace = row.param;
                           std::string name = pace.before_body == 0ms
                                                  ? "PostWhole"
                                                  : "HeadAndBody" +
                                                        std::to_string(pace.before_body.count()) +
                                                        "msApart";
                           if (pace.before_head > 0ms)
                             name += std::to_string(pace.before_head.count()) + "msAfterConnect";
                           return name;
                         });

// Local senders that connect again the moment they are cut off, each a thread of its own, as a
// process would be, so that a connect the system holds back stalls no other. The browser's post,
// waiting in the system's queue behind them, gets its turn however many they are, and may come a
// moment after its connect: the browser is accepted by cutting a sender, which connects again at
// once, and it keeps its slot until it posts.
enum class Sends {
  // A whole head announcing a 4,000-byte body, then the body a byte every 0.4 s: a full table
  // cannot give them up as it gives up senders of half a head, so each holds its slot until its
  // body is overdue.
  WholeHeadThenBodySlowly,
  // The head a byte every 0.4 s.
  HeadSlowly,
  // Nothing at all: each holds its slot for its fair moment to send.
  Nothing,
};

struct Crowd {
  Sends sends;
  int senders;
  std::chrono::milliseconds wait;  // the browser's, between its connect and its post
};

void PrintTo(const Crowd& crowd, std::ostream* out) {
  *out << crowd.senders << " senders, a post " << crowd.wait.count() << " ms after the connect";
}

std::string crowd_name(const ::testing::TestParamInfo<Crowd>& row) {
  const Crowd& c = row.param;
  std::string name = std::to_string(c.senders) + "Senders";
  if (c.wait > 0ms) name += "PostAfter" + std::to_string(c.wait.count()) + "ms";
  return name;
}

void browser_post_is_answered(const Crowd& crowd) {
  std::atomic<bool> cancel{false};
  auto r = start_listener(cancel);  // the real limits
  ASSERT_NE(r.port, 0);
  const std::string head = "POST /callback HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(r.port) +
                           "\r\nContent-Length: 4000\r\n\r\n";
  // What each sender sends at once after its connect, then a byte every 0.4 s.
  std::string at_once, slowly;
  switch (crowd.sends) {
    case Sends::WholeHeadThenBodySlowly: at_once = head, slowly = std::string(4000, 'a'); break;
    case Sends::HeadSlowly: slowly = head; break;
    case Sends::Nothing: break;
  }
  std::atomic<bool> stop{false};
  std::atomic<int> cut{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < crowd.senders; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        const int fd = try_connect(r.port);
        if (fd == -1) {  // the listener has ended
          std::this_thread::sleep_for(100ms);
          continue;
        }
        ::send(fd, at_once.data(), at_once.size(), MSG_NOSIGNAL);
        for (std::size_t sent = 0; !stop && !readable(fd); ++sent) {
          if (sent < slowly.size()) ::send(fd, slowly.data() + sent, 1, MSG_NOSIGNAL);
          for (int tick = 0; tick < 8 && !stop && !readable(fd); ++tick)
            std::this_thread::sleep_for(50ms);
        }
        if (readable(fd)) ++cut;
        ::close(fd);
      }
    });
  }
  std::this_thread::sleep_for(1500ms);  // every slot is held by now, and more wait

  const std::string bytes = post(r.port, form(r.state, seal("the-refresh-token", r.state, false)));
  const auto start = std::chrono::steady_clock::now();
  const int browser = ::socket(AF_INET, SOCK_STREAM, 0);
  // Bounds on the connect and the reply, so that a listener that never answers ends the test.
  const timeval limit{.tv_sec = 40, .tv_usec = 0};
  ::setsockopt(browser, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(browser, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(r.port);
  const bool connected = ::connect(browser, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  std::string reply;
  if (connected) {
    std::this_thread::sleep_for(crowd.wait);
    ::send(browser, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    reply = read_all(browser);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(browser);
  const bool ended = r.outcome.wait_for(5s) == std::future_status::ready;
  cancel = true;  // a listener still serving ends now, not at its two minutes
  stop = true;
  for (std::thread& t : threads) t.join();

  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  std::cout << crowd.senders << " senders, a post " << crowd.wait.count()
            << " ms after the connect: answered after " << ms << " ms; " << cut.load()
            << " senders cut off meanwhile\n";
  ASSERT_TRUE(connected) << "no connection after " << ms << " ms";
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << ms << " ms: " << reply;
  EXPECT_GT(cut.load(), 0);  // the senders were cut off and came back meanwhile
  ASSERT_TRUE(ended);
  auto outcome = r.outcome.get();
  ASSERT_EQ(outcome.kind, HandoffOutcome::Kind::Token);
  EXPECT_EQ(outcome.token.view(), "the-refresh-token");
}

class HandoffUnderWholeHeads : public ::testing::TestWithParam<Crowd> {};

TEST_P(HandoffUnderWholeHeads, TheBrowsersPostIsAnswered) { browser_post_is_answered(GetParam()); }

constexpr Sends kWholeHeads = Sends::WholeHeadThenBodySlowly;
INSTANTIATE_TEST_SUITE_P(
    HandoffListener, HandoffUnderWholeHeads,
    ::testing::Values(Crowd{kWholeHeads, 8, 0ms}, Crowd{kWholeHeads, 8, 2ms},
                      Crowd{kWholeHeads, 8, 20ms}, Crowd{kWholeHeads, 8, 300ms},
                      Crowd{kWholeHeads, 24, 0ms}, Crowd{kWholeHeads, 24, 20ms},
                      Crowd{kWholeHeads, 24, 300ms}, Crowd{kWholeHeads, 60, 0ms},
                      Crowd{kWholeHeads, 60, 300ms}),
    crowd_name);

class HandoffUnderSlowHeads : public ::testing::TestWithParam<Crowd> {};

TEST_P(HandoffUnderSlowHeads, TheBrowsersPostIsAnswered) { browser_post_is_answered(GetParam()); }

INSTANTIATE_TEST_SUITE_P(HandoffListener, HandoffUnderSlowHeads,
                         ::testing::Values(Crowd{Sends::HeadSlowly, 8, 0ms},
                                           Crowd{Sends::HeadSlowly, 8, 20ms},
                                           Crowd{Sends::HeadSlowly, 8, 300ms}),
                         crowd_name);

class HandoffUnderSilentSenders : public ::testing::TestWithParam<Crowd> {};

TEST_P(HandoffUnderSilentSenders, TheBrowsersPostIsAnswered) {
  browser_post_is_answered(GetParam());
}

INSTANTIATE_TEST_SUITE_P(HandoffListener, HandoffUnderSilentSenders,
                         ::testing::Values(Crowd{Sends::Nothing, 8, 0ms},
                                           Crowd{Sends::Nothing, 8, 300ms},
                                           Crowd{Sends::Nothing, 24, 300ms}),
                         crowd_name);

TEST(HandoffListener, CancelIsSeenWhileASenderTrickles) {
  std::atomic<bool> cancel{false};
  // Both limits lie far beyond the wait below: only the cancel can end the read in time.
  auto r = start_listener(cancel, ServeLimits{.total = 90s, .per_connection = 90s, .poll = 20ms});
  ASSERT_NE(r.port, 0);
  int slow = connect_to(r.port);
  ::send(slow, "POST", 4, MSG_NOSIGNAL);
  std::this_thread::sleep_for(100ms);
  cancel = true;
  ASSERT_EQ(r.outcome.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(r.outcome.get().kind, HandoffOutcome::Kind::Cancelled);
  ::close(slow);
}

TEST(HandoffListener, CancelWhileIdleAndTheTimeLimit) {
  std::atomic<bool> cancel{false};
  // The limits lie beyond the waits below: only the cancel, then only the whole-run limit,
  // can end each in time.
  auto idle = start_listener(cancel, ServeLimits{.total = 90s, .per_connection = 5s, .poll = 20ms});
  ASSERT_NE(idle.port, 0);
  std::this_thread::sleep_for(50ms);
  cancel = true;
  ASSERT_EQ(idle.outcome.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(idle.outcome.get().kind, HandoffOutcome::Kind::Cancelled);

  std::atomic<bool> never{false};
  auto r = start_listener(never, ServeLimits{.total = 300ms, .per_connection = 90s, .poll = 20ms});
  ASSERT_NE(r.port, 0);
  int slow = connect_to(r.port);
  ::send(slow, "POST", 4, MSG_NOSIGNAL);  // held open past the limit
  ASSERT_EQ(r.outcome.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(r.outcome.get().kind, HandoffOutcome::Kind::TimedOut);
  ::close(slow);
}

// Moved into the server that serves it, never assigned to: an assignment would have to give up
// the socket and secret it holds first.
static_assert(std::is_nothrow_move_constructible_v<HandoffListener>);
static_assert(!std::is_move_assignable_v<HandoffListener>);

TEST(HandoffListener, BrowserUrlCarriesPortStateAndKey) {
  auto listener = listen();
  ASSERT_TRUE(listener);
  std::string url = browser_url("https://s.example.com/desktop-auth", *listener);
  std::string prefix =
      "https://s.example.com/desktop-auth#port=" + std::to_string(listener->port) + "&state=";
  ASSERT_TRUE(url.starts_with(prefix));
  std::string rest = url.substr(prefix.size());
  auto key_at = rest.find("&key=");
  ASSERT_NE(key_at, std::string::npos);
  std::string state = rest.substr(0, key_at);
  std::string key = rest.substr(key_at + 5);
  EXPECT_EQ(state, listener->state);
  EXPECT_EQ(state.size(), 43u);
  EXPECT_EQ(key.size(), 87u);
  for (char c : state + key) {
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
  }
  EXPECT_EQ(base64url_decode(key)->front(), '\x04');
}

TEST(OpenUrl, OnlyWebAddressesAreHandedToTheOpener) {
  for (const char* url :
       {"file:///etc/passwd", "javascript:alert(1)", "-h", "HTTPS://x.example.com", ""}) {
    EXPECT_EQ(qm_os::open_url(url), std::make_error_code(std::errc::invalid_argument)) << url;
  }
}

TEST(GoogleSignIn, WithoutASignInServiceFailsAtOnce) {
  account::AccountContext ctx;
  std::atomic<bool> cancel{false};
  auto got = sign_in(ctx, "https://s.example.com/desktop-auth", cancel);
  ASSERT_FALSE(got);
  EXPECT_EQ(std::get<std::string>(got.error().why), account::kNoSignInService);
}

}  // namespace
}  // namespace qm_launcher::google
