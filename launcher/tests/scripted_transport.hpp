/*
 * Scripted replies are keyed by the exact URL string. Both `post` and `get` append a `Call` before
 * looking up the reply, so a test can check what was sent as well as what came back. A URL with no
 * scripted reply becomes a `TransportFailure`, not a status.
 */
#pragma once
// A transport that answers from a table by URL and records every call, for tests of the
// reply rules without a server.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "launcher/http.hpp"

namespace qm_launcher::testing_support {

class ScriptedTransport : public http::HttpTransport {
 public:
  struct Call {
    std::string method;
    std::string url;
    std::string body;
    std::optional<std::string> bearer;
  };

  // Unscripted URLs get no reply at all.
  void answer(const std::string& url, std::uint16_t status, std::string body = {}) {
    // Scripting the same URL again replaces the earlier reply.
    replies_[url] = {status, std::move(body)};
  }

  http::Transported<http::HttpReply> post(std::string_view url, const http::PostBody& body,
                                          std::optional<std::string_view> bearer) override {
    // The body is flattened to text whatever its kind: form pairs go through `form_encode`, so
    // tests see the encoded form. If no alternative matches, the text stays empty.
    std::string text;
    if (const auto* json = std::get_if<http::PostBody::Json>(&body.body)) {
      text = json->text;
    } else if (const auto* form = std::get_if<http::PostBody::Form>(&body.body)) {
      text = http::form_encode(form->pairs);
    } else if (const auto* prepared = std::get_if<http::PostBody::Prepared>(&body.body)) {
      text = std::string(prepared->bytes);
    }
    calls.push_back({"POST", std::string(url), text,
                     bearer ? std::optional<std::string>(*bearer) : std::nullopt});
    return reply(url);
  }
  http::Transported<http::HttpReply> get(std::string_view url, std::string_view bearer) override {
    // GET always records a bearer, even an empty one, while POST records `nullopt` when none is
    // passed.
    calls.push_back({"GET", std::string(url), {}, std::string(bearer)});
    return reply(url);
  }

  std::vector<Call> calls;

 private:
  // The lookup needs an exact match, query string included.
  http::Transported<http::HttpReply> reply(std::string_view url) {
    auto it = replies_.find(std::string(url));
    if (it == replies_.end()) {
      return std::unexpected(http::TransportFailure{});
    }
    // Any scripted status is a reply, so a 500 reaches the caller as a status and not as a
    // transport failure.
    return http::HttpReply{.status = it->second.first,
                           .body = qm_os::SecretText(it->second.second)};
  }
  std::map<std::string, std::pair<std::uint16_t, std::string>> replies_;
};

}  // namespace qm_launcher::testing_support
