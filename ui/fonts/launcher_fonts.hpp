#pragma once
// The launcher's eight built-in fonts: Orbitron, Rajdhani and Space Mono (SIL Open Font
// License 1.1, texts beside this file), compiled into the executable. The published files are
// split by character range; each font here is its basic Latin file and, where the family has
// one, its extended Latin file, registered together so that letters such as ő or ł show.

#include <cstdint>
#include <span>
#include <string_view>

#include "ui/text.hpp"

namespace qm_ui {

struct LauncherFont {
  std::string_view
      family;  // the family name the file carries ("Orbitron Black" for the black face)
  std::string_view style;
  std::uint16_t weight;
  std::span<const std::uint8_t> latin;
  std::span<const std::uint8_t> latin_ext;  // empty for Orbitron, which has only Latin
};

// The eight fonts in the order they are registered: Orbitron regular, bold and black,
// Rajdhani regular, semi-bold and bold, Space Mono regular and bold.
std::span<const LauncherFont> launcher_font_files();

// Registers the eight into `fonts`, each from a fresh copy of its bytes.
void register_launcher_fonts(UiFonts& fonts);

}  // namespace qm_ui
