#include <gtest/gtest.h>

#include <string>

#include "launcher/preview_state.hpp"

namespace qm_launcher {
namespace {

constexpr const char* kAllNames =
    "sign-in, invalid-credentials, missing-email, too-many-attempts, unreachable, email-exists, "
    "weak-password, reset-sent, google-waiting, google-timed-out, google-failed, offline, "
    "signed-out-locally, dev, dev-invalid, home, home-offline, update-offered, "
    "update-downloading, update-declined, update-failed, launcher-update, branch-live, "
    "branch-open, code-entry, code-rejected, code-accepted, terms-new, terms-stale, terms-error";

TEST(PreviewState, EveryNameParsesToItsOwnValueAndBack) {
  for (std::size_t i = 0; i < PreviewState::kCount; ++i) {
    auto state = PreviewState::parse(kPreviewStateNames[i]);
    ASSERT_TRUE(state.has_value()) << kPreviewStateNames[i];
    EXPECT_EQ(state->value(), i);
    EXPECT_EQ(state->name(), kPreviewStateNames[i]);
  }
  EXPECT_EQ(PreviewState::parse("terms-error")->value(), PreviewState::TermsError);
  EXPECT_EQ(PreviewState::parse("home")->value(), PreviewState::Home);
}

TEST(PreviewState, RefusalQuotesTheTextAndListsEveryName) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  Case cases[] = {{"Sign-In", "\"Sign-In\""},
                  {"sign_in", "\"sign_in\""},
                  {"", "\"\""},
                  {"sign-in ", "\"sign-in \""},
                  {"a\"b\\c\n\t\x01", "\"a\\\"b\\\\c\\n\\t\\u0001\""}};
  for (const Case& c : cases) {
    auto state = PreviewState::parse(c.text);
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error(), "unknown preview " + c.quoted + "; one of " + kAllNames);
  }
}

}  // namespace
}  // namespace qm_launcher
