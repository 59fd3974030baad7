#include "ui/images.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace qm_ui {

namespace {
constexpr const char* kImagesTarget = "qm_ui::images";

bool well_formed(const UiImage& image) {
  if (image.width > Images::kMaxSide || image.height > Images::kMaxSide) return false;
  const std::uint64_t expected = std::uint64_t{image.width} * image.height * 4u;
  return image.bytes.size() == expected;
}
}  // namespace

std::uint32_t Images::add(std::string_view name, UiImage image) {
  if (!well_formed(image)) {
    QM_WARN(kImagesTarget, "an image's bytes do not match its size; a blank stand-in is shown",
            {"name", name}, {"width", image.width}, {"height", image.height},
            {"bytes", image.bytes.size()});
    image = UiImage{std::vector<std::uint8_t>(4, 0), 1, 1};
  }
  const auto slot = static_cast<std::uint32_t>(sizes_.size());
  sizes_.emplace_back(std::max(image.width, 1u), std::max(image.height, 1u));
  names_.emplace(std::string(name), slot);
  uploads_.push_back({std::move(image.bytes), image.width, image.height, slot});
  return slot;
}

std::uint32_t Images::insert(std::string_view name, const UiImage& image) {
  if (auto it = names_.find(name); it != names_.end()) return it->second;
  return add(name, image);
}

std::uint32_t Images::get_or_insert_with(std::string_view name,
                                         const std::function<UiImage()>& make) {
  if (auto it = names_.find(name); it != names_.end()) return it->second;
  return add(name, make());
}

}  // namespace qm_ui
