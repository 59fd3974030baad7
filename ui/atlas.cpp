// The UI atlas: the shelf allocator, the mask cache with its eviction, and the glow blur.
#include "ui/atlas.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "base/log.hpp"

namespace qm_ui {

namespace {
// Log target for the atlas-full warning that UiAtlas::allocate emits.
constexpr const char* kAtlasTarget = "qm_ui::atlas";

// Shelves are opened this many rows at a time, so that glyphs of nearby sizes share them.
constexpr std::uint32_t kShelfStep = 4;

// Folds v into the running hash h; callers chain it so that every packed key field moves the
// result.
std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  // splitmix64's finaliser over the running value: cheap and spreads every input bit.
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBull;
  h ^= h >> 31;
  return h;
}

// Hashes a glyph key as three packed 64-bit words folded in turn: font with glyph, then size bits
// with weight and flags, then the two bins.
std::uint64_t glyph_bits(std::uint64_t h, const GlyphKey& k) {
  h = mix(h, (std::uint64_t{k.font} << 32) | k.glyph);
  h = mix(h, (std::uint64_t{k.size_bits} << 32) | (std::uint64_t{k.weight} << 16) |
                 (std::uint64_t{k.flags} << 8));
  return mix(h, (std::uint64_t{k.x_bin} << 8) | k.y_bin);
}
}  // namespace

// ---------------------------------------------------------------- rectangle allocator
ShelfAllocator::ShelfAllocator(std::uint32_t width, std::uint32_t height)
    : width_(width), height_(height) {
  // A zero-sized allocator starts with no shelves and allocate() rejects every request; otherwise
  // one empty shelf covers all rows with a single full-width free span.
  if (width_ > 0 && height_ > 0) shelves_.emplace(0, Shelf{height_, 0, {Span{0, width_}}});
}

// Carves `width` texels from the left of the narrowest span that holds them: with free spans 30
// and 12 wide, a 10-wide rectangle takes the 12 and leaves a 2-texel span at x + 10. None when no
// span is wide enough.
std::optional<AtlasAllocation> ShelfAllocator::place(std::map<std::uint32_t, Shelf>::iterator it,
                                                     std::uint32_t width) {
  Shelf& shelf = it->second;
  // Best fit among the free spans keeps wide gaps for wide rectangles.
  auto best = shelf.free.end();
  for (auto s = shelf.free.begin(); s != shelf.free.end(); ++s)
    if (s->width >= width && (best == shelf.free.end() || s->width < best->width)) best = s;
  if (best == shelf.free.end()) return std::nullopt;
  const std::uint32_t x = best->x;
  best->x += width;
  best->width -= width;
  // A span used up is removed, so the free list holds no zero-width spans.
  if (best->width == 0) shelf.free.erase(best);
  ++shelf.used;
  while (next_id_ == 0 || allocations_.contains(next_id_)) ++next_id_;
  const std::uint32_t id = next_id_++;
  allocations_.emplace(id, Allocation{x, it->first, width});
  return AtlasAllocation{id, x, it->first};
}

// Each of the three passes picks the shortest qualifying shelf, so used shelves are filled before
// fresh rows are cut and tall shelves stay free for tall rectangles.
std::optional<AtlasAllocation> ShelfAllocator::allocate(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width > width_ || height > height_) return std::nullopt;
  auto fits = [&](const Shelf& s) {
    return std::any_of(s.free.begin(), s.free.end(),
                       [&](const Span& sp) { return sp.width >= width; });
  };
  // 1. A shelf in use whose height wastes little.
  const std::uint32_t tolerance = std::max(kShelfStep, height / 2);
  auto best = shelves_.end();
  for (auto it = shelves_.begin(); it != shelves_.end(); ++it) {
    const Shelf& s = it->second;
    if (s.used == 0 || s.height < height || s.height - height > tolerance || !fits(s)) continue;
    if (best == shelves_.end() || s.height < best->second.height) best = it;
  }
  // best is still at end when nothing qualified, which the next two passes rely on when they reuse
  // it.
  if (best != shelves_.end()) return place(best, width);

  // 2. The smallest empty shelf that holds the height, cut down to it.
  const std::uint32_t rounded =
      std::min((height + kShelfStep - 1) / kShelfStep * kShelfStep, height_);
  for (auto it = shelves_.begin(); it != shelves_.end(); ++it) {
    const Shelf& s = it->second;
    // An empty shelf always holds one full-width span, so it needs no fits() check.
    if (s.used != 0 || s.height < height) continue;
    if (best == shelves_.end() || s.height < best->second.height) best = it;
  }
  if (best != shelves_.end()) {
    Shelf& s = best->second;
    // The rounded height is height up to a multiple of kShelfStep, capped at the atlas. A 10-row
    // rectangle on an empty 2048-row shelf at row 0 keeps rows 0 to 11 and opens an empty 2036-row
    // shelf at row 12; a shelf no taller than the rounded height is not cut.
    const std::uint32_t keep = std::min(rounded, s.height);
    if (s.height > keep) {
      shelves_.emplace(best->first + keep, Shelf{s.height - keep, 0, {Span{0, width_}}});
      s.height = keep;
    }
    return place(best, width);
  }

  // 3. Any shelf in use that is tall enough, however much it wastes.
  for (auto it = shelves_.begin(); it != shelves_.end(); ++it) {
    const Shelf& s = it->second;
    if (s.used == 0 || s.height < height || !fits(s)) continue;
    if (best == shelves_.end() || s.height < best->second.height) best = it;
  }
  // The last pass accepts any waste; when it also fails the rectangle fits nowhere without
  // eviction.
  if (best != shelves_.end()) return place(best, width);
  return std::nullopt;
}

// Returns the rectangle's span to its shelf and merges it with touching spans: freeing x 10, width
// 10 between free spans [0, 10) and [20, 30) leaves one span [0, 30).
bool ShelfAllocator::free(std::uint32_t id) {
  auto a = allocations_.find(id);
  if (a == allocations_.end()) return false;
  const Allocation alloc = a->second;
  allocations_.erase(a);
  auto it = shelves_.find(alloc.y);
  if (it == shelves_.end()) return false;  // cannot happen: shelves in use never move
  Shelf& shelf = it->second;
  // lower_bound by x gives the insertion point that keeps the spans sorted.
  auto pos = std::lower_bound(shelf.free.begin(), shelf.free.end(), alloc.x,
                              [](const Span& s, std::uint32_t x) { return s.x < x; });
  pos = shelf.free.insert(pos, Span{alloc.x, alloc.width});
  // The following span is merged first while pos stays valid; the preceding merge erases pos, so
  // it comes last.
  if (auto next = pos + 1; next != shelf.free.end() && pos->x + pos->width == next->x) {
    pos->width += next->width;
    shelf.free.erase(next);
  }
  if (pos != shelf.free.begin()) {
    auto prev = pos - 1;
    if (prev->x + prev->width == pos->x) {
      prev->width += pos->width;
      shelf.free.erase(pos);
    }
  }
  // A shelf left with nothing gets one full-width span back and joins its empty neighbours, so
  // pass 2 of allocate can recut its rows for any height.
  if (--shelf.used == 0) {
    shelf.free.assign(1, Span{0, width_});
    merge_empty(it);
  }
  return true;
}

// Absorbs an empty following shelf, then folds the result into an empty preceding one: empty
// shelves of 12 and 20 rows around a freed 16-row shelf become one 48-row shelf.
void ShelfAllocator::merge_empty(std::map<std::uint32_t, Shelf>::iterator it) {
  if (auto next = std::next(it); next != shelves_.end() && next->second.used == 0) {
    it->second.height += next->second.height;
    shelves_.erase(next);
  }
  if (it != shelves_.begin()) {
    auto prev = std::prev(it);
    if (prev->second.used == 0) {
      prev->second.height += it->second.height;
      shelves_.erase(it);
    }
  }
}

// ---------------------------------------------------------------- mask keys
bool GlowMaskKey::operator==(const GlowMaskKey& o) const {
  // Comparing bits matches MaskKeyHash, which hashes the same bits; it also makes 0.0 and -0.0
  // different keys.
  return std::bit_cast<std::uint32_t>(sigma) == std::bit_cast<std::uint32_t>(o.sigma) &&
         glyph == o.glyph;
}

std::size_t MaskKeyHash::operator()(const MaskKey& key) const {
  // Seeding with the alternative's index keeps keys of different kinds with equal fields apart.
  std::uint64_t h = key.index();
  if (const auto* g = std::get_if<GlyphMaskKey>(&key)) {
    h = glyph_bits(h, g->glyph);
  } else if (const auto* w = std::get_if<GlowMaskKey>(&key)) {
    // The sigma bits go in before the glyph, so glows of one glyph at different sigmas hash apart.
    h = glyph_bits(mix(h, std::bit_cast<std::uint32_t>(w->sigma)), w->glyph);
  } else if (const auto* i = std::get_if<IconMaskKey>(&key)) {
    h = mix(h, (std::uint64_t{i->icon} << 32) | i->side);
  } else if (const auto* p = std::get_if<PathMaskKey>(&key)) {
    h = mix(mix(h, (std::uint64_t{p->width} << 32) | p->height), p->hash);
  }
  return static_cast<std::size_t>(h);
}

// ---------------------------------------------------------------- the cache
MaskLookup UiAtlas::lookup(const MaskKey& key) {
  ++lookups_;
  // A stored hit is stamped through use(); lookup never rasterises, leaving a MaskUnknown key for
  // the caller to fill.
  if (auto it = index_.find(key); it != index_.end()) return use(it->second);
  if (auto it = empty_.find(key); it != empty_.end()) {
    it->second = stamp_;
    return MaskEmpty{};
  }
  return MaskUnknown{};
}

// Frees the rectangle and recycles the slot but leaves index_ alone, so each caller erases the key
// itself; the generation bump marks remembered entries as possibly stale.
void UiAtlas::release(std::uint32_t entry) {
  allocator_.free(slots_[entry].allocation);
  free_slots_.push_back(entry);
  ++generation_;
}

std::optional<AtlasAllocation> UiAtlas::allocate(std::uint32_t width, std::uint32_t height) {
  // Eviction starts only when a plain attempt fails.
  if (auto a = allocator_.allocate(width, height)) return a;
  // A rectangle larger than the whole atlas never fits: evicting for it would only empty the cache.
  if (width == 0 || height == 0 || width > kSide || height > kSide) return std::nullopt;

  // The masks not used in this rebuild, newest to oldest. One list serves every failed
  // allocation of a rebuild: an entry used since it was made, or already gone, is skipped.
  if (evict_stamp_ != stamp_) {
    std::vector<std::pair<std::uint64_t, MaskKey>> old;
    for (const auto& [key, entry] : index_)
      if (slots_[entry].stamp < stamp_) old.emplace_back(slots_[entry].stamp, key);
    // Sorted newest first so that pop_back takes the least recently used: stamps 7, 3, 5 become 7,
    // 5, 3, and the mask stamped 3 goes first.
    std::sort(old.begin(), old.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    evict_.clear();
    for (auto& [stamp, key] : old) evict_.push_back(std::move(key));
    evict_stamp_ = stamp_;
  }
  // Each eviction is followed by a retry, so no more masks go than the rectangle needs; freeing
  // can also merge empty shelves, which lets a taller rectangle fit.
  while (!evict_.empty()) {
    auto it = index_.find(evict_.back());
    evict_.pop_back();
    if (it == index_.end() || slots_[it->second].stamp >= stamp_) continue;
    release(it->second);
    index_.erase(it);
    if (auto a = allocator_.allocate(width, height)) return a;
  }
  // Warns once for the atlas's lifetime; full_warned_ is never reset here.
  if (!full_warned_) {
    QM_WARN(kAtlasTarget, "the UI atlas is full of this frame's masks", {"width", width},
            {"height", height});
    full_warned_ = true;
  }
  return std::nullopt;
}

// Returns a copy of the slot; both a key recorded as empty and a failed placement give none.
std::optional<AtlasMask> UiAtlas::store(const MaskKey& key, std::optional<RasterMask> raster) {
  const auto e = place(key, std::move(raster));
  if (!e || *e == kNoMask) return std::nullopt;
  return slots_[*e];
}

std::optional<std::uint32_t> UiAtlas::place(const MaskKey& key, std::optional<RasterMask> raster) {
  // No raster, a zero side or coverage whose size is not width × height all record the key as
  // empty under the current stamp.
  if (!raster || raster->width == 0 || raster->height == 0 ||
      raster->coverage.size() != std::uint64_t{raster->width} * raster->height) {
    empty_.insert_or_assign(key, stamp_);
    return kNoMask;
  }
  const std::uint64_t w = raster->width, h = raster->height;
  // The sums are 64-bit, so a side near the 32-bit limit cannot wrap past this check.
  if (w + 2 > kSide || h + 2 > kSide) return std::nullopt;  // can never be placed
  const auto bw = static_cast<std::uint32_t>(w + 2), bh = static_cast<std::uint32_t>(h + 2);
  const auto alloc = allocate(bw, bh);
  if (!alloc) return std::nullopt;

  // The buffer starts zeroed and coverage is copied one texel in, leaving a zero border: a 10 × 8
  // mask allocated at (100, 40) uploads 12 × 10 texels there and gets uv 101, 41, 111, 49.
  AtlasUpload up{std::vector<std::uint8_t>(std::size_t{bw} * bh, 0), alloc->x, alloc->y, bw, bh};
  for (std::uint64_t r = 0; r < h; ++r)
    std::copy_n(raster->coverage.begin() + static_cast<std::ptrdiff_t>(r * w), w,
                up.bytes.begin() + static_cast<std::ptrdiff_t>((r + 1) * bw + 1));
  uploads_.push_back(std::move(up));

  const float x = static_cast<float>(alloc->x + 1), y = static_cast<float>(alloc->y + 1);
  AtlasMask m;
  m.stamp = stamp_;
  m.uv[0] = x;
  m.uv[1] = y;
  m.uv[2] = x + static_cast<float>(w);
  m.uv[3] = y + static_cast<float>(h);
  m.left = raster->left;
  m.top = raster->top;
  // The drawn size scales the stored size by the raster's factor: a glow stored 29 texels wide at
  // factor 2 draws 58 pixels wide.
  m.width = static_cast<float>(std::uint64_t{raster->factor} * w);
  m.height = static_cast<float>(std::uint64_t{raster->factor} * h);
  m.allocation = alloc->id;
  // Stored again: the old rectangle is no longer drawn, and its entry goes with it.
  if (auto it = index_.find(key); it != index_.end()) {
    release(it->second);
    index_.erase(it);
  }
  std::uint32_t entry;
  // A recycled slot is used before slots_ grows, so entries stay dense.
  if (!free_slots_.empty()) {
    entry = free_slots_.back();
    free_slots_.pop_back();
    slots_[entry] = m;
  } else {
    entry = static_cast<std::uint32_t>(slots_.size());
    slots_.push_back(m);
  }
  index_.emplace(key, entry);
  return entry;
}

// ---------------------------------------------------------------- glows
GlowParams glow_params(float sigma) {
  if (!(sigma > 0) || !std::isfinite(sigma)) return {1, 0, 0};  // no blur at all
  // Sigma 7.5 gives factor floor(2.5) = 2, reduced 3.75, radius ceil(11.25) = 12; sigma 2 clamps
  // up to factor 1 with radius 6, and sigma 20 clamps down to factor 4 with reduced 5 and radius
  // 15.
  const double f = std::clamp(std::floor(static_cast<double>(sigma) / 3.0), 1.0, 4.0);
  const auto factor = static_cast<std::uint32_t>(f);
  const float reduced = sigma / static_cast<float>(factor);
  return {factor, reduced,
          static_cast<std::uint32_t>(std::ceil(3.0 * static_cast<double>(reduced)))};
}

RasterMask blur_mask(const RasterMask& glyph, float sigma) {
  const GlowParams p = glow_params(sigma);
  const std::size_t f = p.factor, R = p.radius;
  const std::size_t w = glyph.width, h = glyph.height;
  // The reduced grid is ceil(side / f) cells plus R cells of padding at each end: a 10-wide glyph
  // at f = 2, R = 12 gives 29 cells.
  const std::size_t W = (w + f - 1) / f + 2 * R, H = (h + f - 1) / f + 2 * R;

  std::vector<float> cells(W * H, 0.0f);
  // Each source texel adds its coverage scaled to 0..1 and divided by f × f, so a full f × f block
  // at 255 fills its cell with 1.0.
  const float unit = 1.0f / 255.0f / static_cast<float>(f * f);
  // Coverage of the wrong size is skipped, and the result is a blank mask of the padded size.
  if (glyph.coverage.size() == w * h)
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x)
        cells[(R + y / f) * W + R + x / f] += static_cast<float>(glyph.coverage[y * w + x]) * unit;

  // With R = 0 the kernel is a single 1.0 and both passes copy the grid unchanged.
  std::vector<float> kernel(2 * R + 1, 1.0f);
  if (R > 0) {
    const double two_s2 = 2.0 * static_cast<double>(p.sigma) * static_cast<double>(p.sigma);
    double sum = 0;
    for (std::size_t i = 0; i <= 2 * R; ++i) {
      const double d = static_cast<double>(i) - static_cast<double>(R);
      kernel[i] = static_cast<float>(std::exp(-d * d / two_s2));
      sum += kernel[i];
    }
    // Normalised to sum to 1, so a uniform area keeps its level.
    for (float& k : kernel) k = static_cast<float>(k / sum);
  }

  // Rows, then columns; samples past the buffer's edge count as 0.
  auto convolve = [&](const std::vector<float>& in, std::vector<float>& out, std::size_t step,
                      std::size_t len, std::size_t lines, std::size_t line_step) {
    for (std::size_t l = 0; l < lines; ++l) {
      const float* src = in.data() + l * line_step;
      float* dst = out.data() + l * line_step;
      for (std::size_t i = 0; i < len; ++i) {
        float v = 0;
        // lo and hi clip the window to the line, keeping the kernel index j + R − i between 0 and
        // 2R.
        const std::size_t lo = i >= R ? i - R : 0, hi = std::min(i + R, len - 1);
        for (std::size_t j = lo; j <= hi; ++j) v += src[j * step] * kernel[j + R - i];
        dst[i * step] = v;
      }
    }
  };
  std::vector<float> rows(W * H, 0.0f);
  // W or H is 0 only for a zero-sized glyph with R = 0; len − 1 in convolve would wrap then.
  if (W > 0 && H > 0) {
    // The first pass blurs each row into rows; the second reads rows down each column back into
    // cells.
    convolve(cells, rows, 1, W, H, W);
    convolve(rows, cells, W, H, W, 1);
  }

  RasterMask out;
  out.width = static_cast<std::uint32_t>(W);
  out.height = static_cast<std::uint32_t>(H);
  out.coverage.resize(W * H);
  for (std::size_t i = 0; i < W * H; ++i)
    out.coverage[i] =
        static_cast<std::uint8_t>(std::clamp(std::round(cells[i] * 255.0f), 0.0f, 255.0f));
  // The mask grows by f × R pixels on each side, so left moves left and top, measured upwards,
  // moves up: by 24 pixels at f = 2, R = 12.
  out.left = glyph.left - static_cast<std::int32_t>(f * R);
  out.top = glyph.top + static_cast<std::int32_t>(f * R);
  out.factor = p.factor;
  return out;
}

// A glyph with no mask gives no glow.
std::optional<RasterMask> glow_mask(UiFonts& fonts, const GlyphKey& key, float sigma) {
  auto glyph = fonts.glyph_mask(key);
  if (!glyph) return std::nullopt;
  return blur_mask(*glyph, sigma);
}

}  // namespace qm_ui
