#pragma once
// A coverage mask as a rasteriser returns it, before the atlas places it.

#include <cstdint>
#include <vector>

namespace qm_ui {

struct RasterMask {
  std::vector<std::uint8_t> coverage;  // width × height bytes, row by row
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t left = 0;  // placement relative to the pen; top is measured upwards
  std::int32_t top = 0;
  std::uint32_t factor = 1;  // drawn this many times larger (a glow is blurred at reduced size)
};

}  // namespace qm_ui
