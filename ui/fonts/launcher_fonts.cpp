/*
 * Provides the launcher's built-in fonts from files compiled into the executable and registers
 * them with UiFonts. A fixed table gives each face's family, style, weight, Latin file and
 * optional Latin-extended file. launcher_font_files() resolves those names to byte spans once, on
 * its first call, and register_launcher_fonts() adds each face's Latin file followed by its
 * extended file when there is one.
 */
#include "ui/fonts/launcher_fonts.hpp"

#include <array>
#include <cstring>
#include <string>

#include "base/assert.hpp"
#include "ui/fonts/embedded.hpp"

namespace qm_ui {

namespace {

std::span<const std::uint8_t> embedded(std::string_view name) {
  // An empty name marks a face with no extended file; it gives an empty span without reaching the
  // assertion.
  if (name.empty()) return {};
  for (std::size_t i = 0; i < fonts::kEmbeddedCount; ++i)
    if (name == fonts::kEmbedded[i].name)
      return {reinterpret_cast<const std::uint8_t*>(fonts::kEmbedded[i].bytes),
              fonts::kEmbedded[i].size};
  // The build embeds exactly the files named below.
  QM_ASSERT(false, "a launcher font was not embedded: {}", name);
  return {};
}

struct Entry {
  std::string_view family, style;
  std::uint16_t weight;
  std::string_view latin, latin_ext;
};

constexpr std::array<Entry, 8> kEntries{{
    {"Orbitron", "Regular", 400, "orbitron-latin-400-normal.woff2", ""},
    {"Orbitron", "Bold", 700, "orbitron-latin-700-normal.woff2", ""},
    {"Orbitron Black", "Regular", 900, "orbitron-latin-900-normal.woff2", ""},
    {"Rajdhani", "Regular", 400, "rajdhani-latin-400-normal.woff2",
     "rajdhani-latin-ext-400-normal.woff2"},
    {"Rajdhani SemiBold", "Regular", 600, "rajdhani-latin-600-normal.woff2",
     "rajdhani-latin-ext-600-normal.woff2"},
    {"Rajdhani", "Bold", 700, "rajdhani-latin-700-normal.woff2",
     "rajdhani-latin-ext-700-normal.woff2"},
    {"Space Mono", "Regular", 400, "space-mono-latin-400-normal.woff2",
     "space-mono-latin-ext-400-normal.woff2"},
    {"Space Mono", "Bold", 700, "space-mono-latin-700-normal.woff2",
     "space-mono-latin-ext-700-normal.woff2"},
}};

}  // namespace

std::span<const LauncherFont> launcher_font_files() {
  // Built once, on the first call; the returned span points into this array for the rest of the
  // run.
  static const std::array<LauncherFont, 8> fonts = [] {
    std::array<LauncherFont, 8> out{};
    for (std::size_t i = 0; i < kEntries.size(); ++i) {
      const Entry& e = kEntries[i];
      out[i] = {e.family, e.style, e.weight, embedded(e.latin), embedded(e.latin_ext)};
    }
    return out;
  }();
  return fonts;
}

void register_launcher_fonts(UiFonts& fonts) {
  for (const LauncherFont& f : launcher_font_files()) {
    fonts.add_font({f.latin.begin(), f.latin.end()});
    // Faces without an extended file have an empty span and add only their Latin file.
    if (!f.latin_ext.empty()) fonts.add_font({f.latin_ext.begin(), f.latin_ext.end()});
  }
}

}  // namespace qm_ui
