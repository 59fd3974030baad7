#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/command_line.hpp"

namespace qm_launcher {
namespace {

// The usage text as golden/usage.txt gives it, the build's two servers put in for their
// markers. The file's own final line end is not part of the text.
std::string expected_usage() {
  std::ifstream in(QM_LAUNCHER_GOLDEN_DIR "/usage.txt", std::ios::binary);
  EXPECT_TRUE(in) << "golden/usage.txt is missing";
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.ends_with('\n')) text.pop_back();
  const auto put = [&](std::string_view marker, std::string_view value) {
    const auto at = text.find(marker);
    ASSERT_NE(at, std::string::npos) << marker;
    text.replace(at, marker.size(), value);
  };
  put("@DEV_SERVER@", kDevServer);
  put("@PRODUCTION_SERVER@", kProductionServer);
  return text;
}

class CommandLine : public testing::Test {
 protected:
  void SetUp() override { ::setenv("LOCALAPPDATA", "/data", 1); }

  static LaunchOptions parsed(std::vector<std::string> args) {
    auto r = parse_options(args);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    if (!r || !std::holds_alternative<LaunchOptions>(*r)) {
      ADD_FAILURE() << "no options";
      return {};
    }
    return std::get<LaunchOptions>(*r);
  }
  static std::string refused(std::vector<std::string> args) {
    auto r = parse_options(args);
    EXPECT_FALSE(r.has_value());
    return r ? std::string() : r.error().to_string();
  }
};

TEST_F(CommandLine, UsageTextIsExact) {
  EXPECT_EQ(usage(), expected_usage());
  EXPECT_FALSE(usage().ends_with('\n'));
}

TEST_F(CommandLine, DefaultsWithoutArguments) {
  LaunchOptions o = parsed({});
  EXPECT_EQ(o.slot, kDevServer);
  EXPECT_EQ(o.install_dir, std::filesystem::path("/data/CindralSpace") / "dev.cindral.invalid");
  EXPECT_TRUE(o.client_args.empty());
  EXPECT_EQ(o.home, "");
  EXPECT_EQ(o.api_key, std::string(kDefaultApiKey));
  EXPECT_EQ(o.project, "cindral-space");
  EXPECT_FALSE(o.capture_images);
  EXPECT_FALSE(o.headless);
  EXPECT_TRUE(o.launch);
  EXPECT_TRUE(o.self_update);
  EXPECT_FALSE(o.dev_auth);
  EXPECT_FALSE(o.preview);
}

TEST_F(CommandLine, EveryOptionSetsItsField) {
  LaunchOptions o =
      parsed({"--slot", "http://h:1///", "--home", "https://home/", "--api-key", "k", "--project",
              "p", "--preview", "terms-new", "--capture-images", "shots", "--headless",
              "--dev-auth", "--no-launch", "--no-self-update", "--", "--headless", "x"});
  EXPECT_EQ(o.slot, "http://h:1");
  EXPECT_EQ(o.install_dir, std::filesystem::path("/data/CindralSpace/h_1"));
  EXPECT_EQ(o.home, "https://home/");
  EXPECT_EQ(o.api_key, "k");
  EXPECT_EQ(o.project, "p");
  ASSERT_TRUE(o.preview);
  EXPECT_EQ(o.preview->value(), PreviewState::TermsNew);
  EXPECT_EQ(o.capture_images, std::filesystem::path("shots"));
  EXPECT_TRUE(o.headless);
  EXPECT_TRUE(o.dev_auth);
  EXPECT_FALSE(o.launch);
  EXPECT_FALSE(o.self_update);
  EXPECT_EQ(o.client_args, (std::vector<std::string>{"--headless", "x"}));
}

TEST_F(CommandLine, ValuesAreTakenUnchangedAndLaterOnesWin) {
  LaunchOptions o =
      parsed({"--install-dir", "./--weird", "--api-key", "a", "--api-key", "b", "--updated"});
  EXPECT_EQ(o.install_dir, std::filesystem::path("./--weird"));
  EXPECT_EQ(o.api_key, "b");
  EXPECT_FALSE(o.self_update);
  // A client option that looks like ours is not read as ours.
  EXPECT_FALSE(parsed({"--", "--headless"}).headless);
  // --capture-images before --preview is fine.
  EXPECT_TRUE(parsed({"--capture-images", "d", "--preview", "home"}).preview);
}

TEST_F(CommandLine, HelpWinsOverEverythingBeforeAndIgnoresWhatFollows) {
  for (auto args : {std::vector<std::string>{"-h"},
                    std::vector<std::string>{"--slot", "x", "--help", "--bogus"}}) {
    auto r = parse_options(args);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(std::holds_alternative<ShowHelp>(*r));
  }
}

TEST_F(CommandLine, RefusalsCarryTheirMessages) {
  const std::string usage_tail = "\n\n" + expected_usage();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  std::vector<Case> cases = {
      {{"--slot"}, "--slot needs a value" + usage_tail},
      // A word that looks like an option is never taken for a value: a forgotten folder after
      // --install-dir must not install into a folder named "--headless".
      {{"--install-dir", "--headless"}, "--install-dir needs a value" + usage_tail},
      {{"--preview"}, "--preview needs a value" + usage_tail},
      {{"--frob"}, "unknown option --frob" + usage_tail},
      {{"--slot=x"}, "unknown option --slot=x" + usage_tail},
      {{"-H"}, "unknown option -H" + usage_tail},
      {{"publish"}, "unknown option publish" + usage_tail},
      {{"--capture-images", "d"}, "--capture-images needs --preview" + usage_tail},
      {{"--headless", "--capture-images", "d"}, "--capture-images needs --preview" + usage_tail},
      {{"--slot", "nourl"}, "nourl: not a URL"},
      {{"--slot", "http://../"}, "http://..: no host"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refused(c.args), c.message) << c.args.front();
  }
  std::string preview = refused({"--preview", "Home"});
  EXPECT_TRUE(preview.starts_with("unknown preview \"Home\"; one of sign-in, ")) << preview;
}

TEST_F(CommandLine, InstallDirGivenNeedsNoDataRoot) {
  ::unsetenv("LOCALAPPDATA");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(parsed({"--install-dir", "/x"}).install_dir, std::filesystem::path("/x"));
  EXPECT_EQ(refused({}), "LOCALAPPDATA is not set");
}

TEST(PublishArgs, PairsAndTheirRefusals) {
  std::vector<std::string> args = {"--build", "b1", "--frob", "x", "--build", "b2"};
  auto values = parse_publish_args("publish", args);
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(values->at("build"), "b2");
  EXPECT_EQ(values->at("frob"), "x");
  std::vector<std::string> option_shaped = {"--cooked", "--out", "o"};
  EXPECT_EQ(parse_publish_args("publish", option_shaped).error().to_string(),
            "--cooked needs a value");

  std::vector<std::string> last = {"--out", "o", "--build"};
  EXPECT_EQ(parse_publish_args("publish", last).error().to_string(), "--build needs a value");
  std::vector<std::string> bare = {"build", "x"};
  EXPECT_EQ(parse_publish_args("publish-launcher", bare).error().to_string(),
            "publish-launcher: unknown argument build\n\n" + expected_usage());
  std::vector<std::string> dash = {"-", "x"};
  EXPECT_EQ(parse_publish_args("publish", dash).error().to_string(),
            "publish: unknown argument -\n\n" + expected_usage());
}

}  // namespace
}  // namespace qm_launcher
