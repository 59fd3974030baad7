/*
 * Exposes the compiled-in PNG bytes as string views and decodes them into images. The badge and
 * feature paths each fall back to a one-pixel image when decoding fails. ui_image then moves a
 * decoded picture's pixels into the toolkit's image type, so the usual path is bytes, decode,
 * ui_image, then the registry.
 */
#include "launcher/screen/art.hpp"

#include "base/log.hpp"
#include "launcher/screen/art_files.hpp"

namespace qm_launcher::screen {

namespace {
// Views the span's bytes in place without copying, so the view is only as valid as the span's
// storage.
std::string_view view(std::span<const unsigned char> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
}  // namespace

std::string_view badge_png() { return view(art::badge()); }
std::string_view feature_png() { return view(art::feature()); }
std::string_view icon_png() { return view(art::icon()); }

thumbs::Image badge_image_from(std::string_view png) {
  if (auto image = thumbs::decode_png(png)) return std::move(*image);
  return thumbs::Image{.rgba = {0, 0, 0, 0}, .width = 1, .height = 1};
}

thumbs::Image feature_image_from(std::string_view png) {
  if (auto image = thumbs::decode_png(png)) return std::move(*image);
  QM_WARN("qm_launcher::screen", "the feature image didn't decode");
  return thumbs::Image{.rgba = {0, 0, 0, 255}, .width = 1, .height = 1};
}

thumbs::Image badge_image() { return badge_image_from(badge_png()); }
thumbs::Image feature_image() { return feature_image_from(feature_png()); }

qm_ui::UiImage ui_image(thumbs::Image image) {
  return qm_ui::UiImage{
      .bytes = std::move(image.rgba), .width = image.width, .height = image.height};
}

}  // namespace qm_launcher::screen
