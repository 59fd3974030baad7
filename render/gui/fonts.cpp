#include "render/gui/fonts.hpp"

#include <array>
#include <cstring>

#include <imgui.h>
#include <imgui_freetype.h>

#include "base/assert.hpp"
#include "ui/fonts/launcher_fonts.hpp"

namespace qm_render::gui {

namespace {

// Basic Latin to Latin Extended-B, IPA and spacing modifiers, Latin Extended Additional,
// punctuation, super- and subscripts, currency, letterlike symbols, arrows, minus and
// division slash, Latin Extended-C and -D, and the replacement character: what the two
// Rajdhani files cover between them.
constexpr std::array<ImWchar, 21> kRanges = {
    0x0020, 0x02FF, 0x1E00, 0x1EFF, 0x2000, 0x206F, 0x2070, 0x20CF, 0x2100, 0x214F, 0x2190,
    0x21FF, 0x2212, 0x2215, 0x2C60, 0x2C7F, 0xA720, 0xA7FF, 0xFFFD, 0xFFFD, 0x0000};

const qm_ui::LauncherFont& rajdhani_bold() {
  for (const qm_ui::LauncherFont& f : qm_ui::launcher_font_files()) {
    if (f.family == "Rajdhani" && f.weight == 700) return f;
  }
  QM_ASSERT(false, "Rajdhani Bold is not among the launcher's fonts");
  return qm_ui::launcher_font_files().front();
}

// The font's latin file, then its latin-ext file merged into it.
ImFont* add_rajdhani(ImFontAtlas& atlas, float pixels, bool merge_first) {
  const qm_ui::LauncherFont& font = rajdhani_bold();
  ImFont* added = nullptr;
  bool merge = merge_first;
  for (std::span<const std::uint8_t> file : {font.latin, font.latin_ext}) {
    if (file.empty()) continue;
    ImFontConfig config;
    // The bytes are the executable's own; Dear ImGui must not free them.
    config.FontDataOwnedByAtlas = false;
    config.MergeMode = merge;
    config.OversampleH = 1;
    std::strncpy(config.Name, kBoldFontName.data(), sizeof(config.Name) - 1);
    ImFont* f =
        atlas.AddFontFromMemoryTTF(const_cast<std::uint8_t*>(file.data()),
                                   static_cast<int>(file.size()), pixels, &config, kRanges.data());
    if (added == nullptr) added = f;
    merge = true;
  }
  return added;
}

}  // namespace

std::span<const unsigned short> label_glyph_ranges() { return kRanges; }

ImFont* add_label_fonts(ImFontAtlas& atlas) {
  atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  atlas.AddFontDefault();
  // Merged at the default font's own size, so its glyphs line up with the default ones.
  add_rajdhani(atlas, atlas.ConfigData.back().SizePixels, true);
  return add_rajdhani(atlas, kBoldBakePixels, false);
}

}  // namespace qm_render::gui
