#pragma once
// The GUI layers' fonts. The HUD layer draws in Dear ImGui's default (monospace) font; the
// labels layer adds "rajdhani-bold", the embedded Rajdhani Bold (its latin and latin-ext files
// merged), as the "bold" family baked at 34 pixels, and as the default font's last fallback.
// Rajdhani ships as WOFF2, which Dear ImGui's FreeType builder reads.

#include <span>
#include <string_view>

struct ImFont;
struct ImFontAtlas;

namespace qm_render::gui {

inline constexpr std::string_view kBoldFontName = "rajdhani-bold";
inline constexpr float kBoldBakePixels = 34.0f;

// The Latin ranges the label fonts load (Dear ImGui's zero-terminated pairs).
std::span<const unsigned short> label_glyph_ranges();

// Adds the labels layer's fonts to an empty atlas and selects the FreeType builder: the
// default font with "rajdhani-bold" merged in, then the "bold" font, which it returns. The
// atlas borrows the embedded bytes (it never frees them).
ImFont* add_label_fonts(ImFontAtlas& atlas);

}  // namespace qm_render::gui
