// The news feed comes from the game server: any bytes give a list of at most 50 entries whose
// texts are bounded and whose links are plain https addresses.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "launcher/feed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = qm_launcher::feed::parse(text);
  if (list.size() > qm_launcher::feed::kMaxFeedElements) {
    std::abort();
  }
  for (const auto& entry : list) {
    if (entry.title.empty() || entry.date.size() != 10 ||
        entry.title.find('\n') != std::string::npos) {
      std::abort();
    }
    if (entry.link && !entry.link->url.starts_with("https://")) {
      std::abort();
    }
  }
  (void)qm_launcher::feed::https_url(text);
  (void)qm_launcher::feed::clean_text(text, size % 2 == 0);
  return 0;
}
