#include "launcher/preview/sample.hpp"

#include <string>

#include "launcher/command_line.hpp"

namespace qm_launcher::preview {

manifest::NativeManifest sample_manifest() {
  return manifest::NativeManifest{
      .build = std::string(kBuild),
      .platform = std::string(kPlatform),
      .client = "qm-client",
      .files = {manifest::File{.path = "qm-client",
                               .url = "../objects/qm-client",
                               .size = 41'000'000,
                               .sha256 = std::string(64, '0')}},
  };
}

}  // namespace qm_launcher::preview
