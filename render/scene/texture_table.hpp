#pragma once
// The texture table: every texture a cooked material samples, exposed to the cooked shaders
// through one "textures" bind group (group 1 of the cooked programs). A material names its
// texture by an index: the element of a binding array of 1024 textures, or group << 16 | layer
// of eight texture arrays, one per shape (`TextureTableMode`). Textures are never removed.
//
// Calling order: `insert` or `load` as textures arrive, `bind_group` whenever group 1 is bound
// (it is rebuilt after an insert added a texture).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assets/manifest.hpp"
#include "assets/texture.hpp"
#include "platform/gpu/gpu.hpp"
#include "render/modes.hpp"
#include "render/scene/material_conversion.hpp"
#include "render/scene/texture_book.hpp"

namespace qm_render::scene {

TextureLimits texture_limits(const qm_gpu::Limits& limits);

class TextureTable {
 public:
  // Within the device's own texture limits.
  TextureTable(qm_gpu::Device device, qm_gpu::Queue queue, TextureTableMode mode);
  // Within `limits` (tests reach the limits with small textures).
  TextureTable(qm_gpu::Device device, qm_gpu::Queue queue, TextureTableMode mode,
               TextureLimits limits);
  TextureTable(const TextureTable&) = delete;
  TextureTable& operator=(const TextureTable&) = delete;

  TextureTableMode mode() const { return book_.mode(); }
  // The "textures" layout: two filtering samplers, then eight 2-D arrays or one binding array
  // of 1024 textures, all for the fragment stage.
  const qm_gpu::BindGroupLayout& layout() const { return layout_; }
  // The "textures" bind group; textures not yet held are white placeholders.
  const qm_gpu::BindGroup& bind_group();

  // Adds a texture once per name and gives its index; a known name uploads nothing.
  std::expected<std::uint32_t, TextureInsertError> insert(std::string_view name,
                                                          const qm_assets::TextureAsset& asset);
  // Loads the named texture from the cooked folder and inserts it; `NO_TEXTURE` after a
  // warning when it is not cooked, does not read or does not fit.
  std::uint32_t load(const std::filesystem::path& cooked, const qm_assets::Manifest& manifest,
                     std::string_view name);
  std::optional<std::uint32_t> find(std::string_view name) const { return book_.find(name); }
  // The table as the world's update sees it.
  TextureResolver& resolver() { return resolver_; }

  const TextureBook& book() const { return book_; }
  // Array-texture mode: the texture of group `group`.
  const qm_gpu::Texture& group_texture(std::uint32_t group) const;

  // Writes the asset's levels into array layer `layer` of `texture`, each level padded to
  // whole 4x4 blocks.
  static void write_levels(qm_gpu::Queue& queue, const qm_gpu::Texture& texture,
                           const qm_assets::TextureAsset& asset, std::uint32_t layer);

 private:
  class Resolver final : public TextureResolver {
   public:
    explicit Resolver(TextureTable& table) : table_(table) {}
    std::optional<std::uint32_t> find(std::string_view name) const override;
    std::expected<std::uint32_t, std::string> insert(std::string_view name,
                                                     const qm_assets::TextureAsset& asset) override;

   private:
    TextureTable& table_;
  };
  struct Group {
    qm_gpu::Texture texture;
    qm_gpu::TextureView view;
  };

  qm_gpu::Texture make_texture(const TextureShape& shape, std::uint32_t layers);
  void grow(Group& group, const TextureShape& shape, std::uint32_t used, std::uint32_t layers);

  qm_gpu::Device device_;
  qm_gpu::Queue queue_;
  TextureBook book_;
  Resolver resolver_{*this};
  qm_gpu::BindGroupLayout layout_;
  qm_gpu::Sampler linear_;
  qm_gpu::Sampler nearest_;
  qm_gpu::TextureView blank_;
  qm_gpu::TextureView blank_array_;
  std::vector<qm_gpu::TextureView> views_;  // binding-array mode
  std::vector<Group> groups_;               // array-texture mode
  std::optional<qm_gpu::BindGroup> bind_group_;
};

// The conversion's load form: textures named by cooked meshes are loaded into the table.
class LoadTextures final : public TextureNames {
 public:
  LoadTextures(TextureTable& table, std::filesystem::path cooked,
               const qm_assets::Manifest& manifest)
      : table_(table), cooked_(std::move(cooked)), manifest_(manifest) {}
  std::uint32_t base_texture(std::string_view name) override {
    return table_.load(cooked_, manifest_, name);
  }

 private:
  TextureTable& table_;
  std::filesystem::path cooked_;
  const qm_assets::Manifest& manifest_;
};

}  // namespace qm_render::scene
