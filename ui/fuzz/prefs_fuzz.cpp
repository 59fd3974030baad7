// Any text must be read into a record within the limits or refused with a message; a record
// that was read must survive writing and reading back unchanged.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ui/prefs.hpp"

namespace {

bool within(float v, float lo, float hi) { return std::isfinite(v) && v >= lo && v <= hi; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto prefs = qm_ui::ClientPrefs::parse(text);
  if (!prefs) {
    if (prefs.error().to_string().empty()) std::abort();
    return 0;
  }
  const auto& p = *prefs;
  bool ok = p.version == 1 && within(p.hud_scale, 0.5f, 4.0f) &&
            within(p.minimap_zoom, 2.0f, 6.0f) && within(p.chat.size[0], 280.0f, 1200.0f) &&
            within(p.chat.size[1], 120.0f, 800.0f);
  for (float v : {p.audio.music, p.audio.ambience, p.audio.effects, p.audio.ui, p.audio.voice}) {
    ok = ok && within(v, 0.0f, 1.0f);
  }
  for (const auto& [name, place] : p.panels) {
    ok = ok && std::isfinite(place.x) && std::isfinite(place.y) && within(place.scale, 0.5f, 3.0f);
  }
  for (const auto& [name, size] : p.panel_sizes)
    ok = ok && std::isfinite(size[0]) && std::isfinite(size[1]);
  if (!ok) std::abort();

  const auto written = p.to_toml();
  if (!written) std::abort();  // names read from TOML are UTF-8, so every record has a form
  const auto back = qm_ui::ClientPrefs::parse(*written);
  if (!back || !(*back == p)) std::abort();
  return 0;
}
