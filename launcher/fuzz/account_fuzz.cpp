// Replies of the identity service and the game server's account calls: any bytes, under any
// status, must give a value or a failure, never a fault.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "launcher/branch.hpp"
#include "launcher/game_account.hpp"
#include "launcher/identity.hpp"
#include "launcher/white_space.hpp"

namespace {

using namespace qm_launcher;

// Answers every call with the fuzz input under the given status.
class Replay : public http::HttpTransport {
 public:
  Replay(std::uint16_t status, std::string_view body) : status_(status), body_(body) {}
  http::Transported<http::HttpReply> post(std::string_view, const http::PostBody&,
                                          std::optional<std::string_view>) override {
    return http::HttpReply{.status = status_, .body = std::string(body_)};
  }
  http::Transported<http::HttpReply> get(std::string_view, std::string_view) override {
    return http::HttpReply{.status = status_, .body = std::string(body_)};
  }

 private:
  std::uint16_t status_;
  std::string_view body_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)account::error_code(text);
  (void)account::email_claim(text);
  (void)account::read_lifetime(text);
  (void)account::region_of_tag(text);
  (void)account::refusal_reason(text);
  (void)text::trim(text);
  if (auto code = branch::normalise_code(text); code && code->size() != 9) {
    std::abort();
  }

  for (std::uint16_t status : {200, 201, 400, 403}) {
    auto transport = std::make_shared<Replay>(status, text);
    account::IdentityClient client{
        .api_key = "k", .agent = transport, .identity_base = "http://h", .token_base = "http://h"};
    (void)account::email_password_call(client, "signInWithPassword", "a@b.c", "p");
    (void)account::refresh(client, "t");
    (void)account::fetch_me(*transport, "http://h", "b");
    (void)account::fetch_account(*transport, "http://h", "b");
    (void)account::accept_terms(*transport, "http://h", "b", "v");
    (void)branch::post_redeem(*transport, "http://h", "b", "ABCD-EFGH");
  }
  return 0;
}
