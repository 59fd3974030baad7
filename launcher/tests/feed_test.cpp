#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "launcher/feed.hpp"
#include "tools/fake_server/fake_server.hpp"

namespace qm_launcher::feed {
namespace {

std::string element(std::string_view kind, std::string_view date, std::string_view title,
                    std::string_view body, std::string_view extra = "") {
  return "{\"kind\":" + qm::json::quote(kind) + ",\"date\":" + qm::json::quote(date) +
         ",\"title\":" + qm::json::quote(title) + ",\"body\":" + qm::json::quote(body) +
         std::string(extra) + "}";
}

std::string good(std::string_view title = "Patch notes") {
  return element("update", "2026-03-01", title, "Fixed things.");
}

std::string document(const std::vector<std::string>& elements) {
  std::string out = "{\"entries\":[";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    out += (i ? "," : "") + elements[i];
  }
  return out + "]}";
}

struct DocCase {
  const char* name;
  std::string text;
  std::size_t entries;
};

TEST(FeedParse, DocumentsGiveTheExpectedNumberOfEntries) {
  const std::vector<DocCase> cases = {
      {"one good", document({good()}), 1},
      {"empty list", document({}), 0},
      {"not json", "{\"entries\":[", 0},
      {"trailing text", document({good()}) + " x", 0},
      {"array at top", "[" + good() + "]", 0},
      {"entries missing", "{\"items\":[" + good() + "]}", 0},
      {"entries not an array", "{\"entries\":" + good() + "}", 0},
      {"entries given twice", "{\"entries\":[" + good() + "],\"entries\":[]}", 0},
      {"other top-level members ignored", "{\"v\":2,\"entries\":[" + good() + "]}", 1},
      {"identical entries kept", document({good(), good()}), 2},
      {"non-object element skipped", document({"3", "null", good()}), 1},
      {"capital kind", document({element("Update", "2026-03-01", "T", "")}), 0},
      {"unknown kind", document({element("patch", "2026-03-01", "T", "")}), 0},
      {"kind not a string",
       document({"{\"kind\":1,\"date\":\"2026-03-01\",\"title\":\"T\",\"body\":\"\"}"}), 0},
      {"day-first date", document({element("news", "01-03-2026", "T", "")}), 0},
      {"short date", document({element("news", "2026-3-01", "T", "")}), 0},
      {"date without calendar check", document({element("news", "2026-99-99", "T", "")}), 1},
      {"title missing", document({"{\"kind\":\"news\",\"date\":\"2026-03-01\",\"body\":\"\"}"}), 0},
      {"body not a string",
       document({"{\"kind\":\"news\",\"date\":\"2026-03-01\",\"title\":\"T\",\"body\":1}"}), 0},
      {"title only white space", document({element("news", "2026-03-01", " \t \u3000", "b")}), 0},
      {"title 200 characters", document({element("news", "2026-03-01", std::string(200, 'x'), "")}),
       1},
      {"title 201 characters", document({element("news", "2026-03-01", std::string(201, 'x'), "")}),
       0},
      {"title 201 characters that clean-up shortens",
       document({element("news", "2026-03-01", "x" + std::string(200, '\r'), "")}), 0},
      {"title of 200 three-byte characters",
       document({element(
           "news", "2026-03-01",
           [] {
             std::string s;
             for (int i = 0; i < 200; ++i) s += "\u00e9";
             return s;
           }(),
           "")}),
       1},
      {"body 4000 characters",
       document({element("news", "2026-03-01", "T", std::string(4000, 'b'))}), 1},
      {"body 4001 characters",
       document({element("news", "2026-03-01", "T", std::string(4001, 'b'))}), 0},
      {"member given twice",
       document({"{\"kind\":\"news\",\"kind\":\"news\",\"date\":\"2026-03-01\",\"title\":\"T\","
                 "\"body\":\"\"}"}),
       0},
      {"unknown members ignored",
       document({element("news", "2026-03-01", "T", "", ",\"extra\":[1]")}), 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.text).size(), c.entries) << c.name;
  }
}

TEST(FeedParse, ReadsEveryFieldOfAnEntry) {
  auto list = parse(document(
      {element("maintenance", "2026-12-14", " Down\ttime\r\nsoon ", "\tLine one\r\nLine two \u0085",
               ",\"link\":\"https://News.Example.com:8443/a?b#c\",\"thumbnail\":\"https://"
               "cdn.example.com/t.png\"")}));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].kind, FeedKind::Maintenance);
  EXPECT_EQ(list[0].date, "2026-12-14");
  EXPECT_EQ(list[0].title, "Down time soon");
  EXPECT_EQ(list[0].body, "Line one\nLine two");
  ASSERT_TRUE(list[0].link);
  EXPECT_EQ(list[0].link->url, "https://News.Example.com:8443/a?b#c");
  EXPECT_EQ(list[0].link->host, "news.example.com");
  EXPECT_EQ(list[0].thumbnail, "https://cdn.example.com/t.png");
}

TEST(FeedParse, EveryKindWordIsRead) {
  const std::vector<std::pair<const char*, FeedKind>> words = {
      {"preview", FeedKind::Preview},
      {"update", FeedKind::Update},
      {"news", FeedKind::News},
      {"announcement", FeedKind::Announcement},
      {"maintenance", FeedKind::Maintenance},
      {"other", FeedKind::Other}};
  for (const auto& [word, kind] : words) {
    auto list = parse(document({element(word, "2026-01-01", "T", "")}));
    ASSERT_EQ(list.size(), 1u) << word;
    EXPECT_EQ(list[0].kind, kind);
    EXPECT_EQ(kind_text(kind), word);
  }
}

TEST(FeedParse, BadLinksAndThumbnailsAreDroppedButTheEntryStays) {
  auto list = parse(document(
      {element("news", "2026-01-01", "T", "", ",\"link\":\"http://a.example.com\",\"thumbnail\":5"),
       element("news", "2026-01-01", "T", "",
               ",\"link\":7,\"thumbnail\":\"https://nodot/x.png\"")}));
  ASSERT_EQ(list.size(), 2u);
  for (const auto& entry : list) {
    EXPECT_FALSE(entry.link);
    EXPECT_FALSE(entry.thumbnail);
  }
}

TEST(FeedParse, OnlyTheFirstFiftyElementsAreLookedAt) {
  std::vector<std::string> elements;
  for (int i = 0; i < 10; ++i) {
    elements.push_back(element("News", "2026-01-01", "bad", ""));
  }
  for (int i = 10; i < 60; ++i) {
    elements.push_back(good("item " + std::to_string(i + 1)));
  }
  auto list = parse(document(elements));
  ASSERT_EQ(list.size(), 40u);
  EXPECT_EQ(list.front().title, "item 11");
  EXPECT_EQ(list.back().title, "item 50");
}

TEST(FeedParse, SizeLimitIsExactly256KiB) {
  std::string base = document({good()});
  std::string exact = base + std::string(kMaxFeedBytes - base.size(), ' ');
  ASSERT_EQ(exact.size(), kMaxFeedBytes);
  EXPECT_EQ(parse(exact).size(), 1u);
  EXPECT_TRUE(parse(exact + " ").empty());
}

TEST(FeedCleanText, Table) {
  struct Case {
    const char* in;
    bool single;
    const char* out;
  };
  const std::vector<Case> cases = {
      {"a\tb", true, "a b"},
      {"a\nb", true, "a b"},
      {"a\nb", false, "a\nb"},
      {"a\r\nb", false, "a\nb"},
      {"a\rb", true, "ab"},
      {"x\x01\x1f\x7fy", false, "xy"},
      {"x\u0080\u009fy\u00a0", false, "xy"},
      {"  \u2003caf\u00e9\u3000 ", true, "caf\u00e9"},
      {" \t\n ", false, ""},
      {"\n inner  space \n", false, "inner  space"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_text(c.in, c.single), c.out) << c.in;
  }
}

TEST(FeedHttpsUrl, Table) {
  struct Case {
    const char* in;
    const char* host;  // nullptr: refused
  };
  const std::vector<Case> cases = {
      {"https://example.com", "example.com"},
      {"https://Example.COM/Path", "example.com"},
      {"https://a.example.com:8443/x", "a.example.com"},
      {"https://a-b.c0.example/x?y#z", "a-b.c0.example"},
      {"https://example.com?q=/a", "example.com"},
      {"http://example.com", nullptr},
      {"HTTPS://example.com", nullptr},
      {"https://", nullptr},
      {"https:/", nullptr},
      {"https://exa mple.com", nullptr},
      {"https://example.com/a b", nullptr},
      {"https://localhost/x", nullptr},
      {"https://user@example.com/", nullptr},
      {"https://example.com:/x", nullptr},
      {"https://example.com:80a/x", nullptr},
      {"https://:443/x", nullptr},
      {"https://ex\u00e4mple.com", nullptr},
      {"https://example.com/\u00e4", nullptr},
      {"https://example.com/\x7f", nullptr},
      {"https://exa_mple.com", nullptr},
  };
  for (const auto& c : cases) {
    auto got = https_url(c.in);
    if (c.host == nullptr) {
      EXPECT_FALSE(got) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(got->url, c.in);
      EXPECT_EQ(got->host, c.host);
    }
  }
}

TEST(FeedLoopback, OnlyPlainHttpServersOnThisMachineHaveAnOrigin) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"http://127.0.0.1:47810", "http://127.0.0.1:47810"},
      {"http://127.0.0.1:47810///", "http://127.0.0.1:47810"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://localhost:8080/game", "http://localhost:8080"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"http://[::1]", "http://[::1]"},
      {"https://127.0.0.1:47810", std::nullopt},
      {"https://cindral.example", std::nullopt},
      {"http://10.0.0.2:47810", std::nullopt},
      {"http://127.0.0.1.example.com", std::nullopt},
      {"http://user@127.0.0.1:47810", std::nullopt},
      {"http://127.0.0.1:", std::nullopt},
      {"http://127.0.0.1:80x", std::nullopt},
  };
  for (const auto& [server, origin] : cases) EXPECT_EQ(loopback_origin(server), origin) << server;
}

TEST(FeedParse, ALocalServersFeedMayNameItsOwnPictures) {
  const std::string origin = "http://127.0.0.1:47810";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1:47810/thumbs/a.png", true},
      {"https://www.cindral.example/news/a.png", true},
      {"http://127.0.0.1:47811/thumbs/a.png", false},
      {"http://127.0.0.1:478100/thumbs/a.png", false},
      {"http://127.0.0.1:47810@evil.example/a.png", false},
      {"http://127.0.0.1:47810", false},
      {"http://127.0.0.1:47810/a b.png", false},
      {"http://evil.example/a.png", false},
  };
  for (const auto& [url, kept] : cases) {
    const std::string doc = document(
        {element("news", "2026-01-01", "T", "", ",\"thumbnail\":" + qm::json::quote(url))});
    const auto local = parse(doc, origin);
    ASSERT_EQ(local.size(), 1u) << url;
    EXPECT_EQ(local[0].thumbnail == url, kept) << url;
    // Without a local origin only https pictures stay.
    EXPECT_EQ(parse(doc)[0].thumbnail == url, url.starts_with("https://")) << url;
  }
}

TEST(FeedFetch, TrailingSlashesGiveOneSlash) {
  EXPECT_EQ(feed_url("https://s.example.com//"), "https://s.example.com/feed.json");
  EXPECT_EQ(feed_url("https://s.example.com"), "https://s.example.com/feed.json");
}

class FeedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qm-feed-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  qm_tools::FakeServer& serve(const std::string& text) {
    std::ofstream(dir_ / "feed.json", std::ios::binary) << text;
    qm_tools::FakeServerOptions options;
    options.feed_file = dir_ / "feed.json";
    server_ = std::make_unique<qm_tools::FakeServer>(options);
    EXPECT_TRUE(server_->start());
    return *server_;
  }
  std::filesystem::path dir_;
  std::unique_ptr<qm_tools::FakeServer> server_;
};

TEST_F(FeedServer, FetchesAndParsesTheServersFeed) {
  auto& server = serve(document({good(), good("Second")}));
  auto list = feed::fetch(http::agent(), server.base_url() + "///");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].title, "Second");
}

TEST_F(FeedServer, FailuresGiveTheEmptyList) {
  auto& server = serve(document({good()}) + std::string(kMaxFeedBytes, ' '));
  EXPECT_TRUE(feed::fetch(http::agent(), server.base_url()).empty());  // over the limit
  qm_tools::Fault fault;
  fault.kind = qm_tools::FaultKind::ServerError;
  fault.path_suffix = "feed.json";
  server.add_fault(fault);
  EXPECT_TRUE(feed::fetch(http::agent(), server.base_url()).empty());
  EXPECT_TRUE(feed::fetch(http::agent(), server.base_url() + "/nothing-here").empty());
}

}  // namespace
}  // namespace qm_launcher::feed
