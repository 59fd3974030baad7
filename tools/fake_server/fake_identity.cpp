/*
 * In-process HTTP fakes for tests, both registered on a shared httplib::Server by their
 * constructors. FakeIdentity serves accounts:* and token routes shaped like an identity-toolkit
 * REST API: sign-up, password sign-in, reset mail and refresh-token exchange. It hands out id and
 * refresh tokens from one counter. FakeAccounts serves session, account, terms and invite routes.
 * It admits a request only when its bearer resolves to a user through the UserOf callback;
 * FakeIdentity::user_of_id_token maps the id tokens it issued back to user ids. Each fake records
 * every request under its own mutex and can be forced to send a canned reply.
 */
#include "tools/fake_server/fake_identity.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace qm_tools {

namespace {

using nlohmann::json;

// Takes 8 bits per byte and emits 6 at a time from the top. Any leftover bits are zero-filled on
// the right, and no '=' padding is added. For example "M" (01001101) gives 010011 = 'T', then 01
// shifted to 010000 = 'Q', so "TQ". High bits lost when bits overflows were already emitted. Empty
// input gives an empty string.
std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : bytes) {
    bits = (bits << 8) | static_cast<unsigned char>(c);
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(kAlphabet[(bits >> count) & 0x3F]);
    }
  }
  if (count > 0) {
    out.push_back(kAlphabet[(bits << (6 - count)) & 0x3F]);
  }
  return out;
}

// Every refusal is status 400, with an error object holding code 400, the message and an empty
// errors array.
void error_reply(httplib::Response& res, const std::string& message) {
  res.status = 400;
  json body = {{"error", {{"code", 400}, {"message", message}, {"errors", json::array()}}}};
  res.set_content(body.dump(), "application/json");
}

// Needs the exact, case-sensitive prefix "Bearer ". Otherwise it returns an empty string, which
// admit treats as unauthenticated.
std::string bearer_of(const httplib::Request& req) {
  std::string header = req.get_header_value("Authorization");
  return header.starts_with("Bearer ") ? header.substr(7) : std::string();
}

}  // namespace

// ---- FakeIdentity ---------------------------------------------------------------------------

FakeIdentity::FakeIdentity(httplib::Server& server, std::string api_key)
    : api_key_(std::move(api_key)) {
  // The capture is the word after "accounts:", so /v1/accounts:signUp reaches handle as "signUp".
  // The token route is passed as "token", and handle rebuilds the path from that name.
  server.Post(R"(/v1/accounts:(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
    handle(req.matches[1], req, res);
  });
  server.Post("/v1/token", [this](const httplib::Request& req, httplib::Response& res) {
    handle("token", req, res);
  });
}

// Ids come from the same counter as tokens, so they are unique but not consecutive. Users are
// keyed by email, so adding an existing email replaces that user with a new id.
std::string FakeIdentity::add_user(const std::string& email, const std::string& password) {
  std::lock_guard guard(lock_);
  User user{.id = "user" + std::to_string(next_id_++),
            .email = email,
            .password = password,
            .disabled = false};
  users_[email] = user;
  return user.id;
}

void FakeIdentity::disable(const std::string& email) {
  std::lock_guard guard(lock_);
  // at() throws std::out_of_range for an unknown email.
  users_.at(email).disabled = true;
}

std::string FakeIdentity::refresh_token_for(const std::string& email) {
  std::lock_guard guard(lock_);
  // Mints a refresh token without any sign-in, shaped "rt-<n>-<user id>".
  std::string token = "rt-" + std::to_string(next_id_++) + "-" + users_.at(email).id;
  refresh_tokens_[token] = email;
  return token;
}

// The token stays known, so refreshing it gives TOKEN_EXPIRED. A token never issued still gives
// INVALID_REFRESH_TOKEN, because that check comes first.
void FakeIdentity::expire(const std::string& refresh_token) {
  std::lock_guard guard(lock_);
  expired_.insert(refresh_token);
}

std::optional<std::string> FakeIdentity::user_of_id_token(std::string_view id_token) const {
  std::lock_guard guard(lock_);
  auto it = id_tokens_.find(std::string(id_token));
  if (it == id_tokens_.end()) {
    return std::nullopt;
  }
  return it->second;
}

// Overrides every route until clear_answer, but handle still records each request before replying.
// An empty location means no Location header.
void FakeIdentity::answer_all_with(int status, std::string body) {
  std::lock_guard guard(lock_);
  forced_ = Forced{.status = status, .body = std::move(body), .location = {}};
}

void FakeIdentity::redirect_all_to(int status, std::string location) {
  std::lock_guard guard(lock_);
  forced_ = Forced{.status = status, .body = "moved", .location = std::move(location)};
}

void FakeIdentity::clear_answer() {
  std::lock_guard guard(lock_);
  forced_.reset();
}

// Returns a copy taken under the lock, so a test can read it while the server thread keeps
// appending.
std::vector<FakeIdentity::Request> FakeIdentity::requests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

std::vector<std::string> FakeIdentity::reset_mails() const {
  std::lock_guard guard(lock_);
  return reset_mails_;
}

// Caller must hold lock_, since this mutates the token maps and the counter, drawing two values
// from it. The id token is a base64url header, a base64url JSON payload of email and user_id, and
// a plain "sig<n>" part. refresh_reply picks the token endpoint's snake_case shape, with
// access_token equal to id_token. Otherwise it uses the camelCase sign-in shape.
std::string FakeIdentity::issue_tokens_json(const User& user, bool refresh_reply) {
  std::string refresh = "rt-" + std::to_string(next_id_++) + "-" + user.id;
  refresh_tokens_[refresh] = user.email;
  std::string id_token = base64url(R"({"alg":"RS256","typ":"JWT"})") + "." +
                         base64url(json{{"email", user.email}, {"user_id", user.id}}.dump()) +
                         ".sig" + std::to_string(next_id_++);
  id_tokens_[id_token] = user.id;
  json body;
  if (refresh_reply) {
    body = {{"access_token", id_token}, {"expires_in", "3600"}, {"token_type", "Bearer"},
            {"refresh_token", refresh}, {"id_token", id_token}, {"user_id", user.id},
            {"project_id", "123"}};
  } else {
    body = {{"kind", "identitytoolkit#VerifyPasswordResponse"},
            {"localId", user.id},
            {"email", user.email},
            {"idToken", id_token},
            {"refreshToken", refresh},
            {"expiresIn", "3600"}};
  }
  return body.dump();
}

void FakeIdentity::handle(const std::string& method, const httplib::Request& req,
                          httplib::Response& res) {
  // The whole handler runs under the lock. The request is recorded first, so forced, rejected and
  // unknown requests all appear in requests().
  std::lock_guard guard(lock_);
  std::string path = method == "token" ? "/v1/token" : "/v1/accounts:" + method;
  std::string key = req.get_param_value("key");
  requests_.push_back({path, key, req.get_header_value("Content-Type"), req.body});
  if (forced_) {
    res.status = forced_->status;
    if (!forced_->location.empty()) res.set_header("Location", forced_->location);
    res.set_content(forced_->body, "application/json");
    return;
  }
  if (key != api_key_) {
    error_reply(res, "API_KEY_INVALID");
    return;
  }
  if (method == "token") {
    httplib::Params form;
    // The token endpoint's body is form-encoded, not JSON. A missing field reads as an empty
    // string.
    httplib::detail::parse_query_text(req.body, form);
    auto field = [&](const char* name) {
      auto it = form.find(name);
      return it == form.end() ? std::string() : it->second;
    };
    // Checks run in order: grant type, known token, expired, then disabled user.
    if (field("grant_type") != "refresh_token") {
      error_reply(res, "INVALID_GRANT_TYPE");
      return;
    }
    std::string token = field("refresh_token");
    auto it = refresh_tokens_.find(token);
    if (it == refresh_tokens_.end()) {
      error_reply(res, "INVALID_REFRESH_TOKEN");
      return;
    }
    if (expired_.contains(token)) {
      error_reply(res, "TOKEN_EXPIRED");
      return;
    }
    // Refresh tokens map to emails, so a token follows whatever user currently holds that email.
    const User& user = users_.at(it->second);
    if (user.disabled) {
      error_reply(res, "USER_DISABLED");
      return;
    }
    res.set_content(issue_tokens_json(user, true), "application/json");
    return;
  }
  // With exceptions disabled, bad JSON parses to a discarded value. That is not an object, so it
  // is answered with INVALID_JSON_PAYLOAD.
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object()) {
    error_reply(res, "INVALID_JSON_PAYLOAD");
    return;
  }
  std::string email = body.value("email", "");
  // The reply echoes the email whether or not it is known. Only known users are added to
  // reset_mails_.
  if (method == "sendOobCode") {
    if (email.empty()) {
      error_reply(res, "MISSING_EMAIL");
      return;
    }
    if (body.value("requestType", "") != "PASSWORD_RESET") {
      error_reply(res, "INVALID_REQ_TYPE");
      return;
    }
    if (users_.contains(email)) {
      reset_mails_.push_back(email);
    }
    res.set_content(json{{"email", email}}.dump(), "application/json");
    return;
  }
  // Email and password are checked before the method name. So an unknown method with an empty
  // email gets MISSING_EMAIL rather than 404.
  std::string password = body.value("password", "");
  if (email.empty()) {
    error_reply(res, "MISSING_EMAIL");
    return;
  }
  if (password.empty()) {
    error_reply(res, "MISSING_PASSWORD");
    return;
  }
  if (method == "signUp") {
    if (email.find('@') == std::string::npos) {
      error_reply(res, "INVALID_EMAIL");
      return;
    }
    if (users_.contains(email)) {
      error_reply(res, "EMAIL_EXISTS");
      return;
    }
    // Signup checks run in order: an '@' present, email not taken, then a password of at least 6
    // characters.
    if (password.size() < 6) {
      error_reply(res, "WEAK_PASSWORD : Password should be at least 6 characters");
      return;
    }
    User user{.id = "user" + std::to_string(next_id_++),
              .email = email,
              .password = password,
              .disabled = false};
    users_[email] = user;
    res.set_content(issue_tokens_json(user, false), "application/json");
    return;
  }
  if (method != "signInWithPassword") {
    // Any other method gets 404 with no body.
    res.status = 404;
    return;
  }
  auto it = users_.find(email);
  // An unknown email and a wrong password give the same message.
  if (it == users_.end() || it->second.password != password) {
    error_reply(res, "INVALID_LOGIN_CREDENTIALS");
    return;
  }
  if (it->second.disabled) {
    error_reply(res, "USER_DISABLED : The user account has been disabled by an administrator.");
    return;
  }
  res.set_content(issue_tokens_json(it->second, false), "application/json");
}

// ---- FakeAccounts ---------------------------------------------------------------------------

FakeAccounts::FakeAccounts(httplib::Server& server, std::string terms_version, UserOf user_of)
    : terms_version_(std::move(terms_version)), user_of_(std::move(user_of)) {
  // accounts_[*user] creates a default account for a user seen for the first time.
  server.Get("/api/session/me", [this](const httplib::Request& req, httplib::Response& res) {
    auto user = admit(req, res);
    if (!user) return;
    std::lock_guard guard(lock_);
    res.set_content(json{{"access", accounts_[*user].access}}.dump(), "application/json");
  });
  server.Get("/api/account", [this](const httplib::Request& req, httplib::Response& res) {
    auto user = admit(req, res);
    if (!user) return;
    std::lock_guard guard(lock_);
    const Account& a = accounts_[*user];
    res.set_content(json{{"record", a.record},
                         {"termsCurrent", a.terms_current},
                         {"termsVersion", terms_version_},
                         {"inviteRequired", invite_required_}}
                        .dump(),
                    "application/json");
  });
  // A refusal is 403 with the reason as JSON.
  auto refuse = [](httplib::Response& res, const char* reason) {
    res.status = 403;
    res.set_content(json{{"reason", reason}}.dump(), "application/json");
  };
  // An existing record gets 409 before the body is read. Next the terms version must match, then
  // an invite code if one is required. A code mapped to a non-empty refusal is refused with that
  // text. On success it sets both flags and returns 201 with no body.
  server.Post("/api/account", [this, refuse](const httplib::Request& req, httplib::Response& res) {
    auto user = admit(req, res);
    if (!user) return;
    std::lock_guard guard(lock_);
    json body = json::parse(req.body, nullptr, false);
    Account& a = accounts_[*user];
    if (a.record) {
      res.status = 409;
      return;
    }
    if (!body.is_object() || body.value("termsVersion", "") != terms_version_) {
      return refuse(res, "terms-outdated");
    }
    if (invite_required_) {
      auto code = body.find("inviteCode");
      if (code == body.end() || !code->is_string() || !codes_.contains(code->get<std::string>())) {
        return refuse(res, "invite-invalid");
      }
      const std::string& refusal = codes_[code->get<std::string>()];
      if (!refusal.empty()) {
        return refuse(res, refusal.c_str());
      }
    }
    a.record = true;
    a.terms_current = true;
    res.status = 201;
  });
  server.Post("/api/account/terms",
              [this, refuse](const httplib::Request& req, httplib::Response& res) {
                auto user = admit(req, res);
                if (!user) return;
                std::lock_guard guard(lock_);
                json body = json::parse(req.body, nullptr, false);
                Account& a = accounts_[*user];
                // Terms can only be accepted once the account record exists.
                if (!a.record) {
                  res.status = 404;
                  return;
                }
                if (!body.is_object() || body.value("termsVersion", "") != terms_version_) {
                  return refuse(res, "terms-outdated");
                }
                a.terms_current = true;
                res.status = 200;
                res.set_content("{}", "application/json");
              });
  server.Post("/api/session/revoke", [this](const httplib::Request& req, httplib::Response& res) {
    // Only admits the request, then returns 204 without changing any state.
    if (!admit(req, res)) return;
    res.status = 204;
  });
  server.Post("/api/access/redeem",
              [this, refuse](const httplib::Request& req, httplib::Response& res) {
                auto user = admit(req, res);
                if (!user) return;
                std::lock_guard guard(lock_);
                json body = json::parse(req.body, nullptr, false);
                // Redeeming checks the code table whether or not invites are required. Success
                // grants access only.
                std::string code = body.is_object() ? body.value("code", "") : "";
                auto it = codes_.find(code);
                if (it == codes_.end()) {
                  return refuse(res, "invite-invalid");
                }
                if (!it->second.empty()) {
                  return refuse(res, it->second.c_str());
                }
                accounts_[*user].access = true;
                res.set_content("{}", "application/json");
              });
}

// Records the request and checks for a forced reply by exact path before any authentication, so
// forced routes answer even without a bearer. The lock is released before user_of_ runs. An empty
// bearer or an unknown user gets 401 with no body.
std::optional<std::string> FakeAccounts::admit(const httplib::Request& req,
                                               httplib::Response& res) {
  std::string bearer = bearer_of(req);
  {
    std::lock_guard guard(lock_);
    requests_.push_back({req.method, req.path, bearer, req.body});
    if (auto it = forced_.find(req.path); it != forced_.end()) {
      res.status = it->second.first;
      res.set_content(it->second.second, "application/json");
      return std::nullopt;
    }
  }
  auto user = bearer.empty() ? std::nullopt : user_of_(bearer);
  if (!user) {
    res.status = 401;
    return std::nullopt;
  }
  return user;
}

void FakeAccounts::set_access(const std::string& user, bool access) {
  std::lock_guard guard(lock_);
  accounts_[user].access = access;
}

// Writing either field creates the account if it is absent.
void FakeAccounts::set_record(const std::string& user, bool record, bool terms_current) {
  std::lock_guard guard(lock_);
  accounts_[user].record = record;
  accounts_[user].terms_current = terms_current;
}

void FakeAccounts::set_invite_required(bool required) {
  std::lock_guard guard(lock_);
  invite_required_ = required;
}

// An empty refusal means the code is accepted. Any other text is sent back as the 403 reason.
void FakeAccounts::add_code(const std::string& code, const std::string& refusal) {
  std::lock_guard guard(lock_);
  codes_[code] = refusal;
}

void FakeAccounts::answer_with(const std::string& path, int status, std::string body) {
  std::lock_guard guard(lock_);
  // Applies to every later request on exactly this path, replacing any earlier answer for it.
  forced_[path] = {status, std::move(body)};
}

std::vector<FakeAccounts::Request> FakeAccounts::requests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

}  // namespace qm_tools
