// SVG path data from anywhere: parsing must end in a path or an error with a message, every
// point of a path is finite, and rasterising what parses, filled and stroked, stays in bounds.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "ui/path_raster.hpp"
#include "ui/svg_path.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ops = qm_ui::parse_svg_path(text);
  if (!ops) {
    if (ops.error().to_string().empty() || ops.error().offset > size) __builtin_trap();
    return 0;
  }
  for (const qm_ui::PathOp& op : *ops)
    for (const qm_ui::PathPoint& p : op.p)
      if (!std::isfinite(p.x) || !std::isfinite(p.y)) __builtin_trap();
  std::vector<std::uint8_t> coverage(32 * 24, 0);
  qm_ui::rasterise_path(*ops, {32.0 / 24.0, 1.0, std::nullopt}, 32, 24, coverage);
  qm_ui::rasterise_path(*ops, {32.0 / 24.0, 1.0, 1.6}, 32, 24, coverage);
  return 0;
}
