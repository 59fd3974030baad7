// The health reply comes from the game server: any bytes give a health or none, and a build
// it gives is never the empty text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "launcher/update.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto health = qm_launcher::update::parse_health(text);
  if (health && *health && (*health)->empty()) {
    std::abort();
  }
  return 0;
}
