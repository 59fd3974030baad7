#pragma once
// The home screen's news: the game server's "feed.json", read defensively into a short list of
// checked entries. Nothing here reports an error: an unreadable feed is an empty list.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "launcher/http.hpp"

namespace qm_launcher::feed {

enum class FeedKind : std::uint8_t { Preview, Update, News, Announcement, Maintenance, Other };

// The word the feed uses for a kind.
std::string_view kind_text(FeedKind kind);

struct FeedLink {
  std::string url;   // exactly as sent
  std::string host;  // ASCII lower case
  friend bool operator==(const FeedLink&, const FeedLink&) = default;
};

struct FeedEntry {
  FeedKind kind = FeedKind::Other;
  std::string date;  // "YYYY-MM-DD" as sent
  std::string title;
  std::string body;
  std::optional<FeedLink> link;
  std::optional<std::string> thumbnail;
  friend bool operator==(const FeedEntry&, const FeedEntry&) = default;
};

// The largest document read, in bytes, and how many elements of its list are looked at.
inline constexpr std::size_t kMaxFeedBytes = 262144;
inline constexpr std::size_t kMaxFeedElements = 50;
inline constexpr std::size_t kMaxTitleChars = 200;
inline constexpr std::size_t kMaxBodyChars = 4000;

// GETs "{server}/feed.json"; any failure gives the empty list. A feed from a loopback server
// (below) may also name pictures on that server.
std::vector<FeedEntry> fetch(const http::Agent& agent, std::string_view server_url);
// The address fetch uses: trailing slashes removed, then "/feed.json".
std::string feed_url(std::string_view server_url);

// "http://{host}[:{port}]" of a server reached over plain http at this machine's loopback
// address (127.0.0.1, [::1] or localhost), as a local development server is; none for any
// other server.
std::optional<std::string> loopback_origin(std::string_view server_url);

// `local_origin`, when not empty, is a loopback origin whose pictures are accepted as
// thumbnails besides https addresses: a local server has no certificate to offer.
std::vector<FeedEntry> parse(std::string_view document, std::string_view local_origin = {});
std::optional<FeedEntry> read_entry(const qm::json::Value& value,
                                    std::string_view local_origin = {});
// Tabs become spaces, line feeds too when `single_line`, other control characters go, and
// white space is trimmed from both ends.
std::string clean_text(std::string_view text, bool single_line);
// A plain "https://" address with a dotted host of letters, digits and hyphens.
std::optional<FeedLink> https_url(std::string_view text);

}  // namespace qm_launcher::feed
