#pragma once
// The day cycle's sampler and the clock-time parser shared with the capture scripts.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qm_render::lighting {

// Minutes after midnight (0..1439) of a clock written H:MM or HH:MM; nothing for any other
// text (signs, spaces, three-digit fields, a seconds part, hours above 23, minutes above 59).
std::optional<std::uint32_t> parse_clock_time(std::string_view text);

}  // namespace qm_render::lighting
