// Replies of the identity service and the game server's account calls: any bytes, under any
// status, must give a value or a failure, never a fault. The token replies, read without a
// tree, must be read exactly as the record readers read them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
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
    return http::HttpReply{.status = status_, .body = qm_os::SecretText(body_)};
  }
  http::Transported<http::HttpReply> get(std::string_view, std::string_view) override {
    return http::HttpReply{.status = status_, .body = qm_os::SecretText(body_)};
  }

 private:
  std::uint16_t status_;
  std::string_view body_;
};

// The record readers' reading of a token reply: the fields in declared order, the first
// `optional` of them (the e-mail, at index 1) allowed to be null or absent.
struct Reference {
  std::string user, id_token, refresh_token, expires;
  std::optional<std::string> email;
};

std::optional<Reference> reference(std::string_view body, std::initializer_list<const char*> names,
                                   bool with_email) {
  namespace json = qm::json;
  auto tree = json::parse(body);
  if (!tree) return std::nullopt;
  std::vector<const char*> list(names);
  auto record = json::Record::open(
      *tree, "Tokens",
      with_email
          ? std::initializer_list<json::Record::Field>{list[0], list[1], list[2], list[3], list[4]}
          : std::initializer_list<json::Record::Field>{list[0], list[1], list[2], list[3]});
  if (!record) return std::nullopt;
  Reference r;
  const std::size_t shift = with_email ? 1 : 0;
  if (!record->read(list[0], r.user) || !record->read(list[1 + shift], r.id_token) ||
      !record->read(list[2 + shift], r.refresh_token) || !record->read(list[3 + shift], r.expires))
    return std::nullopt;
  if (with_email) {
    if (const json::Value* email = record->find(list[1])) {
      if (email->kind() == json::Kind::String) {
        r.email = email->text();
      } else if (email->kind() != json::Kind::Null) {
        return std::nullopt;
      }
    }
  }
  return r;
}

template <class Tokens>
void compare(const Tokens& got, const std::optional<Reference>& want, bool with_email) {
  if (got.has_value() != want.has_value()) std::abort();
  if (!got) return;
  if (got->user_id != want->user || got->id_token.view() != want->id_token ||
      got->refresh_token.view() != want->refresh_token ||
      got->expires_in != account::read_lifetime(want->expires) ||
      (with_email && got->email != want->email))
    std::abort();
}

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

  {
    auto transport = std::make_shared<Replay>(200, text);
    account::IdentityClient client{
        .api_key = "k", .agent = transport, .identity_base = "http://h", .token_base = "http://h"};
    compare(account::email_password_call(client, "signInWithPassword", "a@b.c", "p"),
            reference(text, {"localId", "email", "idToken", "refreshToken", "expiresIn"}, true),
            true);
    compare(account::refresh(client, "t"),
            reference(text, {"user_id", "id_token", "refresh_token", "expires_in"}, false), false);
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
