#pragma once
// The built-in pictures: the header's badge, the feature art and the window icon, PNG files
// made at build time by tools/art and compiled in. Decoding never fails: a file that does not
// decode gives a 1 × 1 stand-in, so the nodes that show it keep their sizes.

#include <cstdint>
#include <span>
#include <string_view>

#include "launcher/thumbs.hpp"
#include "ui/images.hpp"

namespace qm_launcher::screen {

// The embedded files.
std::string_view badge_png();    // 119 × 128, transparent around the badge
std::string_view feature_png();  // 1104 × 828, opaque
std::string_view icon_png();     // 64 × 64, the window icon

// The badge file decoded, or 1 × 1 transparent black without a log line.
thumbs::Image badge_image();
// The feature file decoded, or 1 × 1 opaque black after the WARN "the feature image didn't
// decode" (target qm_launcher::screen).
thumbs::Image feature_image();
// The same rules over any bytes.
thumbs::Image badge_image_from(std::string_view png);
thumbs::Image feature_image_from(std::string_view png);

// A decoded picture as the image registry takes it.
qm_ui::UiImage ui_image(thumbs::Image image);

}  // namespace qm_launcher::screen
