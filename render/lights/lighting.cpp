#include "render/lights/lighting.hpp"

namespace qm_render::lighting {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::uint32_t> parse_clock_time(std::string_view text) {
  if (text.size() != 4 && text.size() != 5) return std::nullopt;
  const std::size_t colon = text.size() - 3;
  if (text[colon] != ':') return std::nullopt;
  std::uint32_t hours = 0;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    hours = hours * 10 + static_cast<std::uint32_t>(text[i] - '0');
  }
  if (!is_digit(text[colon + 1]) || !is_digit(text[colon + 2])) return std::nullopt;
  const auto minutes = static_cast<std::uint32_t>(text[colon + 1] - '0') * 10 +
                       static_cast<std::uint32_t>(text[colon + 2] - '0');
  if (hours > 23 || minutes > 59) return std::nullopt;
  return hours * 60 + minutes;
}

}  // namespace qm_render::lighting
