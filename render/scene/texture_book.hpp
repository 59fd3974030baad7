#pragma once
// The texture table's bookkeeping, apart from its GPU objects: which name holds which index,
// the groups of array-texture mode by shape, their capacities and fill, and what an insert
// must create, grow and upload. `TextureTable` (texture_table.hpp) carries the plans out.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "assets/texture.hpp"
#include "render/modes.hpp"

namespace qm_render::scene {

// Distinct shapes in array-texture mode, and textures in binding-array mode.
inline constexpr std::uint32_t MAX_TEXTURE_GROUPS = 8;
inline constexpr std::uint32_t BINDING_ARRAY_TEXTURES = 1024;

// Why a texture was not inserted.
class TextureInsertError {
 public:
  struct Full {
    TextureTableMode mode = TextureTableMode::ArrayTextures;
  };
  struct NotWholeBlocks {
    std::string name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  // Larger than the device's 2-D textures: it could not be made.
  struct TooLarge {
    std::string name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t limit = 0;
  };

  std::variant<Full, NotWholeBlocks, TooLarge> value;

  // "the texture table is full (array textures)", "tex is 6×8, not whole BC blocks",
  // "tex is 8192×16, larger than this device's 4096 texels"
  std::string to_string() const;
};

// How the world reaches the scene's texture table without knowing its type.
class TextureResolver {
 public:
  virtual ~TextureResolver() = default;
  // The index held for `name`, or none when it was never inserted.
  virtual std::optional<std::uint32_t> find(std::string_view name) const = 0;
  // Inserts the texture (once per name); a failure is its display text.
  virtual std::expected<std::uint32_t, std::string> insert(
      std::string_view name, const qm_assets::TextureAsset& asset) = 0;
};

// What the device allows textures.
struct TextureLimits {
  std::uint32_t max_texture_dimension_2d = 8192;
  std::uint32_t max_texture_array_layers = 256;
};

// The size, level count and format every layer of a group shares.
struct TextureShape {
  qm_assets::TextureFormat format = qm_assets::TextureFormat::Bc7Srgb;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t levels = 0;

  bool operator==(const TextureShape&) const = default;
};
TextureShape shape_of(const qm_assets::TextureAsset& asset);

// One group of array-texture mode.
struct GroupState {
  TextureShape shape{};
  std::uint32_t capacity = 0;  // layers of its texture
  std::uint32_t used = 0;      // layers filled
};

// Where a new texture goes and what the GPU must do first.
struct TexturePlacement {
  std::uint32_t index = 0;  // the texture's index
  // Array textures: the group and layer; binding array: the element (group 0 unused).
  std::uint32_t group = 0;
  std::uint32_t layer = 0;
  bool new_group = false;       // create the group's texture with `capacity` layers
  std::uint32_t grow_from = 0;  // with a capacity above it: copy `grow_from` used layers over
  std::uint32_t capacity = 0;   // the group's layers after the insert
};

class TextureBook {
 public:
  TextureBook(TextureTableMode mode, TextureLimits limits);

  TextureTableMode mode() const { return mode_; }
  const TextureLimits& limits() const { return limits_; }
  std::optional<std::uint32_t> find(std::string_view name) const;
  // Where a texture not yet held would go; nothing changes until `commit`.
  std::expected<TexturePlacement, TextureInsertError> place(std::string_view name,
                                                            const TextureShape& shape) const;
  // Records the texture as placed, with the bytes of its levels.
  void commit(std::string_view name, const TextureShape& shape, const TexturePlacement& placement,
              std::uint64_t level_bytes);

  const std::vector<GroupState>& groups() const { return groups_; }
  std::uint32_t views() const { return views_; }  // binding-array elements in use
  std::size_t names() const { return names_.size(); }
  // Bytes of every level ever uploaded (not the padded GPU size, not growth copies).
  std::uint64_t total_bytes() const { return total_bytes_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  TextureTableMode mode_;
  TextureLimits limits_;
  std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> names_;
  std::vector<GroupState> groups_;
  std::uint32_t views_ = 0;
  std::uint64_t total_bytes_ = 0;
};

}  // namespace qm_render::scene
