#include "launcher/game_account.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "base/json/json.hpp"
#include "launcher/identity.hpp"

namespace qm_launcher::account {

namespace {

namespace json = qm::json;

std::string url_of(std::string_view home, std::string_view path) {
  return fmt::format("{}{}", home, path);
}

SetupError setup_error(std::string_view message, bool recheck) {
  return {std::string(message), recheck};
}

std::optional<bool> read_me(std::string_view body) {
  auto tree = json::parse(body);
  if (!tree) {
    return std::nullopt;
  }
  auto record = json::Record::open(*tree, "Me", {"access"}, {.positional = false});
  if (!record) {
    return std::nullopt;
  }
  bool access = false;
  if (!record->read("access", access)) {
    return std::nullopt;
  }
  return access;
}

std::optional<AccountStatus> read_wire(std::string_view body) {
  auto tree = json::parse(body);
  if (!tree) {
    return std::nullopt;
  }
  auto record = json::Record::open(*tree, "Wire",
                                   {"record", "termsCurrent", "termsVersion", "inviteRequired"},
                                   {.positional = false});
  if (!record) {
    return std::nullopt;
  }
  bool has_record = false;
  bool terms_current = false;
  AccountStatus status;
  if (!record->read("record", has_record) ||
      !record->read_optional("termsCurrent", terms_current) ||
      !record->read("termsVersion", status.terms_version) ||
      !record->read_optional("inviteRequired", status.invite_required)) {
    return std::nullopt;
  }
  status.state = !has_record     ? AccountState::NoRecord
                 : terms_current ? AccountState::Ready
                                 : AccountState::TermsChanged;
  return status;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::optional<std::string> refusal_reason(std::string_view body) {
  auto tree = json::parse(body);
  if (!tree) {
    return std::nullopt;
  }
  auto record = json::Record::open(*tree, "Refused", {"reason"}, {.positional = false});
  if (!record) {
    return std::nullopt;
  }
  std::string reason;
  if (!record->read("reason", reason)) {
    return std::nullopt;
  }
  return reason;
}

MeAnswer fetch_me(http::HttpTransport& agent, std::string_view home, std::string_view bearer) {
  auto reply = agent.get(url_of(home, "/api/session/me"), bearer);
  if (!reply || reply->status != 200) {
    return MeAnswer::NoAnswer;
  }
  auto access = read_me(reply->body.view());
  if (!access) {
    return MeAnswer::NoAnswer;
  }
  return *access ? MeAnswer::Granted : MeAnswer::Refused;
}

std::expected<AccountStatus, std::string> fetch_account(http::HttpTransport& agent,
                                                        std::string_view home,
                                                        std::string_view bearer) {
  static constexpr std::string_view kCouldNotAnswer =
      "The branch server couldn\u2019t answer for your account. Try again.";
  auto reply = agent.get(url_of(home, "/api/account"), bearer);
  if (!reply) {
    if (reply.error().redirect_status != 0) {
      log_redirect(reply.error());
      return std::unexpected(redirect_refusal(kGameServerName, reply.error().redirect_host));
    }
    return std::unexpected(std::string(kBranchUnreachable));
  }
  switch (reply->status) {
    case 200: {
      auto status = read_wire(reply->body.view());
      if (!status) {
        return std::unexpected(std::string(kCouldNotAnswer));
      }
      return std::move(*status);
    }
    case 401: return std::unexpected(std::string(kSignInRunOut));
    case 429: return std::unexpected(std::string("Too many tries. Wait a little, then try again."));
    default: return std::unexpected(std::string(kCouldNotAnswer));
  }
}

std::expected<void, SetupError> reply_message(const http::Transported<http::HttpReply>& reply,
                                              std::uint16_t expected_status) {
  static constexpr std::string_view kCouldNotSave =
      "The server couldn\u2019t save that. Please try again.";
  if (!reply) {
    if (reply.error().redirect_status != 0) {
      log_redirect(reply.error());
      return std::unexpected(
          setup_error(redirect_refusal(kGameServerName, reply.error().redirect_host), false));
    }
    return std::unexpected(setup_error(kBranchUnreachable, false));
  }
  if (reply->status == expected_status) {
    return {};
  }
  std::string reason = refusal_reason(reply->body.view()).value_or("");
  switch (reply->status) {
    case 401: return std::unexpected(setup_error(kSignInRunOut, false));
    case 403: {
      struct Row {
        std::string_view reason;
        std::string_view message;
        bool recheck;
      };
      static constexpr Row kRows[] = {
          {"terms-outdated", "The terms have changed. The new ones are shown below.", true},
          {"invite-invalid", "That access code isn\u2019t valid. Check it and try again.", false},
          {"invite-expired", "That access code has expired. Ask for a new one.", false},
          {"invite-exhausted", "That access code has been used up. Ask for a new one.", false},
          {"invalid-country", "The server didn\u2019t accept your region. Please try again.",
           false},
      };
      for (const Row& row : kRows) {
        if (row.reason == reason) {
          return std::unexpected(setup_error(row.message, row.recheck));
        }
      }
      return std::unexpected(setup_error(kCouldNotSave, false));
    }
    case 404:
      return std::unexpected(
          setup_error("Your account isn\u2019t set up yet. Checking it again.", true));
    case 409:
      return std::unexpected(
          setup_error("Your account was already set up. Checking it again.", true));
    case 429:
      return std::unexpected(setup_error("Too many tries. Wait a little, then try again.", false));
    default: return std::unexpected(setup_error(kCouldNotSave, false));
  }
}

std::expected<void, SetupError> set_up(http::HttpTransport& agent, std::string_view home,
                                       std::string_view bearer,
                                       const std::optional<std::string>& country,
                                       const std::optional<std::string>& invite_code,
                                       std::string_view terms_version) {
  nlohmann::json body = nlohmann::json::object();
  body["country"] = country ? nlohmann::json(*country) : nlohmann::json(nullptr);
  body["termsVersion"] = std::string(terms_version);
  if (invite_code) {
    body["inviteCode"] = *invite_code;
  }
  auto reply = agent.post(url_of(home, "/api/account"),
                          http::PostBody{http::PostBody::Json{std::move(body)}}, bearer);
  return reply_message(reply, 201);
}

std::expected<void, SetupError> accept_terms(http::HttpTransport& agent, std::string_view home,
                                             std::string_view bearer,
                                             std::string_view terms_version) {
  nlohmann::json body = {{"termsVersion", std::string(terms_version)}};
  auto reply = agent.post(url_of(home, "/api/account/terms"),
                          http::PostBody{http::PostBody::Json{std::move(body)}}, bearer);
  return reply_message(reply, 200);
}

std::optional<std::string> region_of_tag(std::string_view tag) {
  tag = tag.substr(0, tag.find_first_of("@."));
  std::size_t first = tag.find_first_of("-_");
  if (first == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view rest = tag.substr(first + 1);
  while (true) {
    std::size_t end = rest.find_first_of("-_");
    std::string_view subtag = rest.substr(0, end);
    if (subtag.size() == 2) {
      if (ascii_letter(subtag[0]) && ascii_letter(subtag[1])) {
        std::string region(subtag);
        for (char& c : region) {
          if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
          }
        }
        return region;
      }
    } else if (subtag.size() == 1) {
      return std::nullopt;
    }
    if (end == std::string_view::npos) {
      return std::nullopt;
    }
    rest = rest.substr(end + 1);
  }
}

std::optional<std::string> region_of_languages(std::span<const std::string> tags) {
  for (const std::string& tag : tags) {
    if (auto region = region_of_tag(tag)) {
      return region;
    }
  }
  return std::nullopt;
}

std::vector<std::string> preferred_ui_languages() {
  std::vector<std::string> tags;
  if (const char* language = std::getenv("LANGUAGE")) {
    std::string_view list(language);
    while (!list.empty()) {
      std::size_t colon = list.find(':');
      if (colon != 0) {
        tags.emplace_back(list.substr(0, colon));
      }
      if (colon == std::string_view::npos) {
        break;
      }
      list.remove_prefix(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      tags.emplace_back(value);
    }
  }
  return tags;
}

std::optional<std::string> region_from_locale() {
  return region_of_languages(preferred_ui_languages());
}

}  // namespace qm_launcher::account
