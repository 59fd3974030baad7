#include "render/tests/render_gpu.hpp"

#include <cstdlib>
#include <string>

namespace qm_render::testing {

std::filesystem::path still_path(std::string_view name) {
  const char* dir = std::getenv("TEST_OUTPUT");
  const std::filesystem::path out =
      dir ? std::filesystem::path(dir) : std::filesystem::path(QM_RENDER_TEST_OUT);
  std::filesystem::create_directories(out);
  return out / (std::string(name) + ".png");
}

}  // namespace qm_render::testing
