#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include "launcher/paths.hpp"
#include "launcher/tests/test_support.hpp"

namespace qm_launcher::paths {
namespace {

// Results as one text: the value, or "error: " and the error's text.
template <class T>
std::string shown(const qm::Result<T>& r) {
  if (!r) {
    return "error: " + r.error().to_string();
  }
  if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return r->string();
  } else {
    return *r;
  }
}

class DataRoot : public testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    ::setenv("LOCALAPPDATA", "/data", 1);
  }
};

TEST_F(DataRoot, FoldersBelowTheDataHome) {
  EXPECT_EQ(shown(data_root()), "/data/CindralSpace");
  EXPECT_EQ(shown(branch_file()), "/data/CindralSpace/branch");
  EXPECT_EQ(shown(slot_install_dir("https://dev.example.com:8443/x/")),
            "/data/CindralSpace/dev.example.com_8443");
}

TEST_F(DataRoot, NoDataHomeIsTheFixedError) {
  ::unsetenv("LOCALAPPDATA");
  EXPECT_EQ(shown(data_root()), "error: LOCALAPPDATA is not set");
  EXPECT_EQ(shown(branch_file()), "error: LOCALAPPDATA is not set");
  // The data root's error comes before the slot's own.
  EXPECT_EQ(shown(slot_install_dir("no url")), "error: LOCALAPPDATA is not set");
}

struct FolderCase {
  const char* slot;
  const char* expected;
};

// Test names stay readable in the test list.
void PrintTo(const FolderCase& c, std::ostream* os) {
  *os << testing::PrintToString(std::string(c.slot));
}

class SlotFolderName : public testing::TestWithParam<FolderCase> {};

TEST_P(SlotFolderName, FollowsTheRules) {
  EXPECT_EQ(shown(slot_folder_name(GetParam().slot)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SlotFolderName,
    testing::Values(FolderCase{"http://127.0.0.1:8080", "127.0.0.1_8080"},
                    FolderCase{"https://play-dev.example.org/path/x", "play-dev.example.org"},
                    FolderCase{"https://b\xC3\xA4r.de", "b_r.de"},
                    FolderCase{"https://\xF0\x9F\x98\x80x", "_x"},
                    FolderCase{"ftp://user@host", "user_host"}, FolderCase{"://host", "host"},
                    FolderCase{"https:///path", "error: https:///path: no host"},
                    FolderCase{"https://", "error: https://: no host"},
                    // Would install into the data root itself or its parent.
                    FolderCase{"http://../", "error: http://../: no host"},
                    FolderCase{"http://.", "error: http://.: no host"},
                    FolderCase{"http://...", "error: http://...: no host"},
                    FolderCase{"http://.staging", "error: http://.staging: no host"},
                    FolderCase{"example.com", "error: example.com: not a URL"}),
    [](const auto& p) { return testing_support::case_name(p.index, p.param.slot); });

TEST(Sanitise, OneUnderscorePerCharacter) {
  EXPECT_EQ(sanitise("aZ09-._"), "aZ09-._");
  EXPECT_EQ(sanitise("a b:c/d\\e"), "a_b_c_d_e");
  EXPECT_EQ(sanitise("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), "___");
  EXPECT_EQ(sanitise("\xFF\xFE"), "__");
}

TEST(Slot, SplitsAtTheFirstSeparator) {
  auto slot = Slot::parse("HTTPS://h:1/a://b");
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(slot->scheme, "HTTPS");
  EXPECT_EQ(slot->rest, "h:1/a://b");
  EXPECT_EQ(slot->host(), "h:1");
  EXPECT_EQ(Slot::parse("x").error().to_string(), "x: not a URL");
}

TEST(UrlTemplates, TrimTheBaseAndFillTheTemplate) {
  auto urls = native_manifest_url("https://s.example///", "linux-x64");
  EXPECT_EQ(urls.slot, "https://s.example");
  EXPECT_EQ(urls.manifest, "https://s.example/download/native/linux-x64/manifest.json");
  EXPECT_EQ(urls.server, "https://s.example");
  EXPECT_EQ(launcher_manifest_url("http://h/", "windows-x64"),
            "http://h/download/launcher/windows-x64/manifest.json");
  EXPECT_EQ(desktop_auth_url("https://home//"), "https://home/play/desktop-auth.html");
  EXPECT_EQ(desktop_auth_url("no scheme"), "no scheme/play/desktop-auth.html");
}

struct WsCase {
  const char* slot;
  const char* expected;
};

// Test names stay readable in the test list.
void PrintTo(const WsCase& c, std::ostream* os) {
  *os << testing::PrintToString(std::string(c.slot));
}

class WebsocketUrl : public testing::TestWithParam<WsCase> {};

TEST_P(WebsocketUrl, MapsTheScheme) {
  EXPECT_EQ(shown(websocket_url(GetParam().slot)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WebsocketUrl,
    testing::Values(WsCase{"http://h:8080/a/b/", "ws://h:8080/ws"},
                    WsCase{"https://h", "wss://h/ws"}, WsCase{"https://h/", "wss://h/ws"},
                    WsCase{"HTTPS://h", "error: HTTPS://h: a slot is http or https, not HTTPS"},
                    WsCase{"ftp://h", "error: ftp://h: a slot is http or https, not ftp"},
                    WsCase{"h", "error: h: not a URL"}),
    [](const auto& p) { return testing_support::case_name(p.index, p.param.slot); });

TEST(HostLabel, TextAfterTheSchemeTrimmed) {
  EXPECT_EQ(host_label("https://play.example.com//"), "play.example.com");
  EXPECT_EQ(host_label("http://h:1/p/"), "h:1/p");
  EXPECT_EQ(host_label("plain.host/"), "plain.host");
}

struct ResolveCase {
  const char* base;
  const char* entry;
  const char* expected;
};

// Test names stay readable in the test list.
void PrintTo(const ResolveCase& c, std::ostream* os) {
  *os << testing::PrintToString(std::string(c.entry));
}

class ResolveUrl : public testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveUrl, JoinsAgainstTheManifest) {
  EXPECT_EQ(shown(resolve_url(GetParam().base, GetParam().entry)), GetParam().expected);
}

constexpr const char* kManifest = "https://s:1/download/native/linux-x64/manifest.json";

INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveUrl,
    testing::Values(ResolveCase{kManifest, "../objects/abc",
                                "https://s:1/download/native/objects/abc"},
                    ResolveCase{kManifest, "/objects/abc", "https://s:1/objects/abc"},
                    ResolveCase{kManifest, "x", "https://s:1/download/native/linux-x64/x"},
                    ResolveCase{kManifest, "./a/./b", "https://s:1/download/native/linux-x64/a/b"},
                    ResolveCase{kManifest, "../../../../../x", "https://s:1/x"},
                    ResolveCase{kManifest, "a//b", "https://s:1/download/native/linux-x64/a//b"},
                    ResolveCase{kManifest, "http://other/o", "http://other/o"},
                    ResolveCase{"not a url", "ftp://x", "ftp://x"},
                    ResolveCase{"https://h", "a", "https://h/a"},
                    ResolveCase{"https://h/dir/", "a", "https://h/dir/a"},
                    ResolveCase{"not a url", "a", "error: not a url: not a URL"}),
    [](const auto& p) { return testing_support::case_name(p.index, p.param.entry); });

}  // namespace
}  // namespace qm_launcher::paths
