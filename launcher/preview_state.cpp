#include "launcher/preview_state.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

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

namespace {

// The text in double quotes with quotes, backslashes and control characters escaped, so an
// odd argument shows exactly what was typed.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::expected<PreviewState, std::string> PreviewState::parse(std::string_view text) {
  for (std::size_t i = 0; i < kPreviewStateNames.size(); ++i) {
    if (kPreviewStateNames[i] == text) {
      return PreviewState(static_cast<Value>(i));
    }
  }
  return std::unexpected(fmt::format("unknown preview {}; one of {}", quoted(text),
                                     fmt::join(kPreviewStateNames, ", ")));
}

std::string_view PreviewState::name() const { return kPreviewStateNames[value_]; }

}  // namespace qm_launcher
