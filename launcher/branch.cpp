/*
 * Builds the Live and Dev branch table, maps a branch key to the host its account calls go to,
 * keeps the chosen key in a file, and redeems typed access codes. A code is normalised first, then
 * posted to every branch whose status is Locked. The per-branch replies are folded into one
 * outcome, which outcome_message turns into text for the player. An index means the same branch in
 * the table, in the statuses and in RedeemOutcome::accepted, so all three must share one order.
 */
#include "launcher/branch.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/log.hpp"
#include "launcher/game_account.hpp"
#include "launcher/paths.hpp"
#include "launcher/utf8.hpp"
#include "launcher/white_space.hpp"
#include "platform/os/replace.hpp"

namespace qm_launcher::branch {

namespace fs = std::filesystem;

std::vector<Branch> table(std::string_view dev_slot, std::string_view platform) {
  paths::NativeManifestUrls dev = paths::native_manifest_url(dev_slot, platform);
  std::vector<Branch> out;
  // Live has no server, so slot_for falls past it and redeem never posts to it.
  out.push_back(Branch{.server = std::nullopt, .key = "live", .name = "Live"});
  out.push_back(Branch{
      .server = BranchServer{.slot = dev.slot, .native_manifest = dev.manifest, .home = dev.server},
      .key = "dev",
      .name = "Dev"});
  return out;
}

// A key that names a serverless branch, or names nothing, falls through to the first branch with a
// server; with this table, "live" yields Dev's home.
std::optional<std::string> slot_for(std::span<const Branch> table, std::string_view key) {
  for (const Branch& branch : table) {
    if (branch.key == key) {
      if (branch.server) {
        return branch.server->home;
      }
      break;
    }
  }
  for (const Branch& branch : table) {
    if (branch.server) {
      return branch.server->home;
    }
  }
  return std::nullopt;
}

// Any open or read failure, invalid UTF-8 or blank content gives "live", so callers always get a
// key.
std::string remembered(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return "live";
  }
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) {
    return "live";
  }
  std::string text = content.str();
  if (!utf8::valid(text)) {
    return "live";
  }
  std::string_view key = text::trim(text);
  return key.empty() ? std::string("live") : std::string(key);
}

void remember(const fs::path& file, std::string_view key) {
  std::error_code ec;
  // The parent folder is created first; if that fails the write is skipped, and either failure is
  // only logged.
  fs::create_directories(file.parent_path(), ec);
  if (!ec) {
    ec = qm_os::replace_file_with(file, key);
  }
  if (ec) {
    QM_WARN("qm_launcher::branch", "couldn't remember the branch: " + ec.message());
  }
}

// Walks decoded code points: white space and '-' are dropped, ASCII a to z is upper-cased, and any
// other code point keeps its original bytes; for example, "ab cd-efgh" gives "ABCDEFGH".
std::string code_symbols(std::string_view typed) {
  std::string out;
  while (!typed.empty()) {
    text::Decoded d = text::decode_front(typed);
    std::string_view piece = typed.substr(0, d.length);
    typed.remove_prefix(d.length);
    if (text::is_white_space(d.code) || d.code == '-') {
      continue;
    }
    if (d.code >= 'a' && d.code <= 'z') {
      out.push_back(static_cast<char>(d.code - 'a' + 'A'));
    } else {
      out.append(piece);
    }
  }
  return out;
}

std::optional<std::string> normalise_code(std::string_view typed) {
  std::string symbols = code_symbols(typed);
  // The size is counted in bytes, so a non-ASCII symbol adds several bytes; any that still total 8
  // then fail the alphabet check.
  if (symbols.size() != 8) {
    return std::nullopt;
  }
  for (char c : symbols) {
    if (kCodeAlphabet.find(c) == std::string_view::npos) {
      return std::nullopt;
    }
  }
  return symbols.substr(0, 4) + "-" + symbols.substr(4);
}

RedeemReply post_redeem(http::HttpTransport& agent, std::string_view home, std::string_view bearer,
                        std::string_view code) {
  nlohmann::json body = {{"code", std::string(code)}};
  auto reply = agent.post(fmt::format("{}/api/access/redeem", home),
                          http::PostBody{http::PostBody::Json{std::move(body)}}, bearer);
  if (!reply) {
    return RedeemReply::Unreachable;
  }
  // Statuses not listed here count as Unreachable.
  switch (reply->status) {
    case 200: return RedeemReply::Accepted;
    case 401: return RedeemReply::SignInExpired;
    case 403: {
      auto reason = account::refusal_reason(reply->body.view());
      // A 403 whose body gives no refusal reason counts as Unreachable, while an unknown reason
      // counts as Invalid.
      if (!reason) {
        return RedeemReply::Unreachable;
      }
      if (*reason == "invite-exhausted") return RedeemReply::UsedUp;
      if (*reason == "invite-expired") return RedeemReply::Expired;
      return RedeemReply::Invalid;
    }
    case 429: return RedeemReply::TooManyCodes;
    default: return RedeemReply::Unreachable;
  }
}

RedeemOutcome redeem(http::HttpTransport& agent, std::span<const Branch> table,
                     std::span<const BranchStatus> statuses, std::string_view bearer,
                     std::string_view typed) {
  using Kind = RedeemOutcome::Kind;
  auto code = normalise_code(typed);
  if (!code) {
    return {.kind = Kind::Rejected, .accepted = {}, .reason = RefusalReason::Invalid};
  }
  // `statuses` may be shorter than `table`; a missing status is neither Locked nor Open, so it
  // keeps the result from being AllOpen.
  auto status_of = [&](std::size_t i) -> std::optional<BranchStatus> {
    return i < statuses.size() ? std::optional(statuses[i]) : std::nullopt;
  };
  std::vector<std::size_t> candidates;
  bool all_open = true;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (!table[i].server) {
      continue;
    }
    auto status = status_of(i);
    if (status == BranchStatus::Locked) {
      candidates.push_back(i);
    }
    if (status != BranchStatus::Open) {
      all_open = false;
    }
  }
  // With nothing Locked, the result is AllOpen only if every branch with a server is Open (also
  // when there are none); Unconfirmed or missing statuses give Unreachable.
  if (candidates.empty()) {
    return {.kind = all_open ? Kind::AllOpen : Kind::Unreachable,
            .accepted = {},
            .reason = RefusalReason::Invalid};
  }
  std::vector<RedeemReply> replies;
  // Every candidate is posted to in turn, with no early stop, so one code can open several
  // branches.
  for (std::size_t i : candidates) {
    replies.push_back(post_redeem(agent, table[i].server->home, bearer, *code));
  }
  RedeemOutcome outcome;
  for (std::size_t n = 0; n < candidates.size(); ++n) {
    if (replies[n] == RedeemReply::Accepted) {
      outcome.accepted.push_back(candidates[n]);
    }
  }
  // A single acceptance wins over errors from the other branches.
  if (!outcome.accepted.empty()) {
    outcome.kind = Kind::Accepted;
    return outcome;
  }
  auto any = [&](RedeemReply r) {
    return std::find(replies.begin(), replies.end(), r) != replies.end();
  };
  // Order of precedence: TooManyCodes, then the first refusal in candidate order, then
  // SignInExpired, and Unreachable last.
  if (any(RedeemReply::TooManyCodes)) {
    return {.kind = Kind::TooManyCodes, .accepted = {}, .reason = RefusalReason::Invalid};
  }
  for (RedeemReply r : replies) {
    if (r == RedeemReply::Invalid || r == RedeemReply::UsedUp || r == RedeemReply::Expired) {
      // The cast works because Invalid, UsedUp and Expired hold the values 0, 1 and 2 in both
      // enums.
      return {.kind = Kind::Rejected, .accepted = {}, .reason = static_cast<RefusalReason>(r)};
    }
  }
  if (any(RedeemReply::SignInExpired)) {
    return {.kind = Kind::SignInExpired, .accepted = {}, .reason = RefusalReason::Invalid};
  }
  return {.kind = Kind::Unreachable, .accepted = {}, .reason = RefusalReason::Invalid};
}

std::string outcome_message(const RedeemOutcome& outcome, std::span<const Branch> table) {
  using Kind = RedeemOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Accepted: {
      std::string names;
      // Out-of-range indices are skipped, and names are joined with " and "; accepted {1} with
      // this table gives "Code accepted. Dev is open to you."
      for (std::size_t i : outcome.accepted) {
        if (i >= table.size()) {
          continue;
        }
        if (!names.empty()) {
          names += " and ";
        }
        names += table[i].name;
      }
      return fmt::format("Code accepted. {} is open to you.", names);
    }
    case Kind::Rejected:
      switch (outcome.reason) {
        case RefusalReason::Invalid:
          return "That access code isn\u2019t valid. Check it and try again.";
        case RefusalReason::UsedUp: return "That access code has been used up. Ask for a new one.";
        case RefusalReason::Expired: return "That access code has expired. Ask for a new one.";
      }
      // A reason outside the three cases falls through to the connection message below.
      break;
    case Kind::TooManyCodes: return "Too many codes tried. Wait an hour, then try again.";
    case Kind::SignInExpired: return "Your sign-in has run out. Sign out, then sign in again.";
    case Kind::AllOpen: return "Every branch is already open to you.";
    case Kind::Unreachable: break;
  }
  // Reached for Unreachable and for a Rejected outcome with an unlisted reason.
  return "Couldn\u2019t reach the branch servers. Check your connection and try again.";
}

}  // namespace qm_launcher::branch
