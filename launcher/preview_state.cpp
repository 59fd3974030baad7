#include "launcher/preview_state.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/json/json.hpp"

namespace qm_launcher {

const std::array<std::string_view, PreviewState::kCount> kPreviewStateNames = {
    "sign-in",
    "invalid-credentials",
    "missing-email",
    "too-many-attempts",
    "unreachable",
    "email-exists",
    "weak-password",
    "reset-sent",
    "google-waiting",
    "google-timed-out",
    "google-failed",
    "offline",
    "signed-out-locally",
    "dev",
    "dev-invalid",
    "home",
    "home-offline",
    "update-offered",
    "update-downloading",
    "update-declined",
    "update-failed",
    "launcher-update",
    "branch-live",
    "branch-open",
    "code-entry",
    "code-rejected",
    "code-accepted",
    "terms-new",
    "terms-stale",
    "terms-error",
};

std::expected<PreviewState, std::string> PreviewState::parse(std::string_view text) {
  for (std::size_t i = 0; i < kPreviewStateNames.size(); ++i) {
    if (kPreviewStateNames[i] == text) {
      return PreviewState(static_cast<Value>(i));
    }
  }
  return std::unexpected(fmt::format("unknown preview {}; one of {}", qm::json::quote(text),
                                     fmt::join(kPreviewStateNames, ", ")));
}

std::string_view PreviewState::name() const { return kPreviewStateNames[value_]; }

}  // namespace qm_launcher
