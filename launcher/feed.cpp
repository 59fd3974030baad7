#include "launcher/feed.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "launcher/utf8.hpp"
#include "launcher/white_space.hpp"

namespace qm_launcher::feed {
namespace {

constexpr std::array<std::string_view, 6> kKindWords = {"preview",      "update",      "news",
                                                        "announcement", "maintenance", "other"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_date(std::string_view text) {
  if (text.size() != 10) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 4 || i == 7;
    if (dash ? text[i] != '-' : !is_digit(text[i])) {
      return false;
    }
  }
  return true;
}

// Unicode scalar values in valid UTF-8 (the JSON layer only gives valid text).
std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) {
      ++count;
    }
  }
  return count;
}

// The member's value when the object has it exactly once; a repeated member counts as
// unreadable, so the caller sees `repeated`.
struct Lookup {
  const qm::json::Value* value = nullptr;
  bool repeated = false;
};

Lookup member(const qm::json::Value& object, std::string_view key) {
  Lookup found;
  for (const auto& m : object.members()) {
    if (m.key == key) {
      if (found.value != nullptr) {
        found.repeated = true;
        found.value = nullptr;
        return found;
      }
      found.value = &m.value;
    }
  }
  return found;
}

const std::string* find_string_member(const qm::json::Value& object, std::string_view key,
                                      bool& repeated) {
  Lookup found = member(object, key);
  repeated = repeated || found.repeated;
  if (found.value == nullptr || found.value->kind() != qm::json::Kind::String) {
    return nullptr;
  }
  return &found.value->text();
}

// A picture on the local server itself: its origin, then a path of printable ASCII.
bool on_local_server(std::string_view url, std::string_view local_origin) {
  if (local_origin.empty() || !url.starts_with(local_origin)) return false;
  const std::string_view path = url.substr(local_origin.size());
  return path.starts_with('/') &&
         std::ranges::all_of(path, [](char c) { return c >= '!' && c <= '~'; });
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view kind_text(FeedKind kind) { return kKindWords[static_cast<std::size_t>(kind)]; }

std::string feed_url(std::string_view server_url) {
  while (!server_url.empty() && server_url.back() == '/') {
    server_url.remove_suffix(1);
  }
  std::string url(server_url);
  url += "/feed.json";
  return url;
}

std::vector<FeedEntry> fetch(const http::Agent& agent, std::string_view server_url) {
  auto body = http::get_bytes(agent, feed_url(server_url), kMaxFeedBytes);
  if (!body) {
    return {};
  }
  return parse(*body, loopback_origin(server_url).value_or(""));
}

std::optional<std::string> loopback_origin(std::string_view server_url) {
  constexpr std::string_view kScheme = "http://";
  if (!server_url.starts_with(kScheme)) return std::nullopt;
  const std::string_view rest = server_url.substr(kScheme.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = authority;
  std::string_view port;
  if (const auto colon = authority.rfind(':');
      colon != std::string_view::npos && !authority.ends_with(']')) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty() || !std::ranges::all_of(port, is_digit)) return std::nullopt;
  }
  if (host != "127.0.0.1" && host != "[::1]" && host != "localhost") return std::nullopt;
  return std::string(kScheme) + std::string(authority);
}

std::vector<FeedEntry> parse(std::string_view document, std::string_view local_origin) {
  if (document.size() > kMaxFeedBytes) {
    return {};
  }
  auto root = qm::json::parse(document);
  if (!root || root->kind() != qm::json::Kind::Object) {
    return {};
  }
  Lookup entries = member(*root, "entries");
  if (entries.value == nullptr || entries.value->kind() != qm::json::Kind::Array) {
    return {};
  }
  std::vector<FeedEntry> list;
  const auto& elements = entries.value->elements();
  std::size_t count = std::min(elements.size(), kMaxFeedElements);
  for (std::size_t i = 0; i < count; ++i) {
    if (auto entry = read_entry(elements[i], local_origin)) {
      list.push_back(std::move(*entry));
    }
  }
  return list;
}

std::optional<FeedEntry> read_entry(const qm::json::Value& value, std::string_view local_origin) {
  if (value.kind() != qm::json::Kind::Object) {
    return std::nullopt;
  }
  bool repeated = false;
  const std::string* kind = find_string_member(value, "kind", repeated);
  const std::string* date = find_string_member(value, "date", repeated);
  const std::string* title = find_string_member(value, "title", repeated);
  const std::string* body = find_string_member(value, "body", repeated);
  const std::string* link = find_string_member(value, "link", repeated);
  const std::string* thumbnail = find_string_member(value, "thumbnail", repeated);
  // A member given twice is ambiguous: the entry is refused rather than guessed at.
  if (repeated) {
    return std::nullopt;
  }
  FeedEntry entry;
  if (kind == nullptr) {
    return std::nullopt;
  }
  bool known = false;
  for (std::size_t i = 0; i < kKindWords.size(); ++i) {
    if (*kind == kKindWords[i]) {
      entry.kind = static_cast<FeedKind>(i);
      known = true;
    }
  }
  if (!known || date == nullptr || !is_date(*date) || title == nullptr || body == nullptr) {
    return std::nullopt;
  }
  if (char_count(*title) > kMaxTitleChars || char_count(*body) > kMaxBodyChars) {
    return std::nullopt;
  }
  entry.date = *date;
  entry.title = clean_text(*title, true);
  if (entry.title.empty()) {
    return std::nullopt;
  }
  entry.body = clean_text(*body, false);
  if (link != nullptr) {
    entry.link = https_url(*link);
  }
  if (thumbnail != nullptr) {
    if (auto checked = https_url(*thumbnail)) {
      entry.thumbnail = std::move(checked->url);
    } else if (on_local_server(*thumbnail, local_origin)) {
      entry.thumbnail = *thumbnail;
    }
  }
  return entry;
}

std::string clean_text(std::string_view text, bool single_line) {
  // Invalid bytes cannot come from the JSON layer; any that a caller passes become U+FFFD.
  std::string valid = utf8::lossy(text);
  std::string out;
  out.reserve(valid.size());
  std::string_view rest = valid;
  while (!rest.empty()) {
    auto d = text::decode_front(rest);
    std::string_view bytes = rest.substr(0, d.length);
    rest.remove_prefix(d.length);
    if (d.code == U'\t') {
      out += ' ';
    } else if (d.code == U'\n') {
      out += single_line ? ' ' : '\n';
    } else if (d.code <= 0x1F || (d.code >= 0x7F && d.code <= 0x9F)) {
      continue;
    } else {
      out.append(bytes);
    }
  }
  return std::string(text::trim(out));
}

std::optional<FeedLink> https_url(std::string_view text) {
  constexpr std::string_view kScheme = "https://";
  if (text.size() < kScheme.size() || !text.starts_with(kScheme)) {
    return std::nullopt;
  }
  for (char c : text) {
    if (c < '!' || c > '~') {
      return std::nullopt;
    }
  }
  std::string_view rest = text.substr(kScheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("#/?"));
  std::string_view host = authority;
  if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    std::string_view port = authority.substr(colon + 1);
    if (port.empty()) {
      return std::nullopt;
    }
    for (char c : port) {
      if (!is_digit(c)) {
        return std::nullopt;
      }
    }
  }
  if (host.empty() || host.find('.') == std::string_view::npos) {
    return std::nullopt;
  }
  std::string lower;
  for (char c : host) {
    bool ok =
        is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
    if (!ok) {
      return std::nullopt;
    }
    lower += ascii_lower(c);
  }
  return FeedLink{.url = std::string(text), .host = std::move(lower)};
}

}  // namespace qm_launcher::feed
