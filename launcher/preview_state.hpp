#pragma once
// The names of the launcher window's fixed screen states that `--preview` shows.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qm_launcher {

class PreviewState {
 public:
  // The order is the order of the names table and of the list in the parse error.
  enum Value : std::uint8_t {
    SignIn,
    InvalidCredentials,
    MissingEmail,
    TooManyAttempts,
    Unreachable,
    EmailExists,
    WeakPassword,
    ResetSent,
    GoogleWaiting,
    GoogleTimedOut,
    GoogleFailed,
    Offline,
    SignedOutLocally,
    Dev,
    DevInvalid,
    Home,
    HomeOffline,
    UpdateOffered,
    UpdateDownloading,
    UpdateDeclined,
    UpdateFailed,
    LauncherUpdate,
    BranchLive,
    BranchOpen,
    CodeEntry,
    CodeRejected,
    CodeAccepted,
    TermsNew,
    TermsStale,
    TermsError,
  };
  static constexpr std::size_t kCount = 30;

  constexpr PreviewState(Value value) : value_(value) {}  // NOLINT: a value names a state

  // The state whose name equals `text` exactly, or "unknown preview {}; one of {}".
  static std::expected<PreviewState, std::string> parse(std::string_view text);

  std::string_view name() const;
  constexpr Value value() const { return value_; }
  friend constexpr bool operator==(PreviewState, PreviewState) = default;

 private:
  Value value_;
};

// Every name in state order (a string_view keeps each name's byte length beside it).
extern const std::array<std::string_view, PreviewState::kCount> kPreviewStateNames;

}  // namespace qm_launcher
