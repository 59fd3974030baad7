#pragma once
// The branches the player can choose (Live and Dev), the remembered choice, access codes and
// their redeem against every locked branch.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/http.hpp"

namespace qm_launcher::branch {

struct BranchServer {
  std::string slot;             // the slot URL without trailing "/"
  std::string native_manifest;  // its native manifest for the platform
  std::string home;             // where its account calls and redeems go
};

struct Branch {
  std::optional<BranchServer> server;
  std::string key;
  std::string name;
};

enum class BranchStatus { Open = 0, Locked = 1, Unconfirmed = 2 };

enum class RedeemReply {
  Invalid = 0,
  UsedUp = 1,
  Expired = 2,
  Accepted = 3,
  TooManyCodes = 5,
  SignInExpired = 6,
  Unreachable = 7
};

enum class RefusalReason { Invalid = 0, UsedUp = 1, Expired = 2 };

struct RedeemOutcome {
  enum class Kind { Accepted, Rejected, TooManyCodes, SignInExpired, AllOpen, Unreachable };
  Kind kind = Kind::Unreachable;
  std::vector<std::size_t> accepted;              // Accepted: table indices, in table order
  RefusalReason reason = RefusalReason::Invalid;  // Rejected
  friend bool operator==(const RedeemOutcome&, const RedeemOutcome&) = default;
};

inline constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";

std::vector<Branch> table(std::string_view dev_slot, std::string_view platform);
// The home of the branch with this key, else of the first branch with a server.
std::optional<std::string> slot_for(std::span<const Branch> table, std::string_view key);

// The key in the remembered-branch file, "live" when there is none.
std::string remembered(const std::filesystem::path& file);
// Writes the key; a failure is only logged.
void remember(const std::filesystem::path& file, std::string_view key);

std::string code_symbols(std::string_view typed);
// "ABCD-EFGH", or nothing when the typed text is not 8 symbols of the alphabet.
std::optional<std::string> normalise_code(std::string_view typed);

RedeemReply post_redeem(http::HttpTransport& agent, std::string_view home, std::string_view bearer,
                        std::string_view code);
RedeemOutcome redeem(http::HttpTransport& agent, std::span<const Branch> table,
                     std::span<const BranchStatus> statuses, std::string_view bearer,
                     std::string_view typed);
std::string outcome_message(const RedeemOutcome& outcome, std::span<const Branch> table);

}  // namespace qm_launcher::branch
