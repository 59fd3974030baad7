#include "render/scene/texture_table.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "assets/container.hpp"
#include "base/assert.hpp"
#include "base/log.hpp"
#include "render/records.hpp"

namespace qm_render::scene {
namespace {

constexpr std::string_view kCookedTarget = "qm_render::cooked";

qm_gpu::TextureFormat gpu_format(qm_assets::TextureFormat format) {
  switch (format) {
    case qm_assets::TextureFormat::Bc7Srgb: return qm_gpu::TextureFormat::Bc7RgbaUnormSrgb;
    case qm_assets::TextureFormat::Bc7Linear: return qm_gpu::TextureFormat::Bc7RgbaUnorm;
    case qm_assets::TextureFormat::Bc5: return qm_gpu::TextureFormat::Bc5RgUnorm;
    case qm_assets::TextureFormat::Bc4: return qm_gpu::TextureFormat::Bc4RUnorm;
  }
  QM_ASSERT(false, "cooked texture format {}", static_cast<std::uint32_t>(format));
  return qm_gpu::TextureFormat::Undefined;
}

// A level's size padded to whole 4x4 blocks.
qm_gpu::Extent3d padded_level(std::uint32_t width, std::uint32_t height, std::uint32_t level) {
  const std::uint32_t w = std::max(width >> level, 1u);
  const std::uint32_t h = std::max(height >> level, 1u);
  return {(w + 3) / 4 * 4, (h + 3) / 4 * 4, 1};
}

qm_gpu::BindGroupLayout make_table_layout(qm_gpu::Device& device, TextureTableMode mode) {
  using namespace qm_gpu;
  std::vector<BindGroupLayoutEntry> entries = {
      {.binding = 0, .visibility = ShaderStage::Fragment, .type = SamplerBindingLayout{}},
      {.binding = 1, .visibility = ShaderStage::Fragment, .type = SamplerBindingLayout{}},
  };
  if (mode == TextureTableMode::BindingArray) {
    entries.push_back({.binding = 2,
                       .visibility = ShaderStage::Fragment,
                       .type = TextureBindingLayout{.view_dimension = TextureViewDimension::D2},
                       .count = BINDING_ARRAY_TEXTURES});
  } else {
    for (std::uint32_t g = 0; g < MAX_TEXTURE_GROUPS; ++g)
      entries.push_back(
          {.binding = 2 + g,
           .visibility = ShaderStage::Fragment,
           .type = TextureBindingLayout{.view_dimension = TextureViewDimension::D2Array}});
  }
  return device.create_bind_group_layout({.label = "textures", .entries = std::move(entries)});
}

qm_gpu::Sampler make_sampler(qm_gpu::Device& device, std::string_view label,
                             qm_gpu::FilterMode magnification) {
  // Both repeat: clamping and mirroring are done on the coordinate in the shader, per material.
  return device.create_sampler({.label = std::string(label),
                                .address_mode_u = qm_gpu::AddressMode::Repeat,
                                .address_mode_v = qm_gpu::AddressMode::Repeat,
                                .address_mode_w = qm_gpu::AddressMode::ClampToEdge,
                                .mag_filter = magnification,
                                .min_filter = qm_gpu::FilterMode::Linear,
                                .mipmap_filter = qm_gpu::FilterMode::Linear,
                                .lod_min_clamp = 0.0f,
                                .lod_max_clamp = 32.0f});
}

// An opaque white 1x1 texture.
qm_gpu::TextureView make_blank(qm_gpu::Device& device, qm_gpu::Queue& queue, std::string_view label,
                               qm_gpu::TextureViewDimension dimension) {
  qm_gpu::Texture texture = device.create_texture(
      {.label = std::string(label),
       .size = {1, 1, 1},
       .format = qm_gpu::TextureFormat::Rgba8Unorm,
       .usage = qm_gpu::TextureUsage::CopyDst | qm_gpu::TextureUsage::TextureBinding});
  const std::array<std::byte, 4> white = {std::byte{0xFF}, std::byte{0xFF}, std::byte{0xFF},
                                          std::byte{0xFF}};
  queue.write_texture({.texture = texture}, white, {.bytes_per_row = 4}, {1, 1, 1});
  return texture.create_view({.label = std::string(label), .dimension = dimension});
}

}  // namespace

TextureLimits texture_limits(const qm_gpu::Limits& limits) {
  return TextureLimits{.max_texture_dimension_2d = limits.max_texture_dimension_2d,
                       .max_texture_array_layers = limits.max_texture_array_layers};
}

TextureTable::TextureTable(qm_gpu::Device device, qm_gpu::Queue queue, TextureTableMode mode)
    : TextureTable(device, queue, mode, texture_limits(device.limits())) {}

TextureTable::TextureTable(qm_gpu::Device device, qm_gpu::Queue queue, TextureTableMode mode,
                           TextureLimits limits)
    : device_(std::move(device)), queue_(std::move(queue)), book_(mode, limits) {
  layout_ = make_table_layout(device_, mode);
  linear_ = make_sampler(device_, "linear", qm_gpu::FilterMode::Linear);
  nearest_ = make_sampler(device_, "nearest", qm_gpu::FilterMode::Nearest);
  blank_ = make_blank(device_, queue_, "blank", qm_gpu::TextureViewDimension::D2);
  blank_array_ = make_blank(device_, queue_, "blank array", qm_gpu::TextureViewDimension::D2Array);
}

const qm_gpu::BindGroup& TextureTable::bind_group() {
  if (bind_group_) return *bind_group_;
  std::vector<qm_gpu::BindGroupEntry> entries = {{.binding = 0, .resource = linear_},
                                                 {.binding = 1, .resource = nearest_}};
  if (mode() == TextureTableMode::BindingArray) {
    std::vector<qm_gpu::TextureView> views = views_;
    views.resize(BINDING_ARRAY_TEXTURES, blank_);
    entries.push_back({.binding = 2, .resource = std::move(views)});
  } else {
    for (std::uint32_t g = 0; g < MAX_TEXTURE_GROUPS; ++g)
      entries.push_back(
          {.binding = 2 + g, .resource = g < groups_.size() ? groups_[g].view : blank_array_});
  }
  bind_group_ = device_.create_bind_group(
      {.label = "textures", .layout = layout_, .entries = std::move(entries)});
  return *bind_group_;
}

const qm_gpu::Texture& TextureTable::group_texture(std::uint32_t group) const {
  QM_ASSERT(group < groups_.size(), "texture group {} is past the {} groups", group,
            groups_.size());
  return groups_[group].texture;
}

qm_gpu::Texture TextureTable::make_texture(const TextureShape& shape, std::uint32_t layers) {
  return device_.create_texture({.label = "cooked texture",
                                 .size = {shape.width, shape.height, layers},
                                 .mip_level_count = shape.levels,
                                 .format = gpu_format(shape.format),
                                 .usage = qm_gpu::TextureUsage::CopySrc |
                                          qm_gpu::TextureUsage::CopyDst |
                                          qm_gpu::TextureUsage::TextureBinding});
}

void TextureTable::grow(Group& group, const TextureShape& shape, std::uint32_t used,
                        std::uint32_t layers) {
  qm_gpu::Texture grown = make_texture(shape, layers);
  qm_gpu::CommandEncoder encoder = device_.create_command_encoder({.label = "grow texture group"});
  for (std::uint32_t level = 0; level < shape.levels; ++level) {
    // Levels smaller than a block (2x2, 1x1) are copied as the whole block they occupy.
    qm_gpu::Extent3d size = padded_level(shape.width, shape.height, level);
    size.depth_or_array_layers = used;
    encoder.copy_texture_to_texture({.texture = group.texture, .mip_level = level},
                                    {.texture = grown, .mip_level = level}, size);
  }
  // Submitted before the new layer's upload, so the layer lands in the grown texture.
  queue_.submit(encoder.finish());
  group.texture = std::move(grown);
  group.view = group.texture.create_view(
      {.label = "cooked texture", .dimension = qm_gpu::TextureViewDimension::D2Array});
}

void TextureTable::write_levels(qm_gpu::Queue& queue, const qm_gpu::Texture& texture,
                                const qm_assets::TextureAsset& asset, std::uint32_t layer) {
  const auto format = static_cast<qm_assets::TextureFormat>(asset.header.format);
  const std::uint32_t block = qm_assets::block_bytes_of(format);
  for (std::uint32_t level = 0; level < asset.levels.size(); ++level) {
    const qm_gpu::Extent3d size = padded_level(asset.header.width, asset.header.height, level);
    queue.write_texture(
        {.texture = texture, .mip_level = level, .origin = {0, 0, layer}}, asset.level_bytes(level),
        {.offset = 0, .bytes_per_row = size.width / 4 * block, .rows_per_image = size.height / 4},
        size);
  }
}

std::expected<std::uint32_t, TextureInsertError> TextureTable::insert(
    std::string_view name, const qm_assets::TextureAsset& asset) {
  if (const auto held = book_.find(name)) return *held;
  const TextureShape shape = shape_of(asset);
  const auto placed = book_.place(name, shape);
  if (!placed) return std::unexpected(placed.error());
  const TexturePlacement& p = *placed;
  if (mode() == TextureTableMode::BindingArray) {
    qm_gpu::Texture texture = make_texture(shape, 1);
    write_levels(queue_, texture, asset, 0);
    views_.push_back(texture.create_view({.label = "cooked texture"}));
  } else {
    if (p.new_group) {
      Group group;
      group.texture = make_texture(shape, p.capacity);
      group.view = group.texture.create_view(
          {.label = "cooked texture", .dimension = qm_gpu::TextureViewDimension::D2Array});
      groups_.push_back(std::move(group));
    } else if (p.capacity > book_.groups()[p.group].capacity) {
      grow(groups_[p.group], shape, p.grow_from, p.capacity);
    }
    write_levels(queue_, groups_[p.group].texture, asset, p.layer);
  }
  std::uint64_t bytes = 0;
  for (const qm_assets::Ktx2Level& level : asset.levels) bytes += level.length;
  book_.commit(name, shape, p, bytes);
  bind_group_.reset();
  return p.index;
}

std::uint32_t TextureTable::load(const std::filesystem::path& cooked,
                                 const qm_assets::Manifest& manifest, std::string_view name) {
  if (const auto held = book_.find(name)) return *held;
  const auto failed = [&](const std::string& text) {
    QM_WARN(kCookedTarget, fmt::format("{}; drawing without it", text));
    return NO_TEXTURE;
  };
  const auto container = manifest.open(cooked, name);
  if (!container) return failed(fmt::format("{} isn't cooked", name));
  if (!*container) return failed(container->error().to_string());
  const auto asset = qm_assets::TextureAsset::parse(**container);
  if (!asset) return failed(asset.error().to_string());
  const auto index = insert(name, *asset);
  if (!index) return failed(index.error().to_string());
  return *index;
}

std::optional<std::uint32_t> TextureTable::Resolver::find(std::string_view name) const {
  return table_.find(name);
}

std::expected<std::uint32_t, std::string> TextureTable::Resolver::insert(
    std::string_view name, const qm_assets::TextureAsset& asset) {
  const auto index = table_.insert(name, asset);
  if (!index) return std::unexpected(index.error().to_string());
  return *index;
}

}  // namespace qm_render::scene
