// Manifests come from the game server and from the install folder: any bytes must give a
// manifest or an error, and a manifest that reads must write and read back to itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "launcher/manifest.hpp"
#include "launcher/paths.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using qm_launcher::manifest::LauncherManifest;
  using qm_launcher::manifest::NativeManifest;

  if (auto native = NativeManifest::parse(text)) {
    auto again = NativeManifest::parse(native->to_json());
    if (!again || !(*again == *native)) {
      std::abort();
    }
    for (const auto& file : native->files) {
      // Entry URLs are resolved against the manifest's; neither may trip the resolver.
      (void)qm_launcher::paths::resolve_url("https://h/download/native/p/manifest.json", file.url);
    }
  }
  if (auto launcher = LauncherManifest::parse(text)) {
    auto again = LauncherManifest::parse(launcher->to_json());
    if (!again || !(*again == *launcher)) {
      std::abort();
    }
  }
  return 0;
}
