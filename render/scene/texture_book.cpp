#include "render/scene/texture_book.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/assert.hpp"

namespace qm_render::scene {

std::string TextureInsertError::to_string() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Full>) {
          return fmt::format("the texture table is full ({})", text(e.mode));
        } else if constexpr (std::is_same_v<E, NotWholeBlocks>) {
          return fmt::format("{} is {}\u00D7{}, not whole BC blocks", e.name, e.width, e.height);
        } else {
          return fmt::format("{} is {}\u00D7{}, larger than this device's {} texels", e.name,
                             e.width, e.height, e.limit);
        }
      },
      value);
}

TextureShape shape_of(const qm_assets::TextureAsset& asset) {
  return TextureShape{.format = static_cast<qm_assets::TextureFormat>(asset.header.format),
                      .width = asset.header.width,
                      .height = asset.header.height,
                      .levels = static_cast<std::uint32_t>(asset.levels.size())};
}

TextureBook::TextureBook(TextureTableMode mode, TextureLimits limits)
    : mode_(mode), limits_(limits) {}

std::optional<std::uint32_t> TextureBook::find(std::string_view name) const {
  const auto found = names_.find(name);
  if (found == names_.end()) return std::nullopt;
  return found->second;
}

std::expected<TexturePlacement, TextureInsertError> TextureBook::place(
    std::string_view name, const TextureShape& shape) const {
  if (shape.width % 4 != 0 || shape.height % 4 != 0)
    return std::unexpected(TextureInsertError{
        TextureInsertError::NotWholeBlocks{std::string(name), shape.width, shape.height}});
  if (shape.width > limits_.max_texture_dimension_2d ||
      shape.height > limits_.max_texture_dimension_2d)
    return std::unexpected(TextureInsertError{TextureInsertError::TooLarge{
        std::string(name), shape.width, shape.height, limits_.max_texture_dimension_2d}});
  const TextureInsertError full{TextureInsertError::Full{mode_}};

  if (mode_ == TextureTableMode::BindingArray) {
    if (views_ >= BINDING_ARRAY_TEXTURES) return std::unexpected(full);
    return TexturePlacement{.index = views_, .group = 0, .layer = views_, .capacity = 1};
  }

  const auto same = std::find_if(groups_.begin(), groups_.end(),
                                 [&](const GroupState& g) { return g.shape == shape; });
  TexturePlacement p;
  GroupState group;
  if (same == groups_.end()) {
    if (groups_.size() >= MAX_TEXTURE_GROUPS) return std::unexpected(full);
    p.group = static_cast<std::uint32_t>(groups_.size());
    p.new_group = true;
    group = GroupState{.shape = shape, .capacity = 1, .used = 0};
  } else {
    p.group = static_cast<std::uint32_t>(same - groups_.begin());
    group = *same;
  }
  p.capacity = group.capacity;
  if (group.used >= group.capacity) {
    // Doubling stops at the device's layer limit; a group already there is full.
    if (group.used >= limits_.max_texture_array_layers) return std::unexpected(full);
    p.grow_from = group.used;
    p.capacity = std::min(std::max(2 * group.used, 1u), limits_.max_texture_array_layers);
  }
  p.layer = group.used;
  p.index = p.group << 16 | p.layer;
  return p;
}

void TextureBook::commit(std::string_view name, const TextureShape& shape,
                         const TexturePlacement& p, std::uint64_t level_bytes) {
  if (mode_ == TextureTableMode::BindingArray) {
    ++views_;
  } else {
    if (p.new_group) groups_.push_back(GroupState{.shape = shape});
    QM_ASSERT(p.group < groups_.size(), "texture group {} is past the {} groups", p.group,
              groups_.size());
    GroupState& g = groups_[p.group];
    g.capacity = p.capacity;
    g.used = p.layer + 1;
  }
  total_bytes_ += level_bytes;
  names_.emplace(std::string(name), p.index);
}

}  // namespace qm_render::scene
