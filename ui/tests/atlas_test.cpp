// The atlas: shelf packing and freeing, the mask cache and its eviction, borders and uv, and
// the glow blur.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

#include "base/log.hpp"
#include "ui/atlas.hpp"

namespace qm_ui {
namespace {

// A placed rectangle in texels, with its top-left corner and its size.
struct Rect {
  std::uint32_t x, y, w, h;
};

// Marks every rectangle on a texel grid; a second mark on one texel is an overlap.
bool disjoint_and_inside(const std::vector<Rect>& rects, std::uint32_t side) {
  // One counter per texel of a side × side square.
  std::vector<std::uint8_t> grid(std::size_t{side} * side, 0);
  for (const Rect& r : rects) {
    // The bounds are checked before any marking, so a rectangle reaching past the edge fails
    // without indexing out of the grid.
    if (r.x + r.w > side || r.y + r.h > side) return false;
    for (std::uint32_t y = r.y; y < r.y + r.h; ++y)
      for (std::uint32_t x = r.x; x < r.x + r.w; ++x)
        if (grid[std::size_t{y} * side + x]++ != 0) return false;
  }
  return true;
}

// The fixed seed makes the 2000 random requests, each 1 to 30 texels a side, the same on every
// run. The area bound is 60% of 65536 texels, that is 39321.
TEST(ShelfAllocator, PacksWithoutOverlapUntilFull) {
  ShelfAllocator alloc(256, 256);
  std::mt19937 rng(7);
  std::vector<Rect> rects;
  for (int i = 0; i < 2000; ++i) {
    const std::uint32_t w = 1 + rng() % 30, h = 1 + rng() % 30;
    if (auto a = alloc.allocate(w, h)) rects.push_back({a->x, a->y, w, h});
  }
  EXPECT_GT(rects.size(), 100u);
  EXPECT_TRUE(disjoint_and_inside(rects, 256));
  std::uint64_t area = 0;
  for (const Rect& r : rects) area += std::uint64_t{r.w} * r.h;
  EXPECT_GT(area, 256u * 256u * 6 / 10) << "shelves should fill most of the square";
}

// Zero sizes and sides past 64 are refused. The whole square is then placed at the origin, after
// which not even one texel fits. Freeing an id a second time, or an id never handed out, returns
// false.
TEST(ShelfAllocator, RejectsEmptyAndOversizeRectangles) {
  ShelfAllocator alloc(64, 64);
  EXPECT_FALSE(alloc.allocate(0, 5));
  EXPECT_FALSE(alloc.allocate(5, 0));
  EXPECT_FALSE(alloc.allocate(65, 1));
  EXPECT_FALSE(alloc.allocate(1, 65));
  const auto whole = alloc.allocate(64, 64);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->x, 0u);
  EXPECT_EQ(whole->y, 0u);
  EXPECT_FALSE(alloc.allocate(1, 1));
  EXPECT_TRUE(alloc.free(whole->id));
  EXPECT_FALSE(alloc.free(whole->id)) << "a second free of one id";
  EXPECT_FALSE(alloc.free(12345));
}

// In a single 20-texel row, widths 40, 40 and 20 fill all 100 texels. Freeing b leaves a 40-texel
// gap at b's position: d takes its first 30 texels and e the remaining 10, after which nothing
// fits.
TEST(ShelfAllocator, FreedSpaceWithinAShelfIsReused) {
  ShelfAllocator alloc(100, 20);
  const auto a = alloc.allocate(40, 20), b = alloc.allocate(40, 20), c = alloc.allocate(20, 20);
  ASSERT_TRUE(a && b && c);
  EXPECT_FALSE(alloc.allocate(10, 20));
  ASSERT_TRUE(alloc.free(b->id));
  const auto d = alloc.allocate(30, 18);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->x, b->x);
  EXPECT_EQ(d->y, b->y);
  const auto e = alloc.allocate(10, 18);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->x, b->x + 30) << "the rest of the freed span";
  EXPECT_FALSE(alloc.allocate(1, 1));
}

// 64 masks of 8 × 8 fill the 64 × 64 square. Once all are freed, one shelf remains, so a rectangle
// of the full height fits again.
TEST(ShelfAllocator, EmptiedShelvesMergeSoThatATallRectangleFits) {
  ShelfAllocator alloc(64, 64);
  std::vector<std::uint32_t> ids;
  while (auto a = alloc.allocate(8, 8)) ids.push_back(a->id);
  EXPECT_EQ(ids.size(), 64u);
  EXPECT_FALSE(alloc.allocate(64, 64));
  for (std::uint32_t id : ids) ASSERT_TRUE(alloc.free(id));
  EXPECT_EQ(alloc.allocation_count(), 0u);
  EXPECT_EQ(alloc.shelf_count(), 1u);
  EXPECT_TRUE(alloc.allocate(64, 64));
}

// About one iteration in three frees a random live rectangle; the rest request sizes of 1 to 40
// texels. Afterwards, freeing every survivor must leave a single shelf that takes the whole
// square.
TEST(ShelfAllocator, ChurnKeepsRectanglesDisjoint) {
  ShelfAllocator alloc(128, 128);
  std::mt19937 rng(11);
  std::map<std::uint32_t, Rect> live;
  for (int i = 0; i < 5000; ++i) {
    if (!live.empty() && rng() % 3 == 0) {
      auto it = live.begin();
      std::advance(it, static_cast<long>(rng() % live.size()));
      ASSERT_TRUE(alloc.free(it->first));
      live.erase(it);
    } else {
      const std::uint32_t w = 1 + rng() % 40, h = 1 + rng() % 40;
      if (auto a = alloc.allocate(w, h)) live[a->id] = {a->x, a->y, w, h};
    }
  }
  std::vector<Rect> rects;
  for (const auto& [id, r] : live) rects.push_back(r);
  EXPECT_TRUE(disjoint_and_inside(rects, 128));
  for (const auto& [id, r] : live) ASSERT_TRUE(alloc.free(id));
  EXPECT_EQ(alloc.shelf_count(), 1u);
  EXPECT_TRUE(alloc.allocate(128, 128));
}

// ---------------------------------------------------------------- the cache

class LogCapture {
 public:
  // Warnings and worse are written to the string stream. The capture is declared before the atlas
  // in each test, so the atlas is destroyed first, and the destructor then puts back the default
  // filter with no `out` given.
  LogCapture() {
    qm::log::install({.filter = *qm::log::Filter::parse("warn"), .colour = false, .out = &lines_});
  }
  ~LogCapture() {
    qm::log::install({.filter = qm::log::Filter::default_filter(), .colour = false});
  }
  std::string text() const { return lines_.str(); }

 private:
  std::ostringstream lines_;
};

// A mask of the given size whose every texel has one value.
RasterMask solid(std::uint32_t w, std::uint32_t h, std::uint8_t value = 200) {
  RasterMask m;
  m.width = w;
  m.height = h;
  m.coverage.assign(std::size_t{w} * h, value);
  return m;
}

MaskKey glyph_key(std::uint32_t glyph) { return GlyphMaskKey{GlyphKey{.glyph = glyph}}; }

// Rasterises 5 × 5 masks, counting its calls.
struct CountingRaster {
  int calls = 0;
  // Each call counts once, so a cache hit shows as an unchanged count.
  std::optional<RasterMask> operator()() {
    ++calls;
    return solid(5, 5);
  }
};

// Texel values 1 to 120 are all different, so any shift or transposition of the copied mask shows
// up. The upload is 2 texels larger on each axis, 12 × 14: one zero texel on every side. The uv
// starts one texel inside it, in texel units, and spans the mask alone.
TEST(UiAtlas, StoreAddsABorderAndUvSpansTheMaskOnly) {
  UiAtlas atlas;
  atlas.advance_frame();
  RasterMask m = solid(10, 12);
  for (std::uint32_t i = 0; i < m.coverage.size(); ++i)
    m.coverage[i] = static_cast<std::uint8_t>(i + 1);
  m.left = -2;
  m.top = 9;
  const auto stored = atlas.store(glyph_key(1), m);
  ASSERT_TRUE(stored);
  auto ups = atlas.take_uploads();
  ASSERT_EQ(ups.size(), 1u);
  const AtlasUpload& up = ups[0];
  EXPECT_EQ(up.width, 12u);
  EXPECT_EQ(up.height, 14u);
  ASSERT_EQ(up.bytes.size(), 12u * 14u);
  EXPECT_EQ(stored->uv[0], static_cast<float>(up.x + 1));
  EXPECT_EQ(stored->uv[1], static_cast<float>(up.y + 1));
  EXPECT_EQ(stored->uv[2] - stored->uv[0], 10.0f);
  EXPECT_EQ(stored->uv[3] - stored->uv[1], 12.0f);
  EXPECT_EQ(stored->left, -2);
  EXPECT_EQ(stored->top, 9);
  EXPECT_EQ(stored->width, 10.0f);
  EXPECT_EQ(stored->height, 12.0f);
  for (std::uint32_t y = 0; y < 14; ++y)
    for (std::uint32_t x = 0; x < 12; ++x) {
      const bool border = x == 0 || y == 0 || x == 11 || y == 13;
      // Interior texel (x, y) of the upload holds source texel (x − 1, y − 1).
      const std::uint8_t want = border ? 0 : m.coverage[(y - 1) * 10 + (x - 1)];
      ASSERT_EQ(up.bytes[y * 12 + x], want) << x << "," << y;
    }
  EXPECT_TRUE(atlas.take_uploads().empty()) << "taking leaves the list empty";

  // A glow's factor scales the drawn size, not the texels.
  RasterMask glow = solid(4, 3);
  glow.factor = 3;
  // Factor 3 turns a 4 × 3 mask into a drawn size of 12 × 9, while its uv still spans 4 texels.
  const auto g = atlas.store(GlowMaskKey{6.0f, GlyphKey{}}, glow);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->width, 12.0f);
  EXPECT_EQ(g->height, 9.0f);
  EXPECT_EQ(g->uv[2] - g->uv[0], 4.0f);
}

// A rasteriser returning nothing and one returning a 0 × 0 mask are both remembered as empty. In
// the next frame, neither is called again (2 calls in all), and nothing is uploaded.
TEST(UiAtlas, EmptyKeysAreRememberedAndNeverRasterisedAgain) {
  UiAtlas atlas;
  atlas.advance_frame();
  int calls = 0;
  auto nothing = [&]() -> std::optional<RasterMask> {
    ++calls;
    return std::nullopt;
  };
  auto zero_sized = [&]() -> std::optional<RasterMask> {
    ++calls;
    return RasterMask{};
  };
  EXPECT_FALSE(atlas.mask(glyph_key(32), nothing));
  EXPECT_FALSE(atlas.mask(glyph_key(33), zero_sized));
  atlas.advance_frame();
  EXPECT_FALSE(atlas.mask(glyph_key(32), nothing));
  EXPECT_FALSE(atlas.mask(glyph_key(33), zero_sized));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(atlas.empty_count(), 2u);
  EXPECT_EQ(atlas.mask_count(), 0u);
  EXPECT_TRUE(std::holds_alternative<MaskEmpty>(atlas.lookup(glyph_key(32))));
  EXPECT_TRUE(std::holds_alternative<MaskUnknown>(atlas.lookup(glyph_key(34))));
  EXPECT_TRUE(atlas.take_uploads().empty());
}

// The first advance gives stamp 1. After two more advances the hit happens in frame 3, so it
// carries stamp 3 and the texels of the first store.
TEST(UiAtlas, AHitStampsTheMaskAndDrawsTheStoredOne) {
  UiAtlas atlas;
  atlas.advance_frame();
  CountingRaster raster;
  const auto first = atlas.mask(IconMaskKey{3, 5}, raster);
  atlas.advance_frame();
  atlas.advance_frame();
  const auto again = atlas.mask(IconMaskKey{3, 5}, raster);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(raster.calls, 1);
  EXPECT_EQ(first->uv[0], again->uv[0]);
  EXPECT_EQ(again->stamp, 3u);
  EXPECT_TRUE(atlas.mask(IconMaskKey{3, 6}, raster)) << "another side is another mask";
  EXPECT_EQ(raster.calls, 2);
}

// An atlas filled with 2046 × 2046 masks holds one at a time: eviction order is easy to see.
constexpr std::uint32_t kBig = UiAtlas::kSide - 2;

// With the one-texel border, each quarter mask takes kSide/2 on both axes, so four of them fill
// the atlas on two shelves. Their stamps are 1 to 4.
TEST(UiAtlas, EvictsTheOldestMasksFirstAndNeverThisRebuilds) {
  UiAtlas atlas;
  // Four quarter-size masks: glyphs 0 and 1 fill the top shelf, 2 and 3 the bottom one.
  constexpr std::uint32_t q = UiAtlas::kSide / 2 - 2;
  for (std::uint32_t i = 0; i < 4; ++i) {
    atlas.advance_frame();
    ASSERT_TRUE(atlas.store(glyph_key(i), solid(q, q)));
  }
  atlas.advance_frame();  // stamp 5: the top shelf is used again
  (void)atlas.lookup(glyph_key(0));
  (void)atlas.lookup(glyph_key(1));
  atlas.advance_frame();  // stamp 6: only glyph 0 is used in this rebuild
  (void)atlas.lookup(glyph_key(0));
  // Half the atlas: glyph 2 (stamp 3) goes first, then glyph 3 (stamp 4), which frees the
  // bottom shelf; glyph 1 (stamp 5) is newer and stays, glyph 0 is in use.
  const auto half = atlas.store(glyph_key(10), solid(UiAtlas::kSide - 2, q));
  ASSERT_TRUE(half);
  // A uv y of kSide/2 + 1 means the half-atlas mask went into the freed bottom shelf, just inside
  // its border.
  EXPECT_EQ(half->uv[1], static_cast<float>(UiAtlas::kSide / 2 + 1));
  EXPECT_TRUE(std::holds_alternative<MaskUnknown>(atlas.lookup(glyph_key(2))))
      << "evicted keys are not entered as empty";
  EXPECT_TRUE(std::holds_alternative<MaskUnknown>(atlas.lookup(glyph_key(3))));
  EXPECT_TRUE(std::holds_alternative<AtlasMask>(atlas.lookup(glyph_key(0))));
  EXPECT_TRUE(std::holds_alternative<AtlasMask>(atlas.lookup(glyph_key(1))));
  EXPECT_EQ(atlas.mask_count(), 3u);
}

// In frame 5, glyphs 0 and 1 (stamps 1 and 2) are the oldest and make way for glyph 10, leaving 2,
// 3 and 10. The lookup then stamps glyph 2 as in use.
TEST(UiAtlas, AMaskUsedLaterInTheRebuildIsNotEvictedEither) {
  LogCapture log;
  UiAtlas atlas;
  constexpr std::uint32_t q = UiAtlas::kSide / 2 - 2;
  for (std::uint32_t i = 0; i < 4; ++i) {
    atlas.advance_frame();
    ASSERT_TRUE(atlas.store(glyph_key(i), solid(q, q)));
  }
  atlas.advance_frame();
  ASSERT_TRUE(atlas.store(glyph_key(10), solid(UiAtlas::kSide - 2, q)))
      << "the top shelf makes way";
  EXPECT_EQ(atlas.mask_count(), 3u);
  (void)atlas.lookup(glyph_key(2));  // drawn after the first eviction, in the same rebuild
  // Evicting glyph 3 cannot empty the bottom shelf while glyph 2 is in use, so the store fails.
  // Glyph 3 is gone all the same, and the full warning is raised.
  EXPECT_FALSE(atlas.store(glyph_key(11), solid(UiAtlas::kSide - 2, q)));
  EXPECT_TRUE(std::holds_alternative<AtlasMask>(atlas.lookup(glyph_key(2))));
  EXPECT_TRUE(std::holds_alternative<MaskUnknown>(atlas.lookup(glyph_key(3))));
  EXPECT_TRUE(atlas.full_warned());
}

// After a whole-atlas mask in frame 1, even a 3 × 4 mask cannot be placed in that frame.
TEST(UiAtlas, AFullAtlasWarnsOnceAndTheNextRebuildRetries) {
  LogCapture log;
  UiAtlas atlas;
  atlas.advance_frame();
  ASSERT_TRUE(atlas.store(glyph_key(1), solid(kBig, kBig)));
  EXPECT_FALSE(atlas.store(glyph_key(2), solid(3, 4)));
  EXPECT_FALSE(atlas.store(glyph_key(3), solid(3, 4)));
  EXPECT_TRUE(atlas.full_warned());
  const std::string text = log.text();
  // The warning gives the bordered size: 3 + 2 by 4 + 2.
  EXPECT_NE(
      text.find("WARN qm_ui::atlas: the UI atlas is full of this frame's masks width=5 height=6"),
      std::string::npos)
      << text;
  // Searching again past the first "masks" must find nothing, so the second failed store in this
  // frame logged nothing.
  EXPECT_EQ(text.find("masks", text.find("masks") + 1), std::string::npos)
      << "logged once: " << text;
  EXPECT_TRUE(std::holds_alternative<MaskUnknown>(atlas.lookup(glyph_key(2))))
      << "a failed store caches nothing";
  EXPECT_TRUE(std::holds_alternative<AtlasMask>(atlas.lookup(glyph_key(1))));

  // Glyph 1 keeps its frame-1 stamp, so in frame 2 it can be evicted for the retry.
  atlas.advance_frame();  // glyph 1 not used in this rebuild: it may go
  const auto retried = atlas.store(glyph_key(2), solid(3, 4));
  ASSERT_TRUE(retried);
  EXPECT_TRUE(std::holds_alternative<MaskUnknown>(atlas.lookup(glyph_key(1))));
  EXPECT_EQ(atlas.mask_count(), 1u);
}

// A mask whose bordered width exceeds kSide is refused outright: glyph 1 survives and no warning
// is raised. allocate refuses a side past kSide as well.
TEST(UiAtlas, AMaskLargerThanTheAtlasEvictsNothing) {
  UiAtlas atlas;
  atlas.advance_frame();
  ASSERT_TRUE(atlas.store(glyph_key(1), solid(8, 8)));
  atlas.advance_frame();
  EXPECT_FALSE(atlas.store(glyph_key(2), solid(kBig + 1, 4)));
  EXPECT_FALSE(atlas.allocate(UiAtlas::kSide + 1, 1));
  EXPECT_EQ(atlas.mask_count(), 1u);
  EXPECT_FALSE(atlas.full_warned());
}

TEST(UiAtlas, AnEntryNamesItsMaskUntilTheGenerationMoves) {
  LogCapture log;
  UiAtlas atlas;
  atlas.advance_frame();
  CountingRaster raster;
  // An entry is a handle that use() turns into the mask and stamps with the current frame.
  const auto one = atlas.entry(glyph_key(1), raster);
  const auto two = atlas.entry(glyph_key(2), raster);
  ASSERT_TRUE(one && two);
  EXPECT_NE(*one, *two);
  EXPECT_EQ(atlas.entry(glyph_key(32), [] { return std::optional<RasterMask>{}; }),
            UiAtlas::kNoMask);
  const std::uint64_t before = atlas.generation();
  const AtlasMask first = atlas.use(*one);
  atlas.advance_frame();
  EXPECT_EQ(atlas.entry(glyph_key(1), raster), one) << "a hit gives the same entry";
  EXPECT_EQ(atlas.use(*one).stamp, 2u) << "using an entry stamps it";
  EXPECT_EQ(atlas.use(*one).uv[0], first.uv[0]);
  EXPECT_EQ(atlas.use(*one).uv[1], first.uv[1]);
  EXPECT_EQ(raster.calls, 2);
  EXPECT_EQ(atlas.generation(), before) << "adding and hitting move nothing";
  // Four entry calls so far: glyphs 1, 2 and 32, then glyph 1 again. The use calls between them do
  // not add to the count.
  EXPECT_EQ(atlas.lookups(), 4u);

  // Glyph 2, unused in this rebuild, makes way for a whole-atlas mask, whose entry may be the
  // one glyph 2 had: entries remembered from before are no longer to be trusted.
  atlas.advance_frame();
  (void)atlas.entry(glyph_key(1), raster);
  // The whole-atlas store fails because glyph 1 is stamped in this frame. Glyph 2 is still
  // evicted, which moves the generation.
  EXPECT_FALSE(atlas.store(glyph_key(9), solid(kBig, kBig))) << "glyph 1 is in use";
  const std::uint64_t evicted = atlas.generation();
  EXPECT_NE(evicted, before);
  EXPECT_TRUE(std::holds_alternative<MaskUnknown>(atlas.lookup(glyph_key(2))));
  // Storing a key again replaces its mask: that moves the generation too.
  ASSERT_TRUE(atlas.store(glyph_key(1), solid(6, 6)));
  EXPECT_NE(atlas.generation(), evicted);
  EXPECT_EQ(atlas.mask_count(), 1u);
}

// ---------------------------------------------------------------- glows

TEST(Glow, ParametersFollowTheBlur) {
  // Each row gives an input sigma and the expected factor, reduced sigma and radius. In all six
  // rows, the radius equals 3 × the reduced sigma, rounded up; for example 30 gives factor 4, 7.5
  // and 23.
  struct Row {
    float sigma;
    std::uint32_t factor;
    float reduced;
    std::uint32_t radius;
  };
  for (const Row& r : {Row{6, 2, 3, 9}, Row{1, 1, 1, 3}, Row{2.9f, 1, 2.9f, 9}, Row{9, 3, 3, 9},
                       Row{30, 4, 7.5f, 23}, Row{0, 1, 0, 0}}) {
    const GlowParams p = glow_params(r.sigma);
    EXPECT_EQ(p.factor, r.factor) << r.sigma;
    EXPECT_FLOAT_EQ(p.sigma, r.reduced) << r.sigma;
    EXPECT_EQ(p.radius, r.radius) << r.sigma;
  }
  // blur 12 and 2 at paint scale 1, as the paint walk computes sigma
  EXPECT_EQ(glow_params(12 * 1.0f * 0.5f).radius, 9u);
  EXPECT_EQ(glow_params(2 * 1.0f * 0.5f).factor, 1u);
}

// Direct two-dimensional convolution in double precision, the blur as it is defined.
std::vector<double> reference_blur(const RasterMask& g, float sigma, std::size_t& W,
                                   std::size_t& H) {
  // Each cell is the average of up to f × f source texels, in coverage from 0 to 1, padded by R
  // cells on every side. It is then convolved with a normalised Gaussian of 2R + 1 taps on both
  // axes, with anything outside taken as zero.
  const GlowParams p = glow_params(sigma);
  const std::size_t f = p.factor, R = p.radius;
  // Rounds up: for example a width of 7 at factor 2 gives 4 cells, plus 2R.
  W = (g.width + f - 1) / f + 2 * R;
  H = (g.height + f - 1) / f + 2 * R;
  std::vector<double> cells(W * H, 0.0);
  for (std::size_t y = 0; y < g.height; ++y)
    for (std::size_t x = 0; x < g.width; ++x)
      cells[(R + y / f) * W + R + x / f] += g.coverage[y * g.width + x] / 255.0 / double(f * f);
  std::vector<double> k(2 * R + 1);
  double sum = 0;
  for (std::size_t i = 0; i < k.size(); ++i) {
    const double d = double(i) - double(R);
    sum += k[i] = std::exp(-d * d / (2.0 * p.sigma * p.sigma));
  }
  std::vector<double> out(W * H, 0.0);
  for (std::size_t y = 0; y < H; ++y)
    for (std::size_t x = 0; x < W; ++x) {
      double v = 0;
      for (std::size_t j = 0; j < k.size(); ++j)
        for (std::size_t i = 0; i < k.size(); ++i) {
          // Tap i of output x reads cell x + i − R; taps outside the padded grid add nothing.
          const long sx = long(x + i) - long(R), sy = long(y + j) - long(R);
          if (sx < 0 || sy < 0 || sx >= long(W) || sy >= long(H)) continue;
          v += cells[std::size_t(sy) * W + std::size_t(sx)] * k[i] * k[j] / (sum * sum);
        }
      out[y * W + x] = v;
    }
  return out;
}

// For each sigma, the blurred mask has the reference's size within one level per texel. It grows
// outwards by factor × radius source texels, so left moves left by that amount and top (measured
// upwards) rises by it.
TEST(Glow, BlurOfASmallMaskMatchesADirectConvolution) {
  RasterMask g;
  g.width = 7;
  g.height = 5;
  g.left = 1;
  g.top = 6;
  g.coverage = {0,   0,   255, 255, 255, 0,   0,    //
                0,   128, 255, 255, 255, 128, 0,    //
                255, 255, 255, 0,   255, 255, 255,  //
                0,   128, 255, 255, 255, 128, 0,    //
                0,   0,   255, 255, 255, 0,   0};
  for (float sigma : {1.0f, 2.5f, 6.0f, 13.0f}) {
    const RasterMask m = blur_mask(g, sigma);
    const GlowParams p = glow_params(sigma);
    std::size_t W = 0, H = 0;
    const auto want = reference_blur(g, sigma, W, H);
    ASSERT_EQ(m.width, W) << sigma;
    ASSERT_EQ(m.height, H) << sigma;
    EXPECT_EQ(m.factor, p.factor);
    EXPECT_EQ(m.left, 1 - static_cast<std::int32_t>(p.factor * p.radius));
    EXPECT_EQ(m.top, 6 + static_cast<std::int32_t>(p.factor * p.radius));
    int peak = 0;
    for (std::size_t i = 0; i < W * H; ++i) {
      const double v = std::clamp(std::round(want[i] * 255.0), 0.0, 255.0);
      ASSERT_LE(std::abs(double(m.coverage[i]) - v), 1.0) << "sigma " << sigma << " texel " << i;
      peak = std::max(peak, int(m.coverage[i]));
    }
    EXPECT_GT(peak, 0);
  }
  // The whole coverage survives the blur (up to rounding), whatever the factor.
  const RasterMask wide = blur_mask(g, 6.0f);
  double total = 0;
  for (auto c : wide.coverage) total += c;
  double source = 0;
  for (auto c : g.coverage) source += c;
  EXPECT_NEAR(total * 4, source, source * 0.05);
}

TEST(Glow, AnEmptyGlyphGivesAMaskOfZeros) {
  // Sigma 2 gives factor 1 and radius 6, so an empty mask grows to 12 × 12 zeros.
  const RasterMask m = blur_mask(RasterMask{}, 2.0f);  // R = 6
  EXPECT_EQ(m.width, 12u);
  EXPECT_EQ(m.height, 12u);
  EXPECT_EQ(std::count(m.coverage.begin(), m.coverage.end(), 0), 144);
  UiFonts fonts;  // no faces: the glyph has no image, so there is no glow either
  EXPECT_FALSE(glow_mask(fonts, GlyphKey{}, 2.0f));
}

}  // namespace
}  // namespace qm_ui
