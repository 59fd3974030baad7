#pragma once
// HTTP for the launcher: two agents (downloads, and the account calls), the small transport
// interface the account clients talk through, and three download operations.
//
// Every call uses its own connection handle, so one agent serves any number of threads.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "platform/os/secret_text.hpp"

namespace qm_launcher::http {

struct AgentOptions {
  std::string user_agent = "qm-launcher/0.1.0";
  // Establishing the connection, TCP and TLS.
  std::optional<std::chrono::milliseconds> connect_timeout = std::chrono::seconds(15);
  // From sending the request to the end of the response head; the body is never cut off.
  std::optional<std::chrono::milliseconds> head_timeout = std::chrono::seconds(30);
  // The whole call, redirects and body included.
  std::optional<std::chrono::milliseconds> call_timeout;
};

// An account call's answer. The body can hold a credential, so it lives in a wiped buffer.
struct HttpReply {
  std::uint16_t status = 0;
  qm_os::SecretText body;  // UTF-8
};

struct PostBody {
  // Kept as its compact text (compact_json), so that this header needs only nlohmann's
  // forward declarations.
  struct Json {
    explicit Json(const nlohmann::json& value);
    std::string text;
  };
  struct Form {
    std::vector<std::pair<std::string, std::string>> pairs;
  };
  struct Empty {};
  // A body the caller has written itself and keeps alive for the call (one holding a password
  // or token stays in the caller's wiped buffer; the client's own copy is wiped on release).
  struct Prepared {
    std::string_view content_type;
    std::string_view bytes;
  };
  std::variant<Json, Form, Empty, Prepared> body = Empty{};
};

// What stands for a redirect's target that libcurl cannot read as a URL.
inline constexpr std::string_view kUnreadableAddress = "an address it could not read";
// The most bytes of a host that a message shows.
inline constexpr std::size_t kMaxShownHost = 96;

// The host of an absolute URL, and ":port" when the URL names one, made fit for a message the
// window shows: control characters escaped, cut at kMaxShownHost bytes with an ellipsis;
// kUnreadableAddress when libcurl cannot read the URL or it names no host.
std::string host_of(const std::string& url);

// No usable reply came back; what went wrong is deliberately not kept, except for a redirect,
// which an account call never follows: its status and where it pointed.
struct TransportFailure {
  std::uint16_t redirect_status = 0;  // 0: no redirect
  std::string redirect_host;          // as host_of gives it
  std::string to_string() const {
    return redirect_status == 0
               ? std::string("no usable reply")
               : "a redirect (" + std::to_string(redirect_status) + ") to " + redirect_host;
  }
};

template <class T>
using Transported = std::expected<T, TransportFailure>;

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Any status comes back as a reply; the caller interprets it.
  virtual Transported<HttpReply> post(std::string_view url, const PostBody& body,
                                      std::optional<std::string_view> bearer) = 0;
  virtual Transported<HttpReply> get(std::string_view url, std::string_view bearer) = 0;
};

// A cheap handle onto shared settings; copy it freely across threads.
class Agent : public HttpTransport {
 public:
  explicit Agent(AgentOptions options = {});

  Transported<HttpReply> post(std::string_view url, const PostBody& body,
                              std::optional<std::string_view> bearer) override;
  Transported<HttpReply> get(std::string_view url, std::string_view bearer) override;

  const AgentOptions& options() const { return *options_; }

 private:
  std::shared_ptr<const AgentOptions> options_;
};

// Downloads, manifests, the feed and thumbnails: bounded connect and response head.
Agent agent();

// The largest reply body read whole.
inline constexpr std::size_t kMaxReplyBytes = 10485760;

// A small resource of at most `max_bytes`, or nothing on any failure or any status but 200.
std::optional<std::string> get_bytes(const Agent& agent, std::string_view url,
                                     std::size_t max_bytes);

// A whole document: "fetching {}" when no reply came, "{}: HTTP {}" for any status but 200,
// "reading {}" when the body is unreadable, too long, or not UTF-8 (unless text/*).
qm::Result<std::string> fetch(const Agent& agent, std::string_view url);

// Continues or starts the file at `path` from the URL and gives the bytes written by this
// call. The file is left as it is on failure so that the next attempt continues it.
qm::Result<std::uint64_t> download_resumable(const Agent& agent, std::string_view url,
                                             const std::filesystem::path& path,
                                             const std::atomic<bool>& cancel,
                                             const std::function<void(std::uint64_t)>& progress);
// The same, stopping with an error once the file would grow past `max_bytes`, so that a
// server cannot fill the disk. A 206 answer must start at the byte asked for.
qm::Result<std::uint64_t> download_resumable(const Agent& agent, std::string_view url,
                                             const std::filesystem::path& path,
                                             const std::atomic<bool>& cancel,
                                             const std::function<void(std::uint64_t)>& progress,
                                             std::optional<std::uint64_t> max_bytes);

// The schemes a call that follows redirects may be sent on to, as libcurl's list: a call that
// started over TLS never goes on in the clear ("https"), any other may go to either.
const char* redirect_protocols(std::string_view url);

// The application/x-www-form-urlencoded text of the pairs, in order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);
// Compact JSON, object members in ascending byte order of their keys, UTF-8 unchanged.
std::string compact_json(const nlohmann::json& value);

}  // namespace qm_launcher::http

namespace qm_launcher::account {

// The identity service and the game server's account calls: one 20 s limit on the whole call.
http::Agent auth_agent();

}  // namespace qm_launcher::account
