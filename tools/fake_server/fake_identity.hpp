#pragma once
// Stand-ins for the identity service (e-mail and password accounts, refresh tokens) and for
// the game server's account calls, installed as routes on a FakeServer's httplib server.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace qm_tools {

// "/v1/accounts:signInWithPassword", ":signUp", ":sendOobCode" and "/v1/token", each with the
// API key in the query "key", answering as the real service does for the cases the launcher
// relies on.
class FakeIdentity {
 public:
  FakeIdentity(httplib::Server& server, std::string api_key);

  // The REST base a client is pointed at: "{server base}/v1".
  static std::string base(const std::string& server_base) { return server_base + "/v1"; }

  // Returns the new account's user id.
  std::string add_user(const std::string& email, const std::string& password);
  void disable(const std::string& email);
  // A refresh token that the token service accepts for the account.
  std::string refresh_token_for(const std::string& email);
  void expire(const std::string& refresh_token);
  // The account an ID token this service issued belongs to (its user id).
  std::optional<std::string> user_of_id_token(std::string_view id_token) const;

  // Every call answers with this status and body until cleared.
  void answer_all_with(int status, std::string body);
  // Every call answers with this redirect status and Location until cleared.
  void redirect_all_to(int status, std::string location);
  void clear_answer();

  struct Request {
    std::string path;  // with the method, without the query
    std::string key;   // the query's "key"
    std::string content_type;
    std::string body;
  };
  std::vector<Request> requests() const;
  std::vector<std::string> reset_mails() const;

 private:
  struct User {
    std::string id;
    std::string email;
    std::string password;
    bool disabled = false;
  };
  void handle(const std::string& method, const httplib::Request& req, httplib::Response& res);
  std::string issue_tokens_json(const User& user, bool refresh_reply);

  mutable std::mutex lock_;
  std::string api_key_;
  std::map<std::string, User> users_;                  // by e-mail
  std::map<std::string, std::string> refresh_tokens_;  // token to e-mail
  std::set<std::string> expired_;
  std::map<std::string, std::string> id_tokens_;  // token to user id
  std::vector<Request> requests_;
  std::vector<std::string> reset_mails_;
  struct Forced {
    int status = 0;
    std::string body;
    std::string location;  // a redirect's target, or empty
  };
  std::optional<Forced> forced_;
  int next_id_ = 1;
};

// The game server's account calls: "/api/session/me", "/api/account" (GET and POST),
// "/api/account/terms", "/api/session/revoke" and "/api/access/redeem".
class FakeAccounts {
 public:
  // `user_of` names the account a bearer credential belongs to, or nothing (401).
  using UserOf = std::function<std::optional<std::string>(std::string_view bearer)>;
  FakeAccounts(httplib::Server& server, std::string terms_version, UserOf user_of);

  void set_access(const std::string& user, bool access);
  void set_record(const std::string& user, bool record, bool terms_current);
  void set_invite_required(bool required);
  // A code ("ABCD-EFGH") and the refusal reason it gets, or empty to accept it.
  void add_code(const std::string& code, const std::string& refusal);
  // The status and body that every call to `path` gets until cleared.
  void answer_with(const std::string& path, int status, std::string body);

  struct Request {
    std::string method;
    std::string path;
    std::string bearer;
    std::string body;
  };
  std::vector<Request> requests() const;

 private:
  struct Account {
    bool access = false;
    bool record = false;
    bool terms_current = false;
  };
  // Records the call; gives the user, or answers the call itself and gives nothing.
  std::optional<std::string> admit(const httplib::Request& req, httplib::Response& res);

  mutable std::mutex lock_;
  std::string terms_version_;
  UserOf user_of_;
  std::map<std::string, Account> accounts_;
  std::map<std::string, std::string> codes_;
  std::map<std::string, std::pair<int, std::string>> forced_;
  std::vector<Request> requests_;
  bool invite_required_ = false;
};

}  // namespace qm_tools
