#pragma once
// The browser sign-in hand-off: the form the sign-in page posts to the launcher's loopback
// listener, and the decryption of the refresh token it carries (P-256 ECDH, HKDF-SHA256,
// AES-256-GCM, bound to this sign-in's state).

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher/account.hpp"
#include "launcher/session.hpp"

#include "launcher/base64url.hpp"
#include "platform/os/loopback.hpp"

namespace qm_launcher::google {

// The HKDF info the launcher and the sign-in page share: 32 ASCII bytes.
inline constexpr std::string_view kHandoffLabel = "cindralspace launcher session v1";

using Pair = std::pair<std::string, std::string>;

// One form-encoded name or value: "+" is a space, "%XX" one byte; none when malformed or not
// UTF-8.
std::optional<std::string> percent_decode(std::string_view text);
// "name=value", both decoded; none without "=" or when either part does not decode.
std::optional<Pair> parse_params(std::string_view piece);
// The decoded pairs of a whole form body, malformed pieces dropped, order kept.
std::vector<Pair> parse_form(std::string_view body);
// The value of the first pair with exactly this name.
std::optional<std::string> form_value(const std::vector<Pair>& pairs, std::string_view name);

// Base64url without padding, and its strict reverse (no padding, no stray characters, no
// non-zero trailing bits).
using qm_launcher::base64url;
using qm_launcher::base64url_decode;

// Equal length, then every byte compared without stopping early.
bool same_secret(std::string_view a, std::string_view b);

// The refresh token sealed to the launcher's secret scalar (32 bytes, big-endian), or none.
std::optional<SecretText> open_handoff(const std::array<std::uint8_t, 32>& secret,
                                       std::string_view state, std::string_view epk,
                                       std::string_view iv, std::string_view ct);

// ---- The loopback listener ------------------------------------------------------------------

// A one-time listener on 127.0.0.1 with this sign-in's state and key. Closes its socket and
// wipes its secret and state when dropped. It moves into the server that serves it and is never
// assigned to.
class HandoffListener {
 public:
  HandoffListener() = default;
  HandoffListener(HandoffListener&& other) noexcept;
  HandoffListener& operator=(HandoffListener&& other) = delete;
  HandoffListener(const HandoffListener&) = delete;
  HandoffListener& operator=(const HandoffListener&) = delete;
  ~HandoffListener();

  qm_os::LoopbackListener socket;
  std::uint16_t port = 0;
  std::string state;  // 43 characters of Base64url
  std::array<std::uint8_t, 32> secret{};
};

// The system's error text when the socket cannot be opened.
std::expected<HandoffListener, std::string> listen();
// The listener's public key, uncompressed SEC1, Base64url: 87 characters.
std::string public_key_param(const HandoffListener& listener);
// "{page}#port={}&state={}&key={}".
std::string browser_url(std::string_view page, const HandoffListener& listener);

struct HandoffOutcome {
  enum class Kind { Token, TimedOut, Cancelled, CancelledInBrowser };
  Kind kind = Kind::TimedOut;
  SecretText token;  // Token only
};

struct ServeLimits {
  std::chrono::milliseconds total{120000};
  // One connection's whole request, however slowly its bytes arrive.
  std::chrono::milliseconds per_connection{5000};
  std::chrono::milliseconds poll{50};
  // Connections read side by side; one more cuts the one that has sent the least (one that has
  // sent nothing only once it has waited `send_wait`), or else one whose head has waited
  // `send_wait` for its body (a browser sends the body right behind the head); with neither, a
  // newcomer waits until a slot frees.
  std::size_t connections = 8;
  // A connection's fair moment to send: one that has sent nothing is not cut until this long
  // after it was accepted (a browser's connect and its post may be apart), nor one whose head is
  // whole until this long after its head.
  std::chrono::milliseconds send_wait{1000};
};

// Serves connections side by side, each against its own deadline, until a hand-off is
// accepted, the page reports a cancellation, `cancel` is set or the time is up. Other local
// processes may connect too, and none of them can hold up the browser's post: one that sends
// slowly holds a slot only until its deadline or until `connections` newer ones arrive, one
// that sends nothing the same once its fair moment to send is over, and one whose head is
// whole until its body is overdue and a newcomer needs the slot. A browser that connects and
// posts a moment later keeps its slot meanwhile, and a post whose head has come keeps its slot
// while its body follows.
// The cancel flag is looked at every `poll`, whatever the connections do.
HandoffOutcome serve_handoff(HandoffListener listener, const std::atomic<bool>& cancel,
                             const ServeLimits& limits = {});

// Listen, open the browser, serve, then exchange and keep the token.
std::expected<account::SignedInAccount, account::RestoreFailure> sign_in(
    const account::AccountContext& ctx, std::string_view page_url, const std::atomic<bool>& cancel);

inline constexpr std::string_view kDidNotFinish = "Google sign-in didn\u2019t finish. Try again.";
inline constexpr std::string_view kTimedOut =
    "Google sign-in in your browser timed out. Try again.";

}  // namespace qm_launcher::google
