#pragma once
// The atlas of glyph, glow and icon masks: one 2048 × 2048 single-channel texture that the UI
// pass owns, filled by uploads that every rebuild hands over. A mask is rasterised once and
// served from here until an allocation that cannot otherwise succeed evicts it.

#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "ui/raster_mask.hpp"
#include "ui/text.hpp"

namespace qm_ui {

// ---------------------------------------------------------------- rectangle allocator

struct AtlasAllocation {
  std::uint32_t id = 0;
  std::uint32_t x = 0;  // top-left texel
  std::uint32_t y = 0;
  bool operator==(const AtlasAllocation&) const = default;
};

// Shelf packing over a square of texels. Rectangles of similar height share a shelf; freed
// space within a shelf is reused by later rectangles, and a shelf left with no rectangles
// merges with empty neighbours so that any height can claim it again.
class ShelfAllocator {
 public:
  explicit ShelfAllocator(std::uint32_t width = 2048, std::uint32_t height = 2048);

  std::optional<AtlasAllocation> allocate(std::uint32_t width, std::uint32_t height);
  // False for an id that is not allocated (already freed or never handed out).
  bool free(std::uint32_t id);

  std::size_t allocation_count() const { return allocations_.size(); }
  std::size_t shelf_count() const { return shelves_.size(); }

 private:
  struct Span {
    std::uint32_t x = 0;
    std::uint32_t width = 0;
  };
  struct Shelf {
    std::uint32_t height = 0;
    std::uint32_t used = 0;  // rectangles on it; an unused shelf can be resized
    std::vector<Span> free;  // sorted by x, never touching
  };
  struct Allocation {
    std::uint32_t x, y, width;
  };
  std::optional<AtlasAllocation> place(std::map<std::uint32_t, Shelf>::iterator shelf,
                                       std::uint32_t width);
  void merge_empty(std::map<std::uint32_t, Shelf>::iterator shelf);

  std::uint32_t width_;
  std::uint32_t height_;
  std::map<std::uint32_t, Shelf> shelves_;  // by top row; together they cover every row
  std::unordered_map<std::uint32_t, Allocation> allocations_;
  std::uint32_t next_id_ = 1;
};

// ---------------------------------------------------------------- masks

struct AtlasUpload {
  std::vector<std::uint8_t> bytes;  // width × height coverage bytes, row by row
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct AtlasMask {
  std::uint64_t stamp = 0;     // frame stamp of last use
  float uv[4] = {0, 0, 0, 0};  // left, top, right, bottom in atlas texels, border excluded
  std::int32_t left = 0;       // placement; top is measured upwards from the pen position
  std::int32_t top = 0;
  float width = 0;  // drawn size in pixels
  float height = 0;
  std::uint32_t allocation = 0;
};

// What identifies a mask.
struct GlyphMaskKey {
  GlyphKey glyph;
  bool operator==(const GlyphMaskKey&) const = default;
};
struct GlowMaskKey {
  float sigma = 0;  // pixels; compared by its bits so that every key equals itself
  GlyphKey glyph;
  bool operator==(const GlowMaskKey& o) const;
};
struct IconMaskKey {
  std::uint8_t icon = 0;
  std::uint32_t side = 0;
  bool operator==(const IconMaskKey&) const = default;
};
struct PathMaskKey {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t hash = 0;  // path_hash (ui/icons.hpp)
  bool operator==(const PathMaskKey&) const = default;
};
using MaskKey = std::variant<GlyphMaskKey, GlowMaskKey, IconMaskKey, PathMaskKey>;

struct MaskKeyHash {
  std::size_t operator()(const MaskKey& key) const;
};

// What the atlas knows of a key.
struct MaskUnknown {};
struct MaskEmpty {};
using MaskLookup = std::variant<MaskUnknown, MaskEmpty, AtlasMask>;

class UiAtlas {
 public:
  static constexpr std::uint32_t kSide = 2048;

  UiAtlas() = default;

  // Called at the start of every rebuild's paint walk.
  void advance_frame() { ++stamp_; }
  std::uint64_t frame_stamp() const { return stamp_; }

  // A hit in either map stamps the entry with the current frame stamp.
  MaskLookup lookup(const MaskKey& key);
  // Evicts masks not used in this rebuild, oldest first, until the rectangle fits.
  std::optional<AtlasAllocation> allocate(std::uint32_t width, std::uint32_t height);
  // Places the mask with a one-texel border and queues its upload; nothing or an empty mask
  // records the key as empty. None when nothing was placed.
  std::optional<AtlasMask> store(const MaskKey& key, std::optional<RasterMask> mask);
  std::vector<AtlasUpload> take_uploads() { return std::exchange(uploads_, {}); }

  // The paint walk's use: the stored mask, nothing for an empty key, otherwise the result of
  // `rasterise` stored and returned.
  template <class Rasterise>
  std::optional<AtlasMask> mask(const MaskKey& key, Rasterise&& rasterise) {
    const auto e = entry(key, rasterise);
    if (!e || *e == kNoMask) return std::nullopt;
    return slots_[*e];
  }

  // Entries, for a paint that remembers what it drew: a stored mask's entry stays valid, and
  // names the same mask, for as long as generation() does not move; kNoMask stands for a key
  // known to give no mask.
  static constexpr std::uint32_t kNoMask = ~std::uint32_t{0};
  std::uint64_t generation() const { return generation_; }
  // As mask(), giving the mask's entry; none when no mask could be placed (try again later).
  template <class Rasterise>
  std::optional<std::uint32_t> entry(const MaskKey& key, Rasterise&& rasterise) {
    ++lookups_;
    if (auto it = index_.find(key); it != index_.end()) {
      slots_[it->second].stamp = stamp_;
      return it->second;
    }
    if (auto it = empty_.find(key); it != empty_.end()) {
      it->second = stamp_;
      return kNoMask;
    }
    return place(key, rasterise());
  }
  // A remembered entry's mask, stamped as used in this rebuild.
  const AtlasMask& use(std::uint32_t entry) {
    slots_[entry].stamp = stamp_;
    return slots_[entry];
  }

  std::size_t mask_count() const { return index_.size(); }
  // How many keys were looked up (lookup(), mask(), entry()) since the atlas was made.
  std::uint64_t lookups() const { return lookups_; }
  std::size_t empty_count() const { return empty_.size(); }
  bool full_warned() const { return full_warned_; }

 private:
  // store() giving the entry: kNoMask when the key was recorded as empty, none when no mask
  // could be placed.
  std::optional<std::uint32_t> place(const MaskKey& key, std::optional<RasterMask> mask);
  void release(std::uint32_t entry);

  ShelfAllocator allocator_{kSide, kSide};
  std::vector<AtlasUpload> uploads_;
  // The masks: their keys' entries in `slots_`; entries of evicted masks are reused.
  std::unordered_map<MaskKey, std::uint32_t, MaskKeyHash> index_;
  std::vector<AtlasMask> slots_;
  std::vector<std::uint32_t> free_slots_;
  std::uint64_t generation_ = 0;  // moves whenever a mask is evicted or replaced
  std::unordered_map<MaskKey, std::uint64_t, MaskKeyHash> empty_;
  std::uint64_t stamp_ = 0;
  std::uint64_t lookups_ = 0;
  bool full_warned_ = false;
  // Eviction candidates of the rebuild `evict_stamp_`, oldest last.
  std::vector<MaskKey> evict_;
  std::uint64_t evict_stamp_ = ~std::uint64_t{0};
};

// ---------------------------------------------------------------- glows

struct GlowParams {
  std::uint32_t factor = 1;  // downsampling factor, 1 to 4
  float sigma = 0;           // of the blur at reduced size
  std::uint32_t radius = 0;  // kernel half-width in reduced texels
};
GlowParams glow_params(float sigma);

// The glyph's coverage downsampled and blurred with a Gaussian of `sigma` pixels, placed to
// be drawn `factor` times larger over the glyph grown by the blur's reach.
RasterMask blur_mask(const RasterMask& glyph, float sigma);
// The glow of a glyph; none when the glyph has no image.
std::optional<RasterMask> glow_mask(UiFonts& fonts, const GlyphKey& key, float sigma);

}  // namespace qm_ui
