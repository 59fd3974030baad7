#include "launcher/http.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "launcher/files/ops.hpp"
#include "launcher/service_error.hpp"
#include "launcher/utf8.hpp"
#include "platform/os/file.hpp"
#include "platform/os/secret_text.hpp"
#include "platform/os/wiped_memory.hpp"

namespace qm_launcher::http {

// ---------------------------------------------------------------------------------------------
// One call on one easy handle
// ---------------------------------------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

void global_init_once() {
  static std::once_flag once;
  // libcurl copies request bodies (a password, a refresh token), the bearer header and the
  // replies into buffers of its own: every one of them is overwritten when it is released.
  std::call_once(once, [] {
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, qm_os::wiped_malloc, qm_os::wiped_free,
                         qm_os::wiped_realloc, qm_os::wiped_strdup, qm_os::wiped_calloc);
  });
}

bool ascii_starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    if (a >= 'A' && a <= 'Z') {
      a = static_cast<char>(a - 'A' + 'a');
    }
    if (a != prefix[i]) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> env(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      return std::string(value);
    }
  }
  return std::nullopt;
}

// What the body of a call is written into. Returning false stops the transfer.
using BodySink = std::function<bool(std::string_view)>;
// Called once the final response head has arrived, with its status; false stops the transfer.
using HeadHook = std::function<bool(long)>;

struct Request {
  std::string_view url;
  std::vector<std::string> headers;
  std::optional<std::string> post_body;       // a POST when set
  std::optional<std::string_view> post_view;  // a POST of the caller's bytes when set
  qm_os::SecretText authorization;            // the whole header line, NUL-terminated, or empty
  BodySink sink;
  HeadHook on_head;
  const std::atomic<bool>* cancel = nullptr;
  // Filled with the final answer's Content-Range value (empty when none) before on_head runs.
  std::string* content_range = nullptr;
  // Filled with the final answer's Content-Length (none when absent) before on_head runs.
  std::optional<std::uint64_t>* content_length = nullptr;
  // Calls that carry a credential never follow a redirect: the answer is the redirect itself.
  bool follow_redirects = true;
};

struct Outcome {
  CURLcode code = CURLE_OK;
  std::string error;  // the client's error text when code is not OK
  bool head_complete = false;
  long status = 0;
  std::string content_type;
  bool cancelled = false;
  // Where a redirect that was not followed pointed (an absolute URL), else empty.
  std::string redirect_url;
};

class Call {
 public:
  Call(const AgentOptions& options, Request request)
      : options_(options), request_(std::move(request)) {}

  Outcome run() {
    global_init_once();
    Outcome outcome;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
      outcome.code = CURLE_FAILED_INIT;
      outcome.error = "the HTTP client could not start";
      return outcome;
    }
    curl_slist* headers = nullptr;
    for (const std::string& h : request_.headers) {
      headers = curl_slist_append(headers, h.c_str());
    }
    if (!request_.authorization.empty()) {
      headers = curl_slist_append(headers, request_.authorization.data());
    }
    char errors[CURL_ERROR_SIZE] = {0};
    std::string url(request_.url);

    if (auto refused = configure_proxy(curl, url)) {
      outcome.code = CURLE_COULDNT_RESOLVE_PROXY;
      outcome.error = *refused;
    } else {
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errors);
      // Signals would be unsafe with several threads; name resolution runs on its own thread.
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
      // The proxy's answer to CONNECT is not the server's: kept from the head callback, a
      // refused tunnel would read as the server's status, and an accepted one would open the
      // download's file before the server has said anything.
      curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
      if (request_.follow_redirects) {
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols(url));
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
      } else {
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
      }
      curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
      curl_easy_setopt(curl, CURLOPT_USERAGENT, options_.user_agent.c_str());
      curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 65536L);
      // Never verbose: the trace would carry bearer tokens.
      curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
      if (options_.connect_timeout) {
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(options_.connect_timeout->count()));
      }
      if (options_.call_timeout) {
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(options_.call_timeout->count()));
      }
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
      if (request_.post_body) {
        request_.post_view = *request_.post_body;
      }
      if (request_.post_view) {
        // libcurl copies the body into its request buffer as it sends it; its memory hooks
        // (global_init_once) overwrite that copy when it is released.
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request_.post_view->size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request_.post_view->data());
      }
      curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Call::on_header);
      curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Call::on_body);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Call::on_progress);
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
      curl_easy_setopt(curl, CURLOPT_PRIVATE, curl);
      curl_ = curl;

      outcome.code = curl_easy_perform(curl);
      if (outcome.code != CURLE_OK) {
        if (head_timed_out_) {
          outcome.error = "no response head within the time limit";
        } else if (errors[0] != '\0') {
          outcome.error = errors;
          while (!outcome.error.empty() && outcome.error.back() == '\n') {
            outcome.error.pop_back();
          }
        } else {
          outcome.error = curl_easy_strerror(outcome.code);
        }
      }
      char* type = nullptr;
      if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) {
        outcome.content_type = type;
      }
      char* redirect = nullptr;
      if (!request_.follow_redirects && status_ >= 300 && status_ < 400 && location_seen_ &&
          curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK &&
          redirect != nullptr) {
        outcome.redirect_url = redirect;
      }
    }
    outcome.head_complete = head_complete_;
    outcome.status = status_;
    outcome.cancelled = cancelled_;
    curl_easy_cleanup(curl);
    // The list holds copies of the header lines, the bearer token among them.
    for (curl_slist* node = headers; node != nullptr; node = node->next) {
      qm_os::cleanse(node->data, std::strlen(node->data));
    }
    curl_slist_free_all(headers);
    return outcome;
  }

 private:
  // Picks the proxy for the URL from the environment ourselves: libcurl ignores upper-case
  // HTTP_PROXY, and we must refuse SOCKS. Gives a reason when the call must not go out.
  std::optional<std::string> configure_proxy(CURL* curl, std::string_view url) {
    std::optional<std::string> proxy;
    if (ascii_starts_with_nocase(url, "https://")) {
      proxy = env("https_proxy", "HTTPS_PROXY");
    } else if (ascii_starts_with_nocase(url, "http://")) {
      proxy = env("http_proxy", "HTTP_PROXY");
    }
    if (!proxy) {
      proxy = env("all_proxy", "ALL_PROXY");
    }
    if (!proxy) {
      // An empty proxy turns libcurl's own reading of the environment off.
      curl_easy_setopt(curl, CURLOPT_PROXY, "");
      return std::nullopt;
    }
    if (ascii_starts_with_nocase(*proxy, "socks")) {
      return "a SOCKS proxy is not supported";
    }
    std::size_t scheme_end = proxy->find("://");
    if (scheme_end != std::string::npos && !ascii_starts_with_nocase(*proxy, "http://") &&
        !ascii_starts_with_nocase(*proxy, "https://")) {
      return "a proxy is http or https";
    }
    proxy_ = *proxy;
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy_.c_str());
    if (auto no_proxy = env("no_proxy", "NO_PROXY")) {
      no_proxy_ = *no_proxy;
      curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy_.c_str());
    }
    return std::nullopt;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<Call*>(self_ptr);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      // A new response: a redirect's target, or the final answer after "100 Continue".
      self->head_complete_ = false;
      self->location_seen_ = false;
      self->content_range_.clear();
      self->content_length_.reset();
      std::size_t space = line.find(' ');
      self->status_ =
          space == std::string_view::npos ? 0 : std::strtol(line.data() + space + 1, nullptr, 10);
    } else if (ascii_starts_with_nocase(line, "location:")) {
      self->location_seen_ = true;
    } else if (ascii_starts_with_nocase(line, "content-range:")) {
      std::string_view value = line.substr(14);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() &&
             (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
        value.remove_suffix(1);
      }
      self->content_range_ = std::string(value);
    } else if (ascii_starts_with_nocase(line, "content-length:")) {
      std::uint64_t length = 0;
      const char* first = line.data() + 15;
      while (first < line.data() + line.size() && (*first == ' ' || *first == '\t')) ++first;
      const auto [end, error] = std::from_chars(first, line.data() + line.size(), length);
      if (error == std::errc() && end != first) self->content_length_ = length;
    } else if (line == "\r\n" || line == "\n") {
      bool followed = self->request_.follow_redirects && self->status_ >= 300 &&
                      self->status_ < 400 && self->location_seen_;
      if (self->status_ >= 200 && !followed) {
        self->head_complete_ = true;
        if (self->request_.content_range != nullptr) {
          *self->request_.content_range = self->content_range_;
        }
        if (self->request_.content_length != nullptr) {
          *self->request_.content_length = self->content_length_;
        }
        if (self->request_.on_head && !self->request_.on_head(self->status_)) {
          self->stopped_ = true;
          return 0;
        }
      } else {
        // Another request follows; its wait starts when it has been sent.
        self->waiting_since_.reset();
      }
    }
    return size * count;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<Call*>(self_ptr);
    if (self->stopped_) {
      return 0;
    }
    if (self->request_.cancel != nullptr &&
        self->request_.cancel->load(std::memory_order_relaxed)) {
      self->cancelled_ = true;
      return 0;
    }
    if (!self->request_.sink(std::string_view(data, size * count))) {
      self->stopped_ = true;
      return 0;
    }
    return size * count;
  }

  static int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Call*>(self_ptr);
    if (self->head_complete_) {
      // A body that stalls between blocks still sees the flag here. Before the head the flag
      // waits: the file is opened by the head, so that a cancelled call leaves it as the
      // answer's status says (emptied after 200, untouched after 206).
      if (self->request_.cancel != nullptr &&
          self->request_.cancel->load(std::memory_order_relaxed)) {
        self->cancelled_ = true;
        return 1;
      }
      return 0;
    }
    if (!self->options_.head_timeout) {
      return 0;
    }
    if (!self->waiting_since_) {
      // The wait starts once the request has gone out on an established connection;
      // connecting has its own limit.
      long request_bytes = 0;
      curl_off_t sent_at = 0;
      bool sent =
          (curl_easy_getinfo(self->curl_, CURLINFO_REQUEST_SIZE, &request_bytes) == CURLE_OK &&
           request_bytes > 0) ||
          (curl_easy_getinfo(self->curl_, CURLINFO_PRETRANSFER_TIME_T, &sent_at) == CURLE_OK &&
           sent_at > 0);
      if (sent) {
        self->waiting_since_ = Clock::now();
      }
      return 0;
    }
    if (Clock::now() - *self->waiting_since_ > *self->options_.head_timeout) {
      self->head_timed_out_ = true;
      return 1;
    }
    return 0;
  }

  const AgentOptions& options_;
  Request request_;
  CURL* curl_ = nullptr;
  std::optional<Clock::time_point> waiting_since_;
  std::string proxy_;
  std::string no_proxy_;
  std::string content_range_;
  std::optional<std::uint64_t> content_length_;
  long status_ = 0;
  bool location_seen_ = false;
  bool head_complete_ = false;
  bool head_timed_out_ = false;
  bool stopped_ = false;
  bool cancelled_ = false;
};

// ---------------------------------------------------------------------------------------------
// Bodies
// ---------------------------------------------------------------------------------------------

// Reads a whole capped body; gives the client error text, or "too long", on failure.
struct TextRead {
  Outcome outcome;
  std::string body;
  bool too_long = false;
};

TextRead read_text(const AgentOptions& options, Request request) {
  TextRead read;
  request.sink = [&](std::string_view piece) {
    if (read.body.size() + piece.size() > kMaxReplyBytes) {
      read.too_long = true;
      return false;
    }
    read.body.append(piece);
    return true;
  };
  read.outcome = Call(options, std::move(request)).run();
  return read;
}

// The body as text by the content type's rule, or why not.
std::expected<std::string, std::string> body_text(const TextRead& read) {
  if (read.too_long) {
    return std::unexpected(fmt::format("the body is longer than {} bytes", kMaxReplyBytes));
  }
  bool text = ascii_starts_with_nocase(read.outcome.content_type, "text/");
  auto body = utf8::checked(read.body, text);
  if (!body) {
    return std::unexpected("the body is not UTF-8");
  }
  return std::move(*body);
}

// An account call: its reply can carry a credential, so it is read into a wiped buffer sized
// from Content-Length (within the reply limit, so that it never has to grow) and checked in
// place; and the call follows no redirect.
Transported<HttpReply> exchange(const AgentOptions& options, Request request) {
  qm_os::SecretText body;
  std::optional<std::uint64_t> length;
  bool too_long = false;
  request.follow_redirects = false;
  request.content_length = &length;
  request.on_head = [&](long) {
    if (length && *length <= kMaxReplyBytes) body.reserve(static_cast<std::size_t>(*length));
    return true;
  };
  request.sink = [&](std::string_view piece) {
    if (body.size() + piece.size() > kMaxReplyBytes) {
      too_long = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  const Outcome outcome = Call(options, std::move(request)).run();
  if (!outcome.head_complete || outcome.code != CURLE_OK || too_long) {
    return std::unexpected(TransportFailure{});
  }
  if (!outcome.redirect_url.empty()) {
    return std::unexpected(
        TransportFailure{.redirect_status = static_cast<std::uint16_t>(outcome.status),
                         .redirect_host = host_of(outcome.redirect_url)});
  }
  if (!utf8::valid(body.view())) {
    if (!ascii_starts_with_nocase(outcome.content_type, "text/")) {
      return std::unexpected(TransportFailure{});
    }
    qm_os::SecretText replaced;
    replaced.reserve(body.size() * 3);
    utf8::append_checked(body.view(), true, replaced);
    body = std::move(replaced);
  }
  return HttpReply{.status = static_cast<std::uint16_t>(outcome.status), .body = std::move(body)};
}

bool form_plain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("!()*-._~", c) != nullptr;
}

void form_append(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ') {
      out.push_back('+');
    } else if (c != 0 && form_plain(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

// The bearer line is built in a wiped buffer, never in a std::string.
void set_authorization(Request& request, std::string_view bearer) {
  request.authorization.append("Authorization: Bearer ");
  request.authorization.append(bearer);
  request.authorization.push_back('\0');
}

qm::Error client_error(std::string context, const Outcome& outcome) {
  return qm::Error(std::move(context), qm::Error(ServiceError::transport(outcome.error)));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Agents and the transport
// ---------------------------------------------------------------------------------------------

PostBody::Json::Json(const nlohmann::json& value) : text(compact_json(value)) {}

Agent::Agent(AgentOptions options)
    : options_(std::make_shared<const AgentOptions>(std::move(options))) {}

Transported<HttpReply> Agent::post(std::string_view url, const PostBody& body,
                                   std::optional<std::string_view> bearer) {
  Request request;
  request.url = url;
  if (bearer) {
    set_authorization(request, *bearer);
  }
  if (const auto* json = std::get_if<PostBody::Json>(&body.body)) {
    request.headers.emplace_back("Content-Type: application/json");
    request.post_body = json->text;
  } else if (const auto* form = std::get_if<PostBody::Form>(&body.body)) {
    request.headers.emplace_back("Content-Type: application/x-www-form-urlencoded");
    request.post_body = form_encode(form->pairs);
  } else if (const auto* prepared = std::get_if<PostBody::Prepared>(&body.body)) {
    request.headers.push_back(fmt::format("Content-Type: {}", prepared->content_type));
    request.post_view = prepared->bytes;
  } else {
    // Without this libcurl would label the empty body as a form.
    request.headers.emplace_back("Content-Type:");
    request.post_body = std::string();
  }
  // libcurl would otherwise hold a large body back waiting for "100 Continue".
  request.headers.emplace_back("Expect:");
  return exchange(*options_, std::move(request));
}

Transported<HttpReply> Agent::get(std::string_view url, std::string_view bearer) {
  Request request;
  request.url = url;
  set_authorization(request, bearer);
  request.headers.emplace_back("Cache-Control: no-cache");
  return exchange(*options_, std::move(request));
}

Agent agent() { return Agent(AgentOptions{}); }

std::string host_of(const std::string& url) {
  std::optional<std::string> out;
  if (CURLU* parts = curl_url()) {
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_set(parts, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parts, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr &&
        *host != '\0') {
      out = host;
      if (curl_url_get(parts, CURLUPART_PORT, &port, 0) == CURLUE_OK)
        *out += fmt::format(":{}", port);
    }
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(parts);
  }
  // The server's text itself never goes on: it may hold control characters, which the window
  // would draw as blanks and a terminal would act on, or run for kilobytes.
  if (!out) return std::string(kUnreadableAddress);
  std::string shown = qm::utf8::escape_controls(*out);
  if (shown.size() > kMaxShownHost) {
    std::size_t cut = kMaxShownHost;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    shown.resize(cut);
    shown += "\u2026";
  }
  return shown;
}

const char* redirect_protocols(std::string_view url) {
  return ascii_starts_with_nocase(url, "https://") ? "https" : "http,https";
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) {
      out.push_back('&');
    }
    form_append(out, pairs[i].first);
    out.push_back('=');
    form_append(out, pairs[i].second);
  }
  return out;
}

std::string compact_json(const nlohmann::json& value) {
  // nlohmann's objects are ordered maps of std::string: members come out in byte order.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---------------------------------------------------------------------------------------------
// Download operations
// ---------------------------------------------------------------------------------------------

std::optional<std::string> get_bytes(const Agent& agent, std::string_view url,
                                     std::size_t max_bytes) {
  std::string body;
  bool failed = false;
  Request request;
  request.url = url;
  request.headers.emplace_back("Cache-Control: no-cache");
  request.on_head = [](long status) { return status == 200; };
  request.sink = [&](std::string_view piece) {
    if (body.size() + piece.size() > max_bytes) {
      failed = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  Outcome outcome = Call(agent.options(), std::move(request)).run();
  if (failed || outcome.code != CURLE_OK || !outcome.head_complete || outcome.status != 200) {
    return std::nullopt;
  }
  return body;
}

qm::Result<std::string> fetch(const Agent& agent, std::string_view url) {
  Request request;
  request.url = url;
  request.headers.emplace_back("Cache-Control: no-cache");
  request.on_head = [](long status) { return status == 200; };
  TextRead read = read_text(agent.options(), std::move(request));
  if (!read.outcome.head_complete) {
    return std::unexpected(client_error(fmt::format("fetching {}", url), read.outcome));
  }
  if (read.outcome.status != 200) {
    return std::unexpected(qm::Error(ServiceError::http_status(
        std::string(url), static_cast<std::uint16_t>(read.outcome.status))));
  }
  if (read.outcome.code != CURLE_OK && !read.too_long) {
    return std::unexpected(client_error(fmt::format("reading {}", url), read.outcome));
  }
  auto body = body_text(read);
  if (!body) {
    return std::unexpected(qm::Error(fmt::format("reading {}", url),
                                     qm::Error(ServiceError::bad_reply({}, body.error()))));
  }
  return std::move(*body);
}

qm::Result<std::uint64_t> download_resumable(const Agent& agent, std::string_view url,
                                             const std::filesystem::path& path,
                                             const std::atomic<bool>& cancel,
                                             const std::function<void(std::uint64_t)>& progress) {
  return download_resumable(agent, url, path, cancel, progress, std::nullopt);
}

qm::Result<std::uint64_t> download_resumable(const Agent& agent, std::string_view url,
                                             const std::filesystem::path& path,
                                             const std::atomic<bool>& cancel,
                                             const std::function<void(std::uint64_t)>& progress,
                                             std::optional<std::uint64_t> max_bytes) {
  std::error_code ec;
  std::uint64_t have = std::filesystem::file_size(path, ec);
  if (ec) {
    have = 0;
  }

  std::optional<qm_os::File> file;
  std::optional<std::error_code> file_error;
  std::uint64_t written = 0;
  std::uint64_t start = 0;  // where this answer's bytes go in the file
  bool too_long = false;
  bool range_mismatch = false;
  std::string content_range;

  Request request;
  request.url = url;
  request.cancel = &cancel;
  request.content_range = &content_range;
  if (have > 0) {
    request.headers.push_back(fmt::format("Range: bytes={}-", have));
  }
  request.on_head = [&](long status) {
    qm_os::FileMode mode = qm_os::FileMode::Truncate;
    if (status == 200) {
      // The whole file came, whether or not a range was asked for.
      mode = qm_os::FileMode::Truncate;
      start = 0;
    } else if (status == 206 && have > 0) {
      // Appending a part that starts elsewhere would corrupt the file silently.
      if (!content_range.starts_with(fmt::format("bytes {}-", have))) {
        range_mismatch = true;
        return false;
      }
      mode = qm_os::FileMode::Append;
      start = have;
    } else {
      return false;
    }
    auto opened = qm_os::File::open(path, mode);
    if (!opened) {
      file_error = opened.error();
      return false;
    }
    file = std::move(*opened);
    return true;
  };
  request.sink = [&](std::string_view piece) {
    // A body longer than the file it should be is stopped at once, not stored.
    if (max_bytes && start + written + piece.size() > *max_bytes) {
      too_long = true;
      return false;
    }
    if (!file) {  // a body before any head that opened the file
      file_error = std::make_error_code(std::errc::bad_file_descriptor);
      return false;
    }
    if (auto failed = file->write(piece)) {
      file_error = failed;
      return false;
    }
    written += piece.size();
    if (progress) {
      progress(piece.size());
    }
    return true;
  };
  Outcome outcome = Call(agent.options(), std::move(request)).run();
  if (file) {
    if (auto failed = file->close(); failed && !file_error) {
      file_error = failed;
    }
  }

  if (outcome.cancelled) {
    return std::unexpected(qm::Error(ServiceError::cancelled()));
  }
  if (file_error) {
    return std::unexpected(files::system_error(*file_error));
  }
  if (too_long) {
    return std::unexpected(qm::Error(ServiceError::bad_reply(
        std::string(url), fmt::format("the body is longer than {} bytes", *max_bytes))));
  }
  if (range_mismatch) {
    return std::unexpected(qm::Error(ServiceError::bad_reply(
        std::string(url),
        fmt::format("the server answered a range from another byte ({}) than {}",
                    content_range.empty() ? std::string("none") : content_range, have))));
  }
  if (!outcome.head_complete) {
    return std::unexpected(client_error(fmt::format("fetching {}", url), outcome));
  }
  if (outcome.status == 416) {
    std::filesystem::remove(path, ec);
    if (ec) {
      return std::unexpected(files::system_error(ec));
    }
    return std::unexpected(qm::Error(ServiceError::bad_reply(
        std::string(url), "the partial download no longer fits; starting again")));
  }
  if (outcome.status != 200 && !(outcome.status == 206 && have > 0)) {
    return std::unexpected(qm::Error(
        ServiceError::http_status(std::string(url), static_cast<std::uint16_t>(outcome.status))));
  }
  if (outcome.code != CURLE_OK) {
    return std::unexpected(client_error(fmt::format("downloading {}", url), outcome));
  }
  return written;
}

}  // namespace qm_launcher::http

namespace qm_launcher::account {

http::Agent auth_agent() {
  return http::Agent(http::AgentOptions{
      .connect_timeout = std::nullopt,
      .head_timeout = std::nullopt,
      .call_timeout = std::chrono::seconds(20),
  });
}

}  // namespace qm_launcher::account
