#include "launcher/google.hpp"

#include "launcher/base64url.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include "base/log.hpp"
#include "launcher/utf8.hpp"
#include "platform/os/browser.hpp"
#include "platform/os/loopback.hpp"

namespace qm_launcher::google {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// Wipes a fixed-size key buffer when it goes out of scope.
template <std::size_t N>
struct Wiped {
  std::array<unsigned char, N> bytes{};
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// The X coordinate of secret × peer, or false.
bool shared_x(const std::array<std::uint8_t, 32>& secret, std::string_view peer, Wiped<32>& z) {
  if (peer.empty()) {
    return false;
  }
  std::string encoded(peer);
  std::size_t want = 0;
  switch (static_cast<unsigned char>(encoded[0])) {
    case 0x04: want = 65; break;
    case 0x02:
    case 0x03: want = 33; break;
    // The compact form carries only X; either Y gives the same shared X, so read it as the
    // compressed point with an even Y.
    case 0x05:
      want = 33;
      encoded[0] = 0x02;
      break;
    default: return false;
  }
  if (encoded.size() != want) {
    return false;
  }
  std::unique_ptr<EC_GROUP, GroupFree> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  if (!group || !ctx) {
    return false;
  }
  std::unique_ptr<EC_POINT, PointFree> point(EC_POINT_new(group.get()));
  std::unique_ptr<EC_POINT, PointFree> product(EC_POINT_new(group.get()));
  std::unique_ptr<BIGNUM, BnFree> k(
      BN_bin2bn(secret.data(), static_cast<int>(secret.size()), nullptr));
  std::unique_ptr<BIGNUM, BnFree> x(BN_new());
  if (!point || !product || !k || !x) {
    return false;
  }
  if (EC_POINT_oct2point(group.get(), point.get(),
                         reinterpret_cast<const unsigned char*>(encoded.data()), encoded.size(),
                         ctx.get()) != 1 ||
      EC_POINT_is_at_infinity(group.get(), point.get()) ||
      EC_POINT_is_on_curve(group.get(), point.get(), ctx.get()) != 1) {
    return false;
  }
  if (EC_POINT_mul(group.get(), product.get(), nullptr, point.get(), k.get(), ctx.get()) != 1 ||
      EC_POINT_is_at_infinity(group.get(), product.get()) ||
      EC_POINT_get_affine_coordinates(group.get(), product.get(), x.get(), nullptr, ctx.get()) !=
          1) {
    return false;
  }
  return BN_bn2binpad(x.get(), z.bytes.data(), 32) == 32;
}

bool hkdf(std::string_view salt, const Wiped<32>& z, Wiped<32>& key) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  std::size_t length = key.bytes.size();
  return ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) == 1 &&
         EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), reinterpret_cast<const unsigned char*>(salt.data()),
                                     static_cast<int>(salt.size())) == 1 &&
         EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), z.bytes.data(), static_cast<int>(z.bytes.size())) ==
             1 &&
         EVP_PKEY_CTX_add1_hkdf_info(ctx.get(),
                                     reinterpret_cast<const unsigned char*>(kHandoffLabel.data()),
                                     static_cast<int>(kHandoffLabel.size())) == 1 &&
         EVP_PKEY_derive(ctx.get(), key.bytes.data(), &length) == 1 && length == key.bytes.size();
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (text.size() - i < 3) {
        return std::nullopt;
      }
      char a = text[i + 1];
      int b = hex_value(text[i + 2]);
      int value = -1;
      if (b >= 0 && a == '+') {
        value = b;
      } else if (b >= 0 && hex_value(a) >= 0) {
        value = hex_value(a) * 16 + b;
      }
      if (value < 0) {
        return std::nullopt;
      }
      out += static_cast<char>(value);
      i += 2;
    } else {
      out += c;
    }
  }
  if (!utf8::valid(out)) {
    return std::nullopt;
  }
  return out;
}

std::optional<Pair> parse_params(std::string_view piece) {
  auto eq = piece.find('=');
  if (eq == std::string_view::npos) {
    return std::nullopt;
  }
  auto name = percent_decode(piece.substr(0, eq));
  auto value = percent_decode(piece.substr(eq + 1));
  if (!name || !value) {
    return std::nullopt;
  }
  return Pair{std::move(*name), std::move(*value)};
}

std::vector<Pair> parse_form(std::string_view body) {
  std::vector<Pair> pairs;
  if (!utf8::valid(body)) {
    return pairs;
  }
  std::size_t start = 0;
  while (true) {
    auto amp = body.find('&', start);
    auto piece =
        body.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (auto pair = parse_params(piece)) {
      pairs.push_back(std::move(*pair));
    }
    if (amp == std::string_view::npos) {
      break;
    }
    start = amp + 1;
  }
  return pairs;
}

std::optional<std::string> form_value(const std::vector<Pair>& pairs, std::string_view name) {
  for (const auto& [key, value] : pairs) {
    if (key == name) {
      return value;
    }
  }
  return std::nullopt;
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

std::optional<SecretText> open_handoff(const std::array<std::uint8_t, 32>& secret,
                                       std::string_view state, std::string_view epk,
                                       std::string_view iv, std::string_view ct) {
  auto peer = base64url_decode(epk);
  auto nonce = base64url_decode(iv);
  auto sealed = base64url_decode(ct);
  if (!peer || !nonce || nonce->size() != 12 || !sealed || sealed->size() < 16) {
    return std::nullopt;
  }
  Wiped<32> z;
  Wiped<32> key;
  if (!shared_x(secret, *peer, z) || !hkdf(state, z, key)) {
    return std::nullopt;
  }
  std::size_t text_bytes = sealed->size() - 16;
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  std::string plain(text_bytes, '\0');
  int written = 0;
  int last = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  auto* in = reinterpret_cast<unsigned char*>(sealed->data());
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(),
                               reinterpret_cast<const unsigned char*>(nonce->data())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &written,
                              reinterpret_cast<const unsigned char*>(state.data()),
                              static_cast<int>(state.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out, &written, in, static_cast<int>(text_bytes)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, in + text_bytes) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out + written, &last) == 1;
  std::optional<SecretText> token;
  if (ok && utf8::valid(plain)) {
    token = SecretText(plain);
  }
  OPENSSL_cleanse(sealed->data(), sealed->size());
  OPENSSL_cleanse(plain.data(), plain.size());
  return token;
}

}  // namespace qm_launcher::google

// ---- The loopback listener ------------------------------------------------------------------

namespace qm_launcher::google {
namespace {

constexpr const char* kListenerTarget = "qm_launcher::google";
constexpr std::size_t kMaxHead = 8192;
constexpr std::uint64_t kMaxBody = 16384;

constexpr std::string_view kSignedInPage =
    "You\u2019re signed in. Return to the Cindral Space launcher; you can close this tab.";
constexpr std::string_view kCancelledPage =
    "Sign-in cancelled. Return to the Cindral Space launcher; you can close this tab.";
constexpr std::string_view kWrongHandoffPage =
    "This sign-in isn\u2019t one the Cindral Space launcher started. Start again from the "
    "launcher.";
constexpr std::string_view kNotFoundPage = "Not found.";

std::string reply(std::string_view status, std::string_view message) {
  std::string page =
      "<!doctype html><meta charset=\"utf-8\"><title>Cindral Space</title>"
      "<body style=\"background:#070b14;color:#eaf4ff;font:18px system-ui;padding:3em\"><p>";
  page += message;
  page += "</p></body>";
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
      "{}\r\nCache-Control: "
      "no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n{}",
      status, page.size(), page);
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A request as far as it is needed: its body views the connection's bytes.
struct HandOffRequest {
  std::string method;
  std::string target;
  std::vector<Pair> headers;
  std::string_view body;  // the hand-off form: it carries the sealed token and the state
};

using Clock = std::chrono::steady_clock;

// The most a request may hold: its head, its body and one read past them. A connection's bytes
// are reserved at this size so that they never move (the sealed token would leave a copy).
constexpr std::size_t kReadBytes = 4096;
constexpr std::size_t kMaxRequestBytes = kMaxHead + kMaxBody + 2 * kReadBytes;

enum class Parsed { More, Unreadable, Done };

// Reads the request in `bytes` as far as it has arrived. Done fills `request`.
Parsed parse_request(std::string_view bytes, HandOffRequest& request) {
  const std::size_t head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string_view::npos)
    return bytes.size() > kMaxHead ? Parsed::Unreadable : Parsed::More;
  if (head_end > kMaxHead) return Parsed::Unreadable;
  std::string_view head = bytes.substr(0, head_end);
  if (!utf8::valid(head)) return Parsed::Unreadable;
  request = HandOffRequest{};
  std::size_t line_start = 0;
  bool first = true;
  while (line_start <= head.size()) {
    auto line_end = head.find("\r\n", line_start);
    std::string_view line =
        head.substr(line_start, line_end == std::string_view::npos ? std::string_view::npos
                                                                   : line_end - line_start);
    if (first) {
      auto sp = line.find(' ');
      request.method = std::string(line.substr(0, sp));
      if (sp != std::string_view::npos) {
        auto rest = line.substr(sp + 1);
        request.target = std::string(rest.substr(0, rest.find(' ')));
      }
      first = false;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      request.headers.emplace_back(std::string(trim_ascii(line.substr(0, colon))),
                                   std::string(trim_ascii(line.substr(colon + 1))));
    }
    if (line_end == std::string_view::npos) break;
    line_start = line_end + 2;
  }
  std::uint64_t length = 0;
  for (const auto& [name, value] : request.headers) {
    if (same_ignoring_case(name, "content-length")) {
      std::string_view digits = value;
      if (digits.starts_with('+')) digits.remove_prefix(1);
      if (digits.empty()) return Parsed::Unreadable;
      for (char c : digits) {
        if (c < '0' || c > '9') return Parsed::Unreadable;
        auto d = static_cast<std::uint64_t>(c - '0');
        if (length > (UINT64_MAX - d) / 10) return Parsed::Unreadable;
        length = length * 10 + d;
      }
      break;
    }
  }
  if (length > kMaxBody) return Parsed::Unreadable;
  const std::string_view rest = bytes.substr(head_end + 4);
  if (rest.size() < length) return Parsed::More;
  // Bytes past the announced length are not part of the form.
  request.body = rest.substr(0, static_cast<std::size_t>(length));
  return Parsed::Done;
}

struct Decision {
  std::string reply;
  std::optional<HandoffOutcome> outcome;
};

Decision decide(const HandoffListener& listener, const HandOffRequest& request) {
  if (request.method != "POST" || request.target != "/callback") {
    return {reply("404 Not Found", kNotFoundPage), std::nullopt};
  }
  const std::string* host = nullptr;
  for (const auto& [name, value] : request.headers) {
    if (same_ignoring_case(name, "host")) {
      host = &value;
      break;
    }
  }
  Decision wrong{reply("400 Bad Request", kWrongHandoffPage), std::nullopt};
  if (host == nullptr || *host != fmt::format("127.0.0.1:{}", listener.port)) {
    return wrong;
  }
  auto form = parse_form(request.body);
  auto state = form_value(form, "state");
  if (!state || !same_secret(*state, listener.state)) {
    return wrong;
  }
  if (form_value(form, "error") == "cancelled") {
    return {reply("200 OK", kCancelledPage),
            HandoffOutcome{HandoffOutcome::Kind::CancelledInBrowser, {}}};
  }
  auto epk = form_value(form, "epk");
  auto iv = form_value(form, "iv");
  auto ct = form_value(form, "ct");
  if (!epk || !iv || !ct) {
    return wrong;
  }
  auto token = open_handoff(listener.secret, listener.state, *epk, *iv, *ct);
  if (!token) {
    return wrong;
  }
  return {reply("200 OK", kSignedInPage),
          HandoffOutcome{.kind = HandoffOutcome::Kind::Token, .token = std::move(*token)}};
}

bool random_bytes(unsigned char* out, std::size_t n) {
  return RAND_bytes(out, static_cast<int>(n)) == 1;
}

}  // namespace

HandoffListener::HandoffListener(HandoffListener&& other) noexcept
    : socket(std::move(other.socket)),
      port(other.port),
      state(std::move(other.state)),
      secret(other.secret) {
  OPENSSL_cleanse(other.secret.data(), other.secret.size());
}

HandoffListener::~HandoffListener() {
  OPENSSL_cleanse(secret.data(), secret.size());
  OPENSSL_cleanse(state.data(), state.size());
}

std::expected<HandoffListener, std::string> listen() {
  HandoffListener listener;
  auto socket = qm_os::LoopbackListener::open();
  if (!socket) return std::unexpected(socket.error().message());
  listener.socket = std::move(*socket);
  listener.port = listener.socket.port();
  unsigned char state[32];
  if (!random_bytes(state, sizeof state)) {
    return std::unexpected(std::string("no random bytes"));
  }
  listener.state = base64url(std::string_view(reinterpret_cast<char*>(state), sizeof state));
  // A scalar in [1, n): drawn again until it is.
  std::unique_ptr<EC_GROUP, GroupFree> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!group) {
    return std::unexpected(std::string("no P-256"));
  }
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  while (true) {
    if (!random_bytes(listener.secret.data(), listener.secret.size())) {
      return std::unexpected(std::string("no random bytes"));
    }
    std::unique_ptr<BIGNUM, BnFree> k(BN_bin2bn(listener.secret.data(), 32, nullptr));
    if (k && !BN_is_zero(k.get()) && BN_cmp(k.get(), order) < 0) {
      break;
    }
    OPENSSL_cleanse(listener.secret.data(), listener.secret.size());
  }
  return listener;
}

std::string public_key_param(const HandoffListener& listener) {
  std::unique_ptr<EC_GROUP, GroupFree> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  std::unique_ptr<EC_POINT, PointFree> point(EC_POINT_new(group.get()));
  std::unique_ptr<BIGNUM, BnFree> k(BN_bin2bn(listener.secret.data(), 32, nullptr));
  unsigned char out[65];
  if (!point || !k ||
      EC_POINT_mul(group.get(), point.get(), k.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, out, sizeof out,
                         nullptr) != 65) {
    return {};
  }
  return base64url(std::string_view(reinterpret_cast<char*>(out), sizeof out));
}

std::string browser_url(std::string_view page, const HandoffListener& listener) {
  return fmt::format("{}#port={}&state={}&key={}", page, listener.port, listener.state,
                     public_key_param(listener));
}

namespace {

// One connection being served: what it has sent so far and when its time is up.
struct Incoming {
  qm_os::LoopbackConnection connection;
  Clock::time_point accepted;
  Clock::time_point deadline;
  SecretText bytes;
  bool unparsed = false;  // bytes came in (on accepting it) that have not been parsed yet
  std::optional<Clock::time_point> head_whole;  // when its whole head was first seen

  // Receives what has arrived without waiting, and notes when the head is first whole.
  qm_os::LoopbackConnection::Received receive(Clock::time_point now) {
    const auto received = connection.receive(bytes, std::chrono::milliseconds(0));
    if (received == qm_os::LoopbackConnection::Received::Data && !head_whole &&
        bytes.view().find("\r\n\r\n") != std::string_view::npos)
      head_whole = now;
    return received;
  }
};

// How far a connection's request has come: nothing of the request line, the request line, or
// the whole head.
enum class Progress : std::uint8_t { Nothing, RequestLine, Head };

Progress progress_of(std::string_view bytes) {
  if (bytes.find("\r\n\r\n") != std::string_view::npos) return Progress::Head;
  if (bytes.find("\r\n") != std::string_view::npos) return Progress::RequestLine;
  return Progress::Nothing;
}

// The connection a full table gives up for a newcomer: the one that has sent the least (no
// whole request line before a request line), and of those the oldest, which has had the most
// time to send more. One that has sent nothing at all is given its fair moment to send first
// (`send_wait` after it was accepted): a browser's connect and its first bytes may be apart (by
// milliseconds on a busy machine, far longer for a connection opened ahead of time), and the
// sender whose slot it took connects again at once; cut then, the browser would lose the
// sign-in. One that has sent some bytes short of a head has spoken, and a browser sends its
// head whole. One whose head is whole is cut only once its body is overdue (`send_wait` after
// the head), the one that has waited longest first: a browser may send its post's head and body
// apart (hundreds of milliseconds apart on a busy machine), and cutting it between them fails
// the sign-in; but senders that trickle a body behind a whole head would otherwise keep every
// slot to their deadlines while the browser waits in the system's queue. None when no
// connection can be given up yet.
std::optional<std::size_t> connection_to_cut(const std::vector<Incoming>& open,
                                             Clock::time_point now,
                                             std::chrono::milliseconds send_wait) {
  std::optional<std::size_t> cut;
  Progress least = Progress::Head;
  for (std::size_t i = 0; i < open.size(); ++i) {  // oldest first
    const Incoming& in = open[i];
    if (in.bytes.size() == 0 && now - in.accepted < send_wait) continue;
    const Progress sent = progress_of(in.bytes.view());
    if (sent < least) {
      cut = i;
      least = sent;
    }
  }
  if (cut) return cut;
  for (std::size_t i = 0; i < open.size(); ++i) {
    const auto& head = open[i].head_whole;
    if (head && now - *head >= send_wait && (!cut || *head < *open[*cut].head_whole)) cut = i;
  }
  return cut;
}

// Reads what each open connection has sent since it was last read, so that the choice of the
// connection to cut sees what has arrived, not what had arrived at the last look.
void read_arrived(std::vector<Incoming>& open, Clock::time_point now) {
  for (Incoming& in : open) {
    if (in.bytes.capacity() - in.bytes.size() < kReadBytes) continue;  // serve_step refuses it
    if (in.receive(now) == qm_os::LoopbackConnection::Received::Data) in.unparsed = true;
  }
}

enum class Step { Waiting, Closed };

// Reads what `in` has sent since the last look and, once its request is whole (or can never
// be), answers and closes it. An accepted hand-off or a cancellation from the page is the
// outcome.
Step serve_step(const HandoffListener& listener, Incoming& in, Clock::time_point now,
                std::optional<HandoffOutcome>& outcome) {
  using Received = qm_os::LoopbackConnection::Received;
  const auto refuse = [&in] {
    (void)in.connection.send(reply("404 Not Found", kNotFoundPage));
    return Step::Closed;
  };
  if (now >= in.deadline || in.bytes.capacity() - in.bytes.size() < kReadBytes) return refuse();
  const Received received = in.receive(now);
  if (received != Received::Data && !in.unparsed) {
    return received == Received::Nothing ? Step::Waiting : refuse();
  }
  in.unparsed = false;
  HandOffRequest request;
  switch (parse_request(in.bytes.view(), request)) {
    case Parsed::More: return received == Received::Ended ? refuse() : Step::Waiting;
    case Parsed::Unreadable: return refuse();
    case Parsed::Done: break;
  }
  Decision decision = decide(listener, request);
  (void)in.connection.send(decision.reply);
  outcome = std::move(decision.outcome);
  return Step::Closed;
}

}  // namespace

HandoffOutcome serve_handoff(HandoffListener listener, const std::atomic<bool>& cancel,
                             const ServeLimits& limits) {
  const auto overall_end = Clock::now() + limits.total;
  const std::size_t most = std::max<std::size_t>(limits.connections, 1);
  std::vector<Incoming> open;  // oldest first
  open.reserve(most);
  std::vector<const qm_os::LoopbackConnection*> watched;
  while (true) {
    if (cancel.load()) return HandoffOutcome{HandoffOutcome::Kind::Cancelled, {}};
    auto now = Clock::now();
    if (now >= overall_end) return HandoffOutcome{HandoffOutcome::Kind::TimedOut, {}};

    // Sleep until something arrives, the poll slice ends (to look at the cancel flag) or the
    // nearest connection's time is up. A full table that can give up none of its connections
    // leaves newcomers waiting in the system's queue, and so does not wake for them.
    auto wait = limits.poll;
    watched.clear();
    for (const Incoming& in : open) {
      watched.push_back(&in.connection);
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(
                                std::max(in.deadline - now, Clock::duration::zero())));
    }
    const bool room =
        open.size() < most || connection_to_cut(open, now, limits.send_wait).has_value();
    listener.socket.wait_for_any(watched, wait, room);

    // New connections. A full table gives up the connection that has sent the least, or one
    // whose body is overdue (see connection_to_cut): a sender that is slow on purpose holds a
    // slot at most until `most` newer ones arrive, past its fair moment to send if it sends
    // nothing, or `send_wait` past its head, and a browser keeps its slot while its post
    // follows its connect and while the post's body follows its head. What a newcomer has
    // sent already is read as it is accepted.
    bool failed = false;
    for (std::size_t n = 0; n < most; ++n) {
      std::optional<std::size_t> cut;
      if (open.size() == most) {
        const auto looked = Clock::now();
        read_arrived(open, looked);
        cut = connection_to_cut(open, looked, limits.send_wait);
        if (!cut) break;
      }
      auto accepted = listener.socket.accept(std::chrono::milliseconds(0));
      if (!accepted) {
        QM_WARN(kListenerTarget, "Google sign-in listener: " + accepted.error().message());
        failed = true;
        break;
      }
      if (!*accepted) break;
      if (cut) {
        (void)open[*cut].connection.send(reply("404 Not Found", kNotFoundPage));
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(*cut));
      }
      const auto accepted_at = Clock::now();
      Incoming& in = open.emplace_back(Incoming{.connection = std::move(**accepted),
                                                .accepted = accepted_at,
                                                .deadline = accepted_at + limits.per_connection,
                                                .bytes = {},
                                                .unparsed = false,
                                                .head_whole = std::nullopt});
      in.bytes.reserve(kMaxRequestBytes);
      in.unparsed = in.receive(accepted_at) == qm_os::LoopbackConnection::Received::Data;
    }

    // Every open connection reads what has come, each against its own deadline.
    now = Clock::now();
    for (std::size_t i = 0; i < open.size();) {
      std::optional<HandoffOutcome> outcome;
      if (serve_step(listener, open[i], now, outcome) == Step::Closed) {
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
        if (outcome) return std::move(*outcome);
      } else {
        ++i;
      }
    }
    if (failed) std::this_thread::sleep_for(limits.poll);
  }
}

std::expected<account::SignedInAccount, account::RestoreFailure> sign_in(
    const account::AccountContext& ctx, std::string_view page_url,
    const std::atomic<bool>& cancel) {
  using account::RestoreFailure;
  auto fail = [](std::string_view text) {
    return std::unexpected(RestoreFailure{.why = std::string(text)});
  };
  if (!ctx.identity) {
    return fail(account::kNoSignInService);
  }
  auto listener = listen();
  if (!listener) {
    QM_WARN("qm_launcher::account", "Google sign-in couldn't listen: " + listener.error());
    return fail(kDidNotFinish);
  }
  if (auto opened = qm_os::open_url(browser_url(page_url, *listener)); opened) {
    QM_WARN("qm_launcher::account", "couldn't open the browser: " + opened.message());
    return fail(kDidNotFinish);
  }
  HandoffOutcome outcome = serve_handoff(std::move(*listener), cancel);
  switch (outcome.kind) {
    case HandoffOutcome::Kind::TimedOut: return fail(kTimedOut);
    case HandoffOutcome::Kind::Cancelled:
    case HandoffOutcome::Kind::CancelledInBrowser:
      return std::unexpected(RestoreFailure{RestoreFailure::NotSignedIn{}});
    case HandoffOutcome::Kind::Token: break;
  }
  auto tokens = refresh(*ctx.identity, outcome.token.view());
  outcome.token.clear();
  if (!tokens) {
    return fail(kDidNotFinish);
  }
  // Kept exactly as a password sign-in keeps its token.
  if (auto written = ctx.store->write(tokens->refresh_token.view()); !written) {
    QM_WARN("qm_launcher::account", "couldn't save the sign-in",
            {"message", written.error().to_string()});
    return fail(account::kSaveFailed);
  }
  return account::SignedInAccount{
      account::SignedInAccount::Identity{.user_id = tokens->user_id, .email = tokens->email}};
}

}  // namespace qm_launcher::google
