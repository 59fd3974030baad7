#pragma once
// The built-in PNG files, compiled in by the build (launcher/screen/embed_art.cmake writes
// their definitions from what tools/art made).

#include <span>

namespace qm_launcher::screen::art {

std::span<const unsigned char> badge();
std::span<const unsigned char> feature();
std::span<const unsigned char> icon();

}  // namespace qm_launcher::screen::art
